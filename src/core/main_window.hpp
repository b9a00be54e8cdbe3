// Bringing the main window forward: what a later launch, a notification click, a finished sign-in and the
// tray do when the user should see the program again.
#pragma once

#include "platform/app.hpp"

namespace velmora {

// Un-minimises, shows and focuses the main window; nothing when there is none. Callable from any thread: the
// window work is posted to the main thread, and the caller does not wait for it.
void show_main_window(App& app);

}  // namespace velmora
