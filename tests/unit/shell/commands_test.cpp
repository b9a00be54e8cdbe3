/*
 * Drives the shell's open_link, window and badge commands through the Shell fixture. The fixture
 * calls a command as a given window label and page, then reads the in-memory backend's windows,
 * processes and log. open_link sends an address to one of four routes: a new chat window labelled
 * with the clock in milliseconds, navigation of the calling window, the external browser, or
 * nothing. Window commands and the badge act only on the calling window. The guard looks at the
 * page the web view shows when the call runs, and a refused call answers normally but changes
 * nothing.
 */
#include <gtest/gtest.h>

#include "context/assets/badges.hpp"
#include "shell.hpp"
#include "support/png/png.hpp"

namespace velmora {
namespace {

using testing::browser;
using testing::effects;
using testing::kHome;
using testing::kLocalPage;
using testing::Shell;

// ---- open_link

enum class Route { Chat, Navigate, Browser, Nothing };

// One address and the route it must take. href holds the normalised address only where it differs
// from url.
struct LinkCase {
  const char* url;
  Route route;
  const char* href = nullptr;  // the address the chat window or the navigation gets, when not `url` itself
};

// Gives gtest a readable name for a failing parameter, made of the address alone.
void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << "'" << c.url << "'";
}

class OpenLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OpenLink, RoutesTheAddress) {
  const LinkCase& c = GetParam();
  const std::string href = c.href ? c.href : c.url;
  Shell shell;
  // The clock is fixed so a chat window's label is known in advance: solo- followed by
  // 1765000000123.
  shell.backend.set_now_unix_ms(1'765'000'000'123);
  // Effects after this mark belong to this one call.
  auto mark = shell.mark();
  auto outcome = shell.call("main", "open_link", {{"url", c.url}});
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  // open_link answers null to the page on every route, so the route shows only in the backend.
  EXPECT_TRUE(outcome.value.is_null());

  const auto main = shell.backend.window("main");
  ASSERT_TRUE(main.has_value());
  const auto labels = shell.backend.window_labels();
  const auto fx = effects(shell.log_since(mark));
  switch (c.route) {
    case Route::Chat: {
      EXPECT_EQ(labels, (std::vector<std::string>{"main", "solo-1765000000123"}));
      auto chat = shell.backend.window("solo-1765000000123");
      ASSERT_TRUE(chat.has_value());
      // The chat window gets a fixed size of 420 by 680 with a minimum of 340 by 420, and main
      // stays on the home page.
      EXPECT_EQ(chat->spec.url, href);
      EXPECT_EQ(chat->spec.width, 420.0);
      EXPECT_EQ(chat->spec.height, 680.0);
      EXPECT_EQ(chat->spec.min_width, 340.0);
      EXPECT_EQ(chat->spec.min_height, 420.0);
      EXPECT_EQ(chat->decorations, Decorations::On);
      EXPECT_TRUE(shell.app->find_webview_window("solo-1765000000123"));
      EXPECT_EQ(main->url, kHome);
      break;
    }
    case Route::Navigate:
      EXPECT_EQ(labels, std::vector<std::string>{"main"});
      EXPECT_EQ(main->url, href);
      // Navigation must also pass the backend's navigation check, which logs the label and the
      // address it allowed.
      EXPECT_TRUE(shell.backend.logged("navigation_allowed main " + href));
      break;
    case Route::Browser:
      EXPECT_EQ(labels, std::vector<std::string>{"main"});
      EXPECT_EQ(main->url, kHome);
      EXPECT_EQ(shell.backend.processes(), std::vector<ProcessSpec>{browser(c.url)});
      break;
    case Route::Nothing:
      // A refused address leaves no effect in the log at all.
      EXPECT_EQ(fx, std::vector<std::string>{});
      EXPECT_EQ(main->url, kHome);
      break;
  }
  // Outside the browser route, no process is started and the backend's opened list stays empty.
  if (c.route != Route::Browser) {
    EXPECT_TRUE(shell.backend.processes().empty());
    EXPECT_TRUE(shell.backend.opened().empty());
  }
}

