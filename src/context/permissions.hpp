// The permission data the page-command gate decides from: the permission table, and the one capability that
// lets the main window and the chat windows, on the service's origin or the application's local pages, call
// the program's own 19 commands and nothing else.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/gate.hpp"
#include "support/result/result.hpp"

namespace velmora {

// The program's page commands, in byte order of their names.
inline constexpr std::array<std::string_view, 19> APP_COMMANDS = {
    "badge",     "check_update", "dl_ask",         "dl_choose", "dl_has",    "dl_open",    "dl_prefs",
    "dl_reset",  "dl_show",      "dl_show_last",   "notify",    "open_link", "update_now", "update_ready",
    "win_close", "win_drag",     "win_max_toggle", "win_min",   "win_state"};

// The key of the application's own permission group; it sorts before "core".
inline constexpr std::string_view APP_PERMISSION_GROUP = "__app__";

// The window labels the capability admits: the main window and the chat windows.
inline constexpr std::array<std::string_view, 2> WINDOW_PATTERNS = {"main", "solo-*"};

// The permission table: the application's own group (an "allow-" and a "deny-" entry for each command), then
// the keys of the framework's and the services' standard groups, which grant nothing to a page here.
PermissionTable build_permission_table();

// APP_URL + "/*".
std::string app_remote_pattern();

// Each of the 19 commands with two grants: local pages, then remote pages matching the remote pattern; both
// for the windows "main" and "solo-*". An Error when a pattern does not compile.
Result<CommandGrants> build_app_capability();

}  // namespace velmora
