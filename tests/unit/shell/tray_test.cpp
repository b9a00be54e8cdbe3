/*
 * Checks the tray icon, its menu, the close-to-tray handling of the main window, and
 * show_main_window. Most tests use a Shell, which sets the app up over the memory backend; a full
 * Program is used for launches and quitting. A typical test puts the main window away, takes a
 * mark of the backend log, triggers one user event, and then compares only the log entries since
 * the mark. expect_brought_forward is the shared check for every path that should raise the
 * window. The exit_requested flag in the app state decides whether a close request hides the main
 * window or lets it close.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/labels.hpp"
#include "core/main_window.hpp"
#include "program.hpp"
#include "shell.hpp"
#include "shell/close_to_tray.hpp"
#include "shell/tray.hpp"

namespace velmora {
namespace {

using testing::kHome;
using testing::Program;
using testing::Shell;

// Whether the main window has been brought forward: shown, not minimised, focused, through the three steps
// in their order.
void expect_brought_forward(const memory::MemoryBackend& backend, const std::vector<std::string>& log,
                            const std::string& what) {
  auto main = backend.window("main");
  ASSERT_TRUE(main.has_value()) << what;
  EXPECT_TRUE(main->visible) << what;
  EXPECT_FALSE(main->minimised) << what;
  EXPECT_TRUE(main->focused) << what;
  // A missing entry maps to log.size(), one past the end. So the three comparisons below together
  // prove that all three steps were logged and in order. For example, the log [unminimise, show,
  // focus] gives 0 < 1 < 2 < 3.
  auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  const auto unminimise = at("window_unminimise main"), show = at("window_show main"),
             focus = at("window_focus main");
  EXPECT_LT(unminimise, show) << what;
  EXPECT_LT(show, focus) << what;
  // This last bound fails only when focus itself was never logged.
  EXPECT_LT(focus, static_cast<long>(log.size())) << what;
}

// Puts the main window in the tray's state: minimised, then hidden.
void put_away(Shell& shell) {
  (void)shell.backend.window_minimise("main");
  (void)shell.backend.window_hide("main");
}

// ---- The tray icon

TEST(Tray, HasItsIdTooltipMenuAndTheDefaultIcon) {
  Shell shell;
  auto tray = shell.backend.tray("main");
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->spec.id, "main");
  EXPECT_EQ(tray->spec.tooltip, "Velmora™");
  EXPECT_EQ(tray->spec.menu,
            (Menu{{{"open", "열기", true}, {"check", "업데이트 확인", true}, {"quit", "끝내기", true}}}));
  // Left clicks are kept for raising the window, as the TrayIcon cases show, so the menu must not
  // open on them.
  EXPECT_FALSE(tray->spec.menu_on_left_click);
  // Comparing the icons proves something only when a default icon exists, so its absence stops the
  // test.
  ASSERT_TRUE(shell.app->default_window_icon().has_value());
  EXPECT_EQ(tray->spec.icon, shell.app->default_window_icon());
  EXPECT_TRUE(shell.app->find_tray("main"));
}

TEST(Tray, WithoutADefaultIconTheTrayHasNoPicture) {
  // Turning off default_icon must still create a tray; it simply carries no icon.
  Shell shell(Shell::Options{.setup = true, .default_icon = false});
  auto tray = shell.backend.tray("main");
  ASSERT_TRUE(tray.has_value());
  EXPECT_FALSE(tray->spec.icon.has_value());
}

struct IconCase {
  const char* name;
  TrayEvent event;
  bool brings_forward;
};

// Lets gtest print a case by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const IconCase& c, std::ostream* os) {
  *os << c.name;
}

class TrayIcon : public ::testing::TestWithParam<IconCase> {};

// Left clicks in either button state, and double clicks of any button, bring the window forward.
// Right and middle single clicks, and the pointer entering, moving or leaving, must issue no
// platform call and leave the window hidden and minimised.
TEST_P(TrayIcon, LeftClicksAndDoubleClicksBringTheMainWindowForward) {
  const IconCase& c = GetParam();
  Shell shell;
  put_away(shell);
  auto mark = shell.mark();
  shell.backend.tray_event_from_user("main", c.event);
  if (c.brings_forward) {
    expect_brought_forward(shell.backend, shell.log_since(mark), c.name);
  } else {
    // An empty log since the mark means the handler issued no platform call at all.
    EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{});
    auto main = shell.backend.window("main");
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->minimised);
    EXPECT_FALSE(main->focused);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, TrayIcon,
    ::testing::Values(
        IconCase{"LeftDown", {TrayEventKind::Click, MouseButton::Left, ButtonState::Down}, true},
        IconCase{"LeftUp", {TrayEventKind::Click, MouseButton::Left, ButtonState::Up}, true},
        IconCase{"DoubleLeft", {TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, true},
        IconCase{"DoubleRight", {TrayEventKind::DoubleClick, MouseButton::Right, ButtonState::Up}, true},
        IconCase{"DoubleMiddle", {TrayEventKind::DoubleClick, MouseButton::Middle, ButtonState::Down}, true},
        IconCase{"RightDown", {TrayEventKind::Click, MouseButton::Right, ButtonState::Down}, false},
        IconCase{"RightUp", {TrayEventKind::Click, MouseButton::Right, ButtonState::Up}, false},
        IconCase{"MiddleDown", {TrayEventKind::Click, MouseButton::Middle, ButtonState::Down}, false},
        IconCase{"MiddleUp", {TrayEventKind::Click, MouseButton::Middle, ButtonState::Up}, false},
        IconCase{"Enter", {TrayEventKind::Enter, MouseButton::Left, ButtonState::Up}, false},
        IconCase{"Move", {TrayEventKind::Move, MouseButton::Left, ButtonState::Down}, false},
        IconCase{"Leave", {TrayEventKind::Leave, MouseButton::Left, ButtonState::Up}, false}),
    [](const ::testing::TestParamInfo<IconCase>& p) { return std::string(p.param.name); });

// With unminimise and show both failing, focus is still issued: each step is attempted whatever
// became of the ones before it.
TEST(Tray, AFailedStepDoesNotStopTheNext) {
  Shell shell;
  put_away(shell);
  shell.backend.fail("window_unminimise");
  shell.backend.fail("window_show");
  shell.backend.tray_event_from_user("main",
                                     TrayEvent{TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(shell.backend.logged("window_focus main"));
  EXPECT_TRUE(shell.backend.window("main")->focused);
}

// ---- The tray menu

TEST(TrayMenu, OpenBringsTheMainWindowForward) {
  Shell shell;
  put_away(shell);
  auto mark = shell.mark();
  shell.backend.menu_select("open");
  expect_brought_forward(shell.backend, shell.log_since(mark), "open");
  // Open only raises the window; unlike quit, it must not mark the program as ending.
  EXPECT_FALSE(shell.exit_requested());
}

TEST(TrayMenu, QuitSetsExitRequestedAndExitsWithZeroAndTheMainWindowThenCloses) {
  Shell shell;
  // Quit sets exit_requested before it asks the app to exit with code 0, which the next two checks
  // observe.
  shell.backend.menu_select("quit");
  EXPECT_TRUE(shell.exit_requested());
  EXPECT_TRUE(shell.backend.logged("app_exit 0"));
  // The close request raised while the program ends goes ahead instead of hiding the window.
  shell.backend.user_close("main");
  EXPECT_FALSE(shell.backend.window("main").has_value());
  EXPECT_FALSE(shell.app->find_webview_window("main"));
  // No hide in the log shows the close handler let the close through instead of sending the window
  // to the tray.
  EXPECT_FALSE(shell.backend.logged("window_hide main"));
}

TEST(TrayMenu, QuitEndsTheProgramWithZero) {
  Program program;
  program.start();
  program.backend.user_close("main");  // in the tray
  program.backend.menu_select("quit");
  auto end = program.end();
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.restarted);
  EXPECT_TRUE(program.backend.logged("app_exit 0"));
}

// The backend reports the end of the process by throwing ProcessEnded, so reaching ADD_FAILURE
// means the program kept running. The restart still sets exit_requested, so windows close instead
// of hiding.
TEST(TrayMenu, UpdateWithNothingWaitingRestartsTheProgram) {
  Shell shell;
  try {
    shell.backend.menu_select("update");
    ADD_FAILURE() << "the program went on";
  } catch (const memory::ProcessEnded& end) {
    EXPECT_TRUE(end.restarted);
  }
  EXPECT_TRUE(shell.exit_requested());
}

TEST(TrayMenu, OtherIdsDoNothing) {
  Shell shell;
  put_away(shell);
  auto mark = shell.mark();
  // Ids are matched exactly: an empty id, a change of case, surrounding whitespace, a menu label
  // used in place of an id, and unknown ids all do nothing.
  for (const char* id : {"", "Open", "open ", "QUIT", "quit\n", "exit", "열기", "main", "check_update"}) {
    shell.backend.menu_select(id);
  }
  EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{});
  EXPECT_FALSE(shell.exit_requested());
  EXPECT_FALSE(shell.backend.window("main")->visible);
}

// ---- Single instance and close-to-tray

struct LaunchCase {
  const char* name;
  const char* state;  // "minimised", "hidden", "behind"
  std::vector<std::string> args;
  std::string cwd;
};

void PrintTo(const LaunchCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondLaunch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(SecondLaunch, BringsTheMainWindowForward) {
  const LaunchCase& c = GetParam();
  Program program;
  // A fixed clock makes the chat window's label predictable: "solo-" followed by the milliseconds,
  // here solo-1765000000000.
  program.backend.set_now_unix_ms(1'765'000'000'000);
  program.start();
  const std::string state = c.state;
  if (state == "behind") {
    // A chat window is in front and has the focus.
    auto call = program.backend.page_call("main", "open_link",
                                          {{"url", "https://app.velmora.example/s/r/chat/c?solo=1"}});
    ASSERT_FALSE(program.backend.settle(call).rejected);
    program.backend.on_main([&] { (void)program.backend.window_focus("solo-1765000000000"); });
  } else {
    program.backend.on_main([&] {
      (void)program.backend.window_minimise("main");
      if (state == "hidden") (void)program.backend.window_hide("main");
    });
  }
  // This precondition keeps the focus check in expect_brought_forward from passing trivially.
  ASSERT_FALSE(program.backend.window("main")->focused);
  // The log size works as a mark, so only entries added by the second launch are checked below.
  auto mark = program.backend.log().size();
  program.backend.second_launch(c.args, c.cwd);
  // The empty main-thread task flushes whatever the second launch queued before the window is
  // inspected.
  program.backend.on_main([] {});
  auto log = program.backend.log();
  expect_brought_forward(program.backend, {log.begin() + static_cast<long>(mark), log.end()}, c.name);
  // Arguments given to the second launch, even a URL among them, never navigate the main window;
  // it stays on its home page.
  EXPECT_EQ(program.backend.window("main")->url, "https://app.velmora.example/");
  EXPECT_EQ(program.quit().code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, SecondLaunch,
    ::testing::Values(
        LaunchCase{"Minimised", "minimised", {}, ""}, LaunchCase{"Hidden", "hidden", {}, ""},
        LaunchCase{"Behind", "behind", {}, ""},
        LaunchCase{"HiddenWithArguments", "hidden", {"velmora.exe", "--flag", "https://x.example/"}, ""},
        LaunchCase{"MinimisedFromAnotherFolder", "minimised", {"velmora.exe"}, "C:\\Users\\me\\Desktop"},
        LaunchCase{"HiddenWithOddText", "hidden", {"\xff\xfe", std::string(10000, 'a')}, "\xc3"}),
    [](const ::testing::TestParamInfo<LaunchCase>& p) { return std::string(p.param.name); });

TEST(CloseToTray, ClosingTheMainWindowHidesItAndTheSamePageComesBack) {
  Shell shell;
  (void)shell.backend.window_minimise("main");
  // Copies the count of scripts run so far, so a reload or re-injection after showing would be
  // noticed.
  const auto evals = shell.backend.window("main")->evals;
  shell.backend.user_close("main");
  shell.expect_hidden_to_tray();

  auto mark = shell.mark();
  show_main_window(*shell.app);
  expect_brought_forward(shell.backend, shell.log_since(mark), "show_main_window");
  EXPECT_EQ(shell.backend.window("main")->url, kHome);
  // An unchanged count shows the same page came back without being reloaded.
  EXPECT_EQ(shell.backend.window("main")->evals, evals);
  // Hidden again, and again: the window is never destroyed while the program runs.
  shell.backend.user_close("main");
  shell.backend.user_close("main");
  EXPECT_TRUE(shell.backend.window("main").has_value());
}

TEST(CloseToTray, OnceExitIsRequestedTheCloseGoesAhead) {
  Shell shell;
  *shell.app->state_get<St>()->exit_requested.lock() = true;
  shell.backend.user_close("main");
  EXPECT_FALSE(shell.backend.window("main").has_value());
  EXPECT_FALSE(shell.app->find_webview_window("main"));
}

TEST(CloseToTray, OtherEventsOfTheMainWindowChangeNothing) {
  Shell shell;
  auto mark = shell.mark();
  // Only CloseRequested is handled; each of these kinds must neither cancel the event nor cause a
  // platform call.
  for (auto kind : {WindowEventKind::Destroyed, WindowEventKind::Resized, WindowEventKind::Moved,
                    WindowEventKind::Focused, WindowEventKind::DragDrop}) {
    WindowEvent event{kind};
    on_main_window_event(*shell.app, event);
    EXPECT_FALSE(event.close_cancelled);
  }
  EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{});
}

TEST(ShowMainWindow, DoesNothingWithoutAMainWindow) {
  // Without setup there is no main window, so show_main_window, a second launch and a pump must
  // all log nothing.
  Shell shell(Shell::Options{.setup = false});
  auto mark = shell.mark();
  show_main_window(*shell.app);
  shell.backend.second_launch({"velmora.exe"}, "C:\\");
  shell.backend.pump();
  EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{});
  // A close request of a main window that is gone stays cancelled, and nothing else happens.
  WindowEvent close{WindowEventKind::CloseRequested};
  on_main_window_event(*shell.app, close);
  // Without a window to hide, the handler still cancels the close and does nothing else.
  EXPECT_TRUE(close.close_cancelled);
  EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{});
}

TEST(ShowMainWindow, FromAnotherThreadTheWorkIsDoneOnTheMainThreadWithoutWaiting) {
  Shell shell;
  put_away(shell);
  auto mark = shell.mark();
  // The caller returns although the main thread does not serve its queue meanwhile.
  auto done = std::async(std::launch::async, [&] { show_main_window(*shell.app); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the caller waited";
  // Nothing is logged yet: the work was only queued for the main thread.
  EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{});
  // Pumping runs the queued task or tasks; only then does the window come forward.
  EXPECT_GE(shell.backend.pump(), 1);
  expect_brought_forward(shell.backend, shell.log_since(mark), "from another thread");
}

}  // namespace
}  // namespace velmora
