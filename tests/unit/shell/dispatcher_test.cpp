/*
 * Follows a page's call through the shell before any work is done. The gate admits only exact
 * command names, labels such as main and solo-42, and pages on the application's https origin or
 * the local page; anything else gets an ACL message. Argument reading and the check that the
 * caller is a window then reject bad calls. Last, the guard checks the page shown at that moment
 * and turns a refused call into a plain answer with no effect. The fixture's log shows how far
 * each call got, since a call refused early leaves only its invoke entry.
 */
#include <gtest/gtest.h>

#include "shell.hpp"
#include "shell/dispatcher.hpp"

namespace velmora {
namespace {

using testing::effects;
using testing::kHome;
using testing::kLocalPage;
using testing::Shell;

// Each of the 19 names must map to its own enum value. The count check makes a case added or
// dropped here show up.
TEST(MatchCommand, EveryCommandMatchesItsOwnNameOnly) {
  struct Case {
    const char* name;
    Command command;
  };
  const std::initializer_list<Case> names = {
      {"win_min", Command::WinMin},
      {"win_max_toggle", Command::WinMaxToggle},
      {"win_close", Command::WinClose},
      {"win_drag", Command::WinDrag},
      {"win_state", Command::WinState},
      {"badge", Command::Badge},
      {"notify", Command::Notify},
      {"dl_has", Command::DlHas},
      {"dl_show", Command::DlShow},
      {"dl_open", Command::DlOpen},
      {"dl_show_last", Command::DlShowLast},
      {"dl_prefs", Command::DlPrefs},
      {"dl_reset", Command::DlReset},
      {"dl_ask", Command::DlAsk},
      {"dl_choose", Command::DlChoose},
      {"open_link", Command::OpenLink},
      {"check_update", Command::CheckUpdate},
      {"update_ready", Command::UpdateReady},
      {"update_now", Command::UpdateNow},
  };
  EXPECT_EQ(names.size(), 19u);
  for (const auto& c : names) {
    auto matched = match_command(c.name);
    ASSERT_TRUE(matched.has_value()) << c.name;
    EXPECT_EQ(*matched, c.command) << c.name;
  }
}

TEST(MatchCommand, NearMissesMatchNothing) {
  using namespace std::string_view_literals;
  // string_view literals keep embedded NUL bytes that a plain character pointer would cut off. The
  // Cyrillic case is split into two literals so the hex escape does not swallow the d that
  // follows, which is a hex digit. The byte counts mark names one byte shorter or longer than a
  // real command.
  for (std::string_view name : {
           ""sv,
           "b"sv,
           "badg"sv,
           "Badge"sv,
           "BADGE"sv,
           "badge "sv,
           " badge"sv,
           "badges"sv,
           "badge\0"sv,
           "win_min\0"sv,
           "win-min"sv,
           "winmin"sv,
           "win_max_toggl"sv,    // 13 bytes
           "win_max_togglee"sv,  // 15 bytes
           "update_read"sv,      // 11 bytes
           "dl_show_las"sv,      // 11 bytes
           "dl_show_lastt"sv,    // 13 bytes
           "check_update\n"sv,
           "b\xd0\xb0"
           "dge"sv,  // a Cyrillic letter in place of the a
           "open_lin\xff"sv,
           "plugin:opener|open_url"sv,
       }) {
    EXPECT_FALSE(match_command(name).has_value()) << "'" << name << "'";
  }
}

TEST(Dispatcher, TheGateRefusesWhatTheCapabilityDoesNotGrantBeforeTheDispatcherSeesIt) {
  Shell shell;
  (void)shell.backend.window_maximise("main");
  struct Case {
    const char* window;
    std::string name;
    const char* page;
  };
  // The cases change one thing at a time: the command name's case, spacing or line end; plugin
  // command names; the window label; and the page's scheme, port, host or kind.
  for (const auto& c : std::initializer_list<Case>{
           {"main", "Win_state", kHome},
           {"main", "WIN_STATE", kHome},
           {"main", "win_state ", kHome},
           {"main", " win_state", kHome},
           {"main", "win_state\n", kHome},
           {"main", "plugin:window|close", kHome},
           {"main", "plugin:opener|open_url", kHome},
           {"main", "plugin:dialog|message", kHome},
           {"settings", "win_state", kHome},
           {"Main", "win_state", kHome},
           {"Solo-1", "win_state", kHome},
           {"xsolo-1", "win_state", kHome},
           {"main", "win_state", "https://elsewhere.example/"},
           {"main", "win_state", "http://app.velmora.example/home"},
           {"main", "win_state", "https://app.velmora.example:8443/home"},
           {"main", "win_state", "https://sub.app.velmora.example/home"},
           {"main", "win_state", "about:blank"},
           {"main", "win_state", "data:text/html,hi"},
           {"main", "win_state", "file:///C:/page.html"},
           {"main", "win_state", "velmora://elsewhere/index.html"},
       }) {
    auto mark = shell.mark();
    auto outcome = shell.call(c.window, c.name, json::object(), std::string(c.page));
    EXPECT_TRUE(outcome.rejected) << c.name << " from " << c.window << " on " << c.page;
    // The reason names the command exactly as it was called, whitespace included.
    EXPECT_EQ(outcome.reason, "Command " + c.name + " not allowed by ACL") << c.window << " on " << c.page;
    // Refused before the dispatcher: the guard never asked the web view, no window was touched.
    EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{"invoke " + c.name}) << c.name << " " << c.page;
  }
}

// An overlay is set first, so the end of the test can show that no rejected call cleared or
// changed it.
TEST(Dispatcher, ArgumentsThatDoNotReadRejectTheCallAndChangeNothing) {
  Shell shell;
  ASSERT_FALSE(shell.call("main", "badge", {{"n", 3}}).rejected);
  const auto overlay = shell.backend.window("main")->overlay;
  ASSERT_TRUE(overlay.has_value());
  const std::string bad_n = "invalid args `n` for command `badge`: ";
  struct Case {
    const char* name;
    json args;
    std::string reason;  // exact text, or a prefix when it ends with ": "
  };
  // Anything but an object holding n gives the missing-key reason. n itself must be a whole number
  // from 0 to the 32-bit maximum, so a string, fraction, 5.0, negative, 2 to the 32, null, boolean
  // or array is refused, with a detail that may vary.
  const std::vector<Case> cases = {
      {"badge", json::object(), bad_n + "command badge missing required key n"},
      {"badge", {{"m", 1}}, bad_n + "command badge missing required key n"},
      {"badge", json::array({1}), bad_n + "command badge missing required key n"},
      {"badge", json(5), bad_n + "command badge missing required key n"},
      {"badge", json(nullptr), bad_n + "command badge missing required key n"},
      {"badge", {{"n", "3"}}, bad_n},
      {"badge", {{"n", 2.5}}, bad_n},
      {"badge", {{"n", 5.0}}, bad_n},
      {"badge", {{"n", -1}}, bad_n},
      {"badge", {{"n", 4294967296ull}}, bad_n},
      {"badge", {{"n", nullptr}}, bad_n},
      {"badge", {{"n", true}}, bad_n},
      {"badge", {{"n", json::array({1})}}, bad_n},
      {"open_link", json::object(),
       "invalid args `url` for command `open_link`: command open_link missing required key url"},
      {"open_link", {{"url", 5}}, "invalid args `url` for command `open_link`: "},
      {"open_link", {{"url", nullptr}}, "invalid args `url` for command `open_link`: "},
  };
  for (const auto& c : cases) {
    auto mark = shell.mark();
    auto outcome = shell.call("main", c.name, c.args);
    ASSERT_TRUE(outcome.rejected) << c.name << " " << c.args.dump();
    // A reason ending in ": " is matched as a prefix, and the length check requires some detail to
    // follow it.
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(outcome.reason.starts_with(c.reason)) << outcome.reason;
      EXPECT_GT(outcome.reason.size(), c.reason.size()) << "no reason given: " << outcome.reason;
    } else {
      EXPECT_EQ(outcome.reason, c.reason) << c.args.dump();
    }
    // Rejected before the guard and the work.
    EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{"invoke " + std::string(c.name)})
        << c.args.dump();
  }
  EXPECT_EQ(shell.backend.window("main")->overlay, overlay);
  EXPECT_EQ(shell.backend.window_labels(), std::vector<std::string>{"main"});
}

