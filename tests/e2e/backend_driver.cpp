// A driver of a backend for tests and manual checks: of the desktop backend, or, built with
// VELMORA_MEMORY_DRIVER, of the memory backend (the same requests, for tests that run on both). It reads one
// JSON request per line on standard input ({"id": n, "op": "...", ...}), carries it out on the backend's main
// thread and writes one JSON line per answer ({"id": n, "ok": true, "value": ...} or {"id": n, "ok": false,
// "error": "..."}) and per event of the backend ({"event": "...", ...}) to standard output. End of input ends
// the program.
//
// Options (of the desktop driver): --trusted-cert FILE (PEM the backend trusts), --claim APP_ID (claim the
// single instance first; a later launch prints {"event": "handed-over"} and ends with code 0, or {"event":
// "refused"} and ends with code 3 when the holder of the address does not take it), --app-id ID (taskbar
// identity).
//
// Page calls are answered by their command name: "echo" answers what it got, "reject" rejects with
// args.reason, "later" answers from another thread after args.ms, "drop" releases the call unanswered,
// "hold" keeps it under args.key for the requests "answer" and "release", "drag" starts moving the calling
// window with the mouse; every other name answers null. "http_get" takes the request's limits as
// connect_timeout_ms, low_speed_time_s, low_speed_bytes, total_timeout_ms and max_body_bytes.
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/window_state.hpp"
#ifdef VELMORA_MEMORY_DRIVER
#include "platform/memory/memory_backend.hpp"
#else
#include "platform/desktop/desktop_backend.hpp"
#endif
#include "platform/invoke.hpp"

namespace velmora {
namespace {

// One lock for standard output, because lines are written from the main thread, from the blocking
// workers, from "later" and "answer" threads, from spawned threads and from toast callbacks. Each
// JSON line must come out whole.
std::mutex out_mutex;

// Each answer or event is written as one line and flushed at once, so a test reading line by line
// sees it as soon as it is made. Only the write holds the lock; the dump is done before it.
void emit(const json& line) {
  // An indent of -1 gives compact text with no newlines inside. The replace handler puts U+FFFD in
  // place of invalid UTF-8 in strings instead of throwing, so bad bytes from a page cannot end the
  // driver.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A page call carries either JSON or raw bytes. Bytes are wrapped under "bytes", so a test can
// tell them apart from a JSON payload.
json payload_json(const std::variant<json, Bytes>& payload) {
  if (const json* value = std::get_if<json>(&payload)) return *value;
  return json{{"bytes", std::get<Bytes>(payload)}};
}

// The switch has no default, so "?" is what a value outside the listed kinds gets.
const char* kind_name(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::CloseRequested:
      return "close-requested";
    case WindowEventKind::Destroyed:
      return "destroyed";
    case WindowEventKind::Resized:
      return "resized";
    case WindowEventKind::Moved:
      return "moved";
    case WindowEventKind::Focused:
      return "focused";
    case WindowEventKind::DragDrop:
      return "drag-drop";
  }
  return "?";
}

json geometry_json(const WindowGeometry& g) {
  return {{"width", g.width},
          {"height", g.height},
          {"x", g.x},
          {"y", g.y},
          {"prev_x", g.prev_x},
          {"prev_y", g.prev_y},
          {"maximized", g.maximized},
          {"visible", g.visible},
          {"decorated", g.decorated},
          {"fullscreen", g.fullscreen}};
}

// Missing fields give 0 for the numbers, false for maximized and fullscreen, and true for visible
// and decorated. For example, {"width": 800} restores a visible, decorated, unmaximised window at
// (0, 0).
WindowGeometry geometry_from(const json& j) {
  WindowGeometry g;
  g.width = j.value("width", 0);
  g.height = j.value("height", 0);
  g.x = j.value("x", 0);
  g.y = j.value("y", 0);
  g.prev_x = j.value("prev_x", 0);
  g.prev_y = j.value("prev_y", 0);
  g.maximized = j.value("maximized", false);
  g.visible = j.value("visible", true);
  g.decorated = j.value("decorated", true);
  g.fullscreen = j.value("fullscreen", false);
  return g;
}

// {"width", "height", "rgba": [r, g, b, a]}: an image of one colour; {"png_rows": ...} is not needed.
std::optional<Image> image_from(const json& j) {
  // A missing "image" or "icon" field arrives here as null, which gives no image.
  if (!j.is_object()) return std::nullopt;
  Image image;
  image.width = j.value("width", 0u);
  image.height = j.value("height", 0u);
  // The default colour is opaque black. Every element of the list is pushed once per pixel, so the
  // list's length sets the bytes per pixel.
  auto colour = j.value("rgba", std::vector<int>{0, 0, 0, 255});
  // For example, width 2, height 1 and rgba [255, 0, 0, 255] give 8 bytes: two red pixels.
  for (uint32_t i = 0; i < image.width * image.height; ++i) {
    for (int c : colour) image.rgba.push_back(static_cast<uint8_t>(c));
  }
  return image;
}

// Each item is an array of two strings and an optional flag, which defaults to true. The two
// strings are required, because at() throws when they are absent.
Menu menu_from(const json& j) {
  Menu menu;
  for (const auto& item : j)
    menu.items.push_back({item.at(0).get<std::string>(), item.at(1).get<std::string>(),
                          item.size() > 2 ? item.at(2).get<bool>() : true});
  return menu;
}

// The answer has no id yet; handle adds it.
json result_json(const Result<void>& r) {
  return r ? json{{"ok", true}, {"value", nullptr}} : json{{"ok", false}, {"error", r.error().message}};
}

// Because convert is a plain function pointer, callers pass captureless lambdas. A lambda takes no
// part in template deduction, so call sites name T explicitly.
template <class T>
json result_json(const Result<T>& r, json (*convert)(const T&)) {
  return r ? json{{"ok", true}, {"value", convert(*r)}} : json{{"ok", false}, {"error", r.error().message}};
}

class Driver final : public EventSink {
 public:
  explicit Driver(Backend& backend) : backend_(backend) {}

