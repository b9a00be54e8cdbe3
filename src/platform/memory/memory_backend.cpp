/*
 * Implements the platform operations in memory, with no real windowing system. Every call is
 * recorded in a log. A call can be made to fail by naming it in a failure table. Calls also change
 * in-memory windows, trays, downloads and answer queues, which can be read back later. One mutex
 * guards all state, and one condition variable is notified whenever the log, work queue, loop
 * state, clock or sleepers change, so the waiting helpers recheck their conditions. Work meant for
 * the main thread is queued by post and run by app_run or pump; on_main blocks until its function
 * has run there. Sink callbacks are read under the lock and called outside it.
 */
#include "platform/memory/memory_backend.hpp"

#include "platform/folder_listing.hpp"
#include "platform/web_schemes.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "support/net/tcp.hpp"

namespace velmora::memory {
namespace {

// Makes a fresh directory under the system temp folder: mkdtemp replaces the six X characters in
// place in the string buffer. If creation fails, it falls back to the temp directory itself, which
// the destructor leaves alone because its name lacks the prefix.
std::filesystem::path make_root() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-mem-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::filesystem::temp_directory_path();
  return tmpl;
}

}  // namespace

// The constructing thread counts as the main thread until app_run or adopt_main_thread changes it.
// The four known folders map to paths under the root, but only Downloads and tmp are created on
// disk. Errors from create_directories land in ec and are ignored.
MemoryBackend::MemoryBackend() : main_thread_(std::this_thread::get_id()), root_(make_root()) {
  folders_[KnownFolder::RoamingAppData] = root_ / "roaming";
  folders_[KnownFolder::LocalAppData] = root_ / "local";
  folders_[KnownFolder::Downloads] = root_ / "Downloads";
  folders_[KnownFolder::Temp] = root_ / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(root_ / "Downloads", ec);
  std::filesystem::create_directories(root_ / "tmp", ec);
}

MemoryBackend::~MemoryBackend() {
  // Setting detached_ here wakes app_run and any sleep_for caller, so threads blocked there can
  // return before they are joined below.
  detach();
  // Threads the program started end by themselves (they are the program's detached threads); wait for them so
  // nothing outlives this backend.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The list is swapped out under the lock and joined outside it, because a thread being joined
    // may still need mutex_ to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::error_code ec;
  // Only a root whose name starts with the make_root prefix is removed, so the fallback shared
  // temp directory is left in place.
  if (root_.filename().string().rfind("velmora-mem-", 0) == 0) std::filesystem::remove_all(root_, ec);
}

// ---- Recording and failures

void MemoryBackend::main_thread_only(std::string_view op) const {
  // Guards operations that must run on the main thread. Any other thread ends the whole process
  // with a message naming op; no error is returned.
  if (is_main_thread()) return;
  // One write, so the message stays whole beside other threads' output, and no lock: the process ends here.
  const std::string message = "`" + std::string(op) + "` called off the main thread\n";
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

// Each record notifies changed_, so every waiter on the condition variable rechecks its predicate
// after each new log entry.
void MemoryBackend::record(std::string entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
  changed_.notify_all();
}

void MemoryBackend::note(const std::string& step) {
  record(step);
}

// Reads as false after detach, which set_sink(nullptr) and the destructor also call, and as true
// again after set_sink with a non-null sink.
bool MemoryBackend::framework_attached() const {
  std::lock_guard lock(mutex_);
  return !detached_;
}

// Callers record first and check failures second, so a call made to fail still appears in the log.
// An entry stays until clear_failures, so every later call of that op fails too.
std::optional<Error> MemoryBackend::failure(const std::string& op) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error{it->second};
}

// A second fail for the same op replaces the message. Keys match exactly, which is why some
// callers check a specific key such as "spawn_thread worker" before the plain "spawn_thread".
void MemoryBackend::fail(const std::string& op, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(message);
}

void MemoryBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Returns a copy, so the caller can inspect it while other threads keep logging.
std::vector<std::string> MemoryBackend::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Matches whole entries only: "app_exit 3" matches the entry for code 3, but not "app_exit 30".
bool MemoryBackend::logged(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : log_)
    if (e == entry) return true;
  return false;
}

// Holds all text passed to write_stderr, joined in call order with nothing added between the
// pieces.
std::string MemoryBackend::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// ---- Threads and the loop

Result<void> MemoryBackend::runtime_start() {
  main_thread_only("runtime_start");
  record("runtime_start");
  if (auto e = failure("runtime_start")) return *e;
  return {};
}

// A non-null sink clears detached_ but leaves loop_ended_ as it was, so after a detach post keeps
// refusing work.
void MemoryBackend::set_sink(EventSink* sink) {
  main_thread_only("set_sink");
  if (sink == nullptr) {
    detach();
    return;
  }
  std::lock_guard lock(mutex_);
  sink_ = sink;
  detached_ = false;
  changed_.notify_all();
}

