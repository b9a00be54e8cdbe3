/*
 * Builds the permission data from APP_COMMANDS. The table holds the application's group followed
 * by the empty standard groups. The grant map gives each command a local and a remote grant for
 * the windows in WINDOW_PATTERNS. Each call builds both afresh, and they share nothing.
 */
#include "context/permissions.hpp"

#include "velmora/build_settings.hpp"

namespace velmora {
namespace {

// Turns a command name into the identifier form used by entries by replacing each underscore with
// a dash, so "check_update" becomes "check-update".
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// The framework's and the services' standard groups. Their commands are not exposed to pages by this
// framework, so the groups hold no entries.
constexpr std::array<std::string_view, 15> STANDARD_GROUPS = {
    "core",      "core:app",       "core:event", "core:image",   "core:menu",
    "core:path", "core:resources", "core:tray",  "core:webview", "core:window",
    "dialog",    "notification",   "opener",     "updater",      "window-state"};

}  // namespace

PermissionTable build_permission_table() {
  PermissionTable table;
  PermissionGroup app;
  // The first pass makes every allow entry and the second every deny entry, so entry_order lists
  // all "allow-" identifiers before any "deny-" one. kind[0] decides whether the plain command
  // name lands in the allow or the deny list.
  for (const char* kind : {"allow-", "deny-"}) {
    for (std::string_view command : APP_COMMANDS) {
      PermissionEntry entry;
      entry.identifier = kind + dashed(command);
      (kind[0] == 'a' ? entry.allow : entry.deny).emplace_back(command);
      // The identifier is copied into the order list before the entry is moved into the map.
      app.entry_order.push_back(entry.identifier);
      app.entries.emplace(entry.identifier, std::move(entry));
    }
  }
  table.emplace(std::string(APP_PERMISSION_GROUP), std::move(app));
  // Each standard key gets a default group with no entries, so it grants nothing.
  for (std::string_view key : STANDARD_GROUPS) table.emplace(std::string(key), PermissionGroup{});
  return table;
}

std::string app_remote_pattern() {
  return std::string(settings::kAppUrl) + "/*";
}

Result<CommandGrants> build_app_capability() {
  CommandGrants grants;
  for (std::string_view command : APP_COMMANDS) {
    std::vector<CommandGrant> list;
    for (GrantContext context : {GrantContext::Local, GrantContext::Remote}) {
      CommandGrant grant;
      grant.context = context;
      for (std::string_view pattern : WINDOW_PATTERNS) {
        auto compiled = LabelPattern::compile(pattern);
        // The first pattern that fails to compile ends the build with its error, and no partial
        // grant map is returned.
        if (!compiled) return compiled.error();
        grant.windows.push_back(std::move(compiled).value());
      }
      if (context == GrantContext::Remote) {
        auto remote = RemotePattern::parse(app_remote_pattern());
        if (!remote) return remote.error();
        grant.remote = std::move(remote).value();
      }
      list.push_back(std::move(grant));
    }
    grants.emplace(std::string(command), std::move(list));
  }
  return grants;
}

}  // namespace velmora