// The value 3 is accepted alike whether the JSON holds it as an int, a signed 64-bit, an unsigned
// 64-bit or parsed text.
TEST(Dispatcher, AWholeNumberReadsTheSameHoweverTheJsonValueHoldsIt) {
  Shell shell;
  for (json n : {json(3), json(int64_t{3}), json(uint64_t{3}), json::parse("3")}) {
    // Clearing the overlay before each call means has_value proves that this call set it.
    ASSERT_TRUE(shell.call("main", "badge", {{"n", 0}}).value.is_null());
    auto outcome = shell.call("main", "badge", {{"n", n}});
    EXPECT_FALSE(outcome.rejected) << outcome.reason;
    EXPECT_TRUE(shell.backend.window("main")->overlay.has_value()) << n.type_name();
  }
  // The JSON parser reads 3.0 and 3e0 as floating point, and they are refused although their value
  // is whole. 4294967296 is one past the 32-bit range.
  for (json n : {json(-3), json(int64_t{-1}), json(3.0), json::parse("3.0"), json::parse("3e0"),
                 json::parse("4294967296")}) {
    auto outcome = shell.call("main", "badge", {{"n", n}});
    EXPECT_TRUE(outcome.rejected) << n.dump();
  }
}

// A raw byte payload has no keys, so any command that reads an argument is rejected with a reason
// naming the key, and no overlay appears.
TEST(Dispatcher, ARawBytesPayloadRejectsACommandThatReadsArguments) {
  Shell shell;
  auto badge = shell.call_bytes("main", "badge", Bytes{1, 2, 3});
  EXPECT_TRUE(badge.rejected);
  EXPECT_EQ(badge.reason,
            "invalid args `n` for command `badge`: command badge expected a value for key n but the IPC call "
            "used a "
            "bytes payload");
  EXPECT_FALSE(shell.backend.window("main")->overlay.has_value());
  auto link = shell.call_bytes("main", "open_link", Bytes{});
  EXPECT_EQ(link.reason,
            "invalid args `url` for command `open_link`: command open_link expected a value for key url but "
            "the IPC "
            "call used a bytes payload");
  // A command without arguments reads none and runs.
  auto state = shell.call_bytes("main", "win_state", Bytes{1});
  EXPECT_FALSE(state.rejected) << state.reason;
  EXPECT_EQ(state.value, false);
}

