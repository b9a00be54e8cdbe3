/*
 * Runs queued callables on threads that each pool starts lazily, up to its limit. Executor routes
 * tasks and blocking jobs to two such pools. A blocking job is wrapped in a packaged_task so that
 * its result or exception reaches a future.
 */
#include "support/executor/executor.hpp"

#include <memory>
#include <system_error>

namespace velmora::support {

// A limit of zero would let no thread ever start, so it becomes one.
ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
  join();
}

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

void ThreadPool::join() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // A pool thread joining itself would throw, so a join() called from one of the pool's own
    // threads detaches that thread instead.
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
  }
}

bool ThreadPool::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(work));
  // A thread starts only when queued work outnumbers the idle threads: with one idle thread and
  // two queued items, a second thread starts.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      // If starting a thread fails, threads that already exist still drain the queue, so the work
      // is kept. Only with no thread at all is it withdrawn and refused.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  ready_.notify_one();
  return true;
}

void ThreadPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // A task's failure ends that task only.
    }
    lock.lock();
  }
}

std::future<void> Executor::spawn_blocking(std::function<void()> job) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
  auto future = task->get_future();
  // A packaged_task is move-only and std::function needs a copyable callable, so the task is
  // shared through a shared_ptr.
  if (!blocking_.submit([task] { (*task)(); })) return {};
  return future;
}

}  // namespace velmora::support
