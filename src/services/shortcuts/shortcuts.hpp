// Shortcut upkeep: once per start, the user's shortcuts to this program are made to carry its identity (the
// program's icon and APP_ID as the application user model id).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/backend.hpp"

namespace velmora {

// The body of the detached shortcut-upkeep thread: walks SHORTCUT_FOLDERS and fixes each link to this
// program.
void fix_shortcuts(Backend& backend);

// The folders searched for shortcuts, in order, each from an environment variable that is set: the Start menu
// programs and the pinned taskbar folders under APPDATA, USERPROFILE's and OneDrive's Desktop.
std::vector<std::filesystem::path> shortcut_folders(Backend& backend);

// True when the last path component's extension is "lnk" in any ASCII case.
bool is_lnk(const std::filesystem::path& path);

// True when both texts, with every slash taken as a backslash, are equal byte for byte, ASCII letters
// compared without case. Nothing else is normalised.
bool same_path(std::string_view a, std::string_view b);

}  // namespace velmora
