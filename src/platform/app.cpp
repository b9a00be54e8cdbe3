/*
 * AppBuilder records the services and handlers, noting each registration on the backend.
 * App::build moves them into an App, makes it the backend's event sink and starts the services in
 * registration order. After run(), the backend calls back through the EventSink overrides.
 * loop_started runs the setup hook, and invoke passes each call through the gate before the
 * handler. Window events maintain the window registry and the remembered geometries, and exit
 * events save the window-state file. The window registry, the tray registry and the state file
 * each sit behind their own mutex, since several lookups are marked callable from any thread.
 */
#include "platform/app.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/context.hpp"
#include "platform/invoke.hpp"
#include "platform/invoke_args.hpp"
#include "support/files/files.hpp"

namespace velmora {

// ---- AppBuilder

void AppBuilder::backend_note(const std::string& what) {
  backend_.note(what);
}

void AppBuilder::plugin_single_instance(SecondInstanceHandler on_second_instance) {
  backend_note("plugin_register single_instance");
  plugins_.push_back(Plugin::SingleInstance);
  on_second_instance_ = std::move(on_second_instance);
}

void AppBuilder::plugin_window_state(WindowStateSettings settings) {
  backend_note("plugin_register window_state");
  plugins_.push_back(Plugin::WindowState);
  window_state_ = std::move(settings);
}

void AppBuilder::plugin_opener() {
  backend_note("plugin_register opener");
  plugins_.push_back(Plugin::Opener);
}

void AppBuilder::plugin_dialog() {
  backend_note("plugin_register dialog");
  plugins_.push_back(Plugin::Dialog);
}

void AppBuilder::plugin_notification() {
  backend_note("plugin_register notification");
  plugins_.push_back(Plugin::Notification);
}

void AppBuilder::plugin_updater(PackageVerifier verify_package) {
  backend_note("plugin_register updater");
  plugins_.push_back(Plugin::Updater);
  verify_package_ = std::move(verify_package);
}

void AppBuilder::invoke_handler(InvokeHandler handler) {
  backend_note("invoke_handler");
  invoke_handler_ = std::move(handler);
}

void AppBuilder::setup(SetupHook hook) {
  backend_note("setup");
  setup_ = std::move(hook);
}

void AppBuilder::end_request_handler(EndRequestHandler handler) {
  backend_note("end_request_handler");
  on_end_request_ = std::move(handler);
}

// ---- App

App::App(Backend& backend, AppContext context)
    : backend_(backend), context_(std::make_unique<const AppContext>(std::move(context))) {}

// The sink is cleared first, so the backend holds no pointer to this App once it is gone; the
// executor's tasks are stopped after that.
App::~App() {
  backend_.set_sink(nullptr);
  executor_.shutdown();
}

Result<std::unique_ptr<App>> App::build(AppBuilder builder, AppContext context) {
  Backend& backend = builder.backend_;
  backend.note("app_build");
  // An empty identifier is refused before any service starts, since the instance claim and both
  // data folders are keyed on it.
  if (context.config.identifier.empty()) return make_error("the application has no identifier");
  std::unique_ptr<App> app(new App(backend, std::move(context)));
  app->plugins_ = std::move(builder.plugins_);
  app->on_second_instance_ = std::move(builder.on_second_instance_);
  app->window_state_settings_ = std::move(builder.window_state_);
  app->verify_package_ = std::move(builder.verify_package_);
  app->states_ = std::move(builder.states_);
  app->invoke_handler_ = std::move(builder.invoke_handler_);
  app->setup_ = std::move(builder.setup_);
  app->on_end_request_ = std::move(builder.on_end_request_);
  // From here on the backend reports events to this App, before the runtime or any service has
  // started.
  backend.set_sink(app.get());

  // The services start in the order they were registered. The platform's runtime (the display) starts after
  // the single instance, so that a later launch hands over even where it could not open a display itself.
  bool runtime_started = false;
  // Starts the runtime at most once. It is called before the first service other than the single
  // instance, and once more after the loop. For plugins [SingleInstance, WindowState], the
  // instance is claimed first and the runtime then starts before the state file is read. For
  // [SingleInstance] alone, the runtime starts only in the call after the loop.
  auto start_runtime = [&]() -> Result<void> {
    if (runtime_started) return {};
    runtime_started = true;
    return backend.runtime_start();
  };
  for (Plugin plugin : app->plugins_) {
    if (plugin != Plugin::SingleInstance) {
      if (auto started = start_runtime(); !started) return started.error();
    }
    switch (plugin) {
      case Plugin::SingleInstance: {
        backend.note("start single_instance");
        auto claimed = backend.single_instance_claim(app->context_->config.identifier);
        // A claim that fails fails the whole build with its error.
        if (!claimed) return claimed.error();
        if (*claimed == InstanceClaim::HandedOver) {
          // Another instance runs and has this launch's arguments: this process ends here.
          backend.process_exit(0);
        }
        break;
      }
      case Plugin::WindowState: {
        backend.note("start window_state");
        // Without a data folder the state file is never read, window_state_ stays empty and no
        // window is restored.
        if (auto folder = app->app_data_folder()) {
          const auto file = *folder / app->window_state_settings_.file_name;
          // A run killed while it saved the states left the new file beside this one.
          (void)files::remove_stale_temporaries(file, files::kStaleTemporaryAge);
          app->window_state_ = WindowStateFile::read(file);
        }
        break;
      }
      case Plugin::Opener:
        backend.note("start opener");
        break;
      case Plugin::Dialog:
        backend.note("start dialog");
        break;
      case Plugin::Notification:
        backend.note("start notification");
        break;
      case Plugin::Updater:
        backend.note("start updater");
        break;
    }
  }
  if (auto started = start_runtime(); !started) return started.error();
  return app;
}

Result<void> App::verify_package(const UpdateDescriptor& update, std::span<const uint8_t> bytes) const {
  // A verifier given to plugin_updater takes precedence; otherwise updater_verify is used,
  // including when the updater service was never registered.
  return verify_package_ ? verify_package_(update, bytes) : updater_verify(update, bytes);
}

int App::run(RunEventHandler on_run_event) {
  backend_.note("app_run");
  on_run_event_ = std::move(on_run_event);
  return backend_.app_run();
}

void App::loop_started() {
  if (setup_) {
    // A failing setup hook writes its message to stderr and ends the process with code 101, so
    // Ready is never sent.
    auto result = setup_(*this);
    if (!result) {
      backend_.write_stderr(
          "Failed to setup app: error encountered during setup hook: " + result.error().message + "\n");
      backend_.process_exit(101);
    }
  }
  // Ready carries code 0 and comes after the setup hook, so the run-event handler sees what setup
  // created.
  if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Ready, 0});
}

