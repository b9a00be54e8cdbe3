// The page script in a real WebKitGTK engine, over a recording bridge (see page_harness.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "page_harness.hpp"
#include "shell/page_script/page_script.hpp"

using nlohmann::json;
using velmora::page_test::PageHarness;
using velmora::page_test::PageOptions;

namespace {

using namespace std::chrono_literals;

// The exact inline style the update banner must carry. It is compared as one whole string, so any
// change to the script's style text breaks the banner test, even a change to spacing or to the
// order of properties.
constexpr std::string_view kBannerStyle =
    "position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;gap:12px;align-items:center;"
    "padding:10px 12px 10px 16px;border-radius:12px;background:#16181D;color:#fff;"
    "font:14px Pretendard,system-ui,sans-serif;box-shadow:0 8px 24px rgb(0 0 0/.25)";
// The exact inline style of the banner's restart button. Like the banner style, it is matched
// character for character.
constexpr std::string_view kButtonStyle =
    "border:0;border-radius:8px;padding:6px 12px;background:#2B59C3;color:#fff;font:inherit;font-weight:600;"
    "cursor:pointer";

// A 36-character file id. It is exactly as long as the id cut, so it passes through unchanged.
// With "abcd" appended it becomes 40 characters, which the script cuts back to this value.
constexpr std::string_view kFileId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A JS string literal of s.
std::string lit(std::string_view s) {
  // JSON string syntax escapes quotes, backslashes and control characters, and JavaScript reads it
  // as a string literal. For example, a"b comes out as "a\"b", which the page reads back as the
  // same three characters.
  return json(std::string(s)).dump();
}

// Every test shares one harness for the whole suite, so no test gets a fresh engine. Each test
// calls open first, with the options it needs, and so starts on a newly loaded page.
class PageScript : public ::testing::Test {
 protected:
  // When the engine cannot be started, create leaves the harness null and writes the reason into
  // why_.
  static void SetUpTestSuite() { harness_ = PageHarness::create(&why_); }
  // Resetting the pointer to null after deleting it means a later run's SetUp never touches a
  // freed harness.
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    // A machine without a working engine skips every test with the reason given by create, instead
    // of failing them.
    if (!harness_) GTEST_SKIP() << why_;
  }
  PageHarness& page() { return *harness_; }

  static inline PageHarness* harness_ = nullptr;
  static inline std::string why_;
};

// ---- Guard

TEST_F(PageScript, RunningTheScriptAgainKeepsTheFirstInterface) {
  // The page runs the script for win32 with frameless on. The test keeps references to every
  // object the script installed so it can check them after the second run.
  ASSERT_TRUE(page().open(PageOptions().window("win32", true)));
  page().js(R"(
    window.__first = {vd: VelmoDesktop, open: window.open, N: Notification, set: navigator.setAppBadge,
                      clear: navigator.clearAppBadge, upd: __velmoUpdate};
    return null;)");

  // This second run asks for frameless off. If the guard works, the first interface stays, with
  // frameless still true.
  page().eval(velmora::format_page_script("win32", false));

  // The click goes to a new-window link after the call log is cleared. If the script had installed
  // its listeners twice, two open_link calls would be logged.
  const json r = page().js(R"(
    const f = __first;
    const a = document.createElement('a');
    a.target = '_blank';
    a.href = 'https://example.org/once';
    document.body.appendChild(a);
    __calls.length = 0;
    a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
    return {
      same: [VelmoDesktop === f.vd, window.open === f.open, Notification === f.N, navigator.setAppBadge === f.set,
             navigator.clearAppBadge === f.clear, __velmoUpdate === f.upd],
      frameless: VelmoDesktop.frameless,
      clickCalls: __calls.map(c => c.cmd),
    };)");
  EXPECT_EQ(r["same"], json::array({true, true, true, true, true, true}));
  EXPECT_EQ(r["frameless"], true);
  // A second set of listeners would route the click twice.
  EXPECT_EQ(r["clickCalls"], json::array({"open_link"}));
  // The script asks update_ready once at load. A second run that got past the guard would ask
  // again.
  EXPECT_EQ(page().calls_of("update_ready").size(), 1u);
}

// The page sets window.VelmoDesktop before the script runs. A truthy value stops the whole
// install, and a falsy value such as 0 or '' does not. Either way the outcome is all or nothing.
TEST_F(PageScript, AnInterfaceThatThePageAlreadyHasStopsTheScript) {
  struct Case {
    const char* prelude;
    bool installs;
  };
  // Each case pairs a prelude with whether the script should still install. Only the two truthy
  // preludes block it.
  const Case cases[] = {
      {"window.VelmoDesktop = {own: true};", false},
      {"window.VelmoDesktop = 1;", false},
      {"window.VelmoDesktop = 0;", true},
      {"window.VelmoDesktop = '';", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prelude);
    ASSERT_TRUE(page().open(PageOptions().run_first(c.prelude)));
    // __recordingOpen is the harness's own window.open. On install, the script replaces it, adds
    // setAppBadge to navigator and defines the update hook. Its one bridge call is the
    // update_ready check at load.
    const json r = page().js(R"(
      return {
        platform: VelmoDesktop && VelmoDesktop.platform || null,
        ownOpen: window.open !== __recordingOpen,
        badge: Object.prototype.hasOwnProperty.call(navigator, 'setAppBadge'),
        hook: typeof window.__velmoUpdate,
        calls: __calls.length,
      };)");
    if (c.installs) {
      EXPECT_EQ(r, json({{"platform", "win32"},
                         {"ownOpen", true},
                         {"badge", true},
                         {"hook", "function"},
                         {"calls", 1}}));
    } else {
      // When blocked, the script leaves no trace: window.open is untouched, there is no badge and
      // no hook, and no command is sent.
      EXPECT_EQ(r, json({{"platform", nullptr},
                         {"ownOpen", false},
                         {"badge", false},
                         {"hook", "undefined"},
                         {"calls", 0}}));
    }
  }
}

