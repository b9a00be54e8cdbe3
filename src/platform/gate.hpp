// The page-command gate: permission data and the access check that every page call passes before the command
// handler sees it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result/result.hpp"

namespace velmora {

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionGroup {
  std::optional<PermissionSet> default_set;
  std::map<std::string, PermissionEntry> entries;  // byte order of identifiers
  std::vector<std::string> entry_order;            // the order the entries were declared in
};

using PermissionTable = std::map<std::string, PermissionGroup>;  // byte order of group keys

// A wildcard pattern for window and web-view labels: "*" matches any run of characters, every other character
// only itself; case-sensitive, whole label.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A URL pattern for remote pages, read as the URL Pattern standard reads a constructor string of the form
// scheme://host[:port]/path* : the scheme and host must match exactly, the port exactly (empty: no port
// written, i.e. the default), the path by its wildcard; search and hash are wildcards.
class RemotePattern {
 public:
  static Result<RemotePattern> parse(std::string_view text);
  bool matches(std::string_view page_url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;          // "" or decimal
  std::string path_pattern_;  // with "*" wildcards
};

enum class GrantContext { Local, Remote };

struct CommandGrant {
  GrantContext context = GrantContext::Remote;
  std::optional<RemotePattern> remote;  // for Remote
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
};

using CommandGrants = std::map<std::string, std::vector<CommandGrant>>;  // byte order of command names

// The scheme and host of the framework's local page origin (pages served from the asset table).
inline constexpr std::string_view kLocalScheme = "velmora";
inline constexpr std::string_view kLocalHost = "localhost";
// Whether an address is a page of the framework's local page origin.
bool is_local_page(std::string_view page_url);

struct GateInput {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;
};

// Lets the call through (no error) or refuses it with "Command {} not allowed by ACL".
Result<void> check_invoke_access(const CommandGrants& allowed, const CommandGrants& denied,
                                 bool gate_app_commands, const GateInput& call);

}  // namespace velmora
