// The framework's application context: the settings record, the embedded assets, the default icon, the
// package record and the permission data that the page-command gate decides from. The system builds one at
// start-up (context/) and hands it to app_build; afterwards it is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gate.hpp"
#include "platform/types.hpp"
#include "support/semver/semver.hpp"

namespace velmora {

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::unordered_map<std::string, json> plugin_settings;  // service name -> its settings
};

// The application's own local pages. get() gives a page's bytes, decoded, or none.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  virtual std::optional<Bytes> get(std::string_view path) const = 0;
  virtual std::vector<std::string> paths() const = 0;
};

struct AppPackage {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
};

struct AppContext {
  ShellConfig config;
  std::shared_ptr<const AssetTable> assets;
  std::optional<Image> default_icon;
  AppPackage package;
  PermissionTable permissions;
  CommandGrants capability;
  CommandGrants denied;
  bool gate_app_commands = true;
};

}  // namespace velmora
