// The platform interface: everything the system needs from the machine it runs on. Two implementations:
// platform/desktop (GTK 3 + WebKitGTK 4.1) and platform/memory (held in memory, driven by tests).
//
// The page bridge: every page gets, before any other script, the global function
//   window.__velmoraInvoke(command, args) -> Promise
// which carries a call to the framework (EventSink::invoke) and settles with the call's answer, or rejects
// with the rejection text. args is a JSON value, or a Uint8Array / ArrayBuffer for a raw bytes payload.
//
// Threads: operations marked [main] must be called on the main thread (the event loop's); the portable layer
// reaches them from other threads through App::post and App::ask. Operations marked [any] may be called from
// any thread. Windows, web views and trays are named by their labels; an operation on a label that is gone
// gives an Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/types.hpp"
#include "support/result/result.hpp"

namespace velmora {

struct InvokeCall;  // platform/invoke.hpp

// A TCP socket of the platform (a POSIX descriptor on this machine).
using SocketId = int;

// What the backend reports to the framework (App implements it). Every call comes on the main thread, except
// where noted.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // The event loop has started (the setup step runs here).
  virtual void loop_started() = 0;
  // A page called a command.
  virtual void invoke(InvokeCall call) = 0;
  // A window event; for CloseRequested the sink may cancel the close, otherwise the backend destroys the
  // window.
  virtual void window_event(const std::string& label, WindowEvent& event) = 0;
  virtual void tray_event(const std::string& tray_id, const TrayEvent& event) = 0;
  virtual void menu_event(const std::string& item_id) = 0;
  // [any] A request of the framework's local page origin (kLocalScheme://kLocalHost/...): the page's bytes,
  // or none (a not-found answer). "/" asks for "/index.html".
  virtual std::optional<Bytes> local_page(std::string_view path) = 0;
  // A later launch of the program handed over its arguments and working folder.
  virtual void second_instance(std::vector<std::string> args, std::string cwd) = 0;
  // The session or the user asks the program from outside to end (on this machine: SIGTERM, SIGINT or
  // SIGHUP). The program decides how it ends; the backend does not end it by itself.
  virtual void end_requested() = 0;
  // The application is asked to exit (app_exit or the last window gone); then it exits.
  virtual void exit_requested(int code) = 0;
  virtual void exiting(int code) = 0;
};

// What claiming the single instance came to (Backend::single_instance_claim).
enum class InstanceClaim { First, HandedOver };

class Backend {
 public:
  virtual ~Backend() = default;

  // ---- Threads and the event loop
  // [main] Starts the platform's runtime (display connection, toolkit); called when the application is built,
  // after the single instance has been claimed and before the other services start.
  // An Error means the application cannot be built.
  virtual Result<void> runtime_start() { return {}; }
  // [main] Attaches the framework. nullptr detaches it: from then on posted work is dropped and blocking
  // sleeps end at once, so the framework can wind down its threads.
  virtual void set_sink(EventSink* sink) = 0;
  // [any] Notes a step of the framework (for observers; the desktop backend ignores it).
  virtual void note(const std::string& step) { (void)step; }
  // [any] False once sleep_for no longer waits (the framework has detached, or the event loop has ended):
  // a thread of the program that loops on sleeps ends then.
  virtual bool framework_attached() const = 0;
  virtual bool is_main_thread() const = 0;  // [any]
  // [any] Queues work on the main thread. False when the event loop has ended (the work is dropped).
  virtual bool post(std::function<void()> work) = 0;
  // [main] Runs the event loop: raises loop_started, then serves events until app_exit; gives the exit code.
  virtual int app_run() = 0;
  // [main] Asks the loop to end with this code: the sink hears exit_requested, then exiting.
  virtual void app_exit(int code) = 0;
  // [any] Restarts the program with the same executable and arguments; does not return.
  [[noreturn]] virtual void app_restart() = 0;
  // [any] Ends the process with this code; does not return.
  [[noreturn]] virtual void process_exit(int code) = 0;
  // [any] Starts a thread with the given stack size (0: the platform default) and a descriptive name; the
  // thread runs detached unless the caller keeps what it needs to wait for it.
  virtual Result<void> spawn_thread(std::function<void()> body, std::size_t stack_size,
                                    const std::string& name) = 0;
  // [any] Writes one message to standard error, as one write.
  virtual void write_stderr(std::string_view text) = 0;

  // ---- Identity and the single instance
  // [main] The process's taskbar identity (Windows: SetCurrentProcessExplicitAppUserModelID).
  virtual Result<void> set_app_user_model_id(const std::string& app_id) = 0;
  // [main] Claims the single instance for app_id. First: this process is the first; later launches reach the
  // sink's second_instance. HandedOver: another instance runs and took this launch's arguments and working
  // folder; the caller ends the process with code 0. An Error when the instance's address is held but its
  // holder did not take this launch: nothing was handed over, and the application cannot be built.
  virtual Result<InstanceClaim> single_instance_claim(const std::string& app_id) = 0;

