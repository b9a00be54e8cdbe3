/*
 * Builds the application windows and runs the setup step. create_app_window fills one WindowSpec
 * per window, makes the main window frameless and tells its page script so, and wires every window
 * to on_navigation and download_hook. setup_app creates the main window, attaches its close
 * handler, builds the tray and starts update_loop, and stops at the first step that fails.
 */
#include "shell/windows.hpp"

#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/origin.hpp"
#include "services/downloads/downloads.hpp"
#include "services/updates/updates.hpp"
#include "shell/close_to_tray.hpp"
#include "shell/navigation.hpp"
#include "shell/page_script/page_script.hpp"
#include "shell/tray.hpp"

namespace velmora {

Result<void> create_app_window(App& app, const std::string& label, const url::Url& address, double width,
                               double height, double min_width, double min_height) {
  const bool is_main = label == MAIN_WINDOW_LABEL;
  WindowSpec spec;
  spec.label = label;
  spec.url = address.href();
  spec.title = std::string(APP_TITLE);
  spec.width = width;
  spec.height = height;
  spec.min_width = min_width;
  spec.min_height = min_height;
  spec.decorations = is_main ? Decorations::Off : Decorations::On;
  spec.shadow = true;
  spec.file_drop_handling = false;
  // The page script's frameless flag follows is_main, matching the decorations set above.
  spec.init_script = format_page_script("win32", is_main);
  spec.on_navigation = [&app](const std::string& url) { return on_navigation(app, url); };
  // label is copied into the lambda so it stays valid after this function returns.
  spec.on_download = [&app, label](DownloadStep& step) { return download_hook(app, label, step); };
  auto built = app.window_build(std::move(spec));
  if (!built) return built;
  // Decorations are turned off again on the built main window. An error from this call is dropped,
  // and the function still reports success.
  if (is_main) (void)app.backend().window_set_decorations(label, Decorations::Off);
  return {};
}

Result<void> setup_app(App& app) {
  auto address = url::parse(app_url());
  if (!address) return make_error("the application address `" + app_url() + "` does not parse");
  auto window =
      create_app_window(app, std::string(MAIN_WINDOW_LABEL), *address, MAIN_WINDOW_SIZE.width,
                        MAIN_WINDOW_SIZE.height, MAIN_WINDOW_MIN_SIZE.width, MAIN_WINDOW_MIN_SIZE.height);
  // A failed window stops setup before the close handler, the tray or the update loop exist.
  if (!window) return window;
  (void)app.window_on_event(std::string(MAIN_WINDOW_LABEL),
                            [&app](WindowEvent& event) { on_main_window_event(app, event); });
  // A tray failure ends setup with its error, so the update loop starts only once both the window
  // and the tray are in place.
  if (auto tray = build_tray(app); !tray) return tray;
  (void)app.spawn_task([&app] { update_loop(app); });
  return {};
}

}  // namespace velmora