// Ends everything that waits on the backend: app_run returns, sleep_for returns, and post refuses
// new work. Work already queued is dropped without running.
void MemoryBackend::detach() {
  std::lock_guard lock(mutex_);
  sink_ = nullptr;
  detached_ = true;
  loop_ended_ = true;
  queue_.clear();
  changed_.notify_all();
}

// Used by the program thread in start_program, so main_thread_only checks pass on that thread.
void MemoryBackend::adopt_main_thread() {
  std::lock_guard lock(mutex_);
  main_thread_ = std::this_thread::get_id();
}

// The comparison is made under the lock because app_run and adopt_main_thread can change
// main_thread_ from another thread.
bool MemoryBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// Returns false once the loop has ended, whether by app_run returning, detach, or the end of the
// program thread. This tells the caller the work will never run.
bool MemoryBackend::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return false;
  queue_.push_back(std::move(work));
  changed_.notify_all();
  return true;
}

// Runs queued work on the calling thread until the queue is empty, including work that earlier
// items posted. The lock is dropped while each item runs, so an item may post work or lock the
// backend itself. Returns how many items ran.
int MemoryBackend::pump() {
  int ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++ran;
  }
}

void MemoryBackend::on_main(const std::function<void()>& fn) {
  // On the main thread fn runs at once. Posting it there would leave the caller waiting on a queue
  // that only it could drain.
  if (is_main_thread()) {
    fn();
    return;
  }
  // The promise lives in the posted work: when the loop ends and drops the work, the wait ends too.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!post([&fn, done = std::move(done)] {
        fn();
        done->set_value();
      })) {
    // When the loop has already ended, fn never runs and the caller returns without waiting.
    return;
  }
  future.wait();
}

// Takes over the calling thread as the main thread. It pushes "loop_started" directly because the
// lock is already held, and notifies so wait_loop_running wakes.
int MemoryBackend::app_run() {
  EventSink* sink;
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    loop_running_ = true;
    sink = sink_;
    log_.push_back("loop_started");
    changed_.notify_all();
  }
  // The sink is called outside the lock so it can call back into the backend.
  if (sink) sink->loop_started();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // An exit code or a detach wins over queued work: items still in the queue are dropped
      // unrun.
      changed_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value() || detached_; });
      if (exit_code_ || detached_) {
        loop_ended_ = true;
        loop_running_ = false;
        queue_.clear();
        changed_.notify_all();
        // Returns the code given to app_exit, or 0 when the loop ended through detach.
        return exit_code_.value_or(0);
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// True only if the loop is running when the wait ends. A timeout gives false, and so does a loop
// that has already ended without being seen running.
bool MemoryBackend::wait_loop_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return loop_running_ || loop_ended_; }) && loop_running_;
}

// The sink hears exit_requested and then exiting before exit_code_ is set. Its handlers therefore
// run while the loop is still alive, and app_run returns at its next wait.
void MemoryBackend::app_exit(int code) {
  main_thread_only("app_exit");
  record("app_exit " + std::to_string(code));
  EventSink* sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) {
    sink->exit_requested(code);
    sink->exiting(code);
  }
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  changed_.notify_all();
}

void MemoryBackend::app_restart() {
  // Unwinds the calling stack; start_program catches the ProcessEnded and reports it through its
  // future. Here the code is 0 and the flag is true, while process_exit passes its code and false.
  record("app_restart");
  throw ProcessEnded{0, true};
}

void MemoryBackend::process_exit(int code) {
  record("process_exit " + std::to_string(code));
  throw ProcessEnded{code, false};
}

std::future<ProcessEnded> MemoryBackend::start_program(std::function<void()> run_program) {
  // Runs run_program on a new thread that becomes the main thread. The future yields {0, false} on
  // a normal return, or the thrown ProcessEnded. Either way the loop is then marked ended, the
  // queue is cleared and waiters are woken before the future is set. The thread is joined by the
  // destructor.
  auto promise = std::make_shared<std::promise<ProcessEnded>>();
  auto future = promise->get_future();
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, promise, run_program = std::move(run_program)] {
    adopt_main_thread();
    ProcessEnded end{0, false};
    try {
      run_program();
    } catch (const ProcessEnded& e) {
      end = e;
    }
    {
      std::lock_guard inner(mutex_);
      loop_ended_ = true;
      loop_running_ = false;
      queue_.clear();
      changed_.notify_all();
    }
    promise->set_value(end);
  });
  return future;
}

Result<void> MemoryBackend::spawn_thread(std::function<void()> body, std::size_t stack_size,
                                         const std::string& name) {
  // stack_size is only logged. fail("spawn_thread updater") fails only the thread named updater,
  // while fail("spawn_thread") fails every thread. A started thread is joined by the destructor.
  record("spawn_thread " + name + " " + std::to_string(stack_size));
  if (auto e = failure("spawn_thread " + name)) return *e;
  if (auto e = failure("spawn_thread")) return *e;
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(body));
  return {};
}

