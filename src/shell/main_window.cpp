/*
 * Brings the main window back for a second launch, and turns a close request on that window into a
 * hide unless St's exit_requested is set.
 */
#include "shell/main_window.hpp"

#include "shell/state.hpp"

namespace velmora {

void on_second_instance(App& app, std::vector<std::string> args, std::string cwd) {
  (void)args;
  (void)cwd;
  show_main_window(app);
}

void show_main_window(App& app) {
  const std::string label(MAIN_WINDOW_LABEL);
  // With no main window, nothing is done.
  if (!app.find_webview_window(label)) return;
  // Each step's error is dropped, and a failed step does not stop the next.
  auto bring_forward = [&app, label] {
    Backend& backend = app.backend();
    (void)backend.window_unminimise(label);
    (void)backend.window_show(label);
    (void)backend.window_focus(label);
  };
  // On the main thread the steps run at once. From any other thread they are posted, and this
  // function returns without waiting for them.
  if (app.is_main_thread()) {
    bring_forward();
  } else {
    (void)app.post(bring_forward);
  }
}

void on_main_window_event(App& app, WindowEvent& event) {
  if (event.kind != WindowEventKind::CloseRequested) return;
  bool exit_requested = false;
  if (auto st = app.state_get<St>()) exit_requested = *st->exit_requested.lock();
  if (exit_requested) return;
  event.cancel_close();
  const std::string label(MAIN_WINDOW_LABEL);
  if (!app.find_webview_window(label)) return;
  (void)app.backend().window_hide(label);
}

}  // namespace velmora