// ---- VelmoDesktop

TEST_F(PageScript, PlatformAndFramelessComeFromTheTemplate) {
  struct Case {
    std::string platform;
    bool frameless;
  };
  // The last platform string holds a quote, a backslash, a closing script tag and a newline.
  // format_page_script has to embed it so that the page reads back exactly the same text.
  const Case cases[] = {{"win32", true}, {"win32", false}, {"q\"uote\\ </script>\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    ASSERT_TRUE(page().open(PageOptions().window(c.platform, c.frameless)));
    const json r = page().js("return [VelmoDesktop.platform, VelmoDesktop.frameless];");
    EXPECT_EQ(r, json::array({c.platform, c.frameless}));
  }
}

TEST_F(PageScript, VelmoDesktopHasItsMembersInOrder) {
  // Object.keys lists own string keys in the order they were added, so this pins the order in
  // which the script builds VelmoDesktop.
  ASSERT_TRUE(page().open());
  EXPECT_EQ(
      page().js("return Object.keys(VelmoDesktop);"),
      json::array({"platform", "frameless", "winMin", "winMaxToggle", "winClose", "winDrag", "winMaxed",
                   "setBadge", "downloaded", "showInFolder", "openFile", "openFolder", "onDownloaded",
                   "downloadPrefs", "chooseDownloadFolder", "resetDownloadFolder", "setAskEachDownload"}));
}

// One member call and what it must send. cmd and args are the expected bridge call. promise says
// whether the call returns a promise of the host's answer. fallback is what that promise resolves
// to when the host rejects the command.
struct MemberCase {
  std::string call;
  const char* cmd;
  json args;
  // Members without a promise return undefined at once.
  bool promise;   // gives the command's answer; else gives nothing
  json fallback;  // what the promise gives when the command is rejected; "(undefined)" for undefined
};

// A 40-character id. Members that take an id cut it to its first 36 characters before sending,
// which gives kId36.
const std::string kId40 = "0123456789012345678901234567890123456789";
const std::string kId36 = kId40.substr(0, 36);

std::vector<MemberCase> member_cases() {
  const std::string id_call = "(" + lit(kId40) + ")";
  // setAskEachDownload turns its argument into a boolean, so 1 becomes true and both 0 and a
  // missing argument become false. openFolder sends dl_show_last with the cut id. winMaxed and
  // downloaded fall back to false, setBadge to undefined, and the rest to null.
  return {
      {"VelmoDesktop.winMin()", "win_min", json::object(), false, nullptr},
      {"VelmoDesktop.winMaxToggle()", "win_max_toggle", json::object(), false, nullptr},
      {"VelmoDesktop.winClose()", "win_close", json::object(), false, nullptr},
      {"VelmoDesktop.winDrag()", "win_drag", json::object(), false, nullptr},
      {"VelmoDesktop.winMaxed()", "win_state", json::object(), true, false},
      {"VelmoDesktop.setBadge(7)", "badge", {{"n", 7}}, true, "(undefined)"},
      {"VelmoDesktop.downloaded(" + lit(kId40) + ")", "dl_has", {{"id", kId36}}, true, false},
      {"VelmoDesktop.showInFolder(" + lit(kId40) + ")", "dl_show", {{"id", kId36}}, false, nullptr},
      {"VelmoDesktop.openFile(" + lit(kId40) + ")", "dl_open", {{"id", kId36}}, false, nullptr},
      {"VelmoDesktop.openFolder(" + lit(kId40) + ")", "dl_show_last", {{"id", kId36}}, false, nullptr},
      {"VelmoDesktop.downloadPrefs()", "dl_prefs", json::object(), true, nullptr},
      {"VelmoDesktop.chooseDownloadFolder()", "dl_choose", json::object(), true, nullptr},
      {"VelmoDesktop.resetDownloadFolder()", "dl_reset", json::object(), true, nullptr},
      {"VelmoDesktop.setAskEachDownload(1)", "dl_ask", {{"on", true}}, true, nullptr},
      {"VelmoDesktop.setAskEachDownload(0)", "dl_ask", {{"on", false}}, true, nullptr},
      {"VelmoDesktop.setAskEachDownload()", "dl_ask", {{"on", false}}, true, nullptr},
  };
}

// Runs one member call in the page: what it gave, the bridge calls it made and any unhandled rejection.
json run_member(PageHarness& page, const std::string& call) {
  // Both logs are cleared so that only this call's effects are returned. A promise result is
  // awaited, and __unhandledNow gathers rejections nobody caught. Undefined is turned into the
  // "(undefined)" marker because JSON has no way to carry undefined.
  return page.js(R"(
    __calls.length = 0;
    __unhandled.length = 0;
    const ret = )" +
                 call + R"(;
    const isPromise = ret instanceof Promise;
    const value = isPromise ? await ret : ret;
    const unhandled = await __unhandledNow();
    return {isPromise, value: value === undefined ? '(undefined)' : value, calls: __calls, unhandled};)");
}

