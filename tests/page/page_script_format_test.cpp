// Filling in the page script template; no display needed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/page_script/page_script.hpp"

namespace {

using velmora::format_page_script;
using velmora::kPageFramelessPlaceholder;
using velmora::kPagePlatformPlaceholder;
using velmora::page_script_template;

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The template must equal the asset file exactly, read in binary so line endings stay as stored,
// and must hold each placeholder once, because the next test splices the output around single
// occurrences.
TEST(PageScriptTemplate, EmbeddedTextIsTheAssetFileByteForByte) {
  std::ifstream file(VELMORA_SOURCE_DIR "/assets/page-script.js", std::ios::binary);
  ASSERT_TRUE(file) << "cannot read assets/page-script.js";
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(page_script_template(), content.str());
  EXPECT_EQ(count(page_script_template(), kPagePlatformPlaceholder), 1u);
  EXPECT_EQ(count(page_script_template(), kPageFramelessPlaceholder), 1u);
}

// Each case gives the platform value and the exact text expected where its placeholder stood,
// covering quotes, backslashes, a newline, a closing script tag, an invalid byte and a value that
// is itself a placeholder.
TEST(PageScriptTemplate, FillsThePlatformAsAStringLiteralAndFramelessAsABoolean) {
  struct Case {
    std::string platform;
    bool frameless;
    std::string literal;  // what takes the platform placeholder's place
  };
  const Case cases[] = {
      {"win32", true, R"("win32")"},
      {"win32", false, R"("win32")"},
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"line\nbreak</script>", false, R"("line\nbreak</script>")"},
      {"bad \xff byte", true, "\"bad \xEF\xBF\xBD byte\""},  // invalid UTF-8 becomes U+FFFD
      // A value holding a placeholder's text is not filled in again.
      {std::string(kPageFramelessPlaceholder), true, "\"" + std::string(kPageFramelessPlaceholder) + "\""},
  };
  const std::string_view tpl = page_script_template();
  const std::size_t at_platform = tpl.find(kPagePlatformPlaceholder);
  const std::size_t at_frameless = tpl.find(kPageFramelessPlaceholder);
  // The splice below assumes the platform placeholder comes before the frameless one, so the test
  // stops if the template's order changes.
  ASSERT_LT(at_platform, at_frameless);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    // Expected output is the template before the platform placeholder, the literal, the text
    // between the two placeholders, "true" or "false", then the rest of the template.
    const std::string expected =
        std::string(tpl.substr(0, at_platform)) + c.literal +
        std::string(tpl.substr(at_platform + kPagePlatformPlaceholder.size(),
                               at_frameless - at_platform - kPagePlatformPlaceholder.size())) +
        (c.frameless ? "true" : "false") +
        std::string(tpl.substr(at_frameless + kPageFramelessPlaceholder.size()));
    const std::string filled = format_page_script(c.platform, c.frameless);
    EXPECT_EQ(filled, expected);
    // No __VELMORA_ text may be left in the output. Cases whose platform value already contains
    // that text are skipped, because their literal carries it into the output.
    if (c.platform.find("__VELMORA_") == std::string::npos) {
      EXPECT_EQ(filled.find("__VELMORA_"), std::string::npos);
    }
  }
}

}  // namespace