void MemoryBackend::write_stderr(std::string_view text) {
  // The log gets only the marker "write_stderr", and the text goes to stderr_. Unlike record, this
  // does not notify changed_.
  std::lock_guard lock(mutex_);
  stderr_.append(text);
  log_.push_back("write_stderr");
}

// ---- Identity and the single instance

Result<void> MemoryBackend::set_app_user_model_id(const std::string& app_id) {
  // The id is stored only when the call does not fail. app_user_model_id stays empty until then.
  main_thread_only("set_app_user_model_id");
  record("set_app_user_model_id " + app_id);
  if (auto e = failure("set_app_user_model_id")) return *e;
  std::lock_guard lock(mutex_);
  app_user_model_id_ = app_id;
  return {};
}

std::optional<std::string> MemoryBackend::app_user_model_id() const {
  std::lock_guard lock(mutex_);
  return app_user_model_id_;
}

Result<InstanceClaim> MemoryBackend::single_instance_claim(const std::string& app_id) {
  main_thread_only("single_instance_claim");
  record("single_instance_claim " + app_id);
  if (auto e = failure("single_instance_claim")) return *e;
  // The answer depends only on other_instance_running_; app_id is only logged.
  return other_instance_running_ ? InstanceClaim::HandedOver : InstanceClaim::First;
}

// ---- Windows

template <class F>
Result<void> MemoryBackend::with_window(const std::string& op, const std::string& label, F fn) {
  // Shared path for window operations: main-thread check, a log entry "op label", a failure check
  // by op alone (not by label), then fn on the window. fn runs while mutex_ is held, so it must
  // not call any method that locks it. An unknown label is logged and then gives an error.
  main_thread_only(op);
  record(op + " " + label);
  if (auto e = failure(op)) return *e;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_error("no window `" + label + "`");
  fn(it->second);
  return {};
}

Result<void> MemoryBackend::window_create(const WindowSpec& spec) {
  main_thread_only("window_create");
  record("window_create " + spec.label);
  if (auto e = failure("window_create")) return *e;
  std::lock_guard lock(mutex_);
  // A duplicate label is refused and the existing window stays unchanged.
  if (windows_.count(spec.label)) return make_error("a window `" + spec.label + "` exists already");
  const WindowStart& start = spec.start;
  MemWindow w;
  w.spec = spec;
  w.url = spec.url;
  // Values in start override those in spec: decorations and size come from start when it gives
  // them.
  w.decorations = start.decorations.value_or(spec.decorations);
  w.width = start.size ? start.size->width : static_cast<int64_t>(spec.width);
  w.height = start.size ? start.size->height : static_cast<int64_t>(spec.height);
  if (start.position) {
    w.x = start.position->x;
    w.y = start.position->y;
  }
  // The normal position is maximised_from when the window starts maximised, and otherwise the
  // start position. A start at (100,50) gives normal (100,50). With maximised_from (10,20), normal
  // is (10,20) while x and y stay (100,50). Without a position, x and y keep MemWindow's defaults.
  const WindowStart::Position normal = start.maximised_from.value_or(WindowStart::Position{w.x, w.y});
  w.normal_x = normal.x;
  w.normal_y = normal.y;
  w.maximised = start.maximised_from.has_value();
  w.fullscreen = start.fullscreen;
  w.visible = start.visible;
  windows_.emplace(spec.label, std::move(w));
  return {};
}

Result<void> MemoryBackend::window_minimise(const std::string& label) {
  // Minimising also takes focus away.
  return with_window("window_minimise", label, [](MemWindow& w) {
    w.minimised = true;
    w.focused = false;
  });
}

Result<void> MemoryBackend::window_unminimise(const std::string& label) {
  return with_window("window_unminimise", label, [](MemWindow& w) { w.minimised = false; });
}

Result<void> MemoryBackend::window_maximise(const std::string& label) {
  return with_window("window_maximise", label, [](MemWindow& w) {
    // The normal position is saved only when leaving the normal state. Maximising twice, or
    // maximising from fullscreen, keeps the earlier saved position. Unmaximise does not move x and
    // y back.
    if (!w.maximised && !w.fullscreen) {
      w.normal_x = w.x;
      w.normal_y = w.y;
    }
    w.maximised = true;
  });
}

Result<void> MemoryBackend::window_unmaximise(const std::string& label) {
  return with_window("window_unmaximise", label, [](MemWindow& w) { w.maximised = false; });
}

Result<bool> MemoryBackend::window_is_maximised(const std::string& label) {
  bool maximised = false;
  // The read goes through with_window, so it is logged and can be made to fail like any other
  // window call.
  auto r = with_window("window_is_maximised", label, [&](MemWindow& w) { maximised = w.maximised; });
  if (!r) return r.error();
  return maximised;
}

