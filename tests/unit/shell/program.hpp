// Runs the whole program on the in-memory backend: the program's main thread is a thread of its own, and the
// test plays the page, the user and the clock through the backend's controls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/memory/memory_backend.hpp"
#include "services/updates/updates.hpp"
#include "shell/run.hpp"

namespace velmora::testing {

class Program {
 public:
  memory::MemoryBackend backend;

  // Starts the program and waits until its setup step has run (or the process has ended).
  void start() {
    ended_ = backend.start_program([this] { run(backend); });
    started_ = true;
    if (backend.wait_loop_running()) {
      backend.on_main([] {});
      // The update check at start has ended (there is no network here) and the loop waits for the next one.
      (void)backend.wait_sleeps_begun(UPDATE_CHECK_INTERVAL, 1);
    }
  }

  bool ended_within(std::chrono::milliseconds timeout) {
    return started_ && ended_.wait_for(timeout) == std::future_status::ready;
  }

  // Waits for the process to end and gives how it ended.
  memory::ProcessEnded end() {
    EXPECT_TRUE(ended_within(std::chrono::seconds(10))) << "the program did not end";
    finished_ = true;
    return ended_.get();
  }

  // Quits through the tray, as a user would, and waits for the end.
  memory::ProcessEnded quit() {
    backend.menu_select("quit");
    return end();
  }

  ~Program() {
    if (started_ && !finished_ && ended_within(std::chrono::milliseconds(0)) == false)
      backend.menu_select("quit");
  }

 private:
  std::future<memory::ProcessEnded> ended_;
  bool started_ = false;
  bool finished_ = false;
};

// The main window's page is the application's own page.
inline constexpr const char* kAppPage = "https://app.velmora.example/home";

}  // namespace velmora::testing
