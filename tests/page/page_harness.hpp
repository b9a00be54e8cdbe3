// A real WebKitGTK web view that runs the page script over a recording bridge, for the page script's tests.
//
// The pages come from a small HTTP server on 127.0.0.1 inside the test process, so relative addresses,
// reloads and same-origin pictures behave as on the hosted site. Every document gets two user scripts at its
// start, in the top frame: the recording bridge (window.__velmoraInvoke records each call and answers from a
// table, and a recording window.open stands in for the browser's), then the formatted page script.
//
// The web view reaches nothing of the machine's desktop: it runs without the accessibility bus, dconf or GVfs,
// and on a session bus of the tests' own configuration (VELMORA_TEST_BUS_CONFIG, which CTest sets to
// tests/dbus/session.conf: it starts no service installed on the machine).
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::page_test {

// How long the harness waits for any event (a page load, a script's end, a condition in the page): generous,
// as a machine busy with other builds is slow; a passing test never waits this long.
inline constexpr std::chrono::milliseconds kEventLimit = std::chrono::seconds(90);

struct PageOptions {
  // Answers of the recording bridge, by command: {"cmd": {"value": v}} resolves with v, {"cmd": {"reject":
  // t}} rejects with t; "delay": ms settles later. A command without an entry resolves with null.
  nlohmann::json answers = nlohmann::json::object();
  // Script run by the bridge script after it has installed the bridge, before the page script.
  std::string prelude;
  std::string platform = "win32";
  bool frameless = true;
  std::string path = "/page.html";

  PageOptions& answer(const std::string& cmd, nlohmann::json how) {
    answers[cmd] = std::move(how);
    return *this;
  }
  PageOptions& run_first(std::string script) {
    prelude = std::move(script);
    return *this;
  }
  PageOptions& window(std::string platform_text, bool frameless_window) {
    platform = std::move(platform_text);
    frameless = frameless_window;
    return *this;
  }
  PageOptions& at(std::string page_path) {
    path = std::move(page_path);
    return *this;
  }
};

class PageHarness {
 public:
  // Null (with the reason in *why) when there is no display to run a web view on.
  static PageHarness* create(std::string* why);
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  // Loads options.path with a fresh bridge and page script; false when the load failed or timed out.
  bool open(const PageOptions& options = {});
  // Runs body as the body of an async function in the page and gives its awaited result as JSON. A thrown
  // exception is reported as a test failure and gives null.
  nlohmann::json js(std::string_view body);
  // Evaluates a whole script in the page, as the host's webview_eval does, and waits until it has run.
  void eval(std::string_view script);
  // Runs the event loop until done() holds or the time is up; gives done().
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventLimit);
  // Runs the event loop for the given time.
  void pump(std::chrono::milliseconds time);

  // http://127.0.0.1:port, the origin of every test page.
  const std::string& origin() const { return origin_; }
  // Every bridge call since the last open(), across reloads: {"cmd": name, "args": arguments}.
  const std::vector<nlohmann::json>& calls() const { return calls_; }
  std::vector<nlohmann::json> calls_of(std::string_view cmd) const;
  // Paths that the server was asked for since the last open().
  const std::vector<std::string>& requests() const { return requests_; }
  int loads_started() const { return loads_started_; }
  int loads_finished() const { return loads_finished_; }

 private:
  PageHarness() = default;
  bool start_bus(std::string* why);
  bool start(std::string* why);

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, char* uri, GError* error,
                                 gpointer self);
  static gboolean on_record(WebKitUserContentManager* manager, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static void on_request(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                         gpointer self);

  GPid bus_ = 0;  // the session bus of the harness
  SoupServer* server_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::string origin_;
  std::vector<nlohmann::json> calls_;
  std::vector<std::string> requests_;
  int loads_started_ = 0;
  int loads_finished_ = 0;
  std::string load_error_;
};

}  // namespace velmora::page_test
