// Web views: the page bridge, the navigation policy, downloads and the trusted certificate.
#include <algorithm>
#include <cstdio>

#include "platform/desktop/desktop_impl.hpp"
#include "platform/desktop/helpers.hpp"
#include "platform/gate.hpp"
#include "platform/web_schemes.hpp"
#include "support/file_names/file_names.hpp"

namespace velmora::desktop {

namespace {

constexpr const char* kLabelKey = "velmora-label";
constexpr const char* kFailedKey = "velmora-failed";
// How many names of the numbered series a download whose name the handler left is offered.
constexpr int kFreeNameTries = 1000;

Error no_window(const std::string& label) {
  return make_error("no window labelled `" + label + "`");
}

// The reply of one page call. It may be answered from any thread and is completed on the main thread; the
// WebKit objects it holds are released there too. Released unanswered, WebKit sends its automatic reply
// (undefined), on which the bridge leaves the page's promise pending.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<MainQueue> queue)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        queue_(std::move(queue)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // Once the loop has ended the process is on its way out and the objects go with it.
    if (queue_->is_main_thread()) {
      release();
    } else {
      queue_->post(release);
    }
  }

  static void deliver(const std::shared_ptr<PendingReply>& self, InvokeOutcome outcome) {
    if (self->queue_->is_main_thread()) {
      self->complete(outcome);
    } else {
      self->queue_->post([self, outcome = std::move(outcome)] { self->complete(outcome); });
    }
  }

 private:
  void complete(const InvokeOutcome& outcome) {
    JSCValue* value = nullptr;
    if (outcome.rejected) {
      const std::string text = encode_bridge_rejection(outcome.reason);
      value = jsc_value_new_array(context_, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
    } else {
      const std::string text = encode_bridge_reply(outcome.value);
      value = jsc_value_new_string(context_, text.c_str());
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<MainQueue> queue_;
};

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  window->backend->script_message(*window, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  return window->backend->decide_policy(*window, decision, type);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) window->last_button_time = event->time;
  return FALSE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* window = static_cast<DesktopWindow*>(data);
  window->backend->emit_window_event(window->label, WindowEventKind::DragDrop);
  return FALSE;  // the web view goes on with the drop
}

// The backend that serves the local page origin. The scheme stays registered on the default web context for
// the rest of the process, so its handler finds the backend here instead of holding a pointer of its own.
DesktopBackend*& local_pages_backend() {
  static DesktopBackend* backend = nullptr;
  return backend;
}

void on_local_page_request(WebKitURISchemeRequest* request, gpointer) {
  DesktopBackend* backend = local_pages_backend();
  EventSink* sink = backend != nullptr ? backend->sink() : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::optional<std::string> path = local_page_path(uri != nullptr ? uri : "");
  std::optional<Bytes> page;
  if (sink != nullptr && path) page = sink->local_page(*path);
  if (!page) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no local page at %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(page->size());
  GBytes* bytes = g_bytes_new(page->data(), page->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // "/" is the start page, "/index.html".
  const std::string type = local_page_content_type(*path == "/" ? std::string_view("/index.html") : *path);
  webkit_uri_scheme_request_finish(request, stream, size, type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

}  // namespace

void DesktopBackend::serve_local_pages(WebKitWebContext* context) {
  static bool registered = false;
  if (!registered) {
    const std::string scheme(kLocalScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_local_page_request, nullptr, nullptr);
    registered = true;
  }
  local_pages_backend() = this;
}

void DesktopBackend::stop_serving_local_pages() {
  if (local_pages_backend() == this) local_pages_backend() = nullptr;
}

Result<void> DesktopBackend::setup_web_view(DesktopWindow& w, const WindowSpec& spec) {
  WebKitWebContext* context = web_context();
  w.content.reset(webkit_user_content_manager_new());
  WebKitUserContentManager* content = w.content.get();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), &w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                              nullptr)) {
    g_signal_handlers_disconnect_by_data(content, &w);
    return make_error("the page bridge cannot be registered");
  }
  // The bridge first, then the window's own script; both in the top frame only, at the start of every
  // document.
  add_script(content, bridge_script(bridge_token_));
  if (!spec.init_script.empty()) add_script(content, spec.init_script);

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_set_data_full(G_OBJECT(w.view), kLabelKey, g_strdup(w.label.c_str()), g_free);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), &w);
  // Dropped files reach the page through its own drag-and-drop events; with file_drop_handling the window
  // also reports the drop.
  if (spec.file_drop_handling) g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  if (bench_startup_) {
    g_signal_connect(w.view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       auto* window = static_cast<DesktopWindow*>(data);
                       if (event != WEBKIT_LOAD_FINISHED || window->load_reported) return;
                       const char* uri = webkit_web_view_get_uri(view);
                       if (uri == nullptr || g_str_has_prefix(uri, "about:")) return;
                       window->load_reported = true;
                       std::printf("velmora-bench: load-finished %s\n", window->label.c_str());
                       std::fflush(stdout);
                     }),
                     &w);
  }

  return {};
}

