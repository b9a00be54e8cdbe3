/*
 * Drives a real WebKitGTK web view in an offscreen GTK window against a libsoup server inside the
 * test process, for the page script's tests. create prepares the environment, may spawn a private
 * dbus-daemon, initialises GTK, then start builds the server, an ephemeral web context, the
 * content manager and the view. open injects the templated bridge script and the formatted page
 * script, loads a path and waits on the counters that the load callbacks update. js and eval run
 * code in the page through callbacks that fill a JsResult on the caller's stack. Every wait goes
 * through wait_until, and bridge messages and server requests are collected into calls_ and
 * requests_.
 */
#include "page_harness.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/page_script/page_script.hpp"

namespace velmora::page_test {
namespace {

// Installed before the page script: the framework's bridge as a recorder, a recording window.open in place of
// the browser's (so the page script saves it as the previous one) and small helpers for the tests.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  window.__answers = __ANSWERS__;
  window.__calls = [];
  window.__opened = [];
  window.__openResult = { fromPreviousOpen: true };
  window.__unhandled = [];
  window.addEventListener('unhandledrejection', function (e) {
    window.__unhandled.push(String(e.reason));
  });
  window.__recordingOpen = function () {
    var args = Array.prototype.slice.call(arguments);
    window.__opened.push({
      argc: args.length,
      args: args.map(function (a) { return a === undefined ? '(undefined)' : String(a); }),
      thisIsWindow: this === window,
    });
    return window.__openResult;
  };
  window.open = window.__recordingOpen;
  window.__velmoraInvoke = function (cmd, args) {
    var rec = { cmd: cmd, args: args === undefined ? '(undefined)' : JSON.parse(JSON.stringify(args)) };
    window.__calls.push(rec);
    window.webkit.messageHandlers.record.postMessage(JSON.stringify(rec));
    var a = Object.prototype.hasOwnProperty.call(window.__answers, cmd) ? window.__answers[cmd] : { value: null };
    return new Promise(function (resolve, reject) {
      var settle = function () {
        if ('reject' in a) reject(a.reject); else resolve(a.value);
      };
      if (a.delay) setTimeout(settle, a.delay); else settle();
    });
  };
  // The unhandled rejections so far. The engine reports them in order but with no fixed delay, so a rejection of
  // our own is made and awaited: once it is reported, every earlier one has been too.
  window.__unhandledNow = async function () {
    Promise.reject('(sentinel)');
    await window.__until(function () { return window.__unhandled.indexOf('(sentinel)') >= 0; });
    window.__unhandled = window.__unhandled.filter(function (r) { return r !== '(sentinel)'; });
    return window.__unhandled;
  };
  window.__tick = function (ms) {
    return new Promise(function (r) { setTimeout(r, ms || 0); });
  };
  // Waits for f() to hold, at most ms (by default the harness's limit for any event); gives whether it held.
  window.__limit = __LIMIT_MS__;
  window.__until = async function (f, ms) {
    var end = Date.now() + (ms || window.__limit);
    while (!f()) {
      if (Date.now() > end) return false;
      await window.__tick(10);
    }
    return true;
  };
  __PRELUDE__
})();
)JS";

// The one document served for any path ending in .html; its body holds a single element with id
// content.
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>page</title></head>"
    "<body><p id=\"content\">page</p></body></html>";

// Only the first occurrence is replaced, and text without the placeholder comes back unchanged;
// each placeholder in kBridgeScript appears once.
std::string replace_once(std::string text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// A PNG of w x h pixels in three bands of equal colour: red, green, blue, left to right when wide, top to
// bottom when tall. Its centred square is the green band.
std::string make_banded_png(int w, int h) {
  // Three bytes per pixel and no alpha, hence the x * 3 offset; rows are stride bytes apart, which
  // can exceed w * 3.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* pixels = gdk_pixbuf_get_pixels(pb);
  const bool wide = w >= h;
  const int side = wide ? h : w;
  // For 200 x 100: wide, side 100, margin 50, so x 0 to 49 is red, 50 to 149 green (the centred
  // square) and 150 to 199 blue.
  const int margin = ((wide ? w : h) - side) / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int along = wide ? x : y;
      const int band = along < margin ? 0 : along < margin + side ? 1 : 2;
      guchar* p = pixels + y * stride + x * 3;
      p[0] = band == 0 ? 255 : 0;
      p[1] = band == 1 ? 255 : 0;
      p[2] = band == 2 ? 255 : 0;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pb);
  if (error) g_error_free(error);
  // When encoding fails the buffer stays null and an empty string is returned, so the server then
  // sends an empty image body.
  std::string png(buffer ? buffer : "", buffer ? size : 0);
  g_free(buffer);
  return png;
}

