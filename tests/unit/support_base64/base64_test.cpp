#include "support/base64/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::base64 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Base64, DecodesStandardAlphabetWithStrictPadding) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"AA==", Bytes{0}},
      {"AAE=", Bytes{0, 1}},
      {"AAEC", Bytes{0, 1, 2}},
      {"/+8=", Bytes{0xff, 0xef}},
      {"AAECAw==", Bytes{0, 1, 2, 3}},
      {"AAE", std::nullopt},       // not a multiple of four
      {"A===", std::nullopt},      // three padding characters
      {"AA=A", std::nullopt},      // padding in the middle of the group
      {"AA==AAAA", std::nullopt},  // padding before the last group
      {"AA-_", std::nullopt},      // the URL alphabet is not this one
      {"AA A", std::nullopt},
      {"AA==\n", std::nullopt},
      {"AB==", std::nullopt},  // leftover bits set: "AA==" is the one text of {0}
      {"AAF=", std::nullopt},  // likewise for "AAE="
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace velmora::base64
