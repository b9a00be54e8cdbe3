/*
 * Keeps the program to one running instance with a tray life. A second launch only brings the main
 * window forward, and a close request on the main window is cancelled and turned into a hide,
 * unless St's exit_requested is set.
 */
#include "shell/close_to_tray.hpp"

#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"

namespace velmora {

void on_second_instance(App& app, std::vector<std::string> args, std::string cwd) {
  (void)args;
  (void)cwd;
  show_main_window(app);
}

void on_main_window_event(App& app, WindowEvent& event) {
  if (event.kind != WindowEventKind::CloseRequested) return;
  bool exit_requested = false;
  if (auto st = app.state_get<St>()) exit_requested = *st->exit_requested.lock();
  // With exit_requested set by a quit or an update, the close goes ahead so the application can
  // end.
  if (exit_requested) return;
  // The close is cancelled before the window lookup, so it stays cancelled even when no window
  // with the label is found.
  event.cancel_close();
  const std::string label(MAIN_WINDOW_LABEL);
  if (!app.find_webview_window(label)) return;
  (void)app.backend().window_hide(label);
}

}  // namespace velmora