  void handle(const std::string& line) {
    // With exceptions off, malformed JSON becomes a discarded value instead of a throw.
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      emit({{"event", "bad-request"}, {"line", line}});
      return;
    }
    // The id is taken as whatever JSON the request gave, or null when it is missing. It is echoed
    // so a test can pair each answer with its request.
    json id = request.value("id", json(nullptr));
    json answer = perform(request);
    answer["id"] = id;
    // A pending answer is emitted later by its worker thread, which adds the id itself.
    if (!answer.contains("pending")) emit(answer);
  }

  // ---- EventSink
  void loop_started() override { emit({{"event", "loop_started"}}); }

  void invoke(InvokeCall call) override {
    // The invoke event is emitted before any reply, so a test always sees the call before its
    // answer.
    const json payload = payload_json(call.payload);
    emit({{"event", "invoke"},
          {"name", call.name},
          {"payload", payload},
          {"window", call.window_label},
          {"webview", call.webview_label},
          {"page_url", call.page_url}});
    // value() throws on non-objects, so a payload that is an array, string or number is read as if
    // it had no arguments.
    const json args = payload.is_object() ? payload : json::object();
    if (call.name == "echo") {
      call.reply->respond({{"name", call.name},
                           {"payload", payload},
                           {"window", call.window_label},
                           {"page_url", call.page_url}});
    } else if (call.name == "reject") {
      // Without args.reason, the rejection message is "refused".
      call.reply->reject(args.value("reason", std::string("refused")));
    } else if (call.name == "later") {
      int ms = args.value("ms", 50);
      // The reply slot's shared pointer is copied into the thread, which keeps the slot alive
      // after invoke returns. The thread is detached, so the main thread is not blocked; the
      // answer arrives after ms, 50 by default.
      std::thread([reply = call.reply, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply->respond({{"later", true}});
      }).detach();
    } else if (call.name == "drag") {
      // The page's drag area: the window follows the mouse while the button is held.
      auto started = backend_.window_start_drag(call.window_label);
      if (started) {
        call.reply->respond(nullptr);
      } else {
        call.reply->reject(started.error().message);
      }
    } else if (call.name == "drop") {
      // Released unanswered with the call.
    } else if (call.name == "hold") {
      // A missing key holds the call under the empty string. Holding again under the same key
      // replaces the earlier reply, which releases it unanswered.
      held_[args.value("key", std::string())] = call.reply;
    } else {
      call.reply->respond(nullptr);
    }
  }