Result<void> MemoryBackend::window_show(const std::string& label) {
  return with_window("window_show", label, [](MemWindow& w) { w.visible = true; });
}

Result<void> MemoryBackend::window_hide(const std::string& label) {
  return with_window("window_hide", label, [](MemWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

Result<void> MemoryBackend::window_focus(const std::string& label) {
  // Focus is exclusive: after a successful focus every other window loses focus. This second lock
  // is taken after with_window has released its own.
  auto r = with_window("window_focus", label, [](MemWindow& w) { w.focused = true; });
  if (r) {
    std::lock_guard lock(mutex_);
    for (auto& [l, w] : windows_)
      if (l != label) w.focused = false;
  }
  return r;
}

// The sink gets CloseRequested by reference and may set close_cancelled to keep the window.
// Without a sink the close always goes ahead. A label that no longer exists is skipped quietly.
void MemoryBackend::raise_close_request(const std::string& label) {
  EventSink* sink;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.count(label)) return;
    sink = sink_;
  }
  WindowEvent event{WindowEventKind::CloseRequested};
  if (sink) sink->window_event(label, event);
  if (event.close_cancelled) return;
  (void)window_destroy(label);
}

// The window is checked now, and raise_close_request checks again when the queued work runs. A
// window destroyed in between is therefore skipped.
Result<void> MemoryBackend::window_close(const std::string& label) {
  auto r = with_window("window_close", label, [](MemWindow&) {});
  if (!r) return r;
  // The close request reaches the window through the event loop, after the caller has gone on.
  if (!post([this, label] { raise_close_request(label); })) return make_error("the event loop has ended");
  return {};
}

void MemoryBackend::user_close(const std::string& label) {
  // Unlike window_close, the close request here is delivered on the main thread before this call
  // returns.
  on_main([&] { raise_close_request(label); });
}

Result<void> MemoryBackend::window_destroy(const std::string& label) {
  auto r = with_window("window_destroy", label, [](MemWindow&) {});
  if (!r) return r;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  EventSink* sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  WindowEvent destroyed{WindowEventKind::Destroyed};
  if (sink) sink->window_event(label, destroyed);
  return {};
}

Result<void> MemoryBackend::window_start_drag(const std::string& label) {
  // drags only counts calls; the window does not move.
  return with_window("window_start_drag", label, [](MemWindow& w) { ++w.drags; });
}

Result<void> MemoryBackend::window_set_decorations(const std::string& label, Decorations decorations) {
  return with_window("window_set_decorations", label, [&](MemWindow& w) { w.decorations = decorations; });
}

Result<void> MemoryBackend::window_set_overlay_icon(const std::string& label,
                                                    const std::optional<Image>& image) {
  return with_window("window_set_overlay_icon", label, [&](MemWindow& w) { w.overlay = image; });
}

Result<WindowGeometry> MemoryBackend::window_geometry(const std::string& label) {
  WindowGeometry g;
  auto r = with_window("window_geometry", label, [&](MemWindow& w) {
    g.width = w.width;
    g.height = w.height;
    g.x = w.x;
    g.y = w.y;
    // prev_x and prev_y report the saved normal position only while the window is maximised or
    // fullscreen. A window created at (0,0) with maximised_from (40,30) reports x=0, y=0 and prev
    // 40, 30. Once unmaximised, prev equals x and y.
    const bool away = w.maximised || w.fullscreen;  // from its normal position
    g.prev_x = away ? w.normal_x : w.x;
    g.prev_y = away ? w.normal_y : w.y;
    g.maximized = w.maximised;
    g.visible = w.visible;
    g.decorated = w.decorations == Decorations::On;
    g.fullscreen = w.fullscreen;
  });
  if (!r) return r.error();
  return g;
}

Result<std::string> MemoryBackend::webview_current_url(const std::string& label) {
  std::string url;
  auto r = with_window("webview_current_url", label, [&](MemWindow& w) { url = w.url; });
  if (!r) return r.error();
  // An empty URL counts as no page loaded.
  if (url.empty()) return make_error("the web view shows no page");
  return url;
}

// Decides a navigation on the main thread. The policy is copied out under the lock and called
// without it, so it may call back in. The result is false when the window is missing (then nothing
// is logged), when the policy refuses, or when the web view does not show that address. The window
// is looked up again before storing the url, because the policy may have destroyed it.
bool MemoryBackend::web_navigation(const std::string& label, const std::string& url) {
  bool allowed = false;
  on_main([&] {
    std::function<bool(const std::string&)> policy;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      policy = it->second.spec.on_navigation;
    }
    allowed = !policy || policy(url);
    record(std::string(allowed ? "navigation_allowed " : "navigation_refused ") + label + " " + url);
    if (!allowed) return;
    if (!web_view_shows(url)) {
      // As a web view does: the address goes to the program that handles it, and the page stays.
      allowed = false;
      (void)open_with_default(url);
      return;
    }
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end()) it->second.url = url;
  });
  return allowed;
}

