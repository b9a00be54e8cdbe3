#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text/utf8.hpp"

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
      {"\xF0\x90\x80"
       "x",
       fffd + "x"},  // the byte that ends a sequence early is read again
      {"\xE2\x82", fffd},
      {"\xFF", fffd},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},        // a byte-order mark stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_text(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(utf8_decode(c.in).has_value(), c.in == c.out) << c.in;
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf16, ConvertsBothWaysAndRepairsOnlyOnTheWayBack) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"", u""},
      {"C:\\Program Files\\velmora.exe", u"C:\\Program Files\\velmora.exe"},
      {"받은 파일", u"받은 파일"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8) << c.utf8;
  }
  // Text that is not UTF-8 has no UTF-16 form; an unpaired surrogate comes back as U+FFFD.
  EXPECT_EQ(utf16_from_utf8("a\xFF"), std::nullopt);
  EXPECT_EQ(utf16_from_utf8("\xED\xA0\x80"), std::nullopt);
  EXPECT_EQ(utf8_from_utf16(std::u16string{u'a', char16_t(0xD800), u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_from_utf16(std::u16string{char16_t(0xDC00), char16_t(0xD800)}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora
