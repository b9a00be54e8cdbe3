#include "core/main_window.hpp"

#include <string>

#include "core/labels.hpp"

namespace velmora {

void show_main_window(App& app) {
  const std::string label(MAIN_WINDOW_LABEL);
  if (!app.find_webview_window(label)) return;
  // Each step's error is dropped, and a failed step does not stop the next.
  auto bring_forward = [&app, label] {
    Backend& backend = app.backend();
    (void)backend.window_unminimise(label);
    (void)backend.window_show(label);
    (void)backend.window_focus(label);
  };
  if (app.is_main_thread()) {
    bring_forward();
  } else {
    (void)app.post(bring_forward);
  }
}

}  // namespace velmora