// Encoded once on first use and kept for the process, so every request for the picture gets the
// same bytes.
const std::string& wide_png() {
  static const std::string png = make_banded_png(200, 100);
  return png;
}
const std::string& tall_png() {
  static const std::string png = make_banded_png(100, 200);
  return png;
}

}  // namespace

PageHarness* PageHarness::create(std::string* why) {
  // A missing display gives a reason but no test failure, so the caller can skip rather than fail.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    *why = "no DISPLAY: the page script tests need an X server (run them under xvfb-run)";
    return nullptr;
  }
  // Nothing of a desktop session: no accessibility bus, settings in memory rather than dconf, local files
  // only.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  g_setenv("GIO_USE_VFS", "local", TRUE);
  // Workaround: on Xvfb WebKit paints through Mesa's software GL, whose painting threads now and then crash
  // the web process on a loaded machine; pages are painted on the CPU instead. Remove when the machine's Mesa
  // no longer crashes there.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", TRUE);
  auto* harness = new PageHarness();
  // The bus is started before GTK is initialised, so its address is already in the environment
  // when GTK and later WebKit are set up.
  if (!harness->start_bus(why)) {
    ADD_FAILURE() << *why;  // a fault of the harness, not a machine without a display
    delete harness;
    return nullptr;
  }
  // As with a missing display, this reports a reason without adding a test failure.
  if (!gtk_init_check(nullptr, nullptr)) {
    *why = std::string("GTK cannot open the display ") + display;
    delete harness;
    return nullptr;
  }
  if (!harness->start(why)) {
    delete harness;
    return nullptr;
  }
  return harness;
}

bool PageHarness::start_bus(std::string* why) {
  const char* config = std::getenv("VELMORA_TEST_BUS_CONFIG");  // set by CTest
  if (config == nullptr || *config == '\0') return true;        // run by hand: the session's own bus
  const std::string config_option = std::string("--config-file=") + config;
  // --print-address=1 makes the daemon write its address and a newline to its stdout, the pipe
  // read below; --nofork keeps the spawned pid that of the daemon itself, so the destructor can
  // signal and reap it.
  const char* argv[] = {"dbus-daemon", config_option.c_str(), "--nofork", "--print-address=1", nullptr};
  int out = -1;
  GError* error = nullptr;
  // The bus ends with the test process, however that ends.
  const GSpawnChildSetupFunc end_with_parent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); };
  // G_SPAWN_DO_NOT_REAP_CHILD leaves reaping to the destructor's waitpid; the setup function runs
  // in the child before exec, so the parent-death signal applies to the daemon.
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                         G_SPAWN_STDERR_TO_DEV_NULL),
                                end_with_parent, nullptr, &bus_, nullptr, &out, nullptr, &error)) {
    *why = std::string("cannot start a session bus: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  // Reads one byte at a time up to the newline or end of file; if the daemon exits first, for
  // instance on a bad configuration, the pipe closes and the address stays empty.
  std::string address;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') address += c;
  ::close(out);
  // bus_ already holds the pid here, so the destructor still stops the daemon when create deletes
  // the harness.
  if (address.empty()) {
    *why = "the session bus did not start";
    return false;
  }
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  return true;
}

bool PageHarness::start(std::string* why) {
  server_ = soup_server_new(nullptr, nullptr);
  // A handler with a null path receives every request to the server.
  soup_server_add_handler(server_, nullptr, &PageHarness::on_request, this, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system pick a free port; the origin is then built from the port actually
  // bound.
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    *why = std::string("cannot start the test server: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris) origin_ = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (origin_.empty()) {
    *why = "the test server has no address";
    return false;
  }

  // An ephemeral context keeps its cookies, cache and storage in memory, so runs do not share
  // state through disk.
  context_ = webkit_web_context_new_ephemeral();
  content_ = webkit_user_content_manager_new();
  // The signal detail record matches the handler name registered on the next line; the with-reply
  // form is what on_record's signature receives.
  g_signal_connect(content_, "script-message-with-reply-received::record",
                   G_CALLBACK(&PageHarness::on_record), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "record", nullptr);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageHarness::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&PageHarness::on_load_failed), this);
  // An offscreen window lets the view be realised and sized at 800 x 600 without showing anything
  // on the display.
  window_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  return true;
}

