// The event loop, posting to the main thread, threads, exit and restart.
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.impl.hpp"

namespace velmora::desktop {

Error take_error(GError* error, const std::string& what) {
  const Ref<GError> owned(error);
  std::string message = what;
  if (owned) {
    message += ": ";
    message += owned->message;
  }
  return make_error(std::move(message));
}

// ---- MainQueue

bool MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(work));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }
  return true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // dropped is destroyed here, outside the lock: what it holds may post again.
}

bool MainQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

gboolean MainQueue::drain(gpointer data) {
  MainQueue& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.mutex_);
    batch.swap(self.queue_);
    self.scheduled_ = false;
  }
  for (auto& work : batch) {
    if (self.closed()) break;
    try {
      work();
    } catch (...) {
      std::terminate();  // nothing may unwind through the GLib main loop
    }
  }
  return G_SOURCE_REMOVE;
}

// ---- Threads and the event loop

void DesktopBackend::set_sink(EventSink* sink) {
  sink_ = sink;
  if (sink == nullptr) {
    // Detached: the framework is winding down its threads; nothing it posts runs any more and nobody sleeps
    // on.
    queue_->close();
    release_sleepers();
    cancel_folder_picks();
  }
}

bool DesktopBackend::is_main_thread() const {
  return queue_->is_main_thread();
}

bool DesktopBackend::post(std::function<void()> work) {
  return queue_->post(std::move(work));
}

int DesktopBackend::app_run() {
  if (loop_state_ != LoopState::Idle) return exit_code_.value_or(0);
  if (exit_code_) {
    // The application exited before its loop ran.
    loop_state_ = LoopState::Ended;
    queue_->close();
    return *exit_code_;
  }
  loop_state_ = LoopState::Running;
  // The loop-started report comes first, before work that was posted ahead of the loop.
  struct Start {
    DesktopBackend* self;
    bool fired = false;
  } start{this};
  guint start_source = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        s->fired = true;
        if (s->self->sink_ && !s->self->exit_started_) s->self->sink_->loop_started();
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  // A logout or shutdown (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) are handed to the
  // application, which ends in order; while the loop does not run, they end the process as usual.
  guint signal_sources[3] = {};
  int signals[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    signal_sources[i] = g_unix_signal_add(
        signals[i],
        [](gpointer data) -> gboolean {
          auto* self = static_cast<DesktopBackend*>(data);
          if (self->exit_started_) return G_SOURCE_CONTINUE;
          if (self->sink_) {
            self->sink_->end_requested();
          } else {
            self->app_exit(0);
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  g_main_loop_run(loop_.get());
  for (guint source : signal_sources) g_source_remove(source);
  if (!start.fired) g_source_remove(start_source);
  loop_state_ = LoopState::Ended;
  queue_->close();
  release_sleepers();
  cancel_folder_picks();
  return exit_code_.value_or(0);
}

void DesktopBackend::app_exit(int code) {
  if (exit_started_) return;
  exit_started_ = true;
  if (sink_) sink_->exit_requested(code);
  if (sink_) sink_->exiting(code);
  exit_code_ = code;
  if (loop_state_ == LoopState::Running) g_main_loop_quit(loop_.get());
}

// A restart starts the program again in place, and the process keeps the children of the image before it:
// its web processes, which end when their connections close with that image, and whatever it had started a
// moment before (an opener, say). Only their parent can collect them, so each one is reaped when it ends;
// none is ended here, they are not all this image's to end. It is done before this image starts a child of
// its own: a child that GLib or WebKit already waits for must not be waited for twice.
void reap_inherited_children() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A thread's children are listed under that thread; after an exec only one thread is left, but a process
    // started otherwise may have more by now.
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
      std::ifstream children(task->path() / "children");
      long pid = 0;
      while (children >> pid) {
        if (pid <= 0) continue;
        g_child_watch_add(
            static_cast<GPid>(pid), [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
      }
    }
  });
}

// Only the output streams are flushed: fflush(nullptr) would also wait for the lock of standard input, which
// a thread blocked in a read holds.
void DesktopBackend::app_restart() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Every descriptor of this process is close-on-exec, the single-instance lock and socket included, so the
  // new image starts as a first launch.
  // The program file is started by its own path, so the new process has the program's name (a start through
  // /proc/self/exe would be named "exe"). When that file was deleted or replaced since this process started,
  // whatever program file now has that path is started (a rebuilt or reinstalled program); with none there,
  // this process's own image is started again through /proc/self/exe.
  std::string program = "/proc/self/exe";
  if (auto path = current_exe_path()) {
    std::string target = path->native();
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    if (!target.empty() && target[0] == '/' && access(target.c_str(), X_OK) == 0) program = target;
  }
  std::vector<std::string> args = argv_;
  if (args.empty()) args.push_back(program);
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  execv(program.c_str(), pointers.data());
  write_stderr(std::string("velmora: cannot restart: ") + std::strerror(errno) + "\n");
  _exit(1);
}

void DesktopBackend::process_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

Result<void> DesktopBackend::spawn_thread(std::function<void()> body, std::size_t stack_size,
                                          const std::string& name) {
  struct Start {
    std::function<void()> body;
    std::string name;
  };
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return make_error(std::strerror(error));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    if (int error = pthread_attr_setstacksize(&attr, size); error != 0) {
      pthread_attr_destroy(&attr);
      return make_error(std::strerror(error));
    }
  }
  // Thread names are at most 15 bytes.
  auto* start = new Start{std::move(body), name.substr(0, 15)};
  pthread_t thread;
  int error = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(data));
        pthread_setname_np(pthread_self(), s->name.c_str());
        try {
          s->body();
        } catch (...) {
          std::terminate();
        }
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    delete start;
    return make_error(std::strerror(error));
  }
  return {};
}

void DesktopBackend::write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void DesktopBackend::sleep_for(std::chrono::nanoseconds duration) {
  // A wait of years is a wait until released.
  duration = std::min<std::chrono::nanoseconds>(duration, std::chrono::hours(24 * 365 * 10));
  std::unique_lock lock(sleep_mutex_);
  sleep_cv_.wait_for(lock, duration, [&] { return sleepers_released_; });
}

bool DesktopBackend::framework_attached() const {
  // Sleepers are released exactly when the framework detaches.
  std::lock_guard lock(sleep_mutex_);
  return !sleepers_released_;
}

void DesktopBackend::release_sleepers() {
  {
    std::lock_guard lock(sleep_mutex_);
    sleepers_released_ = true;
  }
  sleep_cv_.notify_all();
}

}  // namespace velmora::desktop
