// Downloads: where the web views save files, what they became (downloads.json, file id to saved path), the
// page's event after each download, and the commands that show or open a recorded file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velmora {

inline constexpr std::size_t DOWNLOAD_RECORD_LIMIT = 500;
inline constexpr std::array<std::string_view, 23> RISKY_EXTENSIONS = {
    "exe", "msi", "bat", "cmd", "ps1", "vbs", "vbe", "js",      "jse", "wsf", "lnk", "scr",
    "com", "pif", "hta", "cpl", "reg", "jar", "app", "command", "sh",  "pkg", "dmg"};

// The download handler of every web view; `label` names the web view. Allows every step.
bool download_hook(App& app, const std::string& label, DownloadStep& step);
// Puts a requested download into the download folder under a clean, free name, or, when the user asks each
// download, has the user choose its place in the save dialog; records a finished one and tells the page.
// Failures are dropped.
void handle_download(App& app, const std::string& label, DownloadStep& step);

// The text form of a UUID in lower case: 36 characters, hyphens at 8, 13, 18 and 23, hex digits elsewhere.
bool is_file_id(std::string_view text);
// The file id of a download from the service's file address, or none.
std::optional<std::string> download_file_id(const std::string& source_url);
// The saved path of a recorded download that still exists.
std::optional<std::filesystem::path> find_download(App& app, const std::string& id);
// Whether an extension (lower-cased by the caller) is a kind of file that is only shown, never opened.
bool is_risky_extension(std::string_view extension);

// The commands, for the calling window `label`; a window off the application's origin gets false (dl_has)
// or null and nothing happens.
json dl_has(App& app, const std::string& label, const std::string& id);
json dl_show(App& app, const std::string& label, const std::string& id);
json dl_open(App& app, const std::string& label, const std::string& id);
json dl_show_last(App& app, const std::string& label, const std::string& id);

}  // namespace velmora
