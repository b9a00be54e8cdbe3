/*
 * Tests the install path: apply_pending_update, handle_run_event, the tray item "update", the page
 * command update_now, and quitting the whole program. A Verifier stands in for the signature check
 * and records each version and package it is given, and ends() catches the memory::ProcessEnded
 * that the backend throws when the process ends. A pending package is checked again before it is
 * installed. If that check fails, or the installer cannot start, the update is dropped and nothing
 * is written to stderr. Running builds the program as run() does, on the backend's own main
 * thread, so quitting goes through the event loop, the run-event callback and the saving of window
 * state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/assets/asset_table.hpp"
#include "context/config.hpp"
#include "pending.hpp"
#include "platform/app.hpp"
#include "program.hpp"
#include "services/updates/updates.hpp"
#include "shell.hpp"
#include "shell/dispatcher.hpp"
#include "shell/windows.hpp"

namespace velmora {
namespace {

using testing::bytes_of;
using testing::exe_package;
using testing::has_pending;
using testing::kHome;
using testing::kLocalPage;
using testing::put_pending;
using testing::Shell;

// Installer switches that come before any forwarded launch arguments.
const std::vector<std::string> kNsisSwitches = {"/P", "/UPDATE", "/R", "/ARGS"};

// Stands in for the signature check: accepts or refuses every package and records what it was given. The
// application gets it where it is built, as the program gets updater_verify.
class Verifier {
 public:
  explicit Verifier(bool accepts) : accepts_(accepts) {}
  // The lambda copies the flag and the shared pointer, so every copy handed to a shell writes into
  // this Verifier's record, and the record outlives the Verifier.
  PackageVerifier check() const {
    return [accepts = accepts_, seen = seen_](const UpdateDescriptor& update,
                                              std::span<const uint8_t> bytes) -> Result<void> {
      // The package is recorded before the decision, so refused packages are counted too.
      seen->emplace_back(update.version, Bytes(bytes.begin(), bytes.end()));
      if (accepts) return {};
      return make_error("the signature does not match");
    };
  }
  // A shell whose application checks waiting packages with this verifier.
  Shell::Options shell() const {
    Shell::Options options;
    options.verify_package = check();
    return options;
  }
  const std::vector<std::pair<std::string, Bytes>>& seen() const { return *seen_; }

 private:
  bool accepts_;
  // Shared so that seen() shows the calls made through every copy of check().
  std::shared_ptr<std::vector<std::pair<std::string, Bytes>>> seen_ =
      std::make_shared<std::vector<std::pair<std::string, Bytes>>>();
};

St& state(Shell& shell) {
  return *shell.app->state_get<St>();
}

// Runs fn, which ends the process; gives how it ended.
template <class F>
memory::ProcessEnded ends(F fn) {
  try {
    fn();
  } catch (const memory::ProcessEnded& end) {
    return end;
  }
  ADD_FAILURE() << "the process went on";
  return {-1, false};
}

// ---- apply_pending_update

TEST(ApplyPendingUpdate, WithNothingPendingGivesFalseAndStartsNothing) {
  Verifier verifier(true);
  Shell shell(verifier.shell());
  // With nothing pending, the verifier is not even called.
  EXPECT_FALSE(apply_pending_update(*shell.app));
  EXPECT_TRUE(verifier.seen().empty());
  EXPECT_TRUE(shell.backend.installers().empty());
}

TEST(ApplyPendingUpdate, ChecksThePackageAgainThenStartsItsInstallerAndEndsWithZero) {
  Verifier verifier(true);
  Shell shell(verifier.shell());
  shell.backend.set_launch_args({"--minimized", "velmora://x y"});
  put_pending(state(shell), "1.0.8", exe_package());
  // A successful apply ends the process, so its return value is never seen.
  auto end = ends([&] { (void)apply_pending_update(*shell.app); });
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restarted);
  ASSERT_EQ(verifier.seen().size(), 1u);
  EXPECT_EQ(verifier.seen()[0], (std::pair<std::string, Bytes>{"1.0.8", exe_package()}));
  auto started = shell.backend.installers();
  ASSERT_EQ(started.size(), 1u);
  auto args = kNsisSwitches;
  args.insert(args.end(), {"--minimized", "velmora://x y"});
  EXPECT_EQ(started[0].args, args);
  EXPECT_FALSE(has_pending(state(shell)));
}

// A refused package is dropped without being installed and without any stderr output; a second
// call finds nothing and does not call the verifier again.
TEST(ApplyPendingUpdate, APackageThatNoLongerVerifiesIsDroppedUninstalled) {
  Verifier verifier(false);
  Shell shell(verifier.shell());
  put_pending(state(shell), "1.0.8");
  const auto before = shell.backend.stderr_text();
  EXPECT_FALSE(apply_pending_update(*shell.app));
  EXPECT_EQ(verifier.seen().size(), 1u);
  EXPECT_TRUE(shell.backend.installers().empty());
  EXPECT_FALSE(has_pending(state(shell)));
  EXPECT_EQ(shell.backend.stderr_text(), before);
  // Nothing is left to install a second time.
  EXPECT_FALSE(apply_pending_update(*shell.app));
  EXPECT_EQ(verifier.seen().size(), 1u);
}

TEST(ApplyPendingUpdate, WithoutAReplacementTheUpdatersCheckDecides) {
  Shell shell;
  // With no replacement verifier, the updater's own check refuses this signature, so the update is
  // dropped.
  put_pending(state(shell), "1.0.8");  // its signature is no minisign signature
  EXPECT_FALSE(apply_pending_update(*shell.app));
  EXPECT_TRUE(shell.backend.installers().empty());
  EXPECT_FALSE(has_pending(state(shell)));
}

// Two failures: bytes that are recognized as no installer, and a backend that cannot start one.
// Both give false and drop the update, and the process does not exit with zero.
TEST(ApplyPendingUpdate, AFailedInstallationGivesFalseAndDropsTheUpdate) {
  Verifier verifier(true);
  for (bool unknown_package : {true, false}) {
    Shell shell(verifier.shell());
    if (unknown_package) {
      put_pending(state(shell), "1.0.8", bytes_of("not an installer"));
    } else {
      put_pending(state(shell), "1.0.8");
      shell.backend.fail("start_installer");
    }
    const auto before = shell.backend.stderr_text();
    EXPECT_FALSE(apply_pending_update(*shell.app)) << unknown_package;
    EXPECT_FALSE(has_pending(state(shell))) << unknown_package;
    EXPECT_FALSE(shell.backend.logged("process_exit 0")) << unknown_package;
    EXPECT_EQ(shell.backend.stderr_text(), before) << unknown_package;
  }
}

// Ready and Exit leave the pending update alone; only ExitRequested verifies it, starts the
// installer and ends the process.
TEST(HandleRunEvent, InstallsOnTheExitRequestAlone) {
  Verifier verifier(true);
  Shell shell(verifier.shell());
  put_pending(state(shell), "1.0.8");
  handle_run_event(*shell.app, RunEvent{RunEventKind::Ready, 0});
  handle_run_event(*shell.app, RunEvent{RunEventKind::Exit, 0});
  EXPECT_TRUE(verifier.seen().empty());
  EXPECT_TRUE(has_pending(state(shell)));
  auto end = ends([&] { handle_run_event(*shell.app, RunEvent{RunEventKind::ExitRequested, 0}); });
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(shell.backend.installers().size(), 1u);
}

// ---- The tray item `update` and the page command update_now

TEST(UpdateNow, WithAPendingUpdateInstallsItFromTheTrayOrAnyPageOfTheApp) {
  Verifier verifier(true);
  struct Case {
    const char* name;
    const char* page;  // nullptr: the tray item
  };
  // A null page stands for the tray item; the other two cases call update_now from an app page and
  // from a local page.
  for (const Case& c : {Case{"tray", nullptr}, Case{"app page", kHome}, Case{"local page", kLocalPage}}) {
    Shell shell(verifier.shell());
    put_pending(state(shell), "1.0.8");
    memory::ProcessEnded end;
    if (c.page == nullptr) {
      end = ends([&] { shell.backend.menu_select("update"); });
    } else {
      shell.backend.set_page_url("main", c.page);
      end = ends([&] { (void)shell.backend.page_call("main", "update_now", json::object()); });
    }
    EXPECT_EQ(end.code, 0) << c.name;
    EXPECT_FALSE(end.restarted) << c.name;
    // Both routes request an exit as well as starting the installer.
    EXPECT_TRUE(shell.exit_requested()) << c.name;
    ASSERT_EQ(shell.backend.installers().size(), 1u) << c.name;
    // No launch arguments were set, so the installer gets the switches alone.
    EXPECT_EQ(shell.backend.installers()[0].args, kNsisSwitches) << c.name;
  }
}

// When nothing gets installed, whether because nothing is pending, the check fails or the
// installer cannot start, the process ends by restarting. The page call is never answered and no
// update is left pending.
TEST(UpdateNow, WhenNothingIsInstalledTheProgramRestartsAndThePageGetsNoAnswer) {
  struct Case {
    const char* name;
    bool pending;
    bool verifies;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"nothing pending", false, true, true},
      {"no longer verifies", true, false, true},
      {"installer cannot start", true, true, false},
  };
  for (const auto& c : cases) {
    for (bool from_tray : {true, false}) {
      Verifier verifier(c.verifies);
      Shell shell(verifier.shell());
      if (c.pending) put_pending(state(shell), "1.0.8");
      if (!c.starts) shell.backend.fail("start_installer");
      std::future<InvokeOutcome> call;
      auto end = ends([&] {
        if (from_tray) {
          shell.backend.menu_select("update");
        } else {
          call = shell.backend.page_call("main", "update_now", json::object());
        }
      });
      EXPECT_TRUE(end.restarted) << c.name << from_tray;
      EXPECT_TRUE(shell.exit_requested()) << c.name << from_tray;
      EXPECT_FALSE(has_pending(state(shell))) << c.name << from_tray;
      EXPECT_FALSE(shell.backend.logged("process_exit 0")) << c.name << from_tray;
    }
  }
}

// ---- Quitting: the whole program, its event loop and run-event callback

// The program as run() builds it, with the window-state service, on its own main thread; the test keeps the
// application state.
class Running {
 public:
  memory::MemoryBackend backend;
  // Registered on the app in start(), so the test can put a pending update after the program is
  // running.
  std::shared_ptr<St> st = std::make_shared<St>();
  // Starts as the real updater check; tests may replace it before start().
  PackageVerifier verify_package = updater_verify;

  void start() {
    // Ends the process with 101 if the context or the app cannot be built; otherwise it ends with
    // the code that run returns.
    ended_ = backend.start_program([this] {
      AppBuilder builder(backend);
      builder.plugin_window_state(WindowStateSettings{});
      builder.plugin_updater(verify_package);
      (void)builder.state_register(st);
      builder.invoke_handler(handle_invoke);
      builder.setup(setup_app);
      auto context = build_app_context(make_asset_table(), IconMetrics{32, 32});
      if (!context) backend.process_exit(101);
      auto app = App::build(std::move(builder), std::move(context).value());
      if (!app) backend.process_exit(101);
      backend.process_exit((*app)->run(handle_run_event));
    });
    ASSERT_TRUE(backend.wait_loop_running());
    backend.on_main([] {});
    // The update check at start has ended (there is no network here) and the loop waits for the next one.
    (void)backend.wait_sleeps_begun(UPDATE_CHECK_INTERVAL, 1);
  }

  // Quits through the tray item and waits up to 60 s for the program's end.
  memory::ProcessEnded quit() {
    backend.menu_select("quit");
    EXPECT_EQ(ended_.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the program did not end";
    return ended_.get();
  }

 private:
  std::future<memory::ProcessEnded> ended_;
};

TEST(Quit, WithNothingPendingTheProgramEndsWithZeroStartingNothing) {
  testing::Program program;
  program.start();
  auto end = program.quit();
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restarted);
  EXPECT_TRUE(program.backend.installers().empty());
  EXPECT_TRUE(program.backend.processes().empty());
}

TEST(Quit, WithAPendingUpdateTheInstallerTakesOverAndTheProgramEndsWithZero) {
  Verifier verifier(true);
  Running program;
  program.verify_package = verifier.check();
  program.backend.set_launch_args({"--minimized"});
  program.start();
  // Put after start, so the startup update check has already finished.
  put_pending(*program.st, "1.0.8");
  auto end = program.quit();
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restarted);
  auto started = program.backend.installers();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--minimized"}));
  // The window state was saved before the installer started, and the process ended right after the start.
  auto log = program.backend.log();
  ASSERT_GE(log.size(), 2u);
  // rfind with position 0 tests for a prefix: the second-to-last entry starts with
  // "start_installer ".
  EXPECT_EQ(log[log.size() - 2].rfind("start_installer ", 0), 0u);
  EXPECT_EQ(log.back(), "process_exit 0");
  // The window-state file is written under roaming/<APP_ID> in the backend's root.
  EXPECT_TRUE(std::filesystem::exists(program.backend.root() / "roaming" / std::string(APP_ID) /
                                      ".window-state.json"));
}

// A refused package still lets quitting end with zero; it is dropped after one check and nothing
// is installed.
TEST(Quit, APackageThatNoLongerVerifiesEndsTheProgramWithoutInstalling) {
  Verifier verifier(false);
  Running program;
  program.verify_package = verifier.check();
  program.start();
  put_pending(*program.st, "1.0.8");
  auto end = program.quit();
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restarted);
  EXPECT_EQ(verifier.seen().size(), 1u);
  EXPECT_TRUE(program.backend.installers().empty());
  EXPECT_FALSE(has_pending(*program.st));
}

}  // namespace
}  // namespace velmora