TEST_F(PageScript, MembersSendTheirCommandsAndGiveTheAnswers) {
  const auto cases = member_cases();
  PageOptions options;
  // Each command is answered with a text that names it. A member that returns its own value
  // instead of the host's answer would fail the value check.
  for (const auto& c : cases) options.answers[c.cmd] = {{"value", std::string("answer of ") + c.cmd}};
  ASSERT_TRUE(page().open(options));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const json r = run_member(page(), c.call);
    // Every member makes exactly one bridge call, with its command and its normalized arguments.
    EXPECT_EQ(r["calls"], json::array({{{"cmd", c.cmd}, {"args", c.args}}}));
    EXPECT_EQ(r["isPromise"], c.promise);
    EXPECT_EQ(r["value"], c.promise ? json(std::string("answer of ") + c.cmd) : json("(undefined)"));
  }
}

// Every command is rejected with an ACL message. Each member must still make its one call, return
// without throwing, and either resolve to its fallback or return undefined. No rejection may leak
// out as unhandled.
TEST_F(PageScript, MembersNeverThrowAndFallBackWhenACommandIsRejected) {
  const auto cases = member_cases();
  PageOptions options;
  for (const auto& c : cases)
    options.answers[c.cmd] = {{"reject", std::string("Command ") + c.cmd + " not allowed by ACL"}};
  ASSERT_TRUE(page().open(options));
  // The harness sees unhandled rejections at all.
  EXPECT_EQ(page().js("Promise.reject('probe'); return await __unhandledNow();"), json::array({"probe"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const json r = run_member(page(), c.call);
    EXPECT_EQ(r["calls"].size(), 1u);
    EXPECT_EQ(r["isPromise"], c.promise);
    EXPECT_EQ(r["value"], c.promise ? c.fallback : json("(undefined)"));
    EXPECT_EQ(r["unhandled"], json::array());
  }
}

// The bridge is replaced by a function that throws synchronously. The members must treat this like
// a rejection. window.open still routes the web address and returns null, the Notification
// constructor does not throw, and the failed update_ready check at load shows no banner.
TEST_F(PageScript, ABridgeThatThrowsCountsAsARejection) {
  ASSERT_TRUE(page().open(
      PageOptions().run_first("window.__velmoraInvoke = function () { throw new Error('bridge gone'); };")));
  const json r = page().js(R"(
    const out = {
      maxed: await VelmoDesktop.winMaxed(),
      has: await VelmoDesktop.downloaded('x'),
      prefs: await VelmoDesktop.downloadPrefs(),
      min: VelmoDesktop.winMin() === undefined,
      badge: await navigator.setAppBadge(3) === undefined,
      open: window.open('/elsewhere'),
    };
    new Notification('t');
    out.unhandled = await __unhandledNow();
    out.banner = !!document.getElementById('velmo-upd');
    return out;)");
  EXPECT_EQ(r, json({{"maxed", false},
                     {"has", false},
                     {"prefs", nullptr},
                     {"min", true},
                     {"badge", true},
                     {"open", nullptr},
                     {"unhandled", json::array()},
                     {"banner", false}}));
}

TEST_F(PageScript, BadgeCountIsAWholeNumberUpTo9999) {
  struct Case {
    const char* call;
    int n;
  };
  // navigator.setAppBadge with no value or with null sends 1, while 0 stays 0. clearAppBadge sends
  // 0.
  const Case cases[] = {
      {"VelmoDesktop.setBadge(3.7)", 3},         {"VelmoDesktop.setBadge('5')", 5},
      {"VelmoDesktop.setBadge(-2)", 0},          {"VelmoDesktop.setBadge('x')", 0},
      {"VelmoDesktop.setBadge(Infinity)", 9999}, {"VelmoDesktop.setBadge(-Infinity)", 0},
      {"VelmoDesktop.setBadge(NaN)", 0},         {"VelmoDesktop.setBadge(12345)", 9999},
      {"VelmoDesktop.setBadge(9999.9)", 9999},   {"VelmoDesktop.setBadge(-0.5)", 0},
      {"VelmoDesktop.setBadge(null)", 0},        {"VelmoDesktop.setBadge()", 0},
      {"VelmoDesktop.setBadge(Symbol('n'))", 0}, {"navigator.setAppBadge()", 1},
      {"navigator.setAppBadge(null)", 1},        {"navigator.setAppBadge(0)", 0},
      {"navigator.setAppBadge(4.5)", 4},         {"navigator.clearAppBadge()", 0},
  };
  ASSERT_TRUE(page().open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const json r = run_member(page(), c.call);
    ASSERT_EQ(r["calls"].size(), 1u);
    EXPECT_EQ(r["calls"][0]["cmd"], "badge");
    const json& n = r["calls"][0]["args"]["n"];
    // The count must arrive in integer JSON form, not as a number with a fraction part.
    EXPECT_TRUE(n.is_number_integer()) << n;
    EXPECT_EQ(n, c.n);
  }
}

TEST_F(PageScript, AppBadgeCallsResolveWhateverTheHostAnswers) {
  // Both a plain answer and a rejection are tried. The app badge calls must not pass on either
  // one.
  for (const json& answer : {json{{"value", "host answer"}}, json{{"reject", "refused"}}}) {
    SCOPED_TRACE(answer.dump());
    ASSERT_TRUE(page().open(PageOptions().answer("badge", answer)));
    const json r = page().js(R"(
      const set = navigator.setAppBadge(2), clear = navigator.clearAppBadge();
      const out = {promises: set instanceof Promise && clear instanceof Promise,
                   values: [await set, await clear].map(v => v === undefined)};
      out.unhandled = await __unhandledNow();
      return out;)");
    // Both calls return promises that resolve to undefined, whatever the host says, and no
    // rejection escapes.
    EXPECT_EQ(r, json({{"promises", true}, {"values", {true, true}}, {"unhandled", json::array()}}));
  }
}

// The id sent is the argument turned into text and cut to 36 UTF-16 units. Falsy values, including
// 0 and a missing argument, give the empty string, while 12345 gives "12345".
TEST_F(PageScript, FileIdIsTheValueAsTextCutTo36) {
  struct Case {
    std::string arg;  // JS expression
    std::string id;
  };
  // The empty arg makes the call downloaded(), with no argument.
  const Case cases[] = {
      {lit(kId40), kId36},
      {lit(std::string(kFileId)), std::string(kFileId)},
      {"", ""},
      {"undefined", ""},
      {"null", ""},
      {"false", ""},
      {"0", ""},
      {"''", ""},
      {"12345", "12345"},
      // A surrogate pair that the cut would split is left out whole.
      {"'a'.repeat(35) + '\\u{1F600}'", std::string(35, 'a')},
  };
  ASSERT_TRUE(page().open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const json r = run_member(page(), "VelmoDesktop.downloaded(" + c.arg + ")");
    ASSERT_EQ(r["calls"].size(), 1u);
    EXPECT_EQ(r["calls"][0]["args"], json({{"id", c.id}}));
  }
}

TEST_F(PageScript, DownloadedEventsReachSubscribersUntilTheyUnsubscribe) {
  ASSERT_TRUE(page().open());
  // __stop is the unsubscribe function from the first subscription. The second subscription is
  // never removed, so it sees every event.
  page().js(R"(
    window.__got = [];
    window.__got2 = [];
    window.__stop = VelmoDesktop.onDownloaded(d => __got.push(d));
    VelmoDesktop.onDownloaded(d => __got2.push(d));
    return typeof __stop;)");
  // The host's own script form.
  auto host_event = [&](const json& detail) {
    // The event is dispatched from outside the page's own scripts, the same way the host sends it.
    page().eval("window.dispatchEvent(new CustomEvent('velmo-desktop-downloaded',{detail:" + detail.dump() +
                "}))");
  };
  // This 40-character id must reach subscribers cut back to kFileId.
  const std::string id40 = std::string(kFileId) + "abcd";
  host_event(json::parse(R"({"fileId":")" + std::string(kFileId) + R"(","name":"보고서.pdf"})"));
  host_event(json::parse(R"({"fileId":null,"name":"a.txt"})"));
  host_event(json::parse(R"({"fileId":")" + id40 + R"(","name":"b"})"));
  // An empty detail and a plain Event with no detail must still reach subscribers, with name ''
  // and fileId null. Only after that is the first subscriber removed.
  page().js(R"(
    window.dispatchEvent(new CustomEvent('velmo-desktop-downloaded', {detail: {}}));
    window.dispatchEvent(new Event('velmo-desktop-downloaded'));
    __stop();
    return null;)");
  // This event comes after __stop, so only the second subscriber records it.
  host_event(json::parse(R"({"fileId":null,"name":"after.txt"})"));

  // A null fileId stays null and is not turned into text. The 40-character id arrives cut to 36.
  const json expected = json::array({
      {{"name", "보고서.pdf"}, {"fileId", std::string(kFileId)}},
      {{"name", "a.txt"}, {"fileId", nullptr}},
      {{"name", "b"}, {"fileId", std::string(kFileId)}},
      {{"name", ""}, {"fileId", nullptr}},
      {{"name", ""}, {"fileId", nullptr}},
  });
  json expected2 = expected;
  expected2.push_back({{"name", "after.txt"}, {"fileId", nullptr}});
  EXPECT_EQ(page().js("return __got;"), expected);
  EXPECT_EQ(page().js("return __got2;"), expected2);
}

// ---- Notification

// Constructs a notification and gives the arguments of the notify call that it makes.
json notify_args(PageHarness& page, const std::string& construct) {
  // The notify call may come later than construction, so the helper waits for it. It returns the
  // arguments of that single call, or the whole list when the count is not exactly one, so the
  // comparison fails visibly.
  return page.js(R"(
    __calls.length = 0;
    )" + construct +
                 R"(;
    await __until(() => __calls.some(c => c.cmd === 'notify'));
    const sent = __calls.filter(c => c.cmd === 'notify');
    return sent.length === 1 ? sent[0].args : sent;)");
}

TEST_F(PageScript, NotificationSendsItsTextsCut) {
  struct Case {
    std::string construct;
    json args;
  };
  // Title is cut to 200 units and body to 500. url comes from data.url and defaults to "".
  // Non-text values become text, so 42 becomes "42". Without an icon, icon is null.
  const Case cases[] = {
      {"new Notification('t'.repeat(250), {body: 'b'.repeat(600)})",
       {{"title", std::string(200, 't')}, {"body", std::string(500, 'b')}, {"url", ""}, {"icon", nullptr}}},
      {"new Notification('Hi', {body: 'there', data: {url: '/s/room/chat/1'}})",
       {{"title", "Hi"}, {"body", "there"}, {"url", "/s/room/chat/1"}, {"icon", nullptr}}},
      {"new Notification()", {{"title", ""}, {"body", ""}, {"url", ""}, {"icon", nullptr}}},
      {"new Notification('Hi', {data: null})",
       {{"title", "Hi"}, {"body", ""}, {"url", ""}, {"icon", nullptr}}},
      {"new Notification(42, {body: 7, data: {url: 9}})",
       {{"title", "42"}, {"body", "7"}, {"url", "9"}, {"icon", nullptr}}},
      {"new Notification('a'.repeat(199) + '\\u{1F600}')",
       {{"title", std::string(199, 'a')}, {"body", ""}, {"url", ""}, {"icon", nullptr}}},
  };
  ASSERT_TRUE(page().open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.construct);
    EXPECT_EQ(notify_args(page(), c.construct), c.args);
  }
}

