/*
 * Checks the built-in application context. build_app_context is given the asset table and a 32 by
 * 32 icon size, and the test reads back the shell configuration, package data, assets and default
 * icon that it assembles. Two further tests pin the permission table from build_permission_table,
 * whose application group lists every allow entry before any deny entry. They also pin the
 * capability from build_app_capability, which must grant every command in APP_COMMANDS, in that
 * order, to both local and remote pages of the matching windows.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/assets/asset_table.hpp"
#include "context/config.hpp"
#include "context/permissions.hpp"

namespace velmora {
namespace {

TEST(AppContext, HoldsTheBuiltInConfiguration) {
  // The IconMetrics{32, 32} passed here become the default icon's size, and the width check below
  // expects the same 32.
  auto context = build_app_context(make_asset_table(), IconMetrics{32, 32});
  ASSERT_TRUE(context.ok()) << context.error().message;
  const ShellConfig& config = context->config;
  EXPECT_EQ(config.product_name, "Velmora");
  EXPECT_EQ(config.version, "1.0.7");
  EXPECT_EQ(config.identifier, "example.velmora.desktop");
  EXPECT_EQ(config.frontend_dir, "ui");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico"}));
  ASSERT_EQ(config.plugin_settings.size(), 1u);
  ASSERT_TRUE(config.plugin_settings.count("updater"));
  // The comparison is on serialised text, so a change of key order, spacing or any value fails it,
  // not only a change of meaning.
  EXPECT_EQ(
      config.plugin_settings.at("updater").dump(),
      R"({"endpoints":["https://download.velmora.example/desktop/{{target}}-{{arch}}/latest.json"],)"
      R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOThDM0E5MTE3NDNFODczQgpSV1E3aHo1MEVhbkRtQTlCQlhtYm14VzY0U0RCeGpTOVFYQWJhTTZzVUQwbmp5OXRzL2RIRDNQVwo=",)"
      R"("windows":{"installMode":"passive"}})");

  const AppPackage& package = context->package;
  EXPECT_EQ(package.name, "Velmora");
  // The version string 1.0.7 must parse into major 1, minor 0 and patch 7, with both trailing
  // parts empty.
  EXPECT_EQ(package.version, (semver::Version{1, 0, 7, {}, {}}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Velmora™ PC 앱 - app.velmora.example 사이트를 띄우는 셸");

  ASSERT_TRUE(context->assets);
  EXPECT_TRUE(context->assets->get("/index.html").has_value());
  ASSERT_TRUE(context->default_icon.has_value());
  EXPECT_EQ(context->default_icon->width, 32u);
  // No command is denied and the gate for application commands is on, which the capability tests
  // below rely on.
  EXPECT_TRUE(context->denied.empty());
  EXPECT_TRUE(context->gate_app_commands);
}

TEST(AppContext, ThePublicKeyIsAMinisignKeyFile) {
  // 152 base64 characters of a two-line public key file: a comment naming the key id, then the key.
  const std::string pubkey = updater_settings()["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
}

TEST(Permissions, TheApplicationsGroupComesFirstWithAnAllowAndADenyEntryPerCommand) {
  const PermissionTable table = build_permission_table();
  // The table holds 16 groups, and the application group is expected at begin(), so the table's
  // iteration order must put APP_PERMISSION_GROUP first.
  ASSERT_EQ(table.size(), 16u);
  EXPECT_EQ(table.begin()->first, APP_PERMISSION_GROUP);
  const PermissionGroup& app = table.begin()->second;
  EXPECT_FALSE(app.default_set.has_value());
  // 38 entries are 19 commands times one allow and one deny entry. Allow entries fill indexes 0 to
  // 18 and deny entries fill 19 to 37, each half in the same command order, so deny-badge directly
  // follows allow-win-state.
  ASSERT_EQ(app.entry_order.size(), 38u);
  EXPECT_EQ(app.entry_order.front(), "allow-badge");
  EXPECT_EQ(app.entry_order[9], "allow-dl-show-last");
  EXPECT_EQ(app.entry_order[18], "allow-win-state");
  EXPECT_EQ(app.entry_order[19], "deny-badge");
  EXPECT_EQ(app.entry_order.back(), "deny-win-state");
  const PermissionEntry& allow = app.entries.at("allow-win-max-toggle");
  EXPECT_EQ(allow.allow, std::vector<std::string>{"win_max_toggle"});
  EXPECT_TRUE(allow.deny.empty());
  const PermissionEntry& deny = app.entries.at("deny-check-update");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"check_update"});
  EXPECT_TRUE(deny.allow.empty());
  // The standard groups are present and grant nothing.
  for (const char* key :
       {"core", "core:window", "dialog", "notification", "opener", "updater", "window-state"}) {
    ASSERT_TRUE(table.count(key)) << key;
    EXPECT_TRUE(table.at(key).entries.empty()) << key;
  }
}

TEST(Permissions, TheCapabilityGrantsEachCommandToLocalAndRemotePagesOfMainAndChatWindows) {
  auto capability = build_app_capability();
  ASSERT_TRUE(capability.ok());
  // The capability has 19 entries, one per command, and each must hold two grants: the local one
  // first, then the remote one tied to the application's origin.
  ASSERT_EQ(capability->size(), 19u);
  std::vector<std::string> names;
  for (const auto& [name, grants] : *capability) {
    names.push_back(name);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].context, GrantContext::Local);
    EXPECT_EQ(grants[1].context, GrantContext::Remote);
    ASSERT_TRUE(grants[1].remote.has_value());
    EXPECT_EQ(grants[1].remote->text(), "https://app.velmora.example/*");
    for (const auto& g : grants) {
      ASSERT_EQ(g.windows.size(), 2u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_EQ(g.windows[1].text(), "solo-*");
      EXPECT_TRUE(g.webviews.empty());
    }
  }
  // Names are collected in the capability's own iteration order, so APP_COMMANDS must be listed in
  // that same order.
  EXPECT_EQ(names, std::vector<std::string>(APP_COMMANDS.begin(), APP_COMMANDS.end()));
}

}  // namespace
}  // namespace velmora
