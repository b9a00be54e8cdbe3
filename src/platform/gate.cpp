/*
 * Decides whether a page may call a command. The page URL is classified as local (the framework's
 * scheme and host) or remote. Denied grants for the command refuse the call by context alone.
 * Otherwise an allowed grant must match both the context and a window or web-view label.
 * LabelPattern and the path part of RemotePattern share wildcard_match.
 */
#include "platform/gate.hpp"

#include "support/url/url.hpp"

namespace velmora {
namespace {

// Wildcard match: "*" matches any run of characters (also none); linear-time greedy matching with one
// backtrack point, so a long label cannot make it slow.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // star remembers the last "*", and mark the text position it is trying to absorb up to. With
  // "a*c" and "abbc": 'a' matches, and "*" sets star=1, mark=1. 'c' fails against both 'b's, each
  // time advancing mark. The final 'c' matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star absorb one more character and retries the rest of the pattern from
      // there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  if (text.empty()) return make_error("an empty window pattern");
  LabelPattern p;
  p.text_ = std::string(text);
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  return wildcard_match(text_, label);
}

Result<RemotePattern> RemotePattern::parse(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return make_error("the remote URL pattern `" + std::string(text) + "` does not parse");
  // Requires a special scheme other than file, together with a host name.
  if (!parsed->is_special() || parsed->scheme() == "file" || parsed->hostname().empty()) {
    return make_error("the remote URL pattern `" + std::string(text) + "` names no web host");
  }
  // Credentials, or a query or fragment that is present, reject the pattern. A page's own query
  // and fragment are ignored when matching.
  if (!parsed->username().empty() || !parsed->password().empty() || parsed->query() || parsed->fragment()) {
    return make_error("the remote URL pattern `" + std::string(text) +
                      "` may name only scheme, host, port and path");
  }
  RemotePattern p;
  p.text_ = std::string(text);
  p.scheme_ = parsed->scheme();
  p.host_ = parsed->hostname();
  p.port_ = parsed->port();
  p.path_pattern_ = parsed->pathname();
  return p;
}

bool RemotePattern::matches(std::string_view page_url) const {
  auto page = url::parse(page_url);
  if (!page) return false;
  // Scheme, host and port are compared as exact strings from the parser; only the path uses
  // wildcards.
  return page->scheme() == scheme_ && page->hostname() == host_ && page->port() == port_ &&
         wildcard_match(path_pattern_, page->pathname());
}

bool is_local_page(std::string_view page_url) {
  auto page = url::parse(page_url);
  return page && page->scheme() == kLocalScheme && page->hostname() == kLocalHost;
}

namespace {

bool context_matches(const CommandGrant& grant, bool local, std::string_view page_url) {
  // A Local grant matches every local page whatever its URL. A Remote grant without a pattern
  // never matches.
  if (grant.context == GrantContext::Local) return local;
  return !local && grant.remote && grant.remote->matches(page_url);
}

bool grant_matches(const CommandGrant& grant, bool local, std::string_view page_url, const GateInput& call) {
  // Either a web-view pattern or a window pattern is enough; a grant with neither list matches no
  // call.
  if (!context_matches(grant, local, page_url)) return false;
  for (const auto& w : grant.webviews)
    if (w.matches(call.webview_label)) return true;
  for (const auto& w : grant.windows)
    if (w.matches(call.window_label)) return true;
  return false;
}

bool any_grant_matches(const CommandGrants& grants, bool local, const GateInput& call) {
  auto it = grants.find(std::string(call.command));
  if (it == grants.end()) return false;
  for (const auto& grant : it->second)
    if (grant_matches(grant, local, call.page_url, call)) return true;
  return false;
}

}  // namespace

Result<void> check_invoke_access(const CommandGrants& allowed, const CommandGrants& denied,
                                 bool gate_app_commands, const GateInput& call) {
  // Every command of this program is gated; nothing outside the allowed map is reachable from a page, so the
  // flag only documents that the application's own commands are not exempt.
  (void)gate_app_commands;
  const bool local = is_local_page(call.page_url);
  const std::string refused = "Command " + std::string(call.command) + " not allowed by ACL";
  // Denial wins before any allowance. It looks only at the context, so it refuses the command for
  // every window and web view there.
  if (auto it = denied.find(std::string(call.command)); it != denied.end()) {
    for (const auto& grant : it->second)
      if (context_matches(grant, local, call.page_url)) return make_error(refused);
  }
  if (!any_grant_matches(allowed, local, call)) return make_error(refused);
  return {};
}

}  // namespace velmora