// Pixel values vary a little after scaling and PNG encoding, so green is checked with margins: red
// and blue under 40, green over 215, and full alpha.
bool is_green(const json& rgba) {
  return rgba.size() == 4 && rgba[0] < 40 && rgba[1] > 215 && rgba[2] < 40 && rgba[3] == 255;
}

// Only a root-relative path with a single leading slash is fetched. Absolute, relative and
// protocol-relative addresses are never requested. A path that is fetched but fails, or that is
// not a picture, gives a null icon. A picture that loads arrives as the bytes of a 96 × 96 PNG cut
// from its centre square.
TEST_F(PageScript, NotificationIconIsTheCentredSquareOfASameSitePicture) {
  struct Case {
    std::string icon;
    bool picture;      // expected: 96 x 96 PNG bytes; else null
    std::string path;  // the path that the picture would be loaded from
    bool requested;    // whether the server was asked for it
  };
  ASSERT_TRUE(page().open());
  // The port after the origin's last colon lets the protocol-relative case point at the same
  // server under the host name localhost.
  const std::string port = page().origin().substr(page().origin().rfind(':') + 1);
  const Case cases[] = {
      {"/wide.png", true, "/wide.png", true},
      {"/tall.png", true, "/tall.png", true},
      {page().origin() + "/wide.png", false, "/wide.png", false},  // absolute address
      {"wide.png", false, "/wide.png", false},                     // relative, no leading slash
      {"./wide.png", false, "/wide.png", false},
      {"/missing.png", false, "/missing.png", true},
      {"/other.html", false, "/other.html", true},                                   // not a picture
      {"//localhost:" + port + "/cross-wide.png", false, "/cross-wide.png", false},  // another site
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icon);
    // Opening again for each case starts every case on a newly loaded page.
    ASSERT_TRUE(page().open());
    const json args = notify_args(page(), "new Notification('pic', {icon: " + lit(c.icon) + "})");
    EXPECT_EQ(args["title"], "pic");
    const auto& asked = page().requests();
    // This checks from the server side whether the script fetched the path at all.
    EXPECT_EQ(std::find(asked.begin(), asked.end(), c.path) != asked.end(), c.requested);
    if (!c.picture) {
      EXPECT_TRUE(args["icon"].is_null()) << args["icon"].dump().substr(0, 80);
      continue;
    }
    ASSERT_TRUE(args["icon"].is_array());
    // The sent bytes are decoded back into an image. The test samples the centre and one pixel
    // near each corner, two pixels in from the 96-pixel edges.
    const json picture = page().js(R"(
      const bytes = __calls.find(c => c.cmd === 'notify').args.icon;
      const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], {type: 'image/png'}));
      const canvas = document.createElement('canvas');
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      const g = canvas.getContext('2d');
      g.drawImage(bitmap, 0, 0);
      const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
      return {
        bytes: bytes.every(b => Number.isInteger(b) && b >= 0 && b <= 255),
        signature: bytes.slice(0, 8),
        size: [bitmap.width, bitmap.height],
        pixels: [px(48, 48), px(1, 1), px(94, 1), px(1, 94), px(94, 94)],
      };)");
    EXPECT_EQ(picture["bytes"], true);
    // These eight values are the standard PNG file signature.
    EXPECT_EQ(picture["signature"], json::array({137, 80, 78, 71, 13, 10, 26, 10}));
    EXPECT_EQ(picture["size"], json::array({96, 96}));
    // Only the green centre band: the red and blue ends of the picture are cut off.
    for (const auto& px : picture["pixels"]) EXPECT_TRUE(is_green(px)) << px;
  }
}