// A chat link needs https on the application's host, a path of s, a room, chat and one id, and a
// solo query parameter equal to 1 after percent-decoding. Extra slashes, an empty room, other
// parameters and a fragment do not matter. Host case and port 443 are normalised away, and
// non-ASCII path text is percent-encoded. In these cases, other addresses on the origin navigate,
// lower-case http or https elsewhere goes to the browser, and everything else does nothing.
INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenLink,
    ::testing::Values(LinkCase{"https://app.velmora.example/s/room/chat/x?solo=1", Route::Chat},
                      LinkCase{"https://app.velmora.example/s/room/chat/x/?solo=1", Route::Chat},
                      LinkCase{"https://app.velmora.example//s/room/chat/x//?solo=1", Route::Chat},
                      LinkCase{"https://app.velmora.example/s//chat/x?solo=1", Route::Chat},
                      LinkCase{"https://app.velmora.example/s/room/chat/x?solo=0&solo=1", Route::Chat},
                      LinkCase{"https://app.velmora.example/s/room/chat/x?a=b&solo=1#m5", Route::Chat},
                      LinkCase{"https://app.velmora.example/s/room/chat/x?solo=%31", Route::Chat},
                      LinkCase{"https://app.velmora.example/s/room/chat/x?sol%6F=1", Route::Chat},
                      LinkCase{"https://APP.velmora.example:443/s/room/chat/x?solo=1", Route::Chat,
                               "https://app.velmora.example/s/room/chat/x?solo=1"},
                      LinkCase{"https://app.velmora.example/s/방/chat/x?solo=1", Route::Chat,
                               "https://app.velmora.example/s/%EB%B0%A9/chat/x?solo=1"},
                      LinkCase{"https://app.velmora.example/s/room/chat/x/y?solo=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example/s/room/chat?solo=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example/s/room/chat/x?solo=true", Route::Navigate},
                      LinkCase{"https://app.velmora.example/s/room/chat/x?solo=1+", Route::Navigate},
                      LinkCase{"https://app.velmora.example/s/room/chat/x?SOLO=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example/s/room/chat/x", Route::Navigate},
                      LinkCase{"https://app.velmora.example/s/room/chat/x#solo=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example/S/room/chat/x?solo=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example/s/room/Chat/x?solo=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example/t/room/chat/x?solo=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example/settings?tab=1", Route::Navigate},
                      LinkCase{"https://app.velmora.example", Route::Navigate,
                               "https://app.velmora.example/"},
                      LinkCase{"HTTPS://elsewhere.example/", Route::Nothing},
                      LinkCase{"Http://elsewhere.example/", Route::Nothing},
                      LinkCase{"mailto:someone@example.com", Route::Nothing},
                      LinkCase{"file:///C:/Windows/System32/calc.exe", Route::Nothing},
                      LinkCase{"javascript:alert(1)", Route::Nothing},
                      LinkCase{"ftp://files.example/f.txt", Route::Nothing},
                      LinkCase{"/s/room/chat/x?solo=1", Route::Nothing}, LinkCase{"", Route::Nothing},
                      LinkCase{"https://elsewhere.example/a?b=c", Route::Browser},
                      LinkCase{"http://elsewhere.example/", Route::Browser},
                      LinkCase{"http://app.velmora.example/s/room/chat/x?solo=1", Route::Browser},
                      LinkCase{"https://app.velmora.example:8443/home", Route::Browser},
                      LinkCase{"https://app.velmora.example.evil/s/room/chat/x?solo=1", Route::Browser},
                      LinkCase{"https://not a host/", Route::Browser}));

