/*
 * Checks web_view_shows, which decides from an address's scheme whether the web view should
 * display it.
 */
#include <gtest/gtest.h>

#include "platform/web_schemes.hpp"

namespace velmora {
namespace {

TEST(WebViewShows, TheWebsOwnSchemesAndTheLocalPagesButNoOtherProgramsScheme) {
  struct Case {
    const char* url;
    bool shows;
  };
  // Scheme names compare without case. Web schemes, file and the application's own scheme are
  // shown, while other programs' schemes and near misses such as httpsx are not. Text without a
  // valid scheme before a colon is left for the web view, including empty text, a leading digit or
  // a space.
  for (const auto& c : std::initializer_list<Case>{
           {"https://app.velmora.example/", true},
           {"HTTP://example.com/", true},
           {"about:blank", true},
           {"data:text/html,<p>x</p>", true},
           {"blob:https://app.velmora.example/0f8f", true},
           {"file:///tmp/a.html", true},
           {"javascript:void(0)", true},
           {"velmora://localhost/", true},
           {"Velmora://localhost/", true},
           {"mailto:someone@example.com", false},
           {"MAILTO:someone@example.com", false},
           {"tel:+82-2-555-0100", false},
           {"zoommtg://zoom.us/join?confno=1", false},
           {"ms-teams:/l/meetup-join", false},
           {"ftp://files.example/a", false},
           {"https+x:thing", false},
           {"httpsx://example.com/", false},
           // No scheme to speak of: left to the web view.
           {"", true},
           {"no-colon-here", true},
           {":nothing-before", true},
           {"1tel:123", true},
           {"te l:123", true},
       }) {
    EXPECT_EQ(web_view_shows(c.url), c.shows) << c.url;
  }
}

}  // namespace
}  // namespace velmora