TEST_F(PageScript, NotificationPermissionIsAlwaysGranted) {
  // The notify command is rejected here, and permission must still read as granted.
  ASSERT_TRUE(page().open(PageOptions().answer("notify", {{"reject", "refused"}})));
  // requestPermission is tried in both its callback and promise forms. The assignment to
  // permission is wrapped in try because a read-only property can throw in strict mode, and the
  // value has to stay "granted" either way.
  const json r = page().js(R"(
    const got = [];
    const asked = await Notification.requestPermission(v => got.push(v));
    const askedBare = await Notification.requestPermission();
    try { Notification.permission = 'denied'; } catch (e) {}
    const n = new Notification('x');
    let heard = false;
    n.addEventListener('click', () => { heard = true; });
    n.dispatchEvent(new Event('click'));
    const closed = n.close();
    const unhandled = await __unhandledNow();
    return {permission: Notification.permission, got, asked, askedBare, eventTarget: n instanceof EventTarget,
            heard, closed: closed === undefined, unhandled};)");
  EXPECT_EQ(r, json({{"permission", "granted"},
                     {"got", {"granted"}},
                     {"asked", "granted"},
                     {"askedBare", "granted"},
                     {"eventTarget", true},
                     {"heard", true},
                     {"closed", true},
                     {"unhandled", json::array()}}));
}

