// The single instance and close-to-tray: a later launch brings the main window forward, and closing the main
// window hides it while the program lives on in the tray.
#pragma once

#include <string>
#include <vector>

#include "platform/app.hpp"

namespace velmora {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Called in the running instance when the program is started again; the arguments and folder are ignored.
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);
// Un-minimises, shows and focuses the main window; nothing when there is none. Callable from any thread: the
// window work is posted to the main thread, and the caller does not wait for it.
void show_main_window(App& app);
// The main window's event handler: a close request hides the window unless the application is exiting.
void on_main_window_event(App& app, WindowEvent& event);

}  // namespace velmora
