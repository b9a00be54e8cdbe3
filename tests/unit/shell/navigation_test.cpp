/*
 * Tests how the main window decides on a navigation, through the in-memory backend. web_navigation
 * returns true when the window may load the address and false when it refuses it and sends the
 * address elsewhere. Pages of the application's origin and the about, data and velmora schemes
 * load in place. Other http and https addresses launch the default browser, other schemes go to
 * the opener, and sign-in start addresses of the application go to the browser with desktop
 * parameters added. Each test then checks the window's address, the processes launched and the
 * addresses given to the opener.
 */
#include <gtest/gtest.h>

#include "shell.hpp"
#include "shell/navigation.hpp"

namespace velmora {
namespace {

using testing::browser;
using testing::kHome;
using testing::Shell;

// The second address still counts as the application's own, because the host is compared without
// case and 443 is the default https port.
TEST(Navigation, AddressesOfTheApplicationAndNonWebSchemesStayInTheWindow) {
  Shell shell;
  for (const char* url :
       {"https://app.velmora.example/s/room/chat/x?solo=1", "https://APP.velmora.example:443/a#b",
        "about:blank", "data:text/html,<p>hi</p>", "velmora://localhost/"}) {
    // Accepted addresses are recorded exactly as passed, with upper-case host and fragment kept,
    // not in a normalised form.
    EXPECT_TRUE(shell.backend.web_navigation("main", url)) << url;
    EXPECT_EQ(shell.backend.window("main")->url, url);
  }
  EXPECT_TRUE(shell.backend.processes().empty());
  EXPECT_TRUE(shell.backend.opened().empty());
}

// ftp is listed with mailto and tel: only http and https go to the browser, so every other scheme
// lands at the opener.
TEST(Navigation, SchemesOfOtherProgramsGoToTheOpenerAndTheWindowKeepsItsPage) {
  Shell shell;
  const std::vector<std::string> urls = {"mailto:someone@example.com", "tel:+82-2-555-0100",
                                         "zoommtg://zoom.us/join?confno=1", "ftp://files.example/a"};
  for (const auto& url : urls) {
    EXPECT_FALSE(shell.backend.web_navigation("main", url)) << url;
    EXPECT_EQ(shell.backend.window("main")->url, kHome) << url;
  }
  // The opener receives each address unchanged and in call order.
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

// The browser launch is tried first, and the opener is the fallback when the launch fails.
TEST(Navigation, WhenTheBrowserCannotStartTheOpenerGetsTheAddress) {
  Shell shell;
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
  // A sign-in start address is /auth/<provider>/start with optional trailing slashes, and the
  // provider is case-sensitive. Upper case in the host and :443 are normalised away, an existing
  // query is kept with app=desktop&port= appended after "&", and the fragment is dropped.
  // "Google", an empty provider, an extra segment and a missing "start" all load in the window
  // instead.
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
      // rfind with position 0 is a starts-with test; the port value that follows "port=" is not
      // fixed, so only the prefix is compared. args[1] is the address passed after the handler
      // argument.
      EXPECT_EQ(processes[0].args.at(1).rfind(c.request, 0), 0u) << processes[0].args.at(1);
    }
  }
  // A start address of another origin is an outside link like any other.
  Shell shell;
  // On another origin the same path is launched as given, with no desktop parameters.
  EXPECT_FALSE(shell.backend.web_navigation("main", "https://elsewhere.example/auth/google/start"));
  EXPECT_EQ(shell.backend.processes(),
            std::vector<ProcessSpec>{browser("https://elsewhere.example/auth/google/start")});
}

}  // namespace
}  // namespace velmora
