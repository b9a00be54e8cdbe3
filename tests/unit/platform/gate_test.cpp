/*
 * Tests the permission gate. LabelPattern matches window labels, with a star standing for any run
 * of characters. RemotePattern matches page addresses by scheme, host and port.
 * check_invoke_access decides whether a command may run from the allowed and denied grants, a gate
 * flag and the caller's window and page. grants_for builds, for each named command, a local and a
 * remote grant over the main and solo-* windows.
 */
#include <gtest/gtest.h>

#include "platform/gate.hpp"

namespace velmora {
namespace {

TEST(LabelPattern, StarMatchesAnyRunOtherCharactersOnlyThemselves) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // Matching is case sensitive and covers the whole label, and a star may match nothing, as solo-
  // shows. Several stars can backtrack: aXbYbc matches a*b*c with the first star taking X and the
  // second taking Yb.
  for (const auto& c : std::initializer_list<Case>{
           {"main", "main", true},
           {"main", "Main", false},
           {"main", "main ", false},
           {"main", "mainx", false},
           {"solo-*", "solo-", true},
           {"solo-*", "solo-1765000000123", true},
           {"solo-*", "Solo-1", false},
           {"solo-*", "xsolo-1", false},
           {"a*b*c", "aXbYbc", true},
           {"a*b*c", "aXbYbd", false},
       }) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

TEST(RemotePattern, MatchesTheHostAndPortExactlyAndAnyPathQueryAndFragment) {
  auto p = RemotePattern::parse("https://app.velmora.example/*");
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* url;
    bool match;
  };
  // The path star covers every path, query and fragment. Hosts compare without case, and an
  // explicit 443 equals the default port. An address that only mentions the origin in its query
  // does not match.
  for (const auto& c : std::initializer_list<Case>{
           {"https://app.velmora.example/", true},
           {"https://app.velmora.example", true},
           {"https://APP.velmora.example/s/x?solo=1#top", true},
           {"https://app.velmora.example:443/a", true},
           {"https://app.velmora.example:8443/a", false},
           {"http://app.velmora.example/", false},
           {"https://sub.app.velmora.example/", false},
           {"https://app.velmora.example.evil/", false},
           {"https://evil.example/?https://app.velmora.example/", false},
           {"velmora://localhost/index.html", false},
           {"not a url", false},
       }) {
    EXPECT_EQ(p->matches(c.url), c.match) << c.url;
  }
  // When the pattern names a port, that port must appear: the same host on the default port does
  // not match.
  auto with_port = RemotePattern::parse("https://127.0.0.1:8443/*");
  ASSERT_TRUE(with_port.ok());
  EXPECT_TRUE(with_port->matches("https://127.0.0.1:8443/home"));
  EXPECT_FALSE(with_port->matches("https://127.0.0.1/home"));
  // A space in the host and a bare star are both rejected when parsing, not when matching.
  EXPECT_FALSE(RemotePattern::parse("https://a b/*").ok());
  EXPECT_FALSE(RemotePattern::parse("*").ok());
}

CommandGrants grants_for(std::initializer_list<const char*> commands) {
  CommandGrants grants;
  for (const char* command : commands) {
    // The local grant carries no remote pattern, and only the remote grant is tied to the
    // application's origin.
    for (GrantContext context : {GrantContext::Local, GrantContext::Remote}) {
      CommandGrant g;
      g.context = context;
      g.windows = {*LabelPattern::compile("main"), *LabelPattern::compile("solo-*")};
      if (context == GrantContext::Remote) g.remote = *RemotePattern::parse("https://app.velmora.example/*");
      // grants[command] creates the list on first use, so each command ends with exactly two
      // grants, local then remote.
      grants[command].push_back(std::move(g));
    }
  }
  return grants;
}

TEST(Gate, AdmitsGrantedCommandsFromGrantedWindowsAndPagesOnly) {
  const CommandGrants allowed = grants_for({"dl_open", "win_min"});
  struct Case {
    const char* command;
    const char* window;
    const char* page;
    bool admitted;
  };
  // The local scheme's page passes through the local grant, while any other address must match the
  // remote pattern. Command names must match exactly, so a case change, a trailing space or a
  // plugin-style name is rejected.
  for (const auto& c : std::initializer_list<Case>{
           {"dl_open", "main", "https://app.velmora.example/files", true},
           {"dl_open", "solo-1765000000123", "https://app.velmora.example/s/r/chat/x", true},
           {"dl_open", "main", "velmora://localhost/index.html", true},
           {"dl_open", "other", "https://app.velmora.example/", false},
           {"dl_open", "", "https://app.velmora.example/", false},
           {"dl_open", "main", "https://elsewhere.example/", false},
           {"dl_open", "main", "http://app.velmora.example/", false},
           {"dl_open", "main", "about:blank", false},
           {"DL_OPEN", "main", "https://app.velmora.example/", false},
           {"dl_open ", "main", "https://app.velmora.example/", false},
           {"plugin:opener|open_url", "main", "https://app.velmora.example/", false},
       }) {
    // The same label fills both window fields of GateInput, true turns the gate on, and the denied
    // grants are empty.
    auto r = check_invoke_access(allowed, {}, true, GateInput{c.command, c.window, c.window, c.page});
    EXPECT_EQ(r.ok(), c.admitted) << c.command << " from " << c.window << " on " << c.page;
    if (!r.ok()) {
      // Every rejection, whatever its cause, carries the same message naming the command.
      EXPECT_EQ(r.error().message, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Gate, ADeniedGrantWinsOverAnAllowedOne) {
  const CommandGrants allowed = grants_for({"win_min"});
  // Identical grants in the denied set override an otherwise full match, and the message is the
  // one used for a missing grant.
  const CommandGrants denied = grants_for({"win_min"});
  auto r = check_invoke_access(allowed, denied, true,
                               GateInput{"win_min", "main", "main", "https://app.velmora.example/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Command win_min not allowed by ACL");
}

}  // namespace
}  // namespace velmora
