// Web views: one per window, with the page bridge and the window's own script at the start of every document.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.bridge.hpp"
#include "platform/desktop/desktop.impl.hpp"
#include "platform/gate.hpp"

namespace velmora::desktop {

namespace {

void add_script(WebKitUserContentManager* content, const std::string& source) {
  const Ref<WebKitUserScript> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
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

// Where the error page's retry leads. A web address is asked for again, without its fragment (the page is
// already at it, and going there would only scroll). A page of the program's own local scheme is served from
// its assets: one that was shown (its web process ended) loads again, one that failed to load never will.
// Any other address cannot be fetched again (a blob: address is gone with the page that made it; a data:,
// about: or file: page is the page's own making), so the retry leads to the address the window was opened
// on, where the user can go on.
std::string retry_address(const DesktopWindow& window, const std::string& uri, bool was_shown) {
  const char* scheme = g_uri_peek_scheme(uri.c_str());
  const std::string_view name = scheme != nullptr ? scheme : "";
  if (name == "http" || name == "https" || (was_shown && name == kLocalScheme)) {
    return uri.substr(0, uri.find('#'));
  }
  return window.start_url;
}

// The reason the page and the line give. WebKit gives none for an address that cannot be fetched again.
std::string load_failure_reason(const GError* error) {
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') return error->message;
  return "The address cannot be loaded again";
}

// The page shown in place of a page that could not be loaded: what failed, and a way on (the button and the
// reload keys, F5 and Ctrl+R), which loads the retry address. It is shown under the failed address, as
// WebKit's own error page is, so the window's rules for that address stay as they were.
std::string error_page(const std::string& uri, const std::string& reason, const std::string& retry) {
  static constexpr std::string_view kHead = R"(<!doctype html><html lang="ko"><head><meta charset="utf-8">
<title>페이지를 열지 못했습니다</title><style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; font: 15px system-ui, sans-serif;
       background: #f4f6fb; color: #16181d; }
main { max-width: 560px; padding: 24px; }
h1 { font-size: 20px; margin: 0 0 12px; }
code { word-break: break-all; color: #4a5160; }
button { border: 0; border-radius: 8px; padding: 10px 18px; background: #2b59c3; color: #fff; font: inherit;
         font-weight: 600; cursor: pointer; }
</style></head><body><main><h1>페이지를 열지 못했습니다</h1><p>)";
  static constexpr std::string_view kTail = R"(>다시 시도</button> <span>(F5)</span></p></main><script>
function retry() { location.replace(document.getElementById('retry').dataset.address); }
document.getElementById('retry').addEventListener('click', retry);
addEventListener('keydown', function (e) {
  if (e.key === 'F5' || (e.ctrlKey && (e.key === 'r' || e.key === 'R'))) { e.preventDefault(); retry(); }
});
</script></body></html>)";
  const Ref<char> address(g_markup_escape_text(uri.c_str(), -1));
  const Ref<char> shown_reason(g_markup_escape_text(reason.c_str(), -1));
  const Ref<char> target(g_markup_escape_text(retry.c_str(), -1));
  return std::string(kHead) + shown_reason.get() + "</p><p><code id=\"address\">" + address.get() +
         "</code></p>\n<p><button id=\"retry\" autofocus data-address=\"" + target.get() + "\"" +
         std::string(kTail);
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* failed_uri, GError* error,
                        gpointer data) {
  // A load that was stopped, turned into a download or refused by the navigation policy failed on purpose:
  // WebKit shows nothing for those, and neither does the window.
  if (error == nullptr || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR) {
    return FALSE;
  }
  auto* window = static_cast<DesktopWindow*>(data);
  const std::string uri = failed_uri != nullptr ? failed_uri : "";
  const std::string reason = load_failure_reason(error);
  window->backend->write_stderr("velmora: cannot load " + uri + ": " + reason + "\n");
  webkit_web_view_load_alternate_html(
      view, error_page(uri, reason, retry_address(*window, uri, false)).c_str(), uri.c_str(), nullptr);
  return TRUE;
}

// A web process that crashed, or was ended for using too much memory, leaves its view blank and deaf. The
// window shows the error page instead, under the page's address, whose retry loads the page in a new process.
// A process ended by the program itself (a window closing) is left as it is.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::string message = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                  ? "The page's web process was ended: it used too much memory"
                                  : "The page's web process crashed";
  const std::string uri = webkit_web_view_get_uri(view) != nullptr ? webkit_web_view_get_uri(view) : "";
  auto* window = static_cast<DesktopWindow*>(data);
  window->backend->write_stderr("velmora: " + message + " (" + uri + ")\n");
  webkit_web_view_load_alternate_html(
      view, error_page(uri, message, retry_address(*window, uri, true)).c_str(), uri.c_str(), nullptr);
}

}  // namespace

Result<void> DesktopBackend::setup_web_view(DesktopWindow& w, const WindowSpec& spec) {
  WebKitWebContext* context = web_context();
  w.start_url = spec.url;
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
  g_object_set_data_full(G_OBJECT(w.view), kViewLabelKey, g_strdup(w.label.c_str()), g_free);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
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
  release_resize_band(w);
  if (w.content) {
    g_signal_handlers_disconnect_by_data(w.content.get(), &w);
    webkit_user_content_manager_unregister_script_message_handler(w.content.get(), kBridgeHandler);
  }
  if (w.view != nullptr) g_signal_handlers_disconnect_by_data(w.view, &w);
}

Result<std::string> DesktopBackend::webview_current_url(const std::string& label) {
  return with_window(label, [&](DesktopWindow& w) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (uri == nullptr || uri[0] == '\0') return make_error("the web view of `" + label + "` shows no page");
    return std::string(uri);
  });
}

Result<void> DesktopBackend::webview_navigate(const std::string& label, const std::string& url) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    webkit_web_view_load_uri(w.view, url.c_str());
    return {};
  });
}

Result<void> DesktopBackend::webview_eval(const std::string& label, const std::string& script) {
  return with_window(label, [&](DesktopWindow& w) -> Result<void> {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

}  // namespace velmora::desktop