void DesktopBackend::release_web_view(DesktopWindow& w) {
  if (w.content) {
    g_signal_handlers_disconnect_by_data(w.content.get(), &w);
    webkit_user_content_manager_unregister_script_message_handler(w.content.get(), kBridgeHandler);
  }
  if (w.view != nullptr) g_signal_handlers_disconnect_by_data(w.view, &w);
}

void DesktopBackend::script_message(DesktopWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  char* text = jsc_value_to_string(value);
  auto decoded = decode_bridge_message(text != nullptr ? text : "", bridge_token_);
  g_free(text);
  if (!decoded) {
    webkit_script_message_reply_return_error_message(reply, decoded.error().message.c_str());
    return;
  }
  if (sink_ == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the application is not running");
    return;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), queue_);
  InvokeCall call;
  call.name = std::move(decoded->name);
  call.payload = std::move(decoded->payload);
  call.window_label = w.label;
  call.webview_label = w.label;
  const char* uri = webkit_web_view_get_uri(w.view);
  call.page_url = uri != nullptr ? uri : "";
  call.reply = std::make_shared<ReplySlot>(
      [pending](InvokeOutcome outcome) { PendingReply::deliver(pending, std::move(outcome)); });
  sink_->invoke(std::move(call));
}

gboolean DesktopBackend::decide_policy(DesktopWindow& w, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKitGTK tells navigations of the top document and of frames apart nowhere in its API, so the
      // window's handler decides both; same-origin frames and frames of non-web schemes pass its rules.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string url = uri != nullptr ? uri : "";
      const bool allow = !w.on_navigation || w.on_navigation(url);
      // WebKit has no handler for schemes such as mailto: or tel:; left to it, it would replace the page
      // with its error page. Such an address goes to the program that handles it, and the page stays.
      const bool shown = web_view_shows(url);
      if (allow && shown) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      if (allow && !shown) (void)open_with_default(url);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Pages open no windows of their own; the page script routes such links to the program.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      bool download = false;
      if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        const char* disposition =
            headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
        std::string_view kind = disposition != nullptr ? disposition : "";
        while (!kind.empty() && (kind.front() == ' ' || kind.front() == '\t')) kind.remove_prefix(1);
        const bool attachment = kind.size() >= 10 && g_ascii_strncasecmp(kind.data(), "attachment", 10) == 0;
        download = attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision);
      }
      if (download) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void DesktopBackend::download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* label =
      view != nullptr ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)) : nullptr;
  DownloadEntry entry;
  entry.label = label != nullptr ? label : "";
  if (DesktopWindow* w = find_window(entry.label); w != nullptr && w->view == view)
    entry.handler = w->on_download;
  if (!downloads_.emplace(download, std::move(entry)).second) return;
  g_object_ref(download);
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer self) -> gboolean {
                     return static_cast<DesktopBackend*>(self)->download_decide_destination(d, suggested);
                   }),
                   this);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(d), kFailedKey, GINT_TO_POINTER(1));
                   }),
                   nullptr);
  // "finished" follows "failed" when a download fails.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer self) {
                     const bool failed = g_object_get_data(G_OBJECT(d), kFailedKey) != nullptr;
                     static_cast<DesktopBackend*>(self)->download_ended(d, !failed);
                   }),
                   this);
}

