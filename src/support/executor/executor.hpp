// Worker pool for tasks and a separate pool for long blocking jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::support {

// A fixed set of threads serving one queue. Threads are started on demand up to max_threads, so a pool that
// is never used costs nothing.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();  // finishes the queued work, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues work. False when the pool is shutting down or no thread could be started for it.
  bool submit(std::function<void()> work);
  // Refuses new work from now on; queued work still runs.
  void stop();
  // stop(), then waits for every thread to finish.
  void join();

 private:
  void worker();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The async runtime: tasks run on the worker pool; blocking jobs (long sleeps) run on the blocking pool so
// they never hold a worker.
class Executor {
 public:
  explicit Executor(std::size_t workers = 4, std::size_t blocking = 64)
      : workers_(workers), blocking_(blocking) {}
  ~Executor() { shutdown(); }

  // Refuses new tasks and jobs in both pools, then waits for the running ones to end.
  void shutdown() {
    workers_.stop();
    blocking_.stop();
    blocking_.join();
    workers_.join();
  }

  // Runs a task on a worker thread; its handle is dropped (nothing waits for it). False when it cannot start.
  bool spawn_task(std::function<void()> task) { return workers_.submit(std::move(task)); }

  // Runs a blocking job on the blocking pool; the future ends when the job has ended (an exception inside the
  // job is carried to the future). An invalid future when the job cannot start.
  std::future<void> spawn_blocking(std::function<void()> job);

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace velmora::support