PageHarness::~PageHarness() {
  if (window_) gtk_widget_destroy(window_);  // also destroys the view
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  // bus_ is nonzero only after a successful spawn; waitpid blocks until the daemon has exited,
  // then the pid is released.
  if (bus_ != 0) {
    ::kill(bus_, SIGTERM);
    ::waitpid(bus_, nullptr, 0);
    g_spawn_close_pid(bus_);
  }
}

bool PageHarness::open(const PageOptions& options) {
  // Per-open records are cleared, but the load counters keep counting, which is why the wait below
  // compares against a saved value.
  calls_.clear();
  requests_.clear();
  load_error_.clear();

  // The answers are dumped as JSON text, which the bridge script reads as an object literal.
  std::string bridge = replace_once(std::string(kBridgeScript), "__ANSWERS__", options.answers.dump());
  bridge = replace_once(std::move(bridge), "__PRELUDE__", options.prelude);
  bridge = replace_once(std::move(bridge), "__LIMIT_MS__", std::to_string(kEventLimit.count()));
  const std::string page_script = format_page_script(options.platform, options.frameless);

  // Scripts of the previous open are dropped so each load carries just these two; the bridge is
  // added first so it runs before the page script at document start.
  webkit_user_content_manager_remove_all_scripts(content_);
  for (const std::string* source : {static_cast<const std::string*>(&bridge), &page_script}) {
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  // Only a finish after this point counts; WebKit also ends a failed load with a finished event,
  // so load_error_ is checked after the wait.
  const int before = loads_finished_;
  webkit_web_view_load_uri(view_, (origin_ + options.path).c_str());
  if (!wait_until([&] { return loads_finished_ > before; })) {
    ADD_FAILURE_AT(__FILE__, __LINE__) << "loading " << options.path << " timed out";
    return false;
  }
  if (!load_error_.empty()) {
    ADD_FAILURE_AT(__FILE__, __LINE__) << "loading " << options.path << " failed: " << load_error_;
    return false;
  }
  return true;
}

namespace {
// Filled by finish_js; json stays null for an undefined or unconvertible value, and error is
// non-empty when the call failed.
struct JsResult {
  bool done = false;
  std::string json = "null";
  std::string error;
};

// Takes ownership of value and error and frees each; done is set in every case so waiters always
// stop.
void finish_js(JSCValue* value, GError* error, JsResult* result) {
  if (error) {
    result->error = error->message;
    g_error_free(error);
  } else if (value) {
    // Undefined has no JSON form, so it is left as null.
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    if (text) result->json = text;
    g_free(text);
    g_object_unref(value);
  }
  result->done = true;
}
}  // namespace

nlohmann::json PageHarness::js(std::string_view body) {
  JsResult result;
  const std::string code(body);
  // The code is run as the body of an async function, and the finish call gives the awaited result
  // of its promise.
  webkit_web_view_call_async_javascript_function(
      view_, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        finish_js(value, error, static_cast<JsResult*>(data));
      },
      &result);
  // The callback writes into result on this frame, so it must not outlive this call.
  if (!wait_until([&] { return result.done; })) {
    ADD_FAILURE() << "script did not finish: " << body;
    // The callback still refers to result; keep the loop running until it has come.
    while (!result.done) g_main_context_iteration(nullptr, TRUE);
    return nullptr;
  }
  if (!result.error.empty()) {
    ADD_FAILURE() << "script failed: " << result.error << "\n" << body;
    return nullptr;
  }
  // The text comes from jsc_value_to_json or the null default, so it is parsed as JSON.
  return nlohmann::json::parse(result.json);
}

