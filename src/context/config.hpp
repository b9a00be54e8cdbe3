// The built-in configuration: identity, settings of the platform services and the package record.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.hpp"
#include "velmora/build_settings.hpp"

namespace velmora {

// The application identifier: data folders, taskbar identity, toast sender, shortcut identity.
inline constexpr std::string_view APP_ID = settings::kAppId;
inline constexpr std::string_view PRODUCT_NAME = "Velmora";
// The product name with the trade-mark sign: the title of every window, the tray tooltip and the sender of
// notifications.
inline constexpr std::string_view APP_TITLE = "Velmora™";
inline constexpr std::string_view APP_VERSION = settings::kVersion;
inline constexpr std::string_view FRONTEND_DIR = "ui";

// The update manifest address template: https://<host>/<segment>/{{target}}-{{arch}}/latest.json
std::string update_endpoint_template();

// The updater's settings: {"endpoints": [...], "pubkey": ..., "windows": {"installMode": "passive"}}, keys
// sorted.
json updater_settings();

}  // namespace velmora