  // The event is not const so that cancel_close can be called on it. Closing is cancelled only for
  // labels added by the "cancel_close" request.
  void window_event(const std::string& label, WindowEvent& event) override {
    emit({{"event", "window"}, {"label", label}, {"kind", kind_name(event.kind)}});
    if (event.kind == WindowEventKind::CloseRequested && cancel_close_.count(label) != 0)
      event.cancel_close();
  }
  void tray_event(const std::string& tray_id, const TrayEvent& event) override {
    // Both tables are indexed by the enum values, so their order must follow the order of the
    // event kinds and buttons.
    static const char* kinds[] = {"click", "double-click", "enter", "move", "leave"};
    static const char* buttons[] = {"left", "right", "middle"};
    emit({{"event", "tray"},
          {"id", tray_id},
          {"kind", kinds[static_cast<int>(event.kind)]},
          {"button", buttons[static_cast<int>(event.button)]},
          {"state", event.state == ButtonState::Down ? "down" : "up"}});
  }
  void menu_event(const std::string& item_id) override { emit({{"event", "menu"}, {"item", item_id}}); }
  // The local page origin: a few fixed pages; "/" is "/index.html", as the framework has it. Every request
  // that reaches the driver is reported.
  std::optional<Bytes> local_page(std::string_view path) override {
    // The request is reported before the lookup, so paths that miss are reported too.
    emit({{"event", "local-page"}, {"path", std::string(path)}});
    // std::less<> lets find take a string_view without building a string. "/data.bin" is built
    // with an explicit length of 3 because its bytes include NUL.
    static const std::map<std::string, std::string, std::less<>> pages = {
        {"/index.html",
         "<!doctype html><meta charset=\"utf-8\"><title>local</title><script src=\"/app.js\"></script>"
         "<p>Velmora\u2122 local</p>"},
        {"/app.js", "window.fromScript = 1;"},
        {"/data.bin", std::string("\0\1\2", 3)},
    };
    // Only "/" is rewritten; every other path must match exactly.
    auto it = pages.find(path == "/" ? std::string_view("/index.html") : path);
    if (it == pages.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  void second_instance(std::vector<std::string> args, std::string cwd) override {
    emit({{"event", "second-instance"}, {"args", args}, {"cwd", cwd}});
  }
  // As the framework does without a handler of its own: the application exits with code 0.
  void end_requested() override {
    emit({{"event", "end-requested"}});
    // The exit-requested and exiting events that follow are reported through this same sink.
    backend_.app_exit(0);
  }
  void exit_requested(int code) override { emit({{"event", "exit-requested"}, {"code", code}}); }
  void exiting(int code) override { emit({{"event", "exiting"}, {"code", code}}); }

  // Blocks until every detached blocking worker has emitted its answer and decremented the count.
  // main calls it after clearing the sink.
  void wait_for_workers() {
    std::unique_lock lock(workers_mutex_);
    workers_done_.wait(lock, [&] { return workers_ == 0; });
  }

 private:
  // Dispatches on "op"; "label" defaults to empty. Each branch returns an object with "ok", and
  // handle adds the id. Any op not matched ends in the "unknown op" error.
  json perform(const json& r) {
    const std::string op = r.value("op", std::string());
    const std::string label = r.value("label", std::string());
    Backend& b = backend_;
    // at() throws when "spec" is missing.
    if (op == "create") return result_json(b.window_create(spec_from(r.at("spec"))));
    if (op == "geometry") return result_json<WindowGeometry>(b.window_geometry(label), geometry_json);
    if (op == "minimise") return result_json(b.window_minimise(label));
    if (op == "unminimise") return result_json(b.window_unminimise(label));
    if (op == "maximise") return result_json(b.window_maximise(label));
    if (op == "unmaximise") return result_json(b.window_unmaximise(label));
    if (op == "is_maximised") {
      // A captureless lambda converts to the function pointer that result_json takes.
      return result_json<bool>(b.window_is_maximised(label), [](const bool& v) { return json(v); });
    }
    if (op == "show") return result_json(b.window_show(label));
    if (op == "hide") return result_json(b.window_hide(label));
    if (op == "focus") return result_json(b.window_focus(label));
    if (op == "close") return result_json(b.window_close(label));
    if (op == "destroy") return result_json(b.window_destroy(label));
    if (op == "start_drag") return result_json(b.window_start_drag(label));
    if (op == "set_decorations") {
      return result_json(
          b.window_set_decorations(label, r.value("on", true) ? Decorations::On : Decorations::Off));
    }
    if (op == "overlay")
      return result_json(b.window_set_overlay_icon(label, image_from(r.value("image", json()))));
    if (op == "current_url") {
      return result_json<std::string>(b.webview_current_url(label),
                                      [](const std::string& v) { return json(v); });
    }
    if (op == "navigate") return result_json(b.webview_navigate(label, r.at("url").get<std::string>()));
    if (op == "eval") return result_json(b.webview_eval(label, r.at("script").get<std::string>()));
    if (op == "downloads_in_progress") {
      json paths = json::array();
      for (const auto& path : b.downloads_in_progress()) paths.push_back(path.string());
      return {{"ok", true}, {"value", paths}};
    }
    if (op == "off_main_thread") {
      // The request r["request"] made on another thread while the main thread waits: a fault of the caller,
      // which the backend reports.
      json answer;
      // Capturing by reference holds because join waits. The answer is whatever the backend gives
      // for a call from the wrong thread.
      std::thread([&] { answer = perform(r.at("request")); }).join();
      return answer;
    }
    if (op == "cancel_close") {
      if (r.value("on", true)) {
        // The label stays in the set until a request with "on" false removes it.
        cancel_close_.insert(label);
      } else {
        cancel_close_.erase(label);
      }
      return {{"ok", true}, {"value", nullptr}};
    }
    if (op == "answer" || op == "release") {
      // Both "answer" and "release" remove the entry. "release" simply drops the shared pointer,
      // which leaves the call unanswered.
      auto it = held_.find(r.value("key", std::string()));
      if (it == held_.end()) return {{"ok", false}, {"error", "nothing held under that key"}};
      auto reply = it->second;
      held_.erase(it);
      if (op == "answer") {
        // From another thread, as a worker would.
        std::thread([reply, value = r.value("value", json())] { reply->respond(value); }).join();
      }
      return {{"ok", true}, {"value", nullptr}};
    }
    if (op == "tray_create") {
      TraySpec spec;
      // The tray id defaults to "main"; that is also the default of tray_set_tooltip and
      // tray_set_menu.
      spec.id = r.value("tray", std::string("main"));
      spec.tooltip = r.value("tooltip", std::string());
      spec.menu = menu_from(r.value("menu", json::array()));
      spec.menu_on_left_click = r.value("menu_on_left_click", true);
      spec.icon = image_from(r.value("icon", json()));
      return result_json(b.tray_create(spec));
    }
    if (op == "tray_set_tooltip") {
      return result_json(
          b.tray_set_tooltip(r.value("tray", std::string("main")), r.at("tooltip").get<std::string>()));
    }
    if (op == "tray_set_menu")
      return result_json(b.tray_set_menu(r.value("tray", std::string("main")), menu_from(r.at("menu"))));
    if (op == "open") return result_json(b.open_with_default(r.at("target").get<std::string>()));
    if (op == "reveal") return result_json(b.reveal_in_folder(r.at("path").get<std::string>()));
    if (op == "spawn") {
      return result_json(b.spawn_process(ProcessSpec{r.at("program").get<std::string>(),
                                                     r.value("args", std::vector<std::string>{}), true}));
    }
    if (op == "toast") {
      ToastSpec toast;
      toast.app_id = r.value("app_id", std::string("example.velmora.desktop"));
      toast.app_name = r.value("app_name", std::string());
      toast.title = r.value("title", std::string());
      toast.body = r.value("body", std::string());
      if (r.contains("image")) toast.image = r.at("image").get<std::string>();
      int tag = r.value("tag", 0);
      // The tag is copied into the callback, so activation reports it after this request is done.
      toast.on_activated = [tag] { emit({{"event", "toast-activated"}, {"tag", tag}}); };
      return result_json(b.toast_show(toast));
    }
    if (op == "notification") {
      return result_json(
          b.notification_show(r.value("title", std::string()), r.value("body", std::string())));
    }
    if (op == "pick_folder" || op == "http_get" || op == "sleep") {
      // Blocking operations run on a thread of their own, as the async runtime would run them; the program
      // waits for them before the backend goes (wait_for_workers).
      {
        // The count goes up before the thread starts, so wait_for_workers cannot miss a worker
        // that has not run yet.
        std::lock_guard lock(workers_mutex_);
        ++workers_;
      }
      // r is copied into the thread, because the request outlives this call only through that
      // copy.
      std::thread([this, r] {
        json answer = perform_blocking(r);
        answer["id"] = r.value("id", json(nullptr));
        emit(answer);
        // The count goes down under the lock, and only after the answer is written, so a waiter
        // never returns before the line is out.
        std::lock_guard lock(workers_mutex_);
        --workers_;
        workers_done_.notify_all();
      }).detach();
      // This marker tells handle not to emit; the worker emits the real answer with the id.
      return {{"pending", true}};
    }
    if (op == "known_folder") {
      // at() throws on a folder name not in the table.
      static const std::map<std::string, KnownFolder> names = {{"roaming", KnownFolder::RoamingAppData},
                                                               {"local", KnownFolder::LocalAppData},
                                                               {"downloads", KnownFolder::Downloads},
                                                               {"temp", KnownFolder::Temp}};
      return result_json<std::filesystem::path>(
          b.known_folder(names.at(r.at("folder").get<std::string>())),
          [](const std::filesystem::path& p) { return json(p.string()); });
    }
    if (op == "exe") {
      return result_json<std::filesystem::path>(
          b.current_exe_path(), [](const std::filesystem::path& p) { return json(p.string()); });
    }
    if (op == "thread") {
      // A stack of 0 and an empty name are passed on as given. The thread reports its own name and
      // stack size, so a test can check what spawn_thread applied.
      std::size_t stack = r.value("stack", std::size_t{0});
      return result_json(b.spawn_thread(
          [] {
            // The buffer is zeroed, so the name is an empty terminated string if the call fails.
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            pthread_attr_t attr;
            std::size_t size = 0;
            // The size stays 0 when the thread's attributes cannot be read.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
              pthread_attr_getstacksize(&attr, &size);
              pthread_attr_destroy(&attr);
            }
            emit({{"event", "thread"}, {"name", name}, {"stack", size}});
          },
          stack, r.value("name", std::string())));
    }
    if (op == "stderr") {
      b.write_stderr(r.at("text").get<std::string>());
      return {{"ok", true}, {"value", nullptr}};
    }
    if (op == "identity") return result_json(b.set_app_user_model_id(r.at("app_id").get<std::string>()));
    if (op == "detach") {
      // The sink is cleared before the exit, so the backend has no sink to report the exit to.
      b.set_sink(nullptr);
      b.app_exit(r.value("code", 0));
      return {{"ok", true}, {"value", nullptr}};
    }
    if (op == "exit") {
      b.app_exit(r.value("code", 0));
      return {{"ok", true}, {"value", nullptr}};
    }
    if (op == "restart") {
      // The answer is emitted before app_restart is called, so the test has it before the restart
      // begins.
      emit({{"id", r.value("id", json(nullptr))}, {"ok", true}, {"value", nullptr}});
      b.app_restart();
    }
    // This is followed by the error answer when process_exit returns.
    if (op == "process_exit") b.process_exit(r.value("code", 0));
    return {{"ok", false}, {"error", "unknown op " + op}};
  }

  // Runs on a worker thread, never on the main thread.
  json perform_blocking(const json& r) {
    const std::string op = r.value("op", std::string());
    if (op == "pick_folder") {
      PickedFolder picked = backend_.pick_folder(r.value("start", std::string()));
      return {
          {"ok", true},
          {"value",
           {{"cancelled", picked.cancelled}, {"path", picked.path ? json(picked.path->string()) : json()}}}};
    }
    if (op == "sleep") {
      auto start = std::chrono::steady_clock::now();
      // The sleep goes through the backend, so clearing the sink can end it early. The
      // steady-clock measure shows a test how long it really lasted.
      backend_.sleep_for(std::chrono::milliseconds(r.value("ms", 0)));
      auto slept =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return {{"ok", true}, {"value", slept.count()}};
    }
    // Every op that reaches here other than the two above is an HTTP GET; "url" is required.
    HttpRequest request{r.at("url").get<std::string>(), {}};
    const json headers = r.value("headers", json::object());
    // Header values must be strings, or get throws.
    for (const auto& [name, value] : headers.items()) {
      request.headers.emplace_back(name, value.get<std::string>());
    }
    // Tighter limits than the defaults, so that tests of stalled servers end in moments.
    if (r.contains("connect_timeout_ms"))
      request.connect_timeout = std::chrono::milliseconds(r.at("connect_timeout_ms").get<int64_t>());
    if (r.contains("low_speed_time_s"))
      request.low_speed_time = std::chrono::seconds(r.at("low_speed_time_s").get<int64_t>());
    if (r.contains("low_speed_bytes")) request.low_speed_bytes = r.at("low_speed_bytes").get<long>();
    if (r.contains("total_timeout_ms"))
      request.total_timeout = std::chrono::milliseconds(r.at("total_timeout_ms").get<int64_t>());
    if (r.contains("max_body_bytes")) request.max_body_bytes = r.at("max_body_bytes").get<std::uint64_t>();
    auto response = backend_.http_get(request);
    if (!response) return {{"ok", false}, {"error", response.error().message}};
    return {{"ok", true}, {"value", {{"status", response->status}, {"body", response->body}}}};
  }

  // The defaults are label "main", about:blank, 800 by 600, a title of "velmora", decorations on
  // and file drop off.
  WindowSpec spec_from(const json& j) {
    WindowSpec spec;
    spec.label = j.value("label", std::string("main"));
    spec.url = j.value("url", std::string("about:blank"));
    spec.title = j.value("title", std::string("velmora"));
    spec.width = j.value("width", 800.0);
    spec.height = j.value("height", 600.0);
    spec.min_width = j.value("min_width", 0.0);
    spec.min_height = j.value("min_height", 0.0);
    spec.decorations = j.value("decorations", true) ? Decorations::On : Decorations::Off;
    spec.file_drop_handling = j.value("file_drop_handling", false);
    spec.init_script = j.value("init_script", std::string());
    spec.icon = image_from(j.value("icon", json()));
    // A saved state and the window-state service's flags, resolved as the framework resolves them.
    if (j.contains("restore"))
      spec.start = window_start(geometry_from(j.at("restore")), j.value("restore_flags", 0u));
    auto refuse = j.value("refuse", std::vector<std::string>{});
    std::string label = spec.label;
    spec.on_navigation = [refuse, label](const std::string& url) {
      bool allow = true;
      for (const auto& prefix : refuse) {
        if (url.rfind(prefix, 0) == 0) allow = false;
      }
      emit({{"event", "navigation"}, {"label", label}, {"url", url}, {"allowed", allow}});
      return allow;
    };
    std::string download_dir = j.value("download_dir", std::string());
    const bool ask = j.value("ask", false);
    // When download_dir is set, the folder is replaced and the file name kept. For example,
    // "/home/u/Downloads/a.zip" with "/tmp/d" becomes "/tmp/d/a.zip". The callback returns true in
    // both branches.
    spec.on_download = [label, download_dir, ask](DownloadStep& step) {
      if (auto* requested = std::get_if<DownloadRequested>(&step)) {
        emit({{"event", "download-requested"},
              {"label", label},
              {"url", requested->url},
              {"destination", requested->destination.string()}});
        if (!download_dir.empty()) {
          requested->destination = std::filesystem::path(download_dir) / requested->destination.filename();
        }
        requested->ask_user = ask;
      } else {
        // Any step that is not a request is read as a finished download.
        const auto& finished = std::get<DownloadFinished>(step);
        emit({{"event", "download-finished"},
              {"label", label},
              {"url", finished.url},
              {"path", finished.path ? json(finished.path->string()) : json()},
              {"success", finished.success}});
      }
      return true;
    };
    return spec;
  }

  Backend& backend_;
  // Guards workers_, and is the lock that workers_done_ waits on.
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  int workers_ = 0;
  // Labels whose close requests are cancelled.
  std::set<std::string> cancel_close_;
  // Calls kept by "hold" until "answer" or "release" takes them out.
  std::map<std::string, std::shared_ptr<ReplySlot>> held_;
};

// Only the desktop build's option parsing calls this, hence maybe_unused. A file that cannot be
// opened gives empty text.
[[maybe_unused]] std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  using namespace velmora;
  std::string claim, app_id;
#ifdef VELMORA_MEMORY_DRIVER
  std::unique_ptr<Backend> backend = std::make_unique<memory::MemoryBackend>();
#else
  DesktopOptions options;
  // Each option takes the next argument as its value, so an option given last, with no value, is
  // not read. The full argv still goes to the backend.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--trusted-cert") options.trusted_cert_pem = read_file(argv[++i]);
    if (arg == "--claim") claim = argv[++i];
    if (arg == "--app-id") app_id = argv[++i];
  }
  // The options must be parsed before the backend is made, because the trusted certificate is part
  // of them.
  auto backend = make_desktop_backend(argc, argv, options);
#endif
  std::vector<std::string> args(argv, argv + argc);
  // Emitted before anything else, so a test learns the pid before any request.
  emit({{"event", "started"}, {"pid", getpid()}, {"argv", args}});
  // The identity is set before the claim and the runtime; a failure is ignored.
  if (!app_id.empty()) (void)backend->set_app_user_model_id(app_id);
  Driver driver(*backend);
  // The sink is set before the claim and runtime_start, so events from both reach the driver.
  backend->set_sink(&driver);
  // As the framework does: the single instance first, then the display.
  if (!claim.empty()) {
    // Code 3 means the claim failed, and code 0 means another instance took the launch; otherwise
    // this process holds the instance.
    auto claimed = backend->single_instance_claim(claim);
    if (!claimed) {
      emit({{"event", "refused"}, {"error", claimed.error().message}});
      return 3;
    }
    if (*claimed == InstanceClaim::HandedOver) {
      emit({{"event", "handed-over"}});
      return 0;
    }
  }
  // A runtime that fails to start gives code 2, with its message on standard error.
  if (auto started = backend->runtime_start(); !started) {
    std::cerr << started.error().message << std::endl;
    return 2;
  }
  // Requests come from a reader thread through post, as work from other threads reaches the main thread. The
  // reader may still be waiting for input when the program ends, so it reaches the backend through a handle
  // that main clears first.
  struct Handle {
    std::mutex mutex;
    Backend* backend = nullptr;
    bool post(std::function<void()> work) {
      std::lock_guard lock(mutex);
      return backend != nullptr && backend->post(std::move(work));
    }
  };
  // The shared pointer keeps the handle alive for the detached reader, even after main returns.
  auto handle = std::make_shared<Handle>();
  handle->backend = backend.get();
  Backend* raw = backend.get();
  std::thread([handle, &driver, raw] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Blank lines are skipped without a report.
      if (line.empty()) continue;
      // When post fails, the backend is gone or refused the work, so reading stops.
      if (!handle->post([&driver, line] { driver.handle(line); })) return;
    }
    // At end of input the program exits with code 0. The raw pointer is used only inside work the
    // backend itself runs.
    handle->post([raw] { raw->app_exit(0); });
  }).detach();
  // Runs the main loop; posted requests are handled inside it until app_exit.
  int code = backend->app_run();
  emit({{"event", "run-ended"}, {"code", code}});
  {
    // Clearing under the lock means no post is in flight while teardown begins.
    std::lock_guard lock(handle->mutex);
    handle->backend = nullptr;
  }
  backend->set_sink(nullptr);  // ends waiting pickers and sleeps
  // The workers are waited for before the backend is freed, so none calls into a destroyed
  // backend.
  driver.wait_for_workers();
  backend.reset();
  return code;
}
