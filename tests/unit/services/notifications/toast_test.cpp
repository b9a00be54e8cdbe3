/*
 * Checks how toast_xml renders a toast built with toast_new, toast_title and toast_text into a
 * ToastGeneric document. The title and body go into text elements 1 and 2, element text and
 * attribute values are escaped, and characters XML cannot carry are replaced. It also checks that
 * toast_image leaves exactly one plain image, and that path_text_lossy keeps valid UTF-8 while
 * replacing bytes that are not.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/notifications/toast.hpp"

namespace velmora {
namespace {

// Uses a fixed app id so that each case differs only in its two texts.
Toast sample(std::string title, std::string text) {
  Toast toast = toast_new("example.app");
  toast_title(toast, std::move(title));
  toast_text(toast, std::move(text));
  return toast;
}

// One escaping case: a raw title and body, and the exact form each must take inside its text
// element.
struct EscapeCase {
  const char* name;
  std::string title;
  std::string text;
  std::string title_xml;
  std::string text_xml;
};

// Names each instantiated case by its label instead of printing the fields, since some of them
// hold control bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class ToastText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ToastText, IsEscapedAsElementText) {
  const EscapeCase& c = GetParam();
  // The expected document is the fixed wrapper with only the two escaped texts spliced in, so any
  // extra element or attribute fails the case.
  EXPECT_EQ(toast_xml(sample(c.title, c.text), 10),
            "<toast><visual><binding template=\"ToastGeneric\"><text id=\"1\">" + c.title_xml +
                "</text><text id=\"2\">" + c.text_xml + "</text></binding></visual></toast>");
}

// Quotes and apostrophes stay literal in element text, while <, > and & are escaped. Text that
// already looks like an entity is escaped again.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToastText,
    ::testing::Values(
        EscapeCase{"markup", "<b>hi</b>", "a < b && c > d", "&lt;b&gt;hi&lt;/b&gt;",
                   "a &lt; b &amp;&amp; c &gt; d"},
        EscapeCase{"entities stay text", "&amp;", "&#60;", "&amp;amp;", "&amp;#60;"},
        EscapeCase{"quotes and korean", "\"새\" 'msg'", "줄1\n줄2\t끝", "\"새\" 'msg'", "줄1\n줄2\t끝"},
        EscapeCase{"closing tags cannot end the element", "</text></binding><x>", "]]>",
                   "&lt;/text&gt;&lt;/binding&gt;&lt;x&gt;", "]]&gt;"},
        // Characters that XML 1.0 cannot carry at all.
        EscapeCase{"control characters", std::string("a\0b", 3), "\x01\x1f\x7f",
                   "a\xEF\xBF\xBD"
                   "b",
                   "\xEF\xBF\xBD\xEF\xBF\xBD\x7f"},
        EscapeCase{"carriage return survives line-end handling", "a\r\nb", "x", "a&#xD;\nb", "x"},
        EscapeCase{"four-byte characters", "\xF0\x9F\x98\x80", "x", "\xF0\x9F\x98\x80", "x"}));

// An empty text becomes a self-closing element rather than an open and close pair.
TEST(ToastXml, EmptyTextsAreEmptyElements) {
  EXPECT_EQ(toast_xml(sample("", ""), 10),
            "<toast><visual><binding template=\"ToastGeneric\"><text id=\"1\"/><text id=\"2\"/></binding>"
            "</visual></toast>");
}

// Inside an attribute, quotes are escaped as well and a newline becomes a character reference. The
// source gets a file URI prefix with its backslashes unchanged, and a true circle_crop adds the
// circle crop hint.
TEST(ToastXml, AttributeValuesAreEscaped) {
  Toast toast = sample("t", "b");
  toast.images.push_back(ToastImage{"C:\\a \"q\" & <b>\n", "", "appLogoOverride", true});
  EXPECT_EQ(
      toast_xml(toast, 10),
      "<toast><visual><binding template=\"ToastGeneric\"><image id=\"1\" "
      "src=\"file:///C:\\a &quot;q&quot; &amp; &lt;b&gt;&#xA;\" alt=\"\" placement=\"appLogoOverride\" "
      "hint-crop=\"circle\"/><text id=\"1\">t</text><text id=\"2\">b</text></binding></visual></toast>");
}

// toast_image drops earlier images, along with their alt, placement and crop, instead of
// appending.
TEST(ToastImage, ReplacesEveryImageWithOnePlainOne) {
  Toast toast = sample("t", "b");
  toast.images.push_back(ToastImage{"old", "x", "appLogoOverride", true});
  toast_image(toast, "/data/notice-face.png");
  ASSERT_EQ(toast.images.size(), 1u);
  EXPECT_EQ(toast.images[0].src, "/data/notice-face.png");
  EXPECT_EQ(toast.images[0].alt, "");
  EXPECT_FALSE(toast.images[0].placement.has_value());
  EXPECT_FALSE(toast.images[0].circle_crop);
}

// In the second path, the truncated sequence gives one replacement and the encoded surrogate gives
// three, one for each of its bytes.
TEST(PathText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(path_text_lossy("/home/사용자/a.png"), "/home/사용자/a.png");
  // A stray continuation byte, a truncated sequence and an encoded surrogate.
  EXPECT_EQ(path_text_lossy(std::string("/a\x80/b\xE2\x82/c\xED\xA0\x80")),
            "/a\xEF\xBF\xBD/b\xEF\xBF\xBD/c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmora
