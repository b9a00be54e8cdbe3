// The in-memory backend: windows, web views, tray, dialogs, notifications and processes held in memory. A
// test plays the page, the user, the web view and the clock through its controls, and observes every platform
// operation the system performed (the log and the recorded state).
//
// The thread rule of backend.hpp is checked: a [main] operation called on another thread than the main thread
// writes "`<operation>` called off the main thread" to standard error and aborts the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/backend.hpp"
#include "platform/invoke.hpp"

namespace velmora::memory {

// Thrown by process_exit and app_restart so that the process "ends" without ending the test.
struct ProcessEnded {
  int code = 0;
  bool restarted = false;
};

struct MemWindow {
  WindowSpec spec;
  std::string url;  // the address the web view currently shows
  bool minimised = false;
  bool maximised = false;
  bool visible = true;
  bool focused = false;
  bool fullscreen = false;
  Decorations decorations = Decorations::On;
  std::optional<Image> overlay;
  // The window's place and size. There is no screen here: maximising and full screen leave them as they are.
  int64_t x = 0, y = 0;
  int64_t width = 0, height = 0;
  int64_t normal_x = 0, normal_y = 0;  // the position before maximising or full screen
  std::vector<std::string> evals;      // scripts run in the page, in order
  int drags = 0;
};

struct MemTray {
  TraySpec spec;
};

struct MemToast {
  ToastSpec spec;
};

class MemoryBackend final : public Backend {
 public:
  MemoryBackend();
  ~MemoryBackend() override;

