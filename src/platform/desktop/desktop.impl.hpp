// Inside of the desktop backend: the Backend implementation and what its files share. GTK and WebKit types
// stay in platform/desktop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.gobject.hpp"
#include "platform/desktop/desktop.single_instance.hpp"
#include "platform/desktop/desktop_backend.hpp"

namespace velmora::desktop {

// WebKit's boxed types, which are not GObjects.
template <>
struct Release<WebKitUserScript> {
  static void free(WebKitUserScript* p) { webkit_user_script_unref(p); }
};
template <>
struct Release<WebKitScriptMessageReply> {
  static void free(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};

// The key under which a web view keeps the label of its window.
inline constexpr const char* kViewLabelKey = "velmora-label";

// A GError turned into our error, and freed.
Error take_error(GError* error, const std::string& what);

// Reaps, as each one ends, the children that this process has before it starts any of its own
// (desktop.loop.cpp); once per process, ending none of them.
void reap_inherited_children();

// Work queued for the main thread. Shared with whatever may post after the backend is gone (reply slots, the
// single-instance listener, worker threads); once closed, posts are refused and queued work is dropped.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  explicit MainQueue(std::thread::id main) : main_(main) {}
  bool post(std::function<void()> work);
  void close();
  bool closed();
  bool is_main_thread() const { return std::this_thread::get_id() == main_; }

 private:
  static gboolean drain(gpointer data);
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::thread::id main_;
};

class DesktopBackend;

// The error of an operation on a window label that no window has.
Error no_window(const std::string& label);

// File choosers (desktop.dialog.cpp) [main].
// What the user answered in a file chooser: cancelled, or the chosen file's path (none when the dialog gave
// an address that is not a path).
PickedFolder chooser_answer(GtkFileChooserNative* dialog, gint response);
// A save dialog, not yet shown, that proposes `proposed` (its folder and its name) and asks before it lets
// an existing file be chosen; transient for `parent` when there is one.
GtkFileChooserNative* make_save_dialog(GtkWindow* parent, const std::filesystem::path& proposed);

// Removes the working file of a download that will not be whole (desktop.downloads.cpp), and the web view's
// own file beside it; nothing for an empty path.
void remove_download_files(const std::filesystem::path& working);

struct DesktopWindow {
  DesktopBackend* backend = nullptr;
  std::string label;
  std::string start_url;          // the address the window was opened on
  GtkWindow* window = nullptr;    // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  Ref<WebKitUserContentManager> content;
  std::optional<Image> icon;  // the window's own icon, the base of the overlay
  std::function<bool(const std::string&)> on_navigation;
  std::function<bool(DownloadStep&)> on_download;
  bool maximized = false;
  bool fullscreen = false;
  int x = 0, y = 0, width = 0, height = 0;
  // Size and position before maximise or full screen.
  int normal_x = 0, normal_y = 0, normal_width = 0, normal_height = 0;
  // Maximised or full screen is asked for and its state has not come yet: the window manager may move the
  // window first, and that place is not its normal position.
  bool state_pending = false;
  // The place the program asked for when it showed the window (at creation, or shown again after hiding),
  // which is the window's place until the window manager has placed and mapped it: until then the X server
  // reports the place the window had before, or (0,0), where the window never stays.
  std::optional<std::pair<int, int>> asked_place;
  guint32 last_button_time = 0;  // of the last button press in the web view
  // The resize band of a frameless window (desktop.resize_band.cpp): its windows along the top, bottom, left
  // and right edges, owned by the toplevel's window, and the edge whose cursor each shows.
  GdkWindow* band[4] = {nullptr, nullptr, nullptr, nullptr};
  std::optional<GdkWindowEdge> band_edge[4];
  bool load_reported = false;
};

// Gives a window the resize band that a window without a frame needs, over its web view, and lets it go
// (desktop.resize_band.cpp).
void attach_resize_band(DesktopWindow& window);
void release_resize_band(DesktopWindow& window);

struct TrayIcon {
  DesktopBackend* backend = nullptr;
  std::string id;
  Ref<GtkStatusIcon> status_icon;
  Ref<GtkWidget> menu;  // sunk
  bool menu_on_left_click = true;
};

class Notifier;
struct FolderPick;

class DesktopBackend final : public Backend {
 public:
  // argv: the program's arguments as it was started; startup_id: its startup notification id, if any.
  DesktopBackend(std::vector<std::string> argv, std::string startup_id, DesktopOptions options);
  ~DesktopBackend() override;