// Chat windows are told apart only by their label. So a second chat link in the same millisecond
// is answered null but makes no window, and the first window keeps its address.
TEST(OpenLinkChat, TheLabelIsTheClockInMillisecondsAndASecondWindowInTheSameMillisecondIsNotMade) {
  Shell shell;
  const json link = {{"url", "https://app.velmora.example/s/room/chat/x?solo=1"}};
  shell.backend.set_now_unix_ms(1'765'000'000'500);
  EXPECT_TRUE(shell.call("main", "open_link", link).value.is_null());
  auto other =
      shell.call("main", "open_link", {{"url", "https://app.velmora.example/s/other/chat/y?solo=1"}});
  EXPECT_FALSE(other.rejected) << other.reason;
  EXPECT_TRUE(other.value.is_null());
  EXPECT_EQ(shell.backend.window_labels(), (std::vector<std::string>{"main", "solo-1765000000500"}));
  EXPECT_EQ(shell.backend.window("solo-1765000000500")->spec.url, link["url"]);

  // The same address a millisecond later: a second window.
  shell.backend.set_now_unix_ms(1'765'000'000'501);
  EXPECT_TRUE(shell.call("main", "open_link", link).value.is_null());
  EXPECT_EQ(shell.backend.window_labels(),
            (std::vector<std::string>{"main", "solo-1765000000500", "solo-1765000000501"}));

  // A clock before the epoch counts as 0.
  shell.backend.set_now_unix_ms(-5);
  EXPECT_TRUE(shell.call("main", "open_link", link).value.is_null());
  EXPECT_TRUE(shell.backend.window("solo-0").has_value());

  // A chat window's own links: a chat window opens another one, and an address of the application
  // navigates the chat window itself.
  shell.backend.set_now_unix_ms(1'765'000'000'900);
  EXPECT_TRUE(shell.call("solo-1765000000500", "open_link", link).value.is_null());
  EXPECT_TRUE(shell.backend.window("solo-1765000000900").has_value());
  EXPECT_TRUE(shell.call("solo-1765000000500", "open_link", {{"url", "https://app.velmora.example/s/room"}})
                  .value.is_null());
  EXPECT_EQ(shell.backend.window("solo-1765000000500")->url, "https://app.velmora.example/s/room");
  EXPECT_EQ(shell.backend.window("main")->url, kHome);
}

// The web view shows the local page, so the guard refuses every route. Each call still answers
// null without rejection, and nothing follows from it.
TEST(OpenLinkChat, NothingHappensWhenTheGuardRefuses) {
  Shell shell;
  shell.backend.set_page_url("main", kLocalPage);
  auto mark = shell.mark();
  for (const char* url : {"https://app.velmora.example/s/room/chat/x?solo=1",
                          "https://app.velmora.example/home", "https://elsewhere.example/"}) {
    auto outcome = shell.call("main", "open_link", {{"url", url}});
    EXPECT_FALSE(outcome.rejected) << outcome.reason;
    EXPECT_TRUE(outcome.value.is_null());
  }
  EXPECT_EQ(effects(shell.log_since(mark)), std::vector<std::string>{});
  EXPECT_EQ(shell.backend.window("main")->url, kLocalPage);
}

// ---- Window commands

TEST(WindowCommands, ActOnTheCallingWindow) {
  Shell shell;
  shell.backend.set_now_unix_ms(1'765'000'000'000);
  ASSERT_TRUE(shell.call("main", "open_link", {{"url", "https://app.velmora.example/s/r/chat/c?solo=1"}})
                  .value.is_null());
  // The chat window's label follows from the clock set above.
  const std::string chat = "solo-1765000000000";
  ASSERT_TRUE(shell.backend.window(chat).has_value());

  // Each step is checked on both windows, to show that it changed only the window that made the
  // call.
  EXPECT_TRUE(shell.call(chat, "win_min").value.is_null());
  EXPECT_TRUE(shell.backend.window(chat)->minimised);
  EXPECT_FALSE(shell.backend.window("main")->minimised);

  EXPECT_TRUE(shell.call(chat, "win_drag").value.is_null());
  EXPECT_EQ(shell.backend.window(chat)->drags, 1);
  EXPECT_EQ(shell.backend.window("main")->drags, 0);
  EXPECT_TRUE(shell.call("main", "win_drag").value.is_null());
  EXPECT_EQ(shell.backend.window("main")->drags, 1);

  EXPECT_TRUE(shell.call("main", "win_min").value.is_null());
  EXPECT_TRUE(shell.backend.window("main")->minimised);

  EXPECT_TRUE(shell.call(chat, "win_max_toggle").value.is_null());
  EXPECT_TRUE(shell.backend.window(chat)->maximised);
  EXPECT_FALSE(shell.backend.window("main")->maximised);
  // win_state answers whether the calling window is maximised: true for the chat window and false
  // for main.
  EXPECT_EQ(shell.call(chat, "win_state").value, true);
  EXPECT_EQ(shell.call("main", "win_state").value, false);
}

