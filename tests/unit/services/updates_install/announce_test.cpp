/*
 * Tests announce_update and the update_ready page command against the in-memory Shell backend.
 * Each test puts a pending version into the application state with put_pending, calls
 * announce_update, then pumps the backend so work posted to the main loop runs, and checks the
 * tray spec, the main window's evaluated scripts and the effect log since a mark. The tray
 * tooltip, the tray menu and the page hook are checked one by one: a missing window or tray, or
 * one failing backend operation, removes only its own effect. From a worker thread,
 * announce_update waits for the main thread, and it must not hang once the loop is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pending.hpp"
#include "services/updates/updates.hpp"
#include "shell.hpp"
#include "shell/tray.hpp"

namespace velmora {
namespace {

using testing::effects;
using testing::kHome;
using testing::kLocalPage;
using testing::put_pending;
using testing::Shell;

// The tray menu the Shell sets up before any announcement; an announcement puts the "update" item
// right after "open" and keeps the other three items.
const Menu kBaseMenu{{{"open", "열기", true}, {"check", "업데이트 확인", true}, {"quit", "끝내기", true}}};
// The script the main page gets for version 1.0.8; the `&&` guard means a page that never defined
// the hook just evaluates to undefined.
const char* const kHook108 = "window.__velmoUpdate && window.__velmoUpdate(\"1.0.8\")";

// Dereferences the St registered on the app without a check, so the Shell must have registered it.
St& state(Shell& shell) {
  return *shell.app->state_get<St>();
}

// Counts exact matches only, so "tray_set_menu main" is not counted as "tray_set_menu other".
std::size_t count(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

TEST(Announce, WithNothingPendingChangesNeitherTrayNorPage) {
  Shell shell;
  auto mark = shell.mark();
  announce_update(*shell.app);
  // Runs work posted to the main loop so every effect has landed before the checks.
  shell.backend.pump();
  EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{});
  EXPECT_EQ(shell.backend.tray("main")->spec.tooltip, "Velmora™");
  EXPECT_EQ(shell.backend.tray("main")->spec.menu, kBaseMenu);
}

TEST(Announce, NamesTheVersionInTheTrayThenTellsThePage) {
  Shell shell;
  put_pending(state(shell), "1.0.8");
  // The window may already have evaluated scripts during setup, so the test checks for exactly one
  // new script, not for a total.
  const auto evals_before = shell.backend.window("main")->evals.size();
  auto mark = shell.mark();
  announce_update(*shell.app);
  shell.backend.pump();

  auto tray = shell.backend.tray("main");
  EXPECT_EQ(tray->spec.tooltip, "Velmora™ \u00b7 새 판 1.0.8 \u2014 다시 시작하면 바뀝니다");
  EXPECT_EQ(tray->spec.menu, (Menu{{{"open", "열기", true},
                                    {"update", "새 판 1.0.8 \u00b7 다시 시작", true},
                                    {"check", "업데이트 확인", true},
                                    {"quit", "끝내기", true}}}));
  auto evals = shell.backend.window("main")->evals;
  ASSERT_EQ(evals.size(), evals_before + 1);
  EXPECT_EQ(evals.back(), kHook108);
  // The tray is updated first, tooltip then menu, and the page is told last.
  EXPECT_EQ(effects(shell.log_since(mark)),
            (std::vector<std::string>{"tray_set_tooltip main", "tray_set_menu main", "webview_eval main"}));
  // Announcing does not take the update.
  EXPECT_TRUE(testing::has_pending(state(shell)));
}

// The version is written into the script as an escaped JSON string. In the second case the quotes
// stay inside the argument as \", and in the third the backslash is doubled and the newline
// becomes \n.
TEST(Announce, TheVersionReachesThePageAsAJsonString) {
  struct Case {
    const char* version;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"1.0.8-beta.1+build.5", "window.__velmoUpdate && window.__velmoUpdate(\"1.0.8-beta.1+build.5\")"},
      {"1\"); alert(1); (\"", "window.__velmoUpdate && window.__velmoUpdate(\"1\\\"); alert(1); (\\\"\")"},
      {"a\\b\n", "window.__velmoUpdate && window.__velmoUpdate(\"a\\\\b\\n\")"},
  };
  for (const auto& c : cases) {
    Shell shell;
    put_pending(state(shell), c.version);
    announce_update(*shell.app);
    shell.backend.pump();
    // Streaming the version shows which case failed.
    EXPECT_EQ(shell.backend.window("main")->evals.back(), c.script) << c.version;
  }
}

TEST(Announce, WithoutAMainWindowOnlyTheTrayChanges) {
  Shell shell;
  // With the window destroyed, the app's lookup finds nothing, and the announcement must still
  // reach the tray.
  ASSERT_TRUE(shell.backend.window_destroy("main").ok());
  ASSERT_FALSE(shell.app->find_webview_window("main"));
  put_pending(state(shell), "1.0.8");
  auto mark = shell.mark();
  announce_update(*shell.app);
  shell.backend.pump();
  EXPECT_EQ(effects(shell.log_since(mark)),
            (std::vector<std::string>{"tray_set_tooltip main", "tray_set_menu main"}));
}

TEST(Announce, WithoutATrayIconOnlyThePageIsTold) {
  // Without setup there is no tray icon, so the main window is built by hand at the app's home
  // URL.
  Shell shell(Shell::Options{.setup = false});
  WindowSpec spec;
  spec.label = "main";
  spec.url = kHome;
  ASSERT_TRUE(shell.app->window_build(spec).ok());
  put_pending(state(shell), "1.0.8");
  auto mark = shell.mark();
  announce_update(*shell.app);
  shell.backend.pump();
  EXPECT_EQ(effects(shell.log_since(mark)), std::vector<std::string>{"webview_eval main"});
  EXPECT_EQ(shell.backend.window("main")->evals.back(), kHook108);
}

TEST(Announce, AHiddenMainWindowIsStillTold) {
  Shell shell;
  // A user close hides the main window rather than destroying it, so the page is still there to be
  // told.
  shell.backend.user_close("main");
  ASSERT_FALSE(shell.backend.window("main")->visible);
  put_pending(state(shell), "1.0.8");
  announce_update(*shell.app);
  shell.backend.pump();
  EXPECT_EQ(shell.backend.window("main")->evals.back(), kHook108);
}

TEST(Announce, AFailedTrayOperationStopsNothingElse) {
  struct Case {
    const char* failing;
    bool tooltip_changed;
    bool menu_changed;
  };
  // Each case makes one backend operation fail. Only the field that operation sets stays at its
  // base value; the script is still run in every case.
  for (const Case& c : {Case{"tray_set_tooltip", false, true}, Case{"tray_set_menu", true, false},
                        Case{"webview_eval", true, true}}) {
    Shell shell;
    put_pending(state(shell), "1.0.8");
    shell.backend.fail(c.failing);
    announce_update(*shell.app);
    shell.backend.pump();
    auto tray = shell.backend.tray("main");
    EXPECT_EQ(tray->spec.tooltip != "Velmora™", c.tooltip_changed) << c.failing;
    EXPECT_EQ(tray->spec.menu != kBaseMenu, c.menu_changed) << c.failing;
    // Shows the eval was attempted even in the case where it failed itself.
    EXPECT_TRUE(shell.backend.logged("webview_eval main")) << c.failing;
  }
}

// The second announcement replaces the tray menu rather than adding to it, so there are four
// items, not five, while the hook runs once per announcement.
TEST(Announce, TwiceLeavesOneTooltipAndOneMenuAndCallsTheHookTwice) {
  Shell shell;
  put_pending(state(shell), "1.0.8");
  auto mark = shell.mark();
  announce_update(*shell.app);
  announce_update(*shell.app);
  shell.backend.pump();
  auto log = shell.log_since(mark);
  EXPECT_EQ(count(log, "tray_set_tooltip main"), 2u);
  EXPECT_EQ(count(log, "tray_set_menu main"), 2u);
  EXPECT_EQ(shell.backend.tray("main")->spec.menu, update_menu("1.0.8"));
  EXPECT_EQ(shell.backend.tray("main")->spec.menu.items.size(), 4u);
  auto evals = shell.backend.window("main")->evals;
  EXPECT_EQ(std::count(evals.begin(), evals.end(), kHook108), 2);
}

TEST(Announce, FromAWorkerTheMainThreadMakesTheChanges) {
  Shell shell;
  put_pending(state(shell), "1.0.8");
  // The worker asks the main thread for the tray changes and waits for them.
  auto worker = std::async(std::launch::async, [&] { announce_update(*shell.app); });
  // With nobody pumping, the worker is still blocked after 100 ms and the tooltip is unchanged, so
  // the tray changes wait for the main thread.
  EXPECT_EQ(worker.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(shell.backend.tray("main")->spec.tooltip, "Velmora™");
  while (worker.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.backend.pump();
  shell.backend.pump();
  EXPECT_EQ(shell.backend.tray("main")->spec.menu, update_menu("1.0.8"));
  EXPECT_EQ(shell.backend.window("main")->evals.back(), kHook108);
}

TEST(Announce, AfterTheEventLoopHasEndedTheWorkerDoesNotHang) {
  Shell shell;
  put_pending(state(shell), "1.0.8");
  shell.backend.set_sink(nullptr);  // the loop is gone: posted work is dropped
  auto worker = std::async(std::launch::async, [&] { announce_update(*shell.app); });
  // A generous bound: a hang shows up as a timeout instead of blocking the suite.
  EXPECT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// ---- update_ready

TEST(UpdateReady, AnswersThePendingVersionOrNullFromAnyPageOfTheApp) {
  // For both kinds of app page, the command answers null before anything is pending and the
  // version afterwards.
  for (const char* page : {kHome, kLocalPage}) {
    Shell shell;
    shell.backend.set_page_url("main", page);
    auto none = shell.call("main", "update_ready");
    ASSERT_FALSE(none.rejected) << none.reason;
    EXPECT_EQ(none.value, nullptr) << page;
    put_pending(state(shell), "1.0.8");
    auto some = shell.call("main", "update_ready");
    ASSERT_FALSE(some.rejected) << some.reason;
    EXPECT_EQ(some.value, "1.0.8") << page;
    // Asking leaves the update waiting.
    EXPECT_EQ(shell.call("main", "update_ready").value, "1.0.8") << page;
    EXPECT_TRUE(testing::has_pending(state(shell)));
  }
}

}  // namespace
}  // namespace velmora
