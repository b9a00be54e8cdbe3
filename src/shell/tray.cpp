/*
 * Builds the tray icon and routes its events. open and icon clicks show the main window, and check
 * starts an update check as a task. update and quit set exit_requested before exiting, installing
 * or restarting, so the close handler no longer hides the windows.
 */
#include "shell/tray.hpp"

#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"
#include "services/updates/updates.hpp"
#include "shell/close_to_tray.hpp"
#include "shell/windows.hpp"

namespace velmora {

Menu tray_menu() {
  return Menu{{MenuItem{"open", "열기"}, MenuItem{"check", "업데이트 확인"}, MenuItem{"quit", "끝내기"}}};
}

TraySpec new_tray_builder() {
  TraySpec spec;
  spec.id = std::string(TRAY_ID);
  return spec;
}

TraySpec with_tray_tooltip(TraySpec builder) {
  builder.tooltip = std::string(APP_TITLE);
  return builder;
}

Result<void> build_tray(App& app) {
  TraySpec spec = with_tray_tooltip(new_tray_builder());
  spec.menu = tray_menu();
  // A left click does not open the menu; on_tray_icon shows the main window instead.
  spec.menu_on_left_click = false;
  // Without a default window icon, the spec keeps its own default icon.
  if (auto icon = app.default_window_icon()) spec.icon = *icon;
  return app.tray_build(std::move(spec), on_tray_menu, on_tray_icon);
}

namespace {

void set_exit_requested(App& app) {
  if (auto st = app.state_get<St>()) *st->exit_requested.lock() = true;
}

}  // namespace

void on_tray_menu(App& app, const std::string& item_id) {
  // An id matching none of the branches below is ignored.
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "check") {
    (void)app.spawn_task([&app] { check_for_update(app); });
  } else if (item_id == "update") {
    set_exit_requested(app);
    if (!apply_pending_update(app)) app.app_restart();
  } else if (item_id == "quit") {
    quit_app(app);
  }
}

void quit_app(App& app) {
  // Set before app_exit so that on_main_window_event lets the main window close instead of hiding
  // it.
  set_exit_requested(app);
  app.app_exit(0);
}

void on_tray_icon(App& app, const std::string& tray_id, const TrayEvent& event) {
  (void)tray_id;
  // A left single click, or a double click with any button, shows the window. All other tray
  // events do nothing.
  const bool left_click = event.kind == TrayEventKind::Click && event.button == MouseButton::Left;
  if (left_click || event.kind == TrayEventKind::DoubleClick) show_main_window(app);
}

}  // namespace velmora