Result<void> MemoryBackend::webview_navigate(const std::string& label, const std::string& url) {
  // Success only means the navigation was queued. Its outcome shows up later in the log or in the
  // window's url.
  auto r = with_window("webview_navigate", label, [](MemWindow&) {});
  if (!r) return r;
  // The web view starts the navigation, which then passes the navigation policy on the main thread.
  if (!post([this, label, url] { (void)web_navigation(label, url); }))
    return make_error("the event loop has ended");
  return {};
}

// Sets the url directly: no policy check, no log entry, and unknown labels are ignored.
void MemoryBackend::set_page_url(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.url = url;
}

Result<void> MemoryBackend::webview_eval(const std::string& label, const std::string& script) {
  // Scripts are kept in call order in evals and are not run.
  return with_window("webview_eval", label, [&](MemWindow& w) { w.evals.push_back(script); });
}

// Handles two kinds of step on the main thread. A DownloadRequested goes to on_download, which may
// edit the step through its reference. If ask_user is set, the next queued save answer is taken;
// an empty queue or a nullopt answer counts as a cancel, and the handler gets a DownloadFinished
// with no path. Otherwise the destination is replaced and the download is registered. A
// DownloadFinished is matched to a registered download. The step is returned as edited.
DownloadStep MemoryBackend::download(const std::string& label, DownloadStep step) {
  on_main([&] {
    std::function<bool(DownloadStep&)> handler;
    if (auto* requested = std::get_if<DownloadRequested>(&step)) {
      {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        handler = it->second.spec.on_download;
      }
      if (handler) (void)handler(step);
      if (requested->ask_user) {
        record("save_dialog " + requested->destination.string());
        std::optional<std::filesystem::path> answer;
        {
          std::lock_guard lock(mutex_);
          // Save answers are taken first in, first out, one per dialog.
          if (!save_answers_.empty()) {
            answer = std::move(save_answers_.front());
            save_answers_.pop_front();
          }
        }
        if (!answer) {
          DownloadStep cancelled = DownloadFinished{requested->url, std::nullopt, false};
          if (handler) (void)handler(cancelled);
          return;
        }
        requested->destination = *answer;
      }
      std::lock_guard lock(mutex_);
      // The handler from request time is stored with the download. The finish still reaches it
      // after the window is gone.
      downloads_.push_back({label, handler, requested->destination});
      return;
    }
    const auto& finished = std::get<DownloadFinished>(step);
    {
      std::lock_guard lock(mutex_);
      auto running = std::find_if(downloads_.begin(), downloads_.end(), [&](const MemDownload& d) {
        // A finish with no path matches the first download of that window. With downloads to a.zip
        // and b.zip in "main", a finish with path b.zip removes the second, while one with no path
        // removes a.zip.
        return d.label == label && (!finished.path || d.destination == *finished.path);
      });
      if (running != downloads_.end()) {
        handler = running->handler;
        downloads_.erase(running);
      } else if (auto it = windows_.find(label); it != windows_.end()) {
        handler = it->second.spec.on_download;
      }
    }
    if (handler) (void)handler(step);
  });
  return step;
}

std::vector<std::filesystem::path> MemoryBackend::downloads_in_progress() {
  main_thread_only("downloads_in_progress");
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  // Destinations are listed in the order the downloads were registered.
  for (const auto& d : downloads_) out.push_back(d.destination);
  return out;
}

std::optional<MemWindow> MemoryBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy, so later changes to the window do not show in it.
  return it->second;
}

std::vector<std::string> MemoryBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// ---- Page calls

