// The single instance and close-to-tray: a later launch brings the main window forward, and closing the main
// window hides it while the program lives on in the tray.
#pragma once

#include <string>
#include <vector>

#include "platform/app.hpp"

namespace velmora {

// Called in the running instance when the program is started again; the arguments and folder are ignored.
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);
// The main window's event handler: a close request hides the window unless the application is exiting.
void on_main_window_event(App& app, WindowEvent& event);

}  // namespace velmora