TEST(Dispatcher, ACallerThatIsNotAWindowIsRejectedAndNothingRuns) {
  Shell shell;
  // The gate admits the label and the page; no such window exists.
  auto mark = shell.mark();
  auto outcome = shell.call("solo-42", "badge", {{"n", 1}}, std::string(kHome));
  EXPECT_TRUE(outcome.rejected);
  EXPECT_EQ(outcome.reason, "the calling web view is not a web-view window");
  // The log holds only the invoke entry, so the missing window stops the call before the guard or
  // any work.
  EXPECT_EQ(shell.log_since(mark), std::vector<std::string>{"invoke badge"});
}

// With the local page shown, each guarded command answers as a command with no effect would: null,
// or false for win_state even though main is maximised. Main keeps every part of its state.
TEST(Dispatcher, OnTheLocalPageTheGuardedCommandsAnswerWithoutDoingAnything) {
  Shell shell;
  (void)shell.backend.window_maximise("main");
  shell.backend.set_page_url("main", kLocalPage);
  struct Case {
    const char* name;
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {"win_min", json::object(), nullptr},
      {"win_max_toggle", json::object(), nullptr},
      {"win_close", json::object(), nullptr},
      {"win_drag", json::object(), nullptr},
      {"win_state", json::object(), false},
      {"badge", {{"n", 5}}, nullptr},
      {"badge", {{"n", 0}}, nullptr},
      {"open_link", {{"url", "https://app.velmora.example/s/room/chat/x?solo=1"}}, nullptr},
      {"open_link", {{"url", "https://app.velmora.example/home"}}, nullptr},
      {"open_link", {{"url", "https://elsewhere.example/"}}, nullptr},
  };
  auto mark = shell.mark();
  for (const auto& c : cases) {
    auto outcome = shell.call("main", c.name, c.args);
    EXPECT_FALSE(outcome.rejected) << c.name << ": " << outcome.reason;
    EXPECT_EQ(outcome.value, c.answer) << c.name;
  }
  EXPECT_EQ(effects(shell.log_since(mark)), std::vector<std::string>{});
  auto main = shell.backend.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->maximised);
  EXPECT_FALSE(main->minimised);
  EXPECT_EQ(main->drags, 0);
  EXPECT_EQ(main->url, kLocalPage);
  EXPECT_EQ(shell.backend.window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(shell.backend.processes().empty());
  EXPECT_TRUE(shell.backend.opened().empty());
}

