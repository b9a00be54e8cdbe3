#include <gtest/gtest.h>

#include "services/store/prefs.hpp"
#include "services/store/text.hpp"

namespace velmora {
namespace {

TEST(LossyText, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain/é/파일", "plain/é/파일"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE1\x80"
       "A",
       fffd + "A"},                                     // a truncated three-byte sequence is one replacement
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate is three bad bytes
      {"\xC0\xAF", fffd + fffd},                        // an overlong solidus
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"end\xF0\x9F\x98", "end" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_text(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(utf8_decode(c.in).has_value(), c.in == c.out) << c.in;
  }
}

TEST(FolderName, IsTheLastNamedComponent) {
  struct Case {
    const char* path;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"/home/u/Downloads", "Downloads"},
      {"/home/u/Downloads/", "Downloads"},
      {"/home/u/Downloads/.", "Downloads"},
      {"relative/받은 파일", "받은 파일"},
      {"/", ""},
      {"", ""},
      {"/home/u/..", ""},
      {"..", ""},
      {".", ""},
      {"D:\\Files", "D:\\Files"},  // a backslash is part of a name here
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name(c.path), c.name) << c.path;
  EXPECT_EQ(folder_name(std::filesystem::path("/x/bad\xFFname")), "bad\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace velmora
