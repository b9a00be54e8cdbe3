/*
 * Drives a full start of the program through a testing Program over its in-memory backend, then
 * checks what the backend logged and what it wrote to standard error. One test fixes the order of
 * the startup steps by looking up each expected log entry and requiring the indices to rise. Other
 * tests check that a close after start hides the main window, that a failing identity call is
 * tolerated, that a second launch hands over and exits with zero before any runtime starts, and
 * that an end request saves the window state. A parameterised suite fails one platform operation
 * at a time and checks exit code 101 and the exact message.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/state.hpp"
#include "platform/window_state.hpp"
#include "program.hpp"

namespace velmora {
namespace {

using testing::Program;

// Index of the first log entry equal to `entry`, or -1.
long position(const std::vector<std::string>& log, const std::string& entry) {
  // Only the first match counts, so a step logged twice is placed by its earliest entry.
  auto it = std::find(log.begin(), log.end(), entry);
  return it == log.end() ? -1 : static_cast<long>(it - log.begin());
}

TEST(Startup, RunsItsStepsInOrderAndOpensTheMainWindowAndTray) {
  Program program;
  program.start();
  const auto log = program.backend.log();
  const std::vector<std::string> order = {
      "set_app_user_model_id example.velmora.desktop",
      "spawn_thread shortcut-upkeep 0",
      "plugin_register single_instance",
      "plugin_register window_state",
      "plugin_register opener",
      "plugin_register dialog",
      "plugin_register notification",
      "plugin_register updater",
      "state_register",
      "invoke_handler",
      "setup",
      "spawn_thread app-context 8388608",
      "app_build",
      "start single_instance",
      "single_instance_claim example.velmora.desktop",
      "runtime_start",
      "start window_state",
      "start opener",
      "start dialog",
      "start notification",
      "start updater",
      "app_run",
      "loop_started",
      "window_create main",
      "window_set_decorations main",
      "tray_create main",
  };
  // Starting at -1 lets the first step sit at index 0. Other entries may fall between listed
  // steps; only the relative order of the listed ones is checked.
  long previous = -1;
  for (const auto& step : order) {
    long at = position(log, step);
    // ASSERT stops at the first missing step, because an index of -1 would make every later order
    // check meaningless.
    ASSERT_GE(at, 0) << "missing step: " << step;
    EXPECT_GT(at, previous) << "out of order: " << step;
    previous = at;
  }
  EXPECT_EQ(program.backend.app_user_model_id(), "example.velmora.desktop");
  // Only the update check at start speaks: there is no network here.
  EXPECT_EQ(program.backend.stderr_text(), "업데이트: 새 판 없음 또는 확인 실패\n");
  EXPECT_EQ(program.quit().code, 0);
}

TEST(Startup, ExitRequestedIsFalseAfterStartSoClosingTheMainWindowHidesIt) {
  Program program;
  program.start();
  program.backend.user_close("main");
  // Running an empty task through on_main lets work already queued for the main thread, such as
  // the close handling, finish before the window is inspected.
  program.backend.on_main([] {});
  auto main = program.backend.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(program.quit().code, 0);
}

TEST(Startup, AFailingIdentityCallStillStartsNormally) {
  Program program;
  program.backend.fail("set_app_user_model_id");
  program.start();
  EXPECT_TRUE(program.backend.window("main").has_value());
  EXPECT_TRUE(program.backend.tray("main").has_value());
  EXPECT_EQ(program.quit().code, 0);
}

TEST(Startup, ASecondLaunchHandsOverAndEndsWithZeroWithoutAWindow) {
  // The single instance comes before the display: a later launch that could not open one hands over too.
  for (bool display : {true, false}) {
    SCOPED_TRACE(display ? "with a display" : "without a display");
    Program program;
    program.backend.set_other_instance_running(true);
    // Failing runtime_start stands for a launch with no display; the checks below show this launch
    // never reaches it, because the single-instance claim comes first.
    if (!display) program.backend.fail("runtime_start");
    program.start();
    auto end = program.end();
    EXPECT_EQ(end.code, 0);
    EXPECT_FALSE(end.restarted);
    EXPECT_TRUE(program.backend.window_labels().empty());
    // A handed-over launch writes nothing, not even the update check's line.
    EXPECT_EQ(program.backend.stderr_text(), "");
    // Like any launch, it set its identity, started its shortcut thread and built its context first.
    EXPECT_TRUE(program.backend.logged("spawn_thread shortcut-upkeep 0"));
    EXPECT_TRUE(program.backend.logged("spawn_thread app-context 8388608"));
    EXPECT_FALSE(program.backend.logged("runtime_start"));
    EXPECT_FALSE(program.backend.logged("app_run"));
  }
}

TEST(Startup, AnEndRequestOfTheSessionEndsAsTheTraysQuitAndKeepsTheWindowState) {
  Program program;
  const auto roaming = program.backend.root() / "roaming";
  program.backend.set_known_folder(KnownFolder::RoamingAppData, roaming);
  program.start();
  // end_request ends the session as the tray's quit does: exit code 0, no restart, and the state
  // lands in a folder named after the app identity under the roaming folder set above.
  program.backend.end_request();
  auto end = program.end();
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restarted);
  EXPECT_TRUE(program.backend.logged("app_exit 0"));
  auto saved = WindowStateFile::read(roaming / "example.velmora.desktop" / ".window-state.json").get("main");
  ASSERT_TRUE(saved.has_value());
  // 1280 is the main window's built-in width, since nothing resized it.
  EXPECT_EQ(saved->width, 1280);
}

struct FailureCase {
  const char* name;
  const char* op;         // the platform operation that fails
  const char* stderr_is;  // what standard error holds afterwards
};

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, WritesItsMessageAndEndsWith101) {
  const auto& c = GetParam();
  Program program;
  // Each case fails one operation with the reason "boom", which every expected message repeats at
  // its end.
  program.backend.fail(c.op, "boom");
  program.start();
  auto end = program.end();
  EXPECT_EQ(end.code, 101);
  EXPECT_EQ(program.backend.stderr_text(), c.stderr_is);
  // No case gets a tray, because each failing operation comes before the tray is created, or is
  // its creation.
  EXPECT_FALSE(program.backend.tray("main").has_value());
}

// Test names come from each case's name field, so a failure reads as Cases/StartupFailure.Tray,
// for example.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailureCase{"ContextThread", "spawn_thread app-context",
                    "unable to create thread with 8MiB stack: boom\n"},
        FailureCase{"ShortcutThread", "spawn_thread shortcut-upkeep",
                    "unable to create the shortcut thread: boom\n"},
        FailureCase{"Build", "runtime_start", "Velmora™ 앱을 띄우지 못했습니다: boom\n"},
        // The holder of the instance's address did not take this launch: nothing was handed over.
        FailureCase{"HandOverRefused", "single_instance_claim", "Velmora™ 앱을 띄우지 못했습니다: boom\n"},
        FailureCase{"MainWindow", "window_create",
                    "Failed to setup app: error encountered during setup hook: boom\n"},
        FailureCase{"Tray", "tray_create",
                    "Failed to setup app: error encountered during setup hook: boom\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velmora