// Each call claims kHome as its page, so the gate admits it. Each replacement page makes the guard
// refuse, and win_state answers false; restoring kHome brings true back.
TEST(Dispatcher, TheGuardAsksAboutThePageShownAtTheMomentOfTheCall) {
  Shell shell;
  (void)shell.backend.window_maximise("main");
  EXPECT_EQ(shell.call("main", "win_state").value, true);
  // The page that called (the gate admitted its address) has since been replaced in the web view.
  for (const char* shown : {"about:blank", "data:text/html,hi", "https://elsewhere.example/", kLocalPage}) {
    shell.backend.set_page_url("main", shown);
    auto outcome = shell.call("main", "win_state", json::object(), std::string(kHome));
    EXPECT_FALSE(outcome.rejected) << outcome.reason;
    EXPECT_EQ(outcome.value, false) << shown;
  }
  shell.backend.set_page_url("main", kHome);
  EXPECT_EQ(shell.call("main", "win_state").value, true);
}

// Arguments nested this deep are built, moved and destroyed without recursion; they are never copied here.
json deeply_nested() {
  json deep = json::array();
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  return deep;
}

// One million small integers, far more than any command reads as an argument.
json huge_array() {
  json huge = json::array();
  for (int i = 0; i < 1000000; ++i) huge.push_back(i % 256);
  return huge;
}

// Builds a one-key object, moving the value in so the large test values are not copied.
json object_with(const char* key, json value) {
  json o = json::object();
  o[key] = std::move(value);
  return o;
}

// Unknown names, however long or malformed, are refused by the gate, and badge is rejected for any
// n that is not a 32-bit whole number. Commands that read no arguments ignore whatever is sent,
// and open_link answers every string it gets, invalid UTF-8 included.
TEST(Dispatcher, BadInputIsAnsweredOrRejectedWithoutCrashingOrHanging) {
  Shell shell;
  struct Case {
    std::string name;
    json args;
    bool rejected;
  };
  // A path of 2 to the 20 bytes on the application's origin; it must still reach main as
  // navigation.
  const std::string long_url = "https://app.velmora.example/" + std::string(1 << 20, 'a');
  std::vector<Case> cases;
  cases.push_back({"", json::object(), true});
  cases.push_back({std::string(10000, 'w'), json::object(), true});
  // win_state's nine bytes plus 9991 spaces make a 10000-byte name that differs from a command
  // only by trailing spaces.
  cases.push_back({"win_state" + std::string(9991, ' '), json::object(), true});
  cases.push_back({"\xff\xfe\xfd", json::object(), true});
  cases.push_back({"badge\xc3", object_with("n", 1), true});
  // The explicit length keeps the trailing NUL, so the name is win_min plus one zero byte.
  cases.push_back({std::string("win_min\0", 8), json::object(), true});
  cases.push_back({"badge", object_with("n", deeply_nested()), true});
  cases.push_back({"badge", object_with("n", huge_array()), true});
  cases.push_back({"badge", deeply_nested(), true});
  cases.push_back({"badge", huge_array(), true});
  cases.push_back({"win_state", deeply_nested(), false});
  cases.push_back({"win_state", huge_array(), false});
  cases.push_back({"win_state", json("text"), false});
  cases.push_back({"win_drag", object_with("extra", deeply_nested()), false});
  cases.push_back({"open_link", object_with("url", std::string("\xff\xfe", 2)), false});
  cases.push_back(
      {"open_link",
       object_with("url", "https://app.velmora.example/s/" + std::string(100000, '/') + "?solo=1"), false});
  cases.push_back({"open_link", object_with("url", long_url), false});
  // The cases are moved into the call, which is why the loop takes them by non-const reference.
  for (auto& c : cases) {
    auto outcome = shell.call("main", c.name, std::move(c.args));
    // A reason of <unanswered> would mean the call got no answer at all, which this test must rule
    // out.
    EXPECT_NE(outcome.reason, "<unanswered>") << "name of " << c.name.size() << " bytes";
    EXPECT_EQ(outcome.rejected, c.rejected) << "name of " << c.name.size() << " bytes: " << outcome.reason;
    // Only names that match no command are held to the ACL reason. badge with bad arguments is
    // rejected for its arguments instead.
    if (c.rejected && !match_command(c.name)) {
      EXPECT_EQ(outcome.reason, "Command " + c.name + " not allowed by ACL");
    }
  }
  // The long address of the application went to the window; nothing else was opened.
  EXPECT_EQ(shell.backend.window("main")->url, long_url);
  // Only main exists at the end, so no open_link case made a chat window. The long address was the
  // last open_link case, which is why main shows it.
  EXPECT_EQ(shell.backend.window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(shell.backend.processes().empty());
  EXPECT_TRUE(shell.backend.opened().empty());
}

}  // namespace
}  // namespace velmora