gboolean DesktopBackend::download_decide_destination(WebKitDownload* download, const char* suggested) {
  auto running = downloads_.find(download);
  std::filesystem::path folder;
  if (auto downloads = known_folder(KnownFolder::Downloads)) folder = *downloads;
  if (folder.empty()) folder = g_get_home_dir();
  // The web view's own proposal, not yet numbered: the handler names the file in the folder it chooses.
  const std::filesystem::path proposed = folder / safe_file_name(suggested != nullptr ? suggested : "");
  DownloadStep step = DownloadRequested{request_uri(download), proposed};
  // The handlers belong to the framework; once it has gone, nothing may call them.
  if (running != downloads_.end() && running->second.handler && sink_ != nullptr) {
    (void)running->second.handler(step);
  }
  std::filesystem::path destination = std::get<DownloadRequested>(step).destination;
  std::error_code ec;
  // A relative destination is taken from the working folder, as every other relative path is.
  if (!destination.empty() && !destination.is_absolute())
    destination = std::filesystem::absolute(destination, ec);
  if (ec || destination.empty()) destination = proposed;
  if (destination == proposed) {
    // Left as the web view proposed it: a free name in that folder, so that nothing is overwritten, neither a
    // file nor the destination of another download in progress. A link counts as taken even when it leads
    // nowhere: writing through it would land elsewhere.
    const std::vector<std::filesystem::path> busy = downloads_in_progress();
    destination = free_file_path(
        folder, proposed.filename().native(),
        [&](const std::filesystem::path& candidate) {
          std::error_code status_error;
          return std::filesystem::exists(std::filesystem::symlink_status(candidate, status_error)) ||
                 std::find(busy.begin(), busy.end(), candidate) != busy.end();
        },
        kFreeNameTries);
  }
  ec.clear();
  std::filesystem::create_directories(destination.parent_path(), ec);
  webkit_download_set_destination(download, destination.c_str());
  if (running != downloads_.end()) running->second.destination = destination;
  return TRUE;
}

void DesktopBackend::download_ended(WebKitDownload* download, bool success) {
  const char* destination = webkit_download_get_destination(download);
  DownloadFinished finished{request_uri(download), std::nullopt, success};
  if (destination != nullptr && destination[0] != '\0') finished.path = std::filesystem::path(destination);
  DownloadStep step = std::move(finished);
  auto running = downloads_.find(download);
  if (running == downloads_.end()) return;
  // Out of the downloads in progress before the handler runs; its window may be gone, the handler is not.
  const DownloadEntry entry = std::move(running->second);
  downloads_.erase(running);
  if (entry.handler && sink_ != nullptr) (void)entry.handler(step);
  g_signal_handlers_disconnect_by_data(download, this);
  g_object_unref(download);
}

std::vector<std::filesystem::path> DesktopBackend::downloads_in_progress() {
  std::vector<std::filesystem::path> out;
  for (const auto& [download, entry] : downloads_) {
    if (!entry.destination.empty()) out.push_back(entry.destination);
  }
  return out;
}

Result<std::string> DesktopBackend::webview_current_url(const std::string& label) {
  DesktopWindow* w = find_window(label);
  if (w == nullptr) return no_window(label);
  const char* uri = webkit_web_view_get_uri(w->view);
  if (uri == nullptr || uri[0] == '\0') return make_error("the web view of `" + label + "` shows no page");
  return std::string(uri);
}

Result<void> DesktopBackend::webview_navigate(const std::string& label, const std::string& url) {
  DesktopWindow* w = find_window(label);
  if (w == nullptr) return no_window(label);
  webkit_web_view_load_uri(w->view, url.c_str());
  return {};
}

Result<void> DesktopBackend::webview_eval(const std::string& label, const std::string& script) {
  DesktopWindow* w = find_window(label);
  if (w == nullptr) return no_window(label);
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace velmora::desktop