void App::invoke(InvokeCall call) {
  call.app = this;
  // The gate runs before the handler sees the call; a refused call is rejected with the gate's
  // message and never reaches invoke_handler_.
  auto access =
      check_invoke_access(context_->capability, context_->denied, context_->gate_app_commands,
                          GateInput{call.name, call.window_label, call.webview_label, call.page_url});
  if (!access) {
    invoke_reject(call, access.error().message);
    return;
  }
  // The name and reply slot are copied first because the handler takes the call by reference and
  // may change or move them.
  std::string name = call.name;
  std::shared_ptr<ReplySlot> reply = call.reply;
  bool handled = invoke_handler_ && invoke_handler_(call);
  // A call the handler declines, or any call when no handler is set, is rejected as not found; a
  // call without a reply slot gets no answer at all.
  if (!handled && reply) reply->reject("Command " + name + " not found");
}

// ---- Windows

Result<void> App::window_build(WindowSpec spec) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(spec.label))
      return make_error("a window with the label `" + spec.label + "` already exists");
    // The label is reserved with a null handler before the backend creates the window, so a second
    // build of the same label fails while the first is still under way. A failed creation frees
    // the label again.
    windows_.emplace(spec.label, nullptr);
  }
  // The saved state is applied only when the window-state service is registered and the label is
  // in neither the denylist nor skip_initial_state.
  const bool restores =
      std::find(plugins_.begin(), plugins_.end(), Plugin::WindowState) != plugins_.end() &&
      std::find(window_state_settings_.denylist.begin(), window_state_settings_.denylist.end(), spec.label) ==
          window_state_settings_.denylist.end() &&
      std::find(window_state_settings_.skip_initial_state.begin(),
                window_state_settings_.skip_initial_state.end(),
                spec.label) == window_state_settings_.skip_initial_state.end();
  if (restores) {
    std::lock_guard lock(window_state_mutex_);
    if (auto saved = window_state_.get(spec.label)) {
      spec.start = window_start(*saved, window_state_settings_.flags);
      // A window is always shown when it is created: the main window is saved hidden whenever the program
      // was quit from the tray, and restoring that would start the program with no window at all.
      spec.start.visible = true;
    }
  }
  // The context's default icon is used when the spec brings none.
  if (!spec.icon) spec.icon = context_->default_icon;
  auto created = backend_.window_create(spec);
  if (!created) {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(spec.label);
  }
  return created;
}

bool App::find_webview_window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.count(label) != 0;
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, handler] : windows_) labels.push_back(label);
  return labels;
}

Result<void> App::window_on_event(const std::string& label, WindowEventHandler handler) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_error("no window with the label `" + label + "`");
  // The handler is held by shared_ptr so window_event can copy it out and call it after releasing
  // the lock.
  it->second = std::make_shared<WindowEventHandler>(std::move(handler));
  return {};
}

void App::window_event(const std::string& label, WindowEvent& event) {
  std::shared_ptr<WindowEventHandler> handler;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handler = it->second;
  }
  // The handler runs without windows_mutex_ held, so it may itself look up or build windows.
  if (handler && *handler) (*handler)(event);
  // A close the handler cancelled leaves the previously remembered geometry in place.
  if (event.kind == WindowEventKind::CloseRequested && !event.close_cancelled) remember_window_state(label);
  if (event.kind == WindowEventKind::Destroyed) {
    // Once the window is destroyed, its label is free for window_build again.
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
  }
}