// ---- New windows and links

TEST_F(PageScript, WindowOpenRoutesWebAddressesAndLeavesTheRestToThePreviousOpen) {
  // http and https addresses, resolved against the page address and normalized by URL, go to
  // open_link, and open returns null. Anything else goes to the previous window.open unchanged:
  // the same argument count, the same arguments and the same this. Its result is returned.
  struct Case {
    std::string call;
    std::string routed;  // the open_link url; empty: the previous window.open runs instead
    json opened;         // the previous window.open's arguments
  };
  // The page is opened under /app/ so that the relative 'next.html' resolves to /app/next.html.
  ASSERT_TRUE(page().open(PageOptions().at("/app/page.html")));
  const std::string origin = page().origin();
  const Case cases[] = {
      {"window.open('/s/room/chat/1?solo=1')", origin + "/s/room/chat/1?solo=1", nullptr},
      {"window.open('next.html', '_blank')", origin + "/app/next.html", nullptr},
      {"window.open('https://example.org/x', '_blank', 'noopener')", "https://example.org/x", nullptr},
      {"window.open(new URL('HTTPS://Example.org/y'))", "https://example.org/y", nullptr},
      {"window.open('mailto:a@b.example', 'w', 'popup')",
       "",
       {{"argc", 3}, {"args", {"mailto:a@b.example", "w", "popup"}}, {"thisIsWindow", true}}},
      {"window.open()", "", {{"argc", 0}, {"args", json::array()}, {"thisIsWindow", true}}},
      {"window.open('')", "", {{"argc", 1}, {"args", {""}}, {"thisIsWindow", true}}},
      {"window.open(undefined, 'name')",
       "",
       {{"argc", 2}, {"args", {"(undefined)", "name"}}, {"thisIsWindow", true}}},
      {"window.open('ftp://example.org/f')",
       "",
       {{"argc", 1}, {"args", {"ftp://example.org/f"}}, {"thisIsWindow", true}}},
      {"window.open('http://[::1')", "", {{"argc", 1}, {"args", {"http://[::1"}}, {"thisIsWindow", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // ret is classified three ways: null, the previous open's own result, or text, so each can be
    // told apart.
    const json r = page().js(R"(
      __calls.length = 0;
      __opened.length = 0;
      const ret = )" + c.call +
                             R"(;
      return {ret: ret === null ? 'null' : ret === __openResult ? 'previous' : String(ret), opened: __opened,
              links: __calls.filter(c => c.cmd === 'open_link').map(c => c.args.url)};)");
    if (!c.routed.empty()) {
      EXPECT_EQ(r["ret"], "null");
      EXPECT_EQ(r["links"], json::array({c.routed}));
      EXPECT_EQ(r["opened"], json::array());
    } else {
      EXPECT_EQ(r["ret"], "previous");
      EXPECT_EQ(r["links"], json::array());
      EXPECT_EQ(r["opened"], json::array({c.opened}));
    }
  }
}

// A click is routed when the nearest target=_blank link around the event target has an http or
// https address. The event target may be an element, a text node or an element inside an SVG link.
// Routing also cancels the click.
TEST_F(PageScript, ClicksOnNewWindowLinksAreRouted) {
  struct Case {
    const char* html;
    const char* target;  // JS expression, c being the case's container
    std::string routed;  // empty: the click is left alone
  };
  ASSERT_TRUE(page().open());
  // The mailto link, the link without a target, the link without an address and the plain
  // paragraph are all left alone. So is a click whose target is the document itself.
  const Case cases[] = {
      {"<a target=_blank href='https://example.org/a'>link</a>", "c.querySelector('a')",
       "https://example.org/a"},
      {"<a target=_blank href='/s/x'>link</a>", "c.querySelector('a')", page().origin() + "/s/x"},
      {"<a target=_blank href='https://example.org/b'><span>in</span></a>", "c.querySelector('span')",
       "https://example.org/b"},
      {"<a target=_blank href='https://example.org/t'><span>in</span></a>",
       "c.querySelector('span').firstChild", "https://example.org/t"},
      {"<svg><a target=_blank href='https://example.org/svg'><text>s</text></a></svg>",
       "c.querySelector('text')", "https://example.org/svg"},
      {"<a target=_blank href='mailto:a@b.example'>mail</a>", "c.querySelector('a')", ""},
      {"<a href='https://example.org/c'>same window</a>", "c.querySelector('a')", ""},
      {"<a target=_blank>no address</a>", "c.querySelector('a')", ""},
      {"<p>plain</p>", "c.querySelector('p')", ""},
      {"<p>plain</p>", "document", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    // The case markup goes into a new container in the body, and the click is dispatched on the
    // chosen node. The container is removed afterwards.
    const json r = page().js(R"(
      const c = document.createElement('div');
      c.innerHTML = )" + lit(c.html) +
                             R"(;
      document.body.appendChild(c);
      __calls.length = 0;
      let prevented = null;
      // Runs after the script's capture listener; also stops the link from really opening.
      const after = e => { prevented = e.defaultPrevented; e.preventDefault(); };
      window.addEventListener('click', after);
      ()" + c.target + R"().dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
      window.removeEventListener('click', after);
      c.remove();
      return {prevented, links: __calls.filter(c => c.cmd === 'open_link').map(c => c.args.url)};)");
    // The click is cancelled exactly when it was routed.
    EXPECT_EQ(r["prevented"], !c.routed.empty());
    EXPECT_EQ(r["links"], c.routed.empty() ? json::array() : json::array({c.routed}));
  }
}

// ---- Reload keys

TEST_F(PageScript, ReloadKeysCheckForAnUpdateAndReload) {
  // F5 reloads with any modifiers. Ctrl or Meta with r or R reloads too, but not when Alt is also
  // held. Plain r, Shift+R, F4 and Ctrl+T do nothing.
  struct Case {
    const char* init;  // KeyboardEvent init members
    bool reloads;
  };
  const Case cases[] = {
      {"key: 'F5'", true},
      {"key: 'F5', ctrlKey: true, shiftKey: true", true},
      {"key: 'r', ctrlKey: true", true},
      {"key: 'R', ctrlKey: true, shiftKey: true", true},
      {"key: 'r', metaKey: true", true},
      {"key: 'R', ctrlKey: true, altKey: true", false},
      {"key: 'r', metaKey: true, altKey: true", false},
      {"key: 'r'", false},
      {"key: 'R', shiftKey: true", false},
      {"key: 'F4'", false},
      {"key: 't', ctrlKey: true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    // Opening the page again for each case keeps every case's call log and load counts separate.
    ASSERT_TRUE(page().open());
    const int started = page().loads_started();
    const int finished = page().loads_finished();
    // A reload key must be cancelled, so that the script's own check and reload take its place.
    const json prevented = page().js(std::string(R"(
      const e = new KeyboardEvent('keydown', {)") +
                                     c.init + R"(, bubbles: true, cancelable: true});
      document.body.dispatchEvent(e);
      return e.defaultPrevented;)");
    EXPECT_EQ(prevented, c.reloads);
    if (c.reloads) {
      // The reloaded document runs the script again, so its own update_ready check follows the
      // check_update call.
      EXPECT_TRUE(page().wait_until([&] { return page().loads_finished() > finished; })) << "no reload";
      std::vector<std::string> order;
      for (const auto& call : page().calls()) order.push_back(call["cmd"].get<std::string>());
      // update_ready of the first document, the check, update_ready of the reloaded one.
      EXPECT_EQ(order, (std::vector<std::string>{"update_ready", "check_update", "update_ready"}));
      EXPECT_EQ(page().calls_of("check_update").at(0)["args"], json::object());
    } else {
      // 300 ms gives any wrongly started reload time to show up in the load count.
      page().pump(300ms);
      EXPECT_EQ(page().loads_started(), started) << "reloaded";
      EXPECT_TRUE(page().calls_of("check_update").empty());
    }
  }
}

// ---- Update banner

// The banner as the page shows it; null when there is none.
json banner(PageHarness& page) {
  // count catches a duplicate banner, and parent tells body, root and other apart. The node kinds
  // show whether each text was set as a plain text node rather than as parsed markup.
  return page.js(R"(
    const all = document.querySelectorAll('#velmo-upd');
    if (all.length === 0) return null;
    const b = all[0];
    const [span, button] = b.children;
    const kinds = n => Array.from(n.childNodes).map(k => k.nodeName);
    return {
      count: all.length,
      parent: b.parentNode === document.body ? 'body' : b.parentNode === document.documentElement ? 'root' : 'other',
      tag: b.tagName,
      role: b.getAttribute('role'),
      style: b.getAttribute('style'),
      children: kinds(b),
      span: span.textContent,
      spanNodes: kinds(span),
      button: button.textContent,
      buttonNodes: kinds(button),
      buttonStyle: button.getAttribute('style'),
      disabled: button.disabled,
    };)");
}

TEST_F(PageScript, UpdateBannerIsBuiltWithTheExactTextsAndStyles) {
  ASSERT_TRUE(page().open());
  // The call is guarded with && so that it does not throw if the hook is missing. In that case the
  // comparison fails, instead of the call failing.
  page().eval("window.__velmoUpdate && window.__velmoUpdate(\"1.0.8\")");  // as the host calls it
  EXPECT_EQ(banner(page()), json({{"count", 1},
                                  {"parent", "body"},
                                  {"tag", "DIV"},
                                  {"role", "status"},
                                  {"style", kBannerStyle},
                                  {"children", {"SPAN", "BUTTON"}},
                                  {"span", "새 판이 있어요 (1.0.8)"},
                                  {"spanNodes", {"#text"}},
                                  {"button", "다시 시작"},
                                  {"buttonNodes", {"#text"}},
                                  {"buttonStyle", kButtonStyle},
                                  {"disabled", false}}));

  // A later announcement, even of another version, changes nothing.
  page().eval("window.__velmoUpdate && window.__velmoUpdate(\"1.0.9\")");
  const json after = banner(page());
  EXPECT_EQ(after["count"], 1);
  EXPECT_EQ(after["span"], "새 판이 있어요 (1.0.8)");
}

// The version is turned into text and cut to 20 units. For example, the markup case cuts to
// "<b>bold</b><img src=", which is exactly 20 characters. It stays a single text node, so nothing
// in it is parsed as HTML.
TEST_F(PageScript, UpdateBannerShowsTheVersionAsTextCutTo20) {
  struct Case {
    std::string version;  // JS expression
    std::string shown;
  };
  const Case cases[] = {
      {"'1.0.8'", "1.0.8"},
      {"'1234567890abcdefghijKLMNOPQRST'", "1234567890abcdefghij"},
      {"'<b>bold</b><img src=x onerror=alert(1)>'", "<b>bold</b><img src="},
      {"108", "108"},
  };
  ASSERT_TRUE(page().open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The shown banner is removed first, because while a banner exists a new announcement changes
    // nothing.
    page().js("const b = document.getElementById('velmo-upd'); if (b) b.remove(); __velmoUpdate(" +
              c.version + "); return null;");
    const json b = banner(page());
    EXPECT_EQ(b["span"], "새 판이 있어요 (" + c.shown + ")");
    EXPECT_EQ(b["spanNodes"], json::array({"#text"}));
  }
}

TEST_F(PageScript, UpdateBannerGoesToTheRootWhenThereIsNoBody) {
  ASSERT_TRUE(page().open());
  // Without a body, the banner is added to documentElement instead.
  page().js("document.body.remove(); __velmoUpdate('1.0.8'); return null;");
  EXPECT_EQ(banner(page())["parent"], "root");
}

TEST_F(PageScript, UpdateBannerWaitsForADocumentThatHasNoElementYet) {
  ASSERT_TRUE(page().open());
  // document.open leaves a document with no element. The announcement waits and is not dropped.
  // The banner appears in the body once the written document has one.
  const json r = page().js(R"(
    document.open();  // an empty document, still loading
    const root = document.documentElement;
    __velmoUpdate('1.0.8');
    const early = !!document.getElementById('velmo-upd');
    document.write('<!doctype html><html><body><p>new</p></body></html>');
    document.close();
    await __until(() => document.getElementById('velmo-upd'));
    return {root: root === null, early};)");
  EXPECT_EQ(r, json({{"root", true}, {"early", false}}));
  const json b = banner(page());
  EXPECT_EQ(b["parent"], "body");
  EXPECT_EQ(b["span"], "새 판이 있어요 (1.0.8)");
}

TEST_F(PageScript, RestartButtonDisablesItselfAndAsksForTheUpdate) {
  struct Case {
    json answer;
    bool disabled_after;
  };
  // When update_now succeeds, the button stays disabled. When it is rejected, the button is
  // enabled again.
  const Case cases[] = {{{{"value", nullptr}}, true}, {{{"reject", "refused"}}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    ASSERT_TRUE(page().open(PageOptions().answer("update_now", c.answer)));
    const json r = page().js(R"(
      __velmoUpdate('1.0.8');
      const button = document.querySelector('#velmo-upd button');
      __calls.length = 0;
      button.click();
      const during = button.disabled;
      await __tick(20);
      const after = button.disabled;
      if (!after) { button.click(); await __tick(20); }
      return {during, after, calls: __calls, unhandled: await __unhandledNow()};)");
    EXPECT_EQ(r["during"], true);
    EXPECT_EQ(r["after"], c.disabled_after);
    // A re-enabled button works again.
    const json one = {{"cmd", "update_now"}, {"args", json::object()}};
    EXPECT_EQ(r["calls"], c.disabled_after ? json::array({one}) : json::array({one, one}));
    EXPECT_EQ(r["unhandled"], json::array());
  }
}

// At load, a non-empty version from update_ready shows the banner, even when the answer comes 200
// ms late. A null version, an empty version or a rejection shows none. In every case update_ready
// is the only call.
TEST_F(PageScript, AtLoadAPendingUpdateShowsTheBanner) {
  struct Case {
    json answer;
    const char* shown;  // null: no banner
  };
  const Case cases[] = {
      {{{"value", "1.0.8"}}, "새 판이 있어요 (1.0.8)"},
      {{{"value", "1.0.9"}, {"delay", 200}}, "새 판이 있어요 (1.0.9)"},
      {{{"value", nullptr}}, nullptr},
      {{{"value", ""}}, nullptr},
      {{{"reject", "Command update_ready not allowed by ACL"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    ASSERT_TRUE(page().open(PageOptions().answer("update_ready", c.answer)));
    // An answer that comes at once would show the banner within the first few milliseconds.
    const std::string wait_ms = c.shown ? "__limit" : "300";
    // A shown banner is waited for as long as the harness allows. A missing one is given 300 ms to
    // prove it stays absent.
    const json r = page().js("await __until(() => document.getElementById('velmo-upd'), " + wait_ms +
                             "); return {unhandled: await __unhandledNow()};");
    EXPECT_EQ(r["unhandled"], json::array());
    ASSERT_EQ(page().calls().size(), 1u);
    EXPECT_EQ(page().calls()[0], json({{"cmd", "update_ready"}, {"args", json::object()}}));
    const json b = banner(page());
    if (c.shown) {
      EXPECT_EQ(b["span"], c.shown);
      EXPECT_EQ(b["count"], 1);
    } else {
      EXPECT_TRUE(b.is_null()) << b;
    }
  }
}

}  // namespace