std::future<InvokeOutcome> MemoryBackend::page_call(const std::string& label, const std::string& name,
                                                    json args, std::optional<std::string> page_url,
                                                    std::optional<std::string> webview_label) {
  // Builds an InvokeCall whose reply sets the returned future, so the future is ready only when
  // the sink answers through reply. webview_label defaults to the window label. Off the main
  // thread, delivery is posted, and the page url is resolved when the delivery runs rather than at
  // this call, so a navigation queued earlier is seen.
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  InvokeCall call;
  call.name = name;
  call.payload = std::move(args);
  call.window_label = label;
  call.webview_label = webview_label.value_or(label);
  call.reply = std::make_shared<ReplySlot>(
      [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
  auto deliver = [this, call = std::move(call), page_url]() mutable {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(call.window_label);
      // An explicit page_url wins. Otherwise the window's current url is used, or an empty string
      // when the window is gone.
      call.page_url = page_url.value_or(it == windows_.end() ? std::string() : it->second.url);
    }
    EventSink* sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    record("invoke " + call.name);
    if (sink) sink->invoke(std::move(call));
  };
  if (is_main_thread()) {
    deliver();
  } else {
    post(std::move(deliver));
  }
  return future;
}

std::future<InvokeOutcome> MemoryBackend::page_call_bytes(const std::string& label, const std::string& name,
                                                          Bytes bytes) {
  // Same as page_call with a bytes payload, except that delivery runs through on_main before this
  // returns, no "invoke" entry is logged, and the page url is always the window's current one.
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  InvokeCall call;
  call.name = name;
  call.payload = std::move(bytes);
  call.window_label = label;
  call.webview_label = label;
  call.reply = std::make_shared<ReplySlot>(
      [promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
  on_main([&] {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      call.page_url = it == windows_.end() ? std::string() : it->second.url;
    }
    EventSink* sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink->invoke(std::move(call));
  });
  return future;
}

// Polls the future. On the main thread it pumps the queue between polls, because a posted delivery
// and its reply could not otherwise run while this thread waits. Past the deadline it returns an
// outcome carrying "<unanswered>" instead of blocking. Because of the 1 ms waits, the total can
// run slightly past timeout.
InvokeOutcome MemoryBackend::settle(std::future<InvokeOutcome>& pending, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (is_main_thread()) pump();
    if (std::chrono::steady_clock::now() > deadline) return InvokeOutcome{true, nullptr, "<unanswered>"};
    pending.wait_for(std::chrono::milliseconds(1));
  }
  return pending.get();
}

// ---- Tray and user input

Result<void> MemoryBackend::tray_create(const TraySpec& spec) {
  main_thread_only("tray_create");
  record("tray_create " + spec.id);
  if (auto e = failure("tray_create")) return *e;
  std::lock_guard lock(mutex_);
  // A tray with an existing id is replaced, spec and all.
  trays_[spec.id] = MemTray{spec};
  return {};
}

Result<void> MemoryBackend::tray_set_tooltip(const std::string& id, const std::string& tooltip) {
  // The tooltip and menu setters fail on an unknown id, after logging.
  main_thread_only("tray_set_tooltip");
  record("tray_set_tooltip " + id);
  if (auto e = failure("tray_set_tooltip")) return *e;
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return make_error("no tray `" + id + "`");
  it->second.spec.tooltip = tooltip;
  return {};
}

Result<void> MemoryBackend::tray_set_menu(const std::string& id, const Menu& menu) {
  main_thread_only("tray_set_menu");
  record("tray_set_menu " + id);
  if (auto e = failure("tray_set_menu")) return *e;
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return make_error("no tray `" + id + "`");
  it->second.spec.menu = menu;
  return {};
}

std::optional<MemTray> MemoryBackend::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

// The user-input methods below deliver their sink event on the main thread and block until it has
// been handled. Without a sink they do nothing beyond running on the main thread.
void MemoryBackend::tray_event_from_user(const std::string& tray_id, TrayEvent event) {
  on_main([&] {
    EventSink* sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink->tray_event(tray_id, event);
  });
}

void MemoryBackend::menu_select(const std::string& item_id) {
  // item_id goes to the sink unchecked; no menu lookup is made.
  on_main([&] {
    EventSink* sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink->menu_event(item_id);
  });
}

void MemoryBackend::end_request() {
  // Same pattern: the end request reaches the sink on the main thread before this returns.
  on_main([&] {
    EventSink* sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink->end_requested();
  });
}

void MemoryBackend::second_launch(std::vector<std::string> args, std::string cwd) {
  // args and cwd are moved into the sink call, which runs once.
  on_main([&] {
    EventSink* sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink->second_instance(std::move(args), std::move(cwd));
  });
}

// ---- Opener, processes, dialog, notifications

Result<void> MemoryBackend::open_with_default(const std::string& path_or_url) {
  // web_navigation also calls this for addresses the web view does not show. A failing call is
  // still logged, but only successes are added to opened_.
  record("open_with_default " + path_or_url);
  if (auto e = failure("open_with_default")) return *e;
  std::lock_guard lock(mutex_);
  opened_.push_back(path_or_url);
  return {};
}

Result<void> MemoryBackend::reveal_in_folder(const std::filesystem::path& path) {
  record("reveal_in_folder " + path.string());
  if (auto e = failure("reveal_in_folder")) return *e;
  std::lock_guard lock(mutex_);
  revealed_.push_back(path);
  return {};
}

Result<void> MemoryBackend::spawn_process(const ProcessSpec& spec) {
  // The log line joins program and args with spaces: program "app" with args {"-x","1"} logs
  // "spawn_process app -x 1". Nothing is started; the spec is only stored.
  std::string line = "spawn_process " + spec.program;
  for (const auto& a : spec.args) line += " " + a;
  record(line);
  if (auto e = failure("spawn_process")) return *e;
  std::lock_guard lock(mutex_);
  processes_.push_back(spec);
  return {};
}

Result<void> MemoryBackend::start_installer(const ProcessSpec& spec) {
  // Same as spawn_process, but logged and stored under start_installer.
  std::string line = "start_installer " + spec.program;
  for (const auto& a : spec.args) line += " " + a;
  record(line);
  if (auto e = failure("start_installer")) return *e;
  std::lock_guard lock(mutex_);
  installers_.push_back(spec);
  return {};
}

PickedFolder MemoryBackend::pick_folder(const std::filesystem::path& start) {
  // Answers come first in, first out from queue_folder_answer. With the queue empty, the result is
  // PickedFolder{true, std::nullopt}.
  record("pick_folder " + start.string());
  std::lock_guard lock(mutex_);
  if (folder_answers_.empty()) return PickedFolder{true, std::nullopt};
  PickedFolder answer = folder_answers_.front();
  folder_answers_.pop_front();
  return answer;
}

void MemoryBackend::queue_folder_answer(PickedFolder answer) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(answer));
}

