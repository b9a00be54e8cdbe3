/*
 * Tests the origin checks and the routing of addresses that leave the window. same_origin compares
 * scheme, host without case, and effective port; addresses with no usable origin never match.
 * is_app_origin asks the web view for the address it shows now. Called off the main thread, it
 * posts that request to the main thread and waits for a pump to answer it, and it gives false once
 * the event loop has ended. open_external sends lower-case http and https addresses to the browser
 * and everything else to the opener, which also serves as the fallback when the browser cannot
 * start.
 */
#include <gtest/gtest.h>

#include "shell.hpp"
#include "shell/origin.hpp"

namespace velmora {
namespace {

using testing::kHome;
using testing::Shell;

// The expected launch record of the default browser on Windows: rundll32 with url.dll's protocol
// handler and the address as its second argument.
ProcessSpec browser(const std::string& url) {
  return ProcessSpec{"rundll32", {"url.dll,FileProtocolHandler", url}, true};
}

// The address is the bare origin, with no trailing slash and no path.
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
  // Rules traced by the cases: for https, 443 is the same as no port; http with :443 still differs
  // by scheme; user info is ignored; a host that only begins with the application's host differs;
  // wss differs. Empty and unparsable input is false, and data, file and about addresses match
  // nothing, not even themselves. The last case shows the rule applies to any origin, not only the
  // application's.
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
    // Every pair is checked in both orders, so the comparison must be symmetric.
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
    // One Shell serves every case; each case replaces the address the web view reports.
    shell.backend.set_page_url("main", c.page);
    EXPECT_EQ(is_app_origin(*shell.app, "main"), c.app) << "'" << c.page << "'";
  }
  // An unknown window label gives false rather than an error.
  EXPECT_FALSE(is_app_origin(*shell.app, "no-such-window"));
  shell.backend.set_page_url("main", kHome);
  // When the web view cannot report its address, the guard answers false.
  shell.backend.fail("webview_current_url");
  EXPECT_FALSE(is_app_origin(*shell.app, "main"));
}

TEST(Origin, OffTheMainThreadTheGuardWaitsForTheMainThreadToAnswer) {
  Shell shell;
  // The request is served on the main thread: until it pumps, the asking thread waits.
  auto pending = std::async(std::launch::async, [&] { return is_app_origin(*shell.app, "main"); });
  // After 50 ms with no pump, the asking thread is still blocked.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.backend.pump();
  EXPECT_TRUE(pending.get());

  shell.backend.set_page_url("main", "about:blank");
  // off_main pumps while it waits, so the posted request is answered and the verdict is still
  // false for non-application pages.
  EXPECT_FALSE(shell.off_main([&] { return is_app_origin(*shell.app, "main"); }));
  shell.backend.set_page_url("main", "https://elsewhere.example/");
  EXPECT_FALSE(shell.off_main([&] { return is_app_origin(*shell.app, "main"); }));
}

