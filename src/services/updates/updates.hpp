// Updates: the background check loop, one check, and announcing and installing a waiting update.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/updater.hpp"

namespace velmora {

// The pause between two of the update loop's checks, from the end of one to the start of the next.
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};

// Runs for the whole life of the process: a check, then the pause between checks, and again.
void update_loop(App& app);
// One update check.
void check_for_update(App& app);

// The tray tooltip while an update waits.
std::string update_tooltip(std::string_view version);
// The text of the tray item `update`.
std::string update_item_text(std::string_view version);
// The tray menu while an update waits: open, update, check, quit.
Menu update_menu(std::string_view version);
// The script that tells the page of the waiting version, when the page has the hook.
std::string update_hook_script(std::string_view version);

// Tells the tray and the main window's page of the waiting update, if there is one. [any] The tray changes
// are asked of the main thread and waited for; the page's script is posted without waiting.
void announce_update(App& app);
// The page command update_ready: the waiting version as a JSON string, or null. [main]
json update_ready(App& app);
// Takes the waiting update out of the application state, checks it again and installs it; the process ends
// then. False when nothing was pending or the check or the installation failed. [main]
bool apply_pending_update(App& app);
// The application's run-event callback: installs a waiting update when exit is requested.
void handle_run_event(App& app, const RunEvent& event);

}  // namespace velmora