// From an unmaximised window, three toggles give maximised, restored, maximised, and win_state
// reads the same each time.
TEST(WindowCommands, MaxToggleAlternatesAndWinStateFollows) {
  Shell shell;
  EXPECT_EQ(shell.call("main", "win_state").value, false);
  for (bool maximised : {true, false, true}) {
    EXPECT_TRUE(shell.call("main", "win_max_toggle").value.is_null());
    EXPECT_EQ(shell.backend.window("main")->maximised, maximised);
    EXPECT_EQ(shell.call("main", "win_state").value, maximised);
  }
  // When the state cannot be read the window counts as not maximised: the toggle maximises, the state is
  // false.
  shell.backend.fail("window_is_maximised");
  EXPECT_EQ(shell.call("main", "win_state").value, false);
  (void)shell.backend.window_unmaximise("main");
  // The loop left main maximised, so it was restored just above. That lets this toggle show that
  // an unreadable state counts as not maximised.
  EXPECT_TRUE(shell.call("main", "win_max_toggle").value.is_null());
  EXPECT_TRUE(shell.backend.window("main")->maximised);
  // A failing window operation still answers normally.
  shell.backend.fail("window_minimise");
  auto outcome = shell.call("main", "win_min");
  EXPECT_FALSE(outcome.rejected);
  EXPECT_TRUE(outcome.value.is_null());
}

// Closing depends on the window. Main is hidden to the tray without the application exiting, while
// a chat window is closed and removed from both the backend and the app.
TEST(WindowCommands, WinCloseHidesTheMainWindowAndClosesAChatWindow) {
  Shell shell;
  shell.backend.set_now_unix_ms(1'765'000'000'000);
  ASSERT_TRUE(shell.call("main", "open_link", {{"url", "https://app.velmora.example/s/r/chat/c?solo=1"}})
                  .value.is_null());
  const std::string chat = "solo-1765000000000";

  EXPECT_TRUE(shell.call("main", "win_close").value.is_null());
  shell.expect_hidden_to_tray();
  EXPECT_FALSE(shell.backend.logged("app_exit 0"));

  EXPECT_TRUE(shell.call(chat, "win_close").value.is_null());
  EXPECT_FALSE(shell.backend.window(chat).has_value());
  EXPECT_FALSE(shell.app->find_webview_window(chat));
  // The page the gate sees is given explicitly. The call passes the gate and is rejected only
  // because the label no longer names a window.
  EXPECT_EQ(shell.call(chat, "win_state", json::object(), std::string(kHome)).reason,
            "the calling web view is not a web-view window");
  EXPECT_TRUE(shell.backend.window("main").has_value());
}

// page_call returns a future, so the answer can be checked before the main thread's queue runs.
TEST(WindowCommands, WinCloseAnswersBeforeTheWindowCloses) {
  Shell shell;
  auto pending = shell.backend.page_call("main", "win_close", json::object());
  // Answered on the spot; the close request waits in the main thread's queue.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(pending.get().value.is_null());
  EXPECT_TRUE(shell.backend.window("main")->visible);
  // pump runs the queued close request, and only then is main hidden.
  shell.backend.pump();
  EXPECT_FALSE(shell.backend.window("main")->visible);
}

// ---- Badge

Image decoded(std::span<const uint8_t> png) {
  // The picture must decode to 32 by 32. On a failure an empty image is returned, so the
  // comparison that follows fails instead of reading a missing value.
  auto image = image_from_png(png);
  EXPECT_TRUE(image.ok());
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  return image.ok() ? *image : Image{};
}