void PageHarness::eval(std::string_view script) {
  JsResult result;
  const std::string code(script);
  // The script is evaluated as a whole, like webview_eval; its value is dropped and only an error
  // is reported.
  webkit_web_view_evaluate_javascript(
      view_, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        finish_js(value, error, static_cast<JsResult*>(data));
      },
      &result);
  if (!wait_until([&] { return result.done; })) {
    ADD_FAILURE() << "script did not finish";
    while (!result.done) g_main_context_iteration(nullptr, TRUE);
  }
  if (!result.error.empty()) ADD_FAILURE() << "script failed: " << result.error;
}

// The timer only sets a flag; the blocking iteration wakes when the timer fires because it is
// itself a source of the loop.
bool PageHarness::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool timed_out = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // After a timeout the source has already removed itself by returning G_SOURCE_REMOVE, so it is
  // removed here only while still pending.
  if (!timed_out) g_source_remove(timer);
  // done is evaluated again, so a condition that became true together with the timeout still
  // counts.
  return done();
}

void PageHarness::pump(std::chrono::milliseconds time) {
  // The condition never holds, so the loop runs for the full time, e.g. 200 ms for pump(200ms);
  // the result is ignored.
  wait_until([] { return false; }, time);
}

std::vector<nlohmann::json> PageHarness::calls_of(std::string_view cmd) const {
  std::vector<nlohmann::json> out;
  for (const auto& call : calls_)
    if (call.value("cmd", "") == cmd) out.push_back(call);
  return out;
}

void PageHarness::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* h = static_cast<PageHarness*>(self);
  // loads_started_ is only exposed through its accessor; open relies on loads_finished_.
  if (event == WEBKIT_LOAD_STARTED) ++h->loads_started_;
  if (event == WEBKIT_LOAD_FINISHED) ++h->loads_finished_;
}

gboolean PageHarness::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                     gpointer self) {
  // FALSE lets the signal's other handlers and its default handling run.
  static_cast<PageHarness*>(self)->load_error_ = std::string(uri) + ": " + (error ? error->message : "?");
  return FALSE;
}

gboolean PageHarness::on_record(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                gpointer self) {
  // The bridge posts a JSON string; parsing with exceptions off gives a discarded value rather
  // than throwing on text that is not JSON.
  char* text = jsc_value_to_string(value);
  static_cast<PageHarness*>(self)->calls_.push_back(
      nlohmann::json::parse(text ? text : "null", nullptr, false));
  g_free(text);
  return FALSE;  // the automatic reply (undefined) is enough
}

void PageHarness::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                             gpointer self) {
  auto* h = static_cast<PageHarness*>(self);
  const std::string p = path ? path : "";
  h->requests_.push_back(p);
  // no-store makes each reload fetch from this server again, so requests_ records every fetch.
  soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  const std::string* body = nullptr;
  const char* type = nullptr;
  std::string page;
  // Any path ending in .html gets the same page, e.g. /a/b.html; a path shorter than five
  // characters cannot match.
  if (p.size() >= 5 && p.compare(p.size() - 5, 5, ".html") == 0) {
    page = std::string(kPage);
    body = &page;
    type = "text/html; charset=utf-8";
  } else if (p == "/wide.png" || p == "/cross-wide.png") {
    // /cross-wide.png serves the same wide picture under a second name.
    body = &wide_png();
    type = "image/png";
  } else if (p == "/tall.png") {
    body = &tall_png();
    type = "image/png";
  }
  if (!body) {
    // Unknown paths get 404 with the nine-byte body not found.
    soup_server_message_set_status(msg, 404, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, "not found", 9);
    return;
  }
  soup_server_message_set_status(msg, 200, nullptr);
  // SOUP_MEMORY_COPY copies the body, so the local page string may go out of scope when this
  // returns.
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body->data(), body->size());
}

}  // namespace velmora::page_test