  // ---- Windows and web views [main]
  virtual Result<void> window_create(const WindowSpec& spec) = 0;
  virtual Result<void> window_minimise(const std::string& label) = 0;
  virtual Result<void> window_unminimise(const std::string& label) = 0;
  virtual Result<void> window_maximise(const std::string& label) = 0;
  virtual Result<void> window_unmaximise(const std::string& label) = 0;
  virtual Result<bool> window_is_maximised(const std::string& label) = 0;
  virtual Result<void> window_show(const std::string& label) = 0;
  virtual Result<void> window_hide(const std::string& label) = 0;
  virtual Result<void> window_focus(const std::string& label) = 0;
  // Raises the window's close request (the sink may cancel it); the window is destroyed when it is not.
  virtual Result<void> window_close(const std::string& label) = 0;
  // Destroys the window at once, without a close request.
  virtual Result<void> window_destroy(const std::string& label) = 0;
  // Moves the window with the mouse, from the pointer's current position, until the button is released.
  virtual Result<void> window_start_drag(const std::string& label) = 0;
  virtual Result<void> window_set_decorations(const std::string& label, Decorations decorations) = 0;
  // The picture over the lower-right corner of the window's taskbar icon; none clears it.
  virtual Result<void> window_set_overlay_icon(const std::string& label,
                                               const std::optional<Image>& image) = 0;
  // What the window-state service saves of a window. While the window is maximised or full screen, width,
  // height, x and y (and prev_x, prev_y) are its last normal size and place, the ones it goes back to.
  virtual Result<WindowGeometry> window_geometry(const std::string& label) = 0;
  virtual Result<std::string> webview_current_url(const std::string& label) = 0;
  virtual Result<void> webview_navigate(const std::string& label, const std::string& url) = 0;
  // Runs a script in the web view's top frame; does not wait for its result.
  virtual Result<void> webview_eval(const std::string& label, const std::string& script) = 0;
  // The destinations of the downloads being saved now: decided, not yet finished or failed. A download stays
  // here after its window is gone, until it ends.
  virtual std::vector<std::filesystem::path> downloads_in_progress() = 0;

  // ---- Tray [main]
  virtual Result<void> tray_create(const TraySpec& spec) = 0;
  virtual Result<void> tray_set_tooltip(const std::string& id, const std::string& tooltip) = 0;
  virtual Result<void> tray_set_menu(const std::string& id, const Menu& menu) = 0;

  // ---- Opener, processes and the dialog [any]
  virtual Result<void> open_with_default(const std::string& path_or_url) = 0;
  virtual Result<void> reveal_in_folder(const std::filesystem::path& path) = 0;
  // Starts a process from an argument vector, not waited for. The browser launch
  // {"rundll32", {"url.dll,FileProtocolHandler", url}} starts the system's URL opener where there is no
  // rundll32.
  virtual Result<void> spawn_process(const ProcessSpec& spec) = 0;
  // Starts an update installer through the system shell (Windows: ShellExecuteExW, verb "open", window
  // shown), not waited for; gives once the shell reports the start.
  virtual Result<void> start_installer(const ProcessSpec& spec) = 0;
  // Blocks the calling thread (never the main thread) until the user closes the folder picker.
  virtual PickedFolder pick_folder(const std::filesystem::path& start) = 0;

  // ---- Notifications [any]
  virtual Result<void> toast_show(const ToastSpec& toast) = 0;
  virtual Result<void> notification_show(const std::string& title, const std::string& body) = 0;
  // The system's major version (Windows: RtlGetVersion); decides the toast template.
  virtual uint32_t os_major_version() = 0;

  // ---- Machine facts, clock, randomness, network [any]
  virtual Result<std::filesystem::path> known_folder(KnownFolder folder) = 0;
  virtual std::optional<std::string> env_var(const std::string& name) = 0;
  virtual Result<std::filesystem::path> current_exe_path() = 0;
  // The arguments the program was started with, without its own path.
  virtual std::vector<std::string> launch_args() = 0;
  // The entries of a folder in the system's listing order ("." and ".." left out); an Error when the folder
  // cannot be listed (missing, not a folder, no access).
  virtual Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) = 0;
  // The system's icon size in pixels (Windows: SM_CXICON, SM_CYICON); 0 or less when it gives none.
  virtual std::pair<int, int> system_icon_size() = 0;
  virtual int64_t now_unix_ms() = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  virtual Result<void> os_random(std::span<uint8_t> out) = 0;
  virtual Result<HttpResponse> http_get(const HttpRequest& request) = 0;

  // ---- TCP sockets [any]: a SocketId is owned by the caller until tcp_close
  // Resolves a numeric "host:port" (port 0: the system picks one); the first resolved address that binds and
  // listens with the backlog is the listener. Sockets are not inherited by started processes.
  virtual Result<SocketId> tcp_listen(const std::string& address, int backlog) = 0;
  virtual Result<uint16_t> tcp_local_port(SocketId socket) = 0;
  virtual Result<void> tcp_set_nonblocking(SocketId socket, bool nonblocking) = 0;
  // One waiting connection; none when a non-blocking listener has none waiting.
  virtual Result<std::optional<SocketId>> tcp_accept(SocketId listener) = 0;
  // Whether a read would not wait (bytes, the end of the stream or an error are there); never waits.
  virtual Result<bool> tcp_readable(SocketId socket) = 0;
  // Up to buffer.size() bytes, waiting at most `timeout`; 0 when the peer has shut the stream down.
  virtual Result<std::size_t> tcp_read(SocketId socket, std::span<uint8_t> buffer,
                                       std::chrono::milliseconds timeout) = 0;
  // Writes all the bytes, waiting at most `timeout` whenever the peer is slow to take them.
  virtual Result<void> tcp_write(SocketId socket, std::span<const uint8_t> bytes,
                                 std::chrono::milliseconds timeout) = 0;
  // Closes a listener or a connection (a connection ends in an orderly way).
  virtual void tcp_close(SocketId socket) = 0;
};

}  // namespace velmora
