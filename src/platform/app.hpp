// The framework: the application builder and the application handle. It holds what the platform keeps for the
// whole run (the context, the registered services, the state registry, the window and tray registries, the
// async runtime) and implements the framework's own rules on top of a Backend: the order in which services
// start, the page-command gate, window labels, the window-state file, run events.
#pragma once

#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "platform/backend.hpp"
#include "platform/updater.hpp"
#include "platform/window_state.hpp"
#include "support/executor/executor.hpp"

namespace velmora {

class App;
struct AppContext;  // platform/context.hpp

using InvokeHandler = std::function<bool(InvokeCall& call)>;  // true: the call belongs to the handler
using SetupHook = std::function<Result<void>(App& app)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
using SecondInstanceHandler = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
using WindowEventHandler = std::function<void(WindowEvent& event)>;
using MenuEventHandler = std::function<void(App& app, const std::string& item_id)>;
using TrayEventHandler = std::function<void(App& app, const std::string& tray_id, const TrayEvent& event)>;
using EndRequestHandler = std::function<void(App& app)>;

enum class Plugin { SingleInstance, WindowState, Opener, Dialog, Notification, Updater };

struct WindowStateSettings {
  uint32_t flags = 0;
  std::string file_name = ".window-state.json";
  std::vector<std::string> denylist;
  std::vector<std::string> skip_initial_state;
  // The labels whose states the file keeps when it is written; empty: every label. A window whose label is
  // never used again (one made unique per window) would otherwise leave its state in the file for good.
  std::vector<std::string> kept_labels;
};

// Collects what run() registers before the application is built.
class AppBuilder {
 public:
  explicit AppBuilder(Backend& backend) : backend_(backend) {}

  void plugin_single_instance(SecondInstanceHandler on_second_instance);
  void plugin_window_state(WindowStateSettings settings);
  void plugin_opener();
  void plugin_dialog();
  void plugin_notification();
  // The updater service with the check that a waiting package passes again before it is installed.
  void plugin_updater(PackageVerifier verify_package);
  // Registers a value in the state registry. False when a value of that type is registered already.
  template <class T>
  bool state_register(std::shared_ptr<T> value) {
    backend_note("state_register");
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
        .second;
  }
  void invoke_handler(InvokeHandler handler);
  void setup(SetupHook hook);
  // What the application does when the session or the user asks it from outside to end (a logout, a
  // shutdown, Ctrl+C in a terminal). Without a handler it exits with code 0.
  void end_request_handler(EndRequestHandler handler);

  Backend& backend() { return backend_; }

 private:
  friend class App;
  void backend_note(const std::string& what);
  Backend& backend_;
  std::vector<Plugin> plugins_;
  SecondInstanceHandler on_second_instance_;
  WindowStateSettings window_state_;
  PackageVerifier verify_package_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  EndRequestHandler on_end_request_;
};

class App final : private EventSink {
 public:
  // Builds the application: starts the registered services in their order, and the backend's runtime after
  // the single instance. A second launch is handed over to the running instance here and the process ends
  // with code 0; a launch that the holder of the instance's address does not take fails the build.
  static Result<std::unique_ptr<App>> build(AppBuilder builder, AppContext context);
  ~App() override;

  // Runs the event loop with the run-event callback; gives the exit code when the loop has ended.
  int run(RunEventHandler on_run_event);

  Backend& backend() { return backend_; }
  const AppContext& context() const { return *context_; }

  // ---- Threads
  bool is_main_thread() const { return backend_.is_main_thread(); }
  // Queues work on the main thread without waiting. False when the event loop has ended.
  bool post(std::function<void()> work) { return backend_.post(std::move(work)); }
  // Runs fn on the main thread and gives its result: in place on the main thread, otherwise posted and waited
  // for without a time limit. An Error when the work cannot be posted or is dropped unanswered.
  template <class F, class R = std::invoke_result_t<F>>
  Result<R> ask(F fn);
  bool spawn_task(std::function<void()> task) { return executor_.spawn_task(std::move(task)); }
  std::future<void> spawn_blocking(std::function<void()> job) {
    return executor_.spawn_blocking(std::move(job));
  }

  // ---- State registry [any]
  template <class T>
  std::shared_ptr<T> state_get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // ---- Windows
  // [main] Creates a window with its web view. Refuses a label that is already taken. The window-state
  // service restores the saved state of the label.
  Result<void> window_build(WindowSpec spec);
  // [any] Whether a web-view window with this label exists (reads the window registry).
  bool find_webview_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  // [main] Sets the window's event handler.
  Result<void> window_on_event(const std::string& label, WindowEventHandler handler);

  // ---- Tray and menus [main]
  Result<void> tray_build(TraySpec spec, MenuEventHandler on_menu, TrayEventHandler on_tray);
  bool find_tray(const std::string& id) const;  // [any]
  std::optional<Image> default_window_icon() const;

  // ---- Exit [main]
  void app_exit(int code);
  [[noreturn]] void app_restart();
  // The framework's clean-up before the process ends without its event loop (an update installer takes
  // over): the window state is saved.
  void cleanup_before_exit() { save_window_state(); }
  bool exiting() const { return exiting_.load(); }

  // ---- Updates [any]
  // The updater's check of a waiting package before it is installed: the one given to plugin_updater, and
  // updater_verify where the updater service was registered without one.
  Result<void> verify_package(const UpdateDescriptor& update, std::span<const uint8_t> bytes) const;

  // ---- Folders [any]
  // The per-user roaming and local data folders joined with the application identifier.
  Result<std::filesystem::path> app_data_folder();
  Result<std::filesystem::path> app_cache_folder();

  // ---- Local pages [any]
  std::optional<Bytes> asset_get(std::string_view path) const;

 private:
  App(Backend& backend, AppContext context);

  void loop_started() override;
  void invoke(InvokeCall call) override;
  void window_event(const std::string& label, WindowEvent& event) override;
  void tray_event(const std::string& tray_id, const TrayEvent& event) override;
  void menu_event(const std::string& item_id) override;
  std::optional<Bytes> local_page(std::string_view path) override;
  void second_instance(std::vector<std::string> args, std::string cwd) override;
  void end_requested() override;
  void exit_requested(int code) override;
  void exiting(int code) override;

  void save_window_state();
  void remember_window_state(const std::string& label);

  Backend& backend_;
  std::unique_ptr<const AppContext> context_;  // never null
  std::vector<Plugin> plugins_;
  SecondInstanceHandler on_second_instance_;
  WindowStateSettings window_state_settings_;
  PackageVerifier verify_package_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  EndRequestHandler on_end_request_;
  RunEventHandler on_run_event_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowEventHandler>> windows_;
  mutable std::mutex trays_mutex_;
  std::set<std::string> trays_;
  MenuEventHandler on_menu_;
  TrayEventHandler on_tray_;
  std::mutex window_state_mutex_;
  WindowStateFile window_state_;
  std::atomic<bool> exiting_{false};
  support::Executor executor_;
};

template <class F, class R>
Result<R> App::ask(F fn) {
  if (backend_.is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  // The posted work alone owns the promise: when the loop drops the work unrun, the promise goes with it and
  // the wait below ends with broken_promise instead of lasting forever.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  bool posted = backend_.post([promise = std::move(promise), fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted) return make_error("the event loop has ended");
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return make_error("the main thread dropped the request unanswered");
  }
}

}  // namespace velmora