// A count from 1 to 99 shows picture n minus 1 of the table. Any count from 100 up to the largest
// 32-bit value shows the overflow picture, and 0 removes the overlay.
TEST(Badge, ShowsThePictureOfTheCountOrTheOverflowPictureAndZeroClears) {
  struct Case {
    uint64_t n;
    std::optional<Image> picture;
  };
  const Image overflow = decoded(BADGE_OVERFLOW_IMAGE);
  const std::vector<Case> cases = {
      {1, decoded(BADGE_IMAGES[0])},
      {2, decoded(BADGE_IMAGES[1])},
      {42, decoded(BADGE_IMAGES[41])},
      {99, decoded(BADGE_IMAGES[98])},
      {100, overflow},
      {9999, overflow},
      {4294967295ull, overflow},
      {0, std::nullopt},
  };
  // The compared pictures must differ, or a wrong choice among them would go unnoticed.
  EXPECT_NE(*cases[0].picture, *cases[1].picture);
  EXPECT_NE(*cases[3].picture, overflow);
  Shell shell;
  for (const auto& c : cases) {
    // Start from another picture, so that every case changes the overlay.
    ASSERT_TRUE(shell.call("main", "badge", {{"n", 7}}).value.is_null());
    // The reset is checked too, so a case's result cannot be left over from the case before it.
    ASSERT_EQ(shell.backend.window("main")->overlay, decoded(BADGE_IMAGES[6]));
    auto outcome = shell.call("main", "badge", {{"n", c.n}});
    EXPECT_FALSE(outcome.rejected) << outcome.reason;
    EXPECT_TRUE(outcome.value.is_null());
    EXPECT_EQ(shell.backend.window("main")->overlay, c.picture) << "n = " << c.n;
  }
}

// Overlays are kept per window. The chat window's overflow picture, and its later clearing, leave
// main showing picture 2 for its count of 3.
TEST(Badge, AChatWindowsBadgeLeavesTheMainWindowsOverlayAlone) {
  Shell shell;
  shell.backend.set_now_unix_ms(1'765'000'000'000);
  ASSERT_TRUE(shell.call("main", "open_link", {{"url", "https://app.velmora.example/s/r/chat/c?solo=1"}})
                  .value.is_null());
  const std::string chat = "solo-1765000000000";
  ASSERT_TRUE(shell.call("main", "badge", {{"n", 3}}).value.is_null());
  ASSERT_TRUE(shell.call(chat, "badge", {{"n", 150}}).value.is_null());
  EXPECT_EQ(shell.backend.window(chat)->overlay, decoded(BADGE_OVERFLOW_IMAGE));
  EXPECT_EQ(shell.backend.window("main")->overlay, decoded(BADGE_IMAGES[2]));
  ASSERT_TRUE(shell.call(chat, "badge", {{"n", 0}}).value.is_null());
  EXPECT_FALSE(shell.backend.window(chat)->overlay.has_value());
  EXPECT_EQ(shell.backend.window("main")->overlay, decoded(BADGE_IMAGES[2]));
}

TEST(Badge, ARefusedPageLeavesTheOverlayAsItWas) {
  Shell shell;
  ASSERT_TRUE(shell.call("main", "badge", {{"n", 3}}).value.is_null());
  // The guard refuses each shown page, so for 0, 5 and 100 alike the overlay stays at the picture
  // set for 3.
  for (const char* shown : {kLocalPage, "about:blank", "https://elsewhere.example/"}) {
    shell.backend.set_page_url("main", shown);
    for (uint32_t n : {0u, 5u, 100u}) {
      // The gate saw the page that made the call; the web view shows `shown` by the time the guard asks.
      const std::string called_from = std::string(shown) == kLocalPage ? kLocalPage : kHome;
      auto outcome = shell.call("main", "badge", {{"n", n}}, called_from);
      EXPECT_FALSE(outcome.rejected) << outcome.reason;
      EXPECT_TRUE(outcome.value.is_null());
      EXPECT_EQ(shell.backend.window("main")->overlay, decoded(BADGE_IMAGES[2])) << shown << " n = " << n;
    }
  }
}

// The backend fails the overlay operation, yet the command is not rejected and answers null as
// usual.
TEST(Badge, AFailingOverlayOperationStillAnswersNull) {
  Shell shell;
  shell.backend.fail("window_set_overlay_icon");
  auto outcome = shell.call("main", "badge", {{"n", 3}});
  EXPECT_FALSE(outcome.rejected) << outcome.reason;
  EXPECT_TRUE(outcome.value.is_null());
}

}  // namespace
}  // namespace velmora