  // ---- Test controls: threads and the loop
  // Makes the calling thread the main thread.
  void adopt_main_thread();
  // Runs the work queued for the main thread (call on the main thread). Gives how many ran.
  int pump();
  // Runs fn on the main thread and waits (in place when called there).
  void on_main(const std::function<void()>& fn);
  // Runs run_program on a thread of its own, which becomes the main thread; gives the process's end.
  std::future<ProcessEnded> start_program(std::function<void()> run_program);
  // Waits until the event loop runs (the setup step has been called).
  bool wait_loop_running(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // ---- Test controls: the page and the user
  // The page of window `label` calls a command; gives what the page receives. The page address is the web
  // view's current address unless page_url is given.
  std::future<InvokeOutcome> page_call(const std::string& label, const std::string& name, json args,
                                       std::optional<std::string> page_url = std::nullopt,
                                       std::optional<std::string> webview_label = std::nullopt);
  std::future<InvokeOutcome> page_call_bytes(const std::string& label, const std::string& name, Bytes bytes);
  // Waits for a page call's outcome (pumping the main thread if the caller is the main thread).
  InvokeOutcome settle(std::future<InvokeOutcome>& pending,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The user or the system asks to close a window (title bar, Alt+F4): raises the close request.
  void user_close(const std::string& label);
  void tray_event_from_user(const std::string& tray_id, TrayEvent event);
  void menu_select(const std::string& item_id);
  void second_launch(std::vector<std::string> args, std::string cwd);
  // The session asks the program to end (a logout; on the desktop a SIGTERM).
  void end_request();
  // The web view is about to load url in its top frame: runs the navigation policy; true when it went ahead.
  // An allowed address that web views do not show (web_view_shows) goes to open_with_default and the page
  // stays: false.
  bool web_navigation(const std::string& label, const std::string& url);
  // The page's address changes without a navigation decision (history, redirects the test wants to stage).
  void set_page_url(const std::string& label, const std::string& url);
  // A download step in the web view of `label`; gives the step as the handler left it (with the place the
  // save dialog gave, when the handler asked the user). A requested download is in progress under the
  // destination the handler left until a finished step of the same window and path (of any path when it has
  // none) ends it; that step reaches the window's handler even when the window has been destroyed meanwhile,
  // as a web view's download outlives its window.
  DownloadStep download(const std::string& label, DownloadStep step);
  // Answers of the folder picker, one per call, in order (a call with none left answers "cancelled").
  void queue_folder_answer(PickedFolder answer);
  // Answers of the save dialog of downloads that ask the user, one per download, in order: the chosen path,
  // or none for a cancelled dialog (so is a download with none left). A cancelled download ends at once: its
  // window's handler gets a failed finished step without a path. Each dialog is logged as "save_dialog" and
  // the proposed path.
  void queue_save_answer(std::optional<std::filesystem::path> answer);
  // Answers http_get. A body longer than the request's max_body_bytes fails the request, as it would on the
  // desktop; the other limits of the request are the handler's to honour.
  void set_http_handler(std::function<Result<HttpResponse>(const HttpRequest&)> handler);
  void set_env(const std::string& name, std::optional<std::string> value);
  void set_launch_args(std::vector<std::string> args);
  void set_known_folder(KnownFolder folder, std::optional<std::filesystem::path> path);
  void set_other_instance_running(bool running) { other_instance_running_ = running; }
  void set_icon_size(int cx, int cy) { icon_size_ = {cx, cy}; }
  void set_os_major_version(uint32_t v) { os_major_ = v; }
  void set_toasts_available(bool available) { toasts_available_ = available; }
  // Makes operation `op` (its name in the log, e.g. "window_create") fail with message until cleared.
  void fail(const std::string& op, std::string message = "injected failure");
  void clear_failures();

  // ---- Test controls: the clock
  void set_now_unix_ms(int64_t ms);
  // Moves the virtual clock forward; sleepers whose time has come wake up.
  void advance(std::chrono::nanoseconds by);
  // Waits until at least n threads sleep on the virtual clock.
  bool wait_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t sleepers() const;
  // How many sleeps of exactly `duration` have begun on the virtual clock.
  std::size_t sleeps_begun(std::chrono::nanoseconds duration) const;
  // Waits until at least n sleeps of exactly `duration` have begun and a thread sleeps on the virtual clock.
  bool wait_sleeps_begun(std::chrono::nanoseconds duration, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // ---- Observations
  std::vector<std::string> log() const;
  bool logged(const std::string& entry) const;
  std::string stderr_text() const;
  std::optional<MemWindow> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  std::optional<MemTray> tray(const std::string& id) const;
  std::vector<ProcessSpec> processes() const;
  std::vector<ProcessSpec> installers() const;          // start_installer, in order
  std::vector<std::string> opened() const;              // open_with_default, in order
  std::vector<std::filesystem::path> revealed() const;  // reveal_in_folder, in order
  std::vector<MemToast> toasts() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::optional<std::string> app_user_model_id() const;
  const std::filesystem::path& root() const { return root_; }  // this backend's temporary folders

  // ---- Backend
  Result<void> runtime_start() override;
  void set_sink(EventSink* sink) override;
  void note(const std::string& step) override;
  bool framework_attached() const override;
  bool is_main_thread() const override;
  bool post(std::function<void()> work) override;
  int app_run() override;
  void app_exit(int code) override;
  [[noreturn]] void app_restart() override;
  [[noreturn]] void process_exit(int code) override;
  Result<void> spawn_thread(std::function<void()> body, std::size_t stack_size,
                            const std::string& name) override;
  void write_stderr(std::string_view text) override;
  Result<void> set_app_user_model_id(const std::string& app_id) override;
  Result<InstanceClaim> single_instance_claim(const std::string& app_id) override;
  Result<void> window_create(const WindowSpec& spec) override;
  Result<void> window_minimise(const std::string& label) override;
  Result<void> window_unminimise(const std::string& label) override;
  Result<void> window_maximise(const std::string& label) override;
  Result<void> window_unmaximise(const std::string& label) override;
  Result<bool> window_is_maximised(const std::string& label) override;
  Result<void> window_show(const std::string& label) override;
  Result<void> window_hide(const std::string& label) override;
  Result<void> window_focus(const std::string& label) override;
  Result<void> window_close(const std::string& label) override;
  Result<void> window_destroy(const std::string& label) override;
  Result<void> window_start_drag(const std::string& label) override;
  Result<void> window_set_decorations(const std::string& label, Decorations decorations) override;
  Result<void> window_set_overlay_icon(const std::string& label, const std::optional<Image>& image) override;
  Result<WindowGeometry> window_geometry(const std::string& label) override;
  Result<std::string> webview_current_url(const std::string& label) override;
  Result<void> webview_navigate(const std::string& label, const std::string& url) override;
  Result<void> webview_eval(const std::string& label, const std::string& script) override;
  std::vector<std::filesystem::path> downloads_in_progress() override;
  Result<void> tray_create(const TraySpec& spec) override;
  Result<void> tray_set_tooltip(const std::string& id, const std::string& tooltip) override;
  Result<void> tray_set_menu(const std::string& id, const Menu& menu) override;
  Result<void> open_with_default(const std::string& path_or_url) override;
  Result<void> reveal_in_folder(const std::filesystem::path& path) override;
  Result<void> spawn_process(const ProcessSpec& spec) override;
  Result<void> start_installer(const ProcessSpec& spec) override;
  PickedFolder pick_folder(const std::filesystem::path& start) override;
  Result<void> toast_show(const ToastSpec& toast) override;
  Result<void> notification_show(const std::string& title, const std::string& body) override;
  uint32_t os_major_version() override { return os_major_; }
  Result<std::filesystem::path> known_folder(KnownFolder folder) override;
  std::optional<std::string> env_var(const std::string& name) override;
  Result<std::filesystem::path> current_exe_path() override;
  std::vector<std::string> launch_args() override;
  // Lists the real folder; fails when "list_folder" or "list_folder <path>" is made to fail.
  Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) override;
  std::pair<int, int> system_icon_size() override { return icon_size_; }
  int64_t now_unix_ms() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  Result<void> os_random(std::span<uint8_t> out) override;
  Result<HttpResponse> http_get(const HttpRequest& request) override;
  // Real sockets of this machine (a test connects as a client); tcp_listen and the other steps can be made
  // to fail with fail().
  Result<SocketId> tcp_listen(const std::string& address, int backlog) override;
  Result<uint16_t> tcp_local_port(SocketId socket) override;
  Result<void> tcp_set_nonblocking(SocketId socket, bool nonblocking) override;
  Result<std::optional<SocketId>> tcp_accept(SocketId listener) override;
  Result<bool> tcp_readable(SocketId socket) override;
  Result<std::size_t> tcp_read(SocketId socket, std::span<uint8_t> buffer,
                               std::chrono::milliseconds timeout) override;
  Result<void> tcp_write(SocketId socket, std::span<const uint8_t> bytes,
                         std::chrono::milliseconds timeout) override;
  void tcp_close(SocketId socket) override;

 private:
  // Every [main] operation passes here first: called on another thread, it reports `op` and aborts.
  void main_thread_only(std::string_view op) const;
  // Detaches the framework (set_sink(nullptr)), from any thread: the backend's own end.
  void detach();
  void record(std::string entry);
  std::optional<Error> failure(const std::string& op) const;
  void raise_close_request(const std::string& label);
  template <class F>
  Result<void> with_window(const std::string& op, const std::string& label, F fn);

  mutable std::mutex mutex_;  // guards everything below except where noted
  std::condition_variable changed_;
  std::thread::id main_thread_;
  EventSink* sink_ = nullptr;
  bool detached_ = false;
  bool loop_running_ = false;
  bool loop_ended_ = false;
  std::optional<int> exit_code_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> log_;
  std::string stderr_;
  std::map<std::string, MemWindow> windows_;
  struct MemDownload {
    std::string label;
    std::function<bool(DownloadStep&)> handler;
    std::filesystem::path destination;
  };
  std::vector<MemDownload> downloads_;  // in progress, in the order they started
  std::map<std::string, MemTray> trays_;
  std::vector<ProcessSpec> processes_;
  std::vector<ProcessSpec> installers_;
  std::vector<std::string> launch_args_;
  std::vector<std::string> opened_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<MemToast> toasts_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::deque<PickedFolder> folder_answers_;
  std::deque<std::optional<std::filesystem::path>> save_answers_;
  std::function<Result<HttpResponse>(const HttpRequest&)> http_;
  std::map<std::string, std::optional<std::string>> env_;
  std::map<KnownFolder, std::optional<std::filesystem::path>> folders_;
  std::map<std::string, std::string> failures_;
  std::optional<std::string> app_user_model_id_;
  bool other_instance_running_ = false;
  bool toasts_available_ = true;
  std::pair<int, int> icon_size_{32, 32};
  uint32_t os_major_ = 10;
  int64_t now_ms_ = 1'760'000'000'000;
  std::chrono::nanoseconds mono_{0};
  std::size_t sleepers_ = 0;
  std::map<std::chrono::nanoseconds, std::size_t> sleeps_begun_;  // by the duration asked for
  uint64_t random_counter_ = 0;
  std::filesystem::path root_;
  std::vector<std::thread> threads_;  // threads started through spawn_thread and start_program
};

}  // namespace velmora::memory
