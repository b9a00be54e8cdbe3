#include "support/text/replace.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ReplaceAll, ReplacesEveryOccurrenceOnce) {
  struct Case {
    std::string text, what, with, expected;
  };
  const Case cases[] = {
      {"{{a}}-{{a}}", "{{a}}", "x", "x-x"},
      {"aaa", "a", "aa", "aaaaaa"},  // the replacement holds the searched text: no endless loop
      {"abab", "ab", "", ""},
      {"aaaa", "aa", "b", "bb"},  // left to right, without overlaps
      {"none here", "{{x}}", "y", "none here"},
      {"", "a", "b", ""},
      {"text", "", "x", "text"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    replace_all(text, c.what, c.with);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.what;
  }
}

}  // namespace
}  // namespace velmora
