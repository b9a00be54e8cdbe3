#include "shell/run.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "context/assets/asset_table.hpp"
#include "context/config.hpp"
#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"
#include "platform/app.hpp"
#include "platform/updater.hpp"
#include "services/shortcuts/shortcuts.hpp"
#include "services/updates/updates.hpp"
#include "shell/close_to_tray.hpp"
#include "shell/dispatcher.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"

namespace velmora {

void run(Backend& backend) {
  // 1. Taskbar identity; a failure changes nothing.
  (void)backend.set_app_user_model_id(std::string(APP_ID));

  // 2. Shortcut upkeep on a detached thread of its own.
  if (auto started = backend.spawn_thread([&backend] { fix_shortcuts(backend); }, 0, "shortcut-upkeep");
      !started) {
    backend.write_stderr("unable to create the shortcut thread: " + started.error().message + "\n");
    backend.process_exit(101);
  }

  // 3. and 4. The builder and the platform services, in their start order.
  AppBuilder builder(backend);
  builder.plugin_single_instance(on_second_instance);
  // Only the main window's state is kept: a chat window's label is unique, so its state is never restored.
  builder.plugin_window_state(WindowStateSettings{
      WINDOW_STATE_FLAGS, ".window-state.json", {}, {}, {std::string(MAIN_WINDOW_LABEL)}});
  builder.plugin_opener();
  builder.plugin_dialog();
  builder.plugin_notification();
  builder.plugin_updater(updater_verify);

  // 5. The application state.
  (void)builder.state_register(std::make_shared<St>());

  // 6. and 7. The command handler and the setup step.
  builder.invoke_handler(handle_invoke);
  builder.setup(setup_app);
  // A logout, a shutdown or Ctrl+C ends the program as the tray's quit does: the window state is kept.
  builder.end_request_handler(quit_app);

  // 8. The application context, built on a thread with a large stack while this thread waits.
  auto assets = make_asset_table();
  auto built = std::make_shared<std::promise<Result<AppContext>>>();
  auto context_future = built->get_future();
  auto started = backend.spawn_thread(
      [built, assets, &backend] {
        auto [cx, cy] = backend.system_icon_size();
        built->set_value(build_app_context(assets, IconMetrics{cx, cy}));
      },
      CONTEXT_THREAD_STACK, "app-context");
  if (!started) {
    backend.write_stderr("unable to create thread with 8MiB stack: " + started.error().message + "\n");
    backend.process_exit(101);
  }
  Result<AppContext> context = context_future.get();
  if (!context) {
    backend.write_stderr(context.error().message + "\n" +
                         "the application context failed while being created\n");
    backend.process_exit(101);
  }

  // 9. The application; the services start here (a later launch ends here with code 0).
  auto app = App::build(std::move(builder), std::move(context).value());
  if (!app) {
    backend.write_stderr(std::string(START_FAILURE_TEXT) + ": " + app.error().message + "\n");
    backend.process_exit(101);
  }

  // 10. The event loop, until the application exits.
  int code = (*app)->run(handle_run_event);
  backend.process_exit(code);
  std::abort();  // process_exit does not return
}

}  // namespace velmora