void MemoryBackend::queue_save_answer(std::optional<std::filesystem::path> answer) {
  // A nullopt queued here acts as the user cancelling the save dialog in download.
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

Result<void> MemoryBackend::toast_show(const ToastSpec& toast) {
  record("toast_show " + toast.title);
  if (auto e = failure("toast_show")) return *e;
  std::lock_guard lock(mutex_);
  // With toasts_available_ false, the call is logged and then fails; this check comes after the
  // failure table.
  if (!toasts_available_) return make_error("toast notifications are not available");
  toasts_.push_back(MemToast{toast});
  return {};
}

Result<void> MemoryBackend::notification_show(const std::string& title, const std::string& body) {
  record("notification_show " + title);
  if (auto e = failure("notification_show")) return *e;
  std::lock_guard lock(mutex_);
  // Unlike toast_show, this has no availability check.
  notifications_.emplace_back(title, body);
  return {};
}

std::vector<ProcessSpec> MemoryBackend::processes() const {
  std::lock_guard lock(mutex_);
  return processes_;
}
std::vector<ProcessSpec> MemoryBackend::installers() const {
  std::lock_guard lock(mutex_);
  return installers_;
}
std::vector<std::string> MemoryBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::filesystem::path> MemoryBackend::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}
std::vector<MemToast> MemoryBackend::toasts() const {
  std::lock_guard lock(mutex_);
  return toasts_;
}
std::vector<std::pair<std::string, std::string>> MemoryBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// ---- Machine facts

Result<std::filesystem::path> MemoryBackend::known_folder(KnownFolder folder) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(folder);
  // Fails both for a folder that was never mapped and for one mapped to nullopt through
  // set_known_folder.
  if (it == folders_.end() || !it->second) return make_error("the folder cannot be resolved");
  return *it->second;
}

void MemoryBackend::set_known_folder(KnownFolder folder, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  folders_[folder] = std::move(path);
}

std::optional<std::string> MemoryBackend::env_var(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Reads only env_, never the real environment. set_env(name, nullopt) stores an entry that still
  // reads as unset.
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

void MemoryBackend::set_env(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  env_[name] = std::move(value);
}

std::vector<std::string> MemoryBackend::launch_args() {
  std::lock_guard lock(mutex_);
  return launch_args_;
}

void MemoryBackend::set_launch_args(std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  launch_args_ = std::move(args);
}

Result<std::filesystem::path> MemoryBackend::current_exe_path() {
  if (auto e = failure("current_exe_path")) return *e;
  // The path is built under the root and is not created on disk.
  return root_ / "bin" / "velmora";
}

Result<std::vector<FolderEntry>> MemoryBackend::list_folder(const std::filesystem::path& folder) {
  // Reads the real disk. A failure can target one folder through "list_folder <path>", or every
  // folder through "list_folder".
  if (auto e = failure("list_folder " + folder.string())) return *e;
  if (auto e = failure("list_folder")) return *e;
  return list_folder_on_disk(folder);
}

int64_t MemoryBackend::now_unix_ms() {
  std::lock_guard lock(mutex_);
  // Wall-clock milliseconds that change only through set_now_unix_ms and advance.
  return now_ms_;
}

void MemoryBackend::set_now_unix_ms(int64_t ms) {
  std::lock_guard lock(mutex_);
  now_ms_ = ms;
}

std::chrono::steady_clock::time_point MemoryBackend::monotonic_now() {
  std::lock_guard lock(mutex_);
  // mono_ is a duration counted from the steady_clock epoch. It moves only through advance, never
  // with real time.
  return std::chrono::steady_clock::time_point(mono_);
}

void MemoryBackend::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  // Blocks until advance carries mono_ to the start time plus duration, or until detach. A zero
  // duration returns at once, since until already equals mono_.
  auto until = mono_ + duration;
  ++sleepers_;
  // sleepers_ and the per-duration counts in sleeps_begun_ let a test see that a thread is asleep
  // before it calls advance.
  ++sleeps_begun_[duration];
  changed_.notify_all();
  changed_.wait(lock, [&] { return mono_ >= until || detached_; });
  --sleepers_;
  // Notifying after the decrement lets wait_sleepers and similar waiters see that the sleeper has
  // left.
  changed_.notify_all();
}

