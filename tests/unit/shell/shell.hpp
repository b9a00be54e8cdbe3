// The shell on an application that the test builds itself, on the test's own thread: that thread is the main
// thread, no event loop runs, and the work posted to the main thread runs when the test pumps. The
// application is registered as run() registers it (the single-instance callback, the state, the command
// handler), without the services that touch the disk; setup_app creates the main window and the tray.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/assets/asset_table.hpp"
#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"
#include "platform/app.hpp"
#include "platform/memory/memory_backend.hpp"
#include "services/updates/updates.hpp"
#include "shell/close_to_tray.hpp"
#include "shell/dispatcher.hpp"
#include "shell/windows.hpp"

namespace velmora::testing {

inline constexpr const char* kHome = "https://app.velmora.example/home";
inline constexpr const char* kLocalPage = "velmora://localhost/index.html";

// The default browser's launch on Windows for an address.
inline ProcessSpec browser(const std::string& url) {
  return ProcessSpec{"rundll32", {"url.dll,FileProtocolHandler", url}, true};
}

class Shell {
 public:
  struct Options {
    bool setup = true;         // run setup_app (main window and tray)
    bool default_icon = true;  // false: the context has no default window icon
    // Registers the updater service with this check of a waiting package (none: the service is not
    // registered, and the updater's own check applies).
    PackageVerifier verify_package = nullptr;
  };

  memory::MemoryBackend backend;
  std::unique_ptr<App> app;

  Shell() : Shell(Options{}) {}
  explicit Shell(Options options) {
    backend.adopt_main_thread();
    AppBuilder builder(backend);
    builder.plugin_single_instance(on_second_instance);
    (void)builder.state_register(std::make_shared<St>());
    builder.invoke_handler(handle_invoke);
    if (options.verify_package) builder.plugin_updater(options.verify_package);
    auto context = build_app_context(make_asset_table(), IconMetrics{32, 32});
    if (!context) {
      ADD_FAILURE() << "the application context: " << context.error().message;
      return;
    }
    if (!options.default_icon) context->default_icon.reset();
    auto built = App::build(std::move(builder), std::move(context).value());
    if (!built) {
      ADD_FAILURE() << "the application: " << built.error().message;
      return;
    }
    app = std::move(built).value();
    if (options.setup) {
      auto setup = setup_app(*app);
      EXPECT_TRUE(setup.ok()) << setup.error().message;
      // The main window shows a page of the application, as it does once the start page has loaded.
      backend.set_page_url("main", kHome);
      // The update check that setup starts has ended (there is no network here) and its loop waits.
      (void)backend.wait_sleeps_begun(UPDATE_CHECK_INTERVAL, 1);
    }
  }

  // The page of window `label` calls a command; gives what the page receives once the main thread's queued
  // work (posted closes and navigations) has run too. page_url is the address the gate sees, when it is not
  // the one the web view shows.
  InvokeOutcome call(const std::string& label, const std::string& name, json args = json::object(),
                     std::optional<std::string> page_url = std::nullopt) {
    auto pending = backend.page_call(label, name, std::move(args), std::move(page_url));
    auto outcome = backend.settle(pending, std::chrono::seconds(10));
    backend.pump();
    return outcome;
  }
  InvokeOutcome call_bytes(const std::string& label, const std::string& name, Bytes bytes) {
    auto pending = backend.page_call_bytes(label, name, std::move(bytes));
    auto outcome = backend.settle(pending, std::chrono::seconds(10));
    backend.pump();
    return outcome;
  }

  bool exit_requested() { return *app->state_get<St>()->exit_requested.lock(); }

  // The log entries recorded since `mark` (a size of the log taken earlier).
  std::size_t mark() const { return backend.log().size(); }
  std::vector<std::string> log_since(std::size_t mark) const {
    auto log = backend.log();
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(mark, log.size())), log.end()};
  }

  // Runs fn on a thread of its own while this (main) thread serves the work it posts; gives fn's result.
  template <class F>
  auto off_main(F fn) {
    auto result = std::async(std::launch::async, std::move(fn));
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) backend.pump();
    return result.get();
  }

  // The main window is hidden to the tray: still there with its page, the program running, nothing exiting.
  void expect_hidden_to_tray() {
    auto main = backend.window("main");
    ASSERT_TRUE(main.has_value()) << "the main window was destroyed";
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->url, kHome);
    EXPECT_TRUE(app->find_webview_window("main"));
    EXPECT_TRUE(backend.tray("main").has_value());
    EXPECT_FALSE(exit_requested());
  }
};

// The log entries that are platform operations on windows, web views, the tray, processes or the opener
// (the page calls themselves and the guard's address requests left out).
inline std::vector<std::string> effects(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.rfind("invoke ", 0) == 0 || e.rfind("webview_current_url ", 0) == 0) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace velmora::testing