  // ---- Backend
  // Opens the display (GTK starts here). An Error names the display that could not be used.
  Result<void> runtime_start() override;
  void set_sink(EventSink* sink) override;
  bool is_main_thread() const override;
  bool framework_attached() const override;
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
  uint32_t os_major_version() override { return 10; }

  Result<std::filesystem::path> known_folder(KnownFolder folder) override;
  std::optional<std::string> env_var(const std::string& name) override;
  Result<std::filesystem::path> current_exe_path() override;
  std::vector<std::string> launch_args() override;
  Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) override;
  std::pair<int, int> system_icon_size() override { return {48, 48}; }
  int64_t now_unix_ms() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  Result<void> os_random(std::span<uint8_t> out) override;
  Result<HttpResponse> http_get(const HttpRequest& request) override;
  // TCP sockets (desktop.net.cpp)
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

  // ---- Shared by the backend's files [main]
  EventSink* sink() const { return sink_; }
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }
  DesktopWindow* find_window(const std::string& label);
  // The thread rule of backend.hpp: a [main] operation called on another thread is reported as a GLib
  // critical message "`<operation>` called off the main thread" (fatal under G_DEBUG=fatal-criticals).
  // `operation` names the operation, or is the place of the call whose function names it.
  void main_thread_only(std::string_view operation) const;
  void main_thread_only(const std::source_location& caller) const;
  // Runs fn with the window labelled `label` and gives its result; without such a window, the no_window
  // error. Every window operation passes here (checked against the thread rule as the calling operation).
  template <class Fn>
  std::invoke_result_t<Fn, DesktopWindow&> with_window(
      const std::string& label, Fn&& fn,
      const std::source_location& caller = std::source_location::current()) {
    main_thread_only(caller);
    DesktopWindow* window = find_window(label);
    if (window == nullptr) return no_window(label);
    return std::forward<Fn>(fn)(*window);
  }
  // One GTK call on the window's toplevel, for the operations that are nothing more.
  Result<void> on_toplevel(const std::string& label, void (*call)(GtkWindow*),
                           const std::source_location& caller = std::source_location::current()) {
    return with_window(
        label,
        [call](DesktopWindow& w) -> Result<void> {
          call(w.window);
          return {};
        },
        caller);
  }
  void emit_window_event(const std::string& label, WindowEventKind kind);
  void request_close(const std::string& label);
  void window_destroyed(DesktopWindow* window);
  // Web views (desktop.webview.cpp)
  Result<void> setup_web_view(DesktopWindow& window, const WindowSpec& spec);
  void release_web_view(DesktopWindow& window);
  // Local pages (desktop.local_pages.cpp)
  // Registers the local page origin on the web context (once per process) and serves it from the sink's
  // local_page until stop_serving_local_pages; a request for any other host, or one the sink has no page
  // for, fails as not found.
  void serve_local_pages(WebKitWebContext* context);
  void stop_serving_local_pages();
  // The page bridge (desktop.bridge.cpp)
  void script_message(DesktopWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  // Navigation policy (desktop.navigation.cpp)
  gboolean decide_policy(DesktopWindow& window, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type);
  // Downloads (desktop.downloads.cpp)
  void download_started(WebKitDownload* download);
  gboolean download_decide_destination(WebKitDownload* download, const char* suggested);
  // The web view's reason why a download failed, kept for its end.
  void download_failed(WebKitDownload* download, const GError* error);
  // The end of a download, whether it failed or not: a whole file is moved to its final name and reaches the
  // handler as a success; anything else leaves the final name as it was and is one line on standard error.
  void download_ended(WebKitDownload* download);
  // The user's answer in the save dialog of a download that waits for it: the place chosen is its
  // destination, and a cancelled dialog cancels it.
  void download_place_answered(WebKitDownload* download, gint response);
  // Trays (desktop.tray.cpp)
  void destroy_trays();
  // Folder pickers (desktop.dialog.cpp) [main]: answers every waiting picker with "cancelled" and closes its
  // dialog.
  void cancel_folder_picks();
  void close_dialog(FolderPick& pick);

 private:
  void release_sleepers();
  WebKitWebContext* web_context();
  // [main] Lets the web context accept the trusted certificate for the host names and addresses it was made
  // for (exact names; a wildcard name is not expanded), unless it has expired. Other hosts presenting it fail
  // as they would without it.
  void trust_certificate_names();
  Notifier* notifier();
  const std::string& ca_blob();

  std::shared_ptr<MainQueue> queue_;
  std::vector<std::string> argv_;
  DesktopOptions options_;
  EventSink* sink_ = nullptr;
  Ref<GMainLoop> loop_;
  enum class LoopState { Idle, Running, Ended } loop_state_ = LoopState::Idle;
  std::optional<int> exit_code_;
  bool exit_started_ = false;

  std::map<std::string, std::unique_ptr<DesktopWindow>> windows_;
  std::map<std::string, std::unique_ptr<TrayIcon>> trays_;

  bool runtime_started_ = false;
  std::string app_id_;  // the taskbar identity, once set

  std::unique_ptr<SingleInstance> single_instance_;
  std::string own_startup_id_;  // of this launch
  std::string startup_id_;      // of the last later launch, used once to focus a window

  Ref<GTlsCertificate> trusted_cert_;
  std::set<std::string> allowed_hosts_;  // hosts for which the web context accepts trusted_cert_
  std::string bridge_token_;
  bool bench_startup_ = false;
  WebKitWebContext* web_context_ = nullptr;  // the default context, once a window needs it
  gulong download_handler_ = 0;
  // Each download in progress, with one reference, until it ends. It keeps its window's handler: a download
  // goes on when its window is closed, and its end is still handled.
  // The web view never writes under a download's final name: it saves into a hidden working file of the same
  // folder (".velmora-download-XXXXXX", and its own ".wkdownload" beside it), which becomes the final name
  // only once it is whole. Until then the final name is reserved here, and what is there stays as it was.
  struct DownloadEntry {
    std::string label;
    std::function<bool(DownloadStep&)> handler;
    std::filesystem::path destination;  // the final name, empty until decided
    std::filesystem::path working;      // the name handed to the web view, empty until decided
    // The user confirmed this place in the save dialog: what is there is replaced at the end. Otherwise the
    // final name is never written over, and a name taken meanwhile is numbered.
    bool replace = false;
    std::string proposed_name;  // the web view's proposal, for a download that fails before it has a place
    std::string failure;        // why the download failed, once it did
    bool cancelled = false;     // by the user in its save dialog: not a failure to report
    Ref<WebKitDownload> download;
    // The save dialog that decides the destination, while it is open.
    Ref<GtkFileChooserNative> save_dialog;
  };
  std::map<WebKitDownload*, DownloadEntry> downloads_;
  // [main] Closes the entry's save dialog, if it has one open, without an answer.
  void close_save_dialog(DownloadEntry& entry);
  // [main] Has the web view save the download into a new working file beside `destination`, its final name.
  // When no working file can be made there, the download is cancelled with that reason.
  void start_saving(WebKitDownload* download, DownloadEntry& entry, const std::filesystem::path& destination,
                    bool replace);
  // [main] Moves a whole working file to its final name (a taken name is numbered unless the entry may
  // replace it) and gives the name it got, or an error.
  Result<std::filesystem::path> move_into_place(const DownloadEntry& entry);
  // [main] A path for a download in folder under name, or under name cut and numbered: one that is neither a
  // file (or link) nor another download's destination, whose name leaves room for the web view's working
  // name.
  std::filesystem::path free_download_path(const std::filesystem::path& folder, std::string_view name);

  std::mutex notifier_mutex_;
  std::unique_ptr<Notifier> notifier_;

  mutable std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  bool sleepers_released_ = false;

  std::mutex pick_mutex_;
  std::vector<std::shared_ptr<FolderPick>> picks_;

  std::once_flag ca_once_;
  std::string ca_blob_;
};

}  // namespace velmora::desktop