void App::remember_window_state(const std::string& label) {
  if (std::find(plugins_.begin(), plugins_.end(), Plugin::WindowState) == plugins_.end()) return;
  const auto& deny = window_state_settings_.denylist;
  if (std::find(deny.begin(), deny.end(), label) != deny.end()) return;
  auto geometry = backend_.window_geometry(label);
  // A window whose geometry the backend cannot give keeps its earlier entry.
  if (!geometry) return;
  std::lock_guard lock(window_state_mutex_);
  window_state_.set(label, *geometry);
}

void App::save_window_state() {
  if (std::find(plugins_.begin(), plugins_.end(), Plugin::WindowState) == plugins_.end()) return;
  // Every live window's geometry is taken first, then a copy of the whole map is written, so
  // states remembered for windows closed earlier in the run are kept.
  for (const auto& label : window_labels()) remember_window_state(label);
  auto folder = app_data_folder();
  if (!folder) return;
  std::lock_guard lock(window_state_mutex_);
  WindowStateFile saved = window_state_;
  // keep_only trims only the written copy; window_state_ in memory still holds every label.
  if (!window_state_settings_.kept_labels.empty()) saved.keep_only(window_state_settings_.kept_labels);
  // A failed write leaves the previous file as it was; the service reports nothing.
  (void)saved.write(*folder / window_state_settings_.file_name);
}

// ---- Tray and menus

Result<void> App::tray_build(TraySpec spec, MenuEventHandler on_menu, TrayEventHandler on_tray) {
  {
    std::lock_guard lock(trays_mutex_);
    // The lock is released while the backend creates the icon, and the id is recorded only after
    // creation succeeds.
    if (trays_.count(spec.id)) return make_error("a tray icon with the id `" + spec.id + "` already exists");
  }
  auto created = backend_.tray_create(spec);
  if (!created) return created;
  std::lock_guard lock(trays_mutex_);
  trays_.insert(spec.id);
  // Only one pair of menu and tray handlers is kept, so a second tray replaces the handlers of the
  // first.
  on_menu_ = std::move(on_menu);
  on_tray_ = std::move(on_tray);
  return {};
}

bool App::find_tray(const std::string& id) const {
  std::lock_guard lock(trays_mutex_);
  return trays_.count(id) != 0;
}

void App::tray_event(const std::string& tray_id, const TrayEvent& event) {
  if (on_tray_) on_tray_(*this, tray_id, event);
}

void App::menu_event(const std::string& item_id) {
  if (on_menu_) on_menu_(*this, item_id);
}

void App::second_instance(std::vector<std::string> args, std::string cwd) {
  if (on_second_instance_) on_second_instance_(*this, std::move(args), std::move(cwd));
}

// ---- Exit

void App::end_requested() {
  // A registered handler replaces the default exit with code 0 entirely and decides for itself
  // whether to exit.
  if (on_end_request_) {
    on_end_request_(*this);
  } else {
    app_exit(0);
  }
}

void App::app_exit(int code) {
  backend_.app_exit(code);
}

void App::app_restart() {
  // The window state is written before the backend restarts the process, since nothing after that
  // call runs.
  save_window_state();
  backend_.app_restart();
  std::abort();  // app_restart does not return
}

void App::exit_requested(int code) {
  // Both exit callbacks set exiting_, so other threads can see through exiting() that shutdown has
  // begun; only the final Exit also saves the window state.
  exiting_ = true;
  if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::ExitRequested, code});
}

void App::exiting(int code) {
  exiting_ = true;
  save_window_state();
  if (on_run_event_) on_run_event_(*this, RunEvent{RunEventKind::Exit, code});
}

// ---- Folders and assets

Result<std::filesystem::path> App::app_data_folder() {
  // The roaming folder backs the data folder and the local folder backs the cache folder, each
  // joined with the identifier; a backend error is passed on.
  auto base = backend_.known_folder(KnownFolder::RoamingAppData);
  if (!base) return base.error();
  return *base / context_->config.identifier;
}

Result<std::filesystem::path> App::app_cache_folder() {
  auto base = backend_.known_folder(KnownFolder::LocalAppData);
  if (!base) return base.error();
  return *base / context_->config.identifier;
}

std::optional<Bytes> App::local_page(std::string_view path) {
  // An empty path or "/" serves /index.html.
  return asset_get(path == "/" || path.empty() ? std::string_view("/index.html") : path);
}

std::optional<Image> App::default_window_icon() const {
  return context_->default_icon;
}

std::optional<Bytes> App::asset_get(std::string_view path) const {
  // Without an asset source in the context, every lookup misses.
  if (!context_->assets) return std::nullopt;
  return context_->assets->get(path);
}

}  // namespace velmora
