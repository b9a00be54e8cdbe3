// PAGE_SCRIPT: the script that every application window runs in its top frame at the start of every document.
// It gives the page VelmoDesktop, takes over the page's badge, notification and new-window calls, routes
// new-window links, turns the reload keys into an update check and shows the update banner. Its source is
// assets/page-script.js, embedded at build time.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The placeholders of the template, each present once: the platform (a JS string literal takes its place) and
// the frameless flag (a bare true or false).
inline constexpr std::string_view kPagePlatformPlaceholder = "__VELMORA_PLATFORM__";
inline constexpr std::string_view kPageFramelessPlaceholder = "__VELMORA_FRAMELESS__";

// The embedded template, byte for byte as assets/page-script.js holds it.
std::string_view page_script_template();

// The page script of one window: platform written as a JSON string literal (invalid UTF-8 replaced by
// U+FFFD), frameless as true or false. The filled-in values are never searched for placeholders again.
std::string format_page_script(std::string_view platform, bool frameless);

}  // namespace velmora
