// Updates: the background check loop, one check, and installing a waiting update.
#pragma once

#include "platform/app.hpp"

namespace velmora {

// Runs for the whole life of the process: a check, then the pause between checks, and again.
void update_loop(App& app);
// One update check.
void check_for_update(App& app);
// Tells the tray and the main window's page of the waiting update, if there is one.
void announce_update(App& app);
// Takes the waiting update out of the application state and installs it; false when nothing was installed.
bool apply_pending_update(App& app);
// The application's run-event callback: installs a waiting update when exit is requested.
void handle_run_event(App& app, const RunEvent& event);

}  // namespace velmora
