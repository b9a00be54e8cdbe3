/*
 * Fills an AppContext from build-time constants, the asset table handed in, and the default icon
 * read from the embedded icon group, then adds the permission table and the capability. It returns
 * an error at only two points: when APP_VERSION does not parse as a semantic version, and when
 * build_app_capability fails. A missing icon does not fail it; whatever load_default_icon gives is
 * stored as it is.
 */
#include "context/app_context.hpp"

#include "context/assets/icon.hpp"
#include "context/config.hpp"
#include "context/permissions.hpp"

namespace velmora {

std::string update_endpoint_template() {
  // The {{target}} and {{arch}} placeholders stay literal in the string; nothing here fills them
  // in.
  return "https://" + std::string(settings::kUpdateHost) + "/" + std::string(settings::kUpdatePath) +
         "/{{target}}-{{arch}}/latest.json";
}

json updater_settings() {
  json settings = json::object();
  settings["endpoints"] = json::array({update_endpoint_template()});
  settings["pubkey"] = std::string(settings::kUpdatePubkey);
  json windows = json::object();
  windows["installMode"] = "passive";
  settings["windows"] = std::move(windows);
  return settings;
}

Result<AppContext> build_app_context(std::shared_ptr<const AssetTable> assets, IconMetrics icon_metrics) {
  AppContext context;
  context.config.product_name = std::string(PRODUCT_NAME);
  context.config.version = std::string(APP_VERSION);
  context.config.identifier = std::string(APP_ID);
  context.config.frontend_dir = std::string(FRONTEND_DIR);
  context.config.bundle_icons = {"icons/icon.png", "icons/icon.ico"};
  context.config.plugin_settings.emplace("updater", updater_settings());

  context.assets = std::move(assets);
  context.default_icon = load_default_icon(icon_metrics.cx, icon_metrics.cy);

  context.package.name = std::string(PRODUCT_NAME);
  auto version = semver::parse(APP_VERSION);
  if (!version) return make_error("the package version `" + std::string(APP_VERSION) + "` does not parse");
  context.package.version = *version;
  context.package.authors = "";
  context.package.description = std::string(settings::kDescription);

  context.permissions = build_permission_table();
  auto capability = build_app_capability();
  // The capability's error is passed on as the context's error.
  if (!capability) return capability.error();
  context.capability = std::move(capability).value();
  context.denied = {};
  context.gate_app_commands = true;
  return context;
}

}  // namespace velmora