void MemoryBackend::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  mono_ += by;
  // Milliseconds are truncated on each call. Advancing by 1500 µs adds 1 ms to now_ms_, so two
  // such calls add 2 ms while mono_ gains 3 ms.
  now_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
  changed_.notify_all();
}

bool MemoryBackend::wait_sleepers(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // True if at least n threads are asleep at the same time before the timeout ends.
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

std::size_t MemoryBackend::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

std::size_t MemoryBackend::sleeps_begun(std::chrono::nanoseconds duration) const {
  std::lock_guard lock(mutex_);
  auto it = sleeps_begun_.find(duration);
  return it == sleeps_begun_.end() ? 0 : it->second;
}

bool MemoryBackend::wait_sleeps_begun(std::chrono::nanoseconds duration, std::size_t n,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = sleeps_begun_.find(duration);
    // Also requires a thread to be asleep right now, so sleeps that began and have already
    // returned do not satisfy the wait on their own.
    return it != sleeps_begun_.end() && it->second >= n && sleepers_ >= 1;
  });
}

Result<void> MemoryBackend::os_random(std::span<uint8_t> out) {
  if (auto e = failure("os_random")) return *e;
  std::lock_guard lock(mutex_);
  // The bytes are fixed and come from a counter that carries across calls: the first is
  // (0*167+13)&0xFF = 13, the second 180, and the third (334+13)&0xFF = 91.
  for (auto& b : out) b = static_cast<uint8_t>((random_counter_++ * 167 + 13) & 0xFF);
  return {};
}

// The handler is copied under the lock and called without it. With no handler, every request fails
// with "no network". Errors from the handler pass through unchanged.
Result<HttpResponse> MemoryBackend::http_get(const HttpRequest& request) {
  record("http_get " + request.url);
  std::function<Result<HttpResponse>(const HttpRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = http_;
  }
  if (!handler) return make_error("no network");
  auto response = handler(request);
  // The body cap holds here as on a real network: a longer body fails the request.
  if (response && response->body.size() > request.max_body_bytes) {
    return make_error("GET " + request.url + ": the body is longer than " +
                      std::to_string(request.max_body_bytes) + " bytes");
  }
  return response;
}

// ---- TCP sockets

Result<SocketId> MemoryBackend::tcp_listen(const std::string& address, int backlog) {
  // The TCP calls check the failure table and then use real sockets through net. Only listen, a
  // successful accept and close are logged.
  record("tcp_listen " + address + " " + std::to_string(backlog));
  if (auto e = failure("tcp_listen")) return *e;
  return net::listen(address, backlog);
}

Result<uint16_t> MemoryBackend::tcp_local_port(SocketId socket) {
  if (auto e = failure("tcp_local_port")) return *e;
  return net::local_port(socket);
}

Result<void> MemoryBackend::tcp_set_nonblocking(SocketId socket, bool nonblocking) {
  if (auto e = failure("tcp_set_nonblocking")) return *e;
  return net::set_nonblocking(socket, nonblocking);
}

Result<std::optional<SocketId>> MemoryBackend::tcp_accept(SocketId listener) {
  if (auto e = failure("tcp_accept")) return *e;
  // An empty optional means no connection was waiting; only a non-empty result is logged.
  auto accepted = net::accept(listener);
  if (accepted && *accepted) record("tcp_accept");
  return accepted;
}

Result<bool> MemoryBackend::tcp_readable(SocketId socket) {
  if (auto e = failure("tcp_readable")) return *e;
  return net::readable(socket);
}

Result<std::size_t> MemoryBackend::tcp_read(SocketId socket, std::span<uint8_t> buffer,
                                            std::chrono::milliseconds timeout) {
  if (auto e = failure("tcp_read")) return *e;
  return net::read(socket, buffer, timeout);
}

Result<void> MemoryBackend::tcp_write(SocketId socket, std::span<const uint8_t> bytes,
                                      std::chrono::milliseconds timeout) {
  if (auto e = failure("tcp_write")) return *e;
  return net::write(socket, bytes, timeout);
}

void MemoryBackend::tcp_close(SocketId socket) {
  // This one has no failure check and cannot be made to fail.
  record("tcp_close");
  net::close_socket(socket);
}

void MemoryBackend::set_http_handler(std::function<Result<HttpResponse>(const HttpRequest&)> handler) {
  std::lock_guard lock(mutex_);
  // A later handler replaces the earlier one. An empty function brings back the "no network"
  // error.
  http_ = std::move(handler);
}

}  // namespace velmora::memory
