// The tray icon and its menu: how the user brings the hidden main window back, asks for an update check,
// installs a waiting update and quits.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velmora {

// The base tray menu: open, check, quit.
Menu tray_menu();
// A tray icon description with the platform's defaults whose id is `main`.
TraySpec new_tray_builder();
// The same with the tooltip APP_TITLE.
TraySpec with_tray_tooltip(TraySpec builder);
// Builds the menu and the tray icon (a step of the setup step).
Result<void> build_tray(App& app);

void on_tray_menu(App& app, const std::string& item_id);
// The menu's `quit`: exit_requested is set, then the application exits with code 0.
void quit_app(App& app);
void on_tray_icon(App& app, const std::string& tray_id, const TrayEvent& event);

}  // namespace velmora
