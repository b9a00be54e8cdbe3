/*
 * Tests origin handling. app_url gives the application's bare https origin, and same_origin
 * compares two addresses by scheme, host and effective port. is_app_origin asks the backend which
 * page a window shows and checks that page against the application's origin. The Shell helper
 * supplies a memory backend whose page addresses, failures and event pump the tests drive,
 * including from another thread. There the check must wait for the main thread to pump, or return
 * false once the loop has ended. open_external is tested for which addresses spawn the browser and
 * which go to the opener.
 */
#include <gtest/gtest.h>

#include "core/origin.hpp"
#include "shell.hpp"

namespace velmora {
namespace {

using testing::browser;
using testing::kHome;
using testing::Shell;

TEST(Origin, TheApplicationsAddressIsABareHttpsOrigin) {
  EXPECT_EQ(app_url(), "https://app.velmora.example");
}

TEST(Origin, SameOriginComparesSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::string app = app_url();
  // Each pair is checked both ways, so same_origin must be symmetric. Case differences, an
  // explicit 443 and user info are ignored. A different port, scheme or host label fails. Empty
  // text, text without a scheme and opaque data, file and about addresses also fail, even against
  // themselves.
  for (const auto& c : std::initializer_list<Case>{
           {app.c_str(), "https://app.velmora.example", true},
           {app.c_str(), "https://app.velmora.example/", true},
           {app.c_str(), "https://app.velmora.example/s/room/chat/x?solo=1#top", true},
           {app.c_str(), "https://app.velmora.example:443/home", true},
           {app.c_str(), "https://APP.VELMORA.EXAMPLE/home", true},
           {app.c_str(), "HTTPS://app.velmora.example/", true},
           {app.c_str(), "https://user:pw@app.velmora.example/", true},
           {app.c_str(), "https://app.velmora.example:8443/", false},
           {app.c_str(), "http://app.velmora.example/", false},
           {app.c_str(), "http://app.velmora.example:443/", false},
           {app.c_str(), "https://sub.app.velmora.example/", false},
           {app.c_str(), "https://velmora.example/", false},
           {app.c_str(), "https://app.velmora.example.evil/", false},
           {app.c_str(), "wss://app.velmora.example/", false},
           {app.c_str(), "", false},
           {app.c_str(), "app.velmora.example", false},
           {app.c_str(), "word", false},
           {app.c_str(), "https://", false},
           {"", "", false},
           {"data:text/plain,hi", "data:text/plain,hi", false},
           {"file:///tmp/a.html", "file:///tmp/a.html", false},
           {"about:blank", "about:blank", false},
           {"https://elsewhere.example/a", "https://elsewhere.example:443/b", true},
       }) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(same_origin(c.b, c.a), c.same) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

TEST(Origin, TheGuardJudgesThePageTheWindowShowsNow) {
  Shell shell;
  struct Case {
    const char* page;  // empty: the web view shows no page
    bool app;
  };
  for (const auto& c : std::initializer_list<Case>{
           {kHome, true},
           {"https://app.velmora.example:443/s/room/chat/x?solo=1", true},
           {"https://APP.Velmora.example/home", true},
           {"https://app.velmora.example.evil/home", false},
           {"https://app.velmora.example:8443/home", false},
           {"https://app.velmora.example@elsewhere.example/", false},
           {"about:blank", false},
           {"data:text/html,<p>hi</p>", false},
           {"https://elsewhere.example/", false},
           {"http://app.velmora.example/home", false},
           {"velmora://localhost/index.html", false},
           {"not a url", false},
           {"", false},
       }) {
    // The same window is reused, and each case overwrites the page of main before asking.
    shell.backend.set_page_url("main", c.page);
    EXPECT_EQ(is_app_origin(*shell.app, "main"), c.app) << "'" << c.page << "'";
  }
  // An unknown window label gives false rather than an error.
  EXPECT_FALSE(is_app_origin(*shell.app, "no-such-window"));
  shell.backend.set_page_url("main", kHome);
  // When the backend cannot report the current address, the check gives false even though the
  // stored page would pass.
  shell.backend.fail("webview_current_url");
  EXPECT_FALSE(is_app_origin(*shell.app, "main"));
}

TEST(Origin, OffTheMainThreadTheGuardWaitsForTheMainThreadToAnswer) {
  Shell shell;
  // The request is served on the main thread: until it pumps, the asking thread waits.
  auto pending = std::async(std::launch::async, [&] { return is_app_origin(*shell.app, "main"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.backend.pump();
  EXPECT_TRUE(pending.get());

  shell.backend.set_page_url("main", "about:blank");
  // off_main runs the check away from the main thread, and non-application pages must give false
  // there too.
  EXPECT_FALSE(shell.off_main([&] { return is_app_origin(*shell.app, "main"); }));
  shell.backend.set_page_url("main", "https://elsewhere.example/");
  EXPECT_FALSE(shell.off_main([&] { return is_app_origin(*shell.app, "main"); }));
}

TEST(Origin, OffTheMainThreadTheGuardGivesFalseOnceTheEventLoopHasEnded) {
  Shell shell;
  // The loop has ended: nothing can be posted, and a request already queued is dropped unanswered.
  auto pending = std::async(std::launch::async, [&] { return is_app_origin(*shell.app, "main"); });
  // The short sleep lets the request be queued before the sink is removed, so the
  // queued-then-dropped path is covered.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With no sink the backend treats the event loop as ended, and the pending request must still
  // resolve within the 60 s limit.
  shell.backend.set_sink(nullptr);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the guard hangs";
  EXPECT_FALSE(pending.get());
  // A request made after the loop has ended cannot be posted at all, and it must also give false
  // without hanging.
  auto later = std::async(std::launch::async, [&] { return is_app_origin(*shell.app, "main"); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the guard hangs";
  EXPECT_FALSE(later.get());
}

TEST(OpenExternal, OnlyLowerCaseHttpAndHttpsGoToTheBrowser) {
  struct Case {
    const char* url;
    bool browser;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"https://elsewhere.example/a", true},
           {"http://elsewhere.example/a", true},
           {"http://", true},
           {"https://", true},
           {"HTTPS://elsewhere.example/a", false},
           {"Http://elsewhere.example/a", false},
           {"ftp://files.example/f.txt", false},
           {"https:/", false},
           {"https:/elsewhere.example/a", false},
           {"http:elsewhere.example/a", false},
           {"http:", false},
           {"mailto:someone@example.com", false},
           {"", false},
       }) {
    // A fresh Shell per case keeps the recorded processes and opened addresses of one case out of
    // the next.
    Shell shell;
    open_external(*shell.app, c.url);
    if (c.browser) {
      // browser(c.url) builds the process the backend is expected to have spawned for that
      // address, and nothing may also reach the opener.
      EXPECT_EQ(shell.backend.processes(), std::vector<ProcessSpec>{browser(c.url)}) << c.url;
      EXPECT_TRUE(shell.backend.opened().empty()) << c.url;
    } else {
      EXPECT_TRUE(shell.backend.processes().empty()) << c.url;
      EXPECT_EQ(shell.backend.opened(), std::vector<std::string>{c.url}) << c.url;
    }
  }
}

TEST(OpenExternal, WhenTheBrowserCannotStartTheOpenerGetsTheAddress) {
  Shell shell;
  // When spawn_process fails, the address falls back to the opener, so it still opens and no
  // process is recorded.
  shell.backend.fail("spawn_process");
  open_external(*shell.app, "https://elsewhere.example/a");
  EXPECT_TRUE(shell.backend.processes().empty());
  EXPECT_EQ(shell.backend.opened(), std::vector<std::string>{"https://elsewhere.example/a"});
}

}  // namespace
}  // namespace velmora