TEST(Origin, OffTheMainThreadTheGuardGivesFalseOnceTheEventLoopHasEnded) {
  Shell shell;
  // The loop has ended: nothing can be posted, and a request already queued is dropped unanswered.
  auto pending = std::async(std::launch::async, [&] { return is_app_origin(*shell.app, "main"); });
  // The pause lets the request be queued before the loop ends, so the dropped-request path is the
  // one exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Clearing the sink ends the event loop.
  shell.backend.set_sink(nullptr);
  // The 10-second bound turns a guard that never returns into a failure instead of a hung test.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the guard hangs";
  EXPECT_FALSE(pending.get());
  // A request made after the end cannot be posted at all and must also give false.
  auto later = std::async(std::launch::async, [&] { return is_app_origin(*shell.app, "main"); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the guard hangs";
  EXPECT_FALSE(later.get());
}

TEST(Navigation, AddressesOfTheApplicationAndNonWebSchemesStayInTheWindow) {
  Shell shell;
  for (const char* url :
       {"https://app.velmora.example/s/room/chat/x?solo=1", "https://APP.velmora.example:443/a#b",
        "about:blank", "data:text/html,<p>hi</p>", "velmora://localhost/"}) {
    // True means the window keeps the address exactly as given.
    EXPECT_TRUE(shell.backend.web_navigation("main", url)) << url;
    EXPECT_EQ(shell.backend.window("main")->url, url);
  }
  EXPECT_TRUE(shell.backend.processes().empty());
  EXPECT_TRUE(shell.backend.opened().empty());
}

TEST(Navigation, SchemesOfOtherProgramsGoToTheOpenerAndTheWindowKeepsItsPage) {
  Shell shell;
  // Every scheme other than http and https is handed to the opener, and the window keeps kHome.
  const std::vector<std::string> urls = {"mailto:someone@example.com", "tel:+82-2-555-0100",
                                         "zoommtg://zoom.us/join?confno=1", "ftp://files.example/a"};
  for (const auto& url : urls) {
    EXPECT_FALSE(shell.backend.web_navigation("main", url)) << url;
    EXPECT_EQ(shell.backend.window("main")->url, kHome) << url;
  }
  EXPECT_EQ(shell.backend.opened(), urls);
  EXPECT_TRUE(shell.backend.processes().empty());
  // A failing opener leaves the page all the same.
  shell.backend.fail("open_with_default");
  EXPECT_FALSE(shell.backend.web_navigation("main", "mailto:x@example.com"));
  EXPECT_EQ(shell.backend.window("main")->url, kHome);
}

TEST(Navigation, OtherWebAddressesOpenInTheBrowserAndTheWindowKeepsItsPage) {
  struct Case {
    const char* url;
    const char* launched;  // the address as the browser receives it: the parser's serialisation
  };
  // The browser gets the parser's form of the address, with lower-case scheme and host and "/"
  // added for an empty path. Non-default ports, plain http and subdomains make the address
  // foreign.
  for (const auto& c : std::initializer_list<Case>{
           {"https://elsewhere.example/a?b=c#d", "https://elsewhere.example/a?b=c#d"},
           {"HTTPS://Elsewhere.Example", "https://elsewhere.example/"},
           {"http://app.velmora.example/home", "http://app.velmora.example/home"},
           {"https://app.velmora.example:8443/", "https://app.velmora.example:8443/"},
           {"https://sub.app.velmora.example/", "https://sub.app.velmora.example/"},
       }) {
    Shell shell;
    EXPECT_FALSE(shell.backend.web_navigation("main", c.url)) << c.url;
    EXPECT_EQ(shell.backend.window("main")->url, kHome) << c.url;
    EXPECT_EQ(shell.backend.processes(), std::vector<ProcessSpec>{browser(c.launched)}) << c.url;
    EXPECT_TRUE(shell.backend.opened().empty()) << c.url;
  }
}

TEST(Navigation, WhenTheBrowserCannotStartTheOpenerGetsTheAddress) {
  Shell shell;
  // When spawning the browser fails, the same address goes to the opener instead.
  shell.backend.fail("spawn_process");
  EXPECT_FALSE(shell.backend.web_navigation("main", "https://elsewhere.example/a"));
  EXPECT_EQ(shell.backend.opened(), std::vector<std::string>{"https://elsewhere.example/a"});
  EXPECT_EQ(shell.backend.window("main")->url, kHome);
  // A failing opener changes nothing: the navigation is refused all the same.
  shell.backend.fail("open_with_default");
  EXPECT_FALSE(shell.backend.web_navigation("main", "https://elsewhere.example/b"));
  EXPECT_EQ(shell.backend.window("main")->url, kHome);
}

TEST(Navigation, SignInStartAddressesGoToTheBrowserSignInInstead) {
  struct Case {
    const char* url;
    const char* request;  // the start of the address the browser receives; nullptr: the window loads it
  };
  // Only exact /auth/<provider>/start paths, with optional trailing slashes, are redirected. The
  // appended parameters join an existing query with "&", and the fragment is removed.
  for (const auto& c : std::initializer_list<Case>{
           {"https://app.velmora.example/auth/google/start",
            "https://app.velmora.example/auth/google/start?app=desktop&port="},
           {"https://APP.velmora.example:443/auth/kakao/start/?next=%2Fhome",
            "https://app.velmora.example/auth/kakao/start/?next=%2Fhome&app=desktop&port="},
           {"https://app.velmora.example/auth/naver/start///#x",
            "https://app.velmora.example/auth/naver/start///?app=desktop&port="},
           {"https://app.velmora.example/auth/Google/start", nullptr},
           {"https://app.velmora.example/auth//start", nullptr},
           {"https://app.velmora.example/auth/google/start/x", nullptr},
           {"https://app.velmora.example/auth/google", nullptr},
       }) {
    Shell shell;
    const bool sign_in = c.request != nullptr;
    EXPECT_EQ(shell.backend.web_navigation("main", c.url), !sign_in) << c.url;
    EXPECT_EQ(shell.backend.window("main")->url, sign_in ? kHome : c.url);
    const auto processes = shell.backend.processes();
    ASSERT_EQ(processes.size(), sign_in ? 1u : 0u) << c.url;
    if (sign_in) {
      // Only a prefix is compared, because the port number after "port=" is chosen at run time.
      EXPECT_EQ(processes[0].args.at(1).rfind(c.request, 0), 0u) << processes[0].args.at(1);
    }
  }
  // A start address of another origin is an outside link like any other.
  Shell shell;
  EXPECT_FALSE(shell.backend.web_navigation("main", "https://elsewhere.example/auth/google/start"));
  EXPECT_EQ(shell.backend.processes(),
            std::vector<ProcessSpec>{browser("https://elsewhere.example/auth/google/start")});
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
    Shell shell;
    open_external(*shell.app, c.url);
    if (c.browser) {
      EXPECT_EQ(shell.backend.processes(), std::vector<ProcessSpec>{browser(c.url)}) << c.url;
      EXPECT_TRUE(shell.backend.opened().empty()) << c.url;
    } else {
      EXPECT_TRUE(shell.backend.processes().empty()) << c.url;
      // The opener receives the address unchanged, including the empty string.
      EXPECT_EQ(shell.backend.opened(), std::vector<std::string>{c.url}) << c.url;
    }
  }
}

TEST(OpenExternal, WhenTheBrowserCannotStartTheOpenerGetsTheAddress) {
  Shell shell;
  // With the launch failing, no process is recorded and the address reaches the opener once.
  shell.backend.fail("spawn_process");
  open_external(*shell.app, "https://elsewhere.example/a");
  EXPECT_TRUE(shell.backend.processes().empty());
  EXPECT_EQ(shell.backend.opened(), std::vector<std::string>{"https://elsewhere.example/a"});
}

}  // namespace
}  // namespace velmora
