// Building the application context at start-up, on a thread of its own.
#pragma once

#include <memory>

#include "platform/context.hpp"
#include "support/result/result.hpp"

namespace velmora {

// The system's icon size as the platform reports it (0 or less: none given).
struct IconMetrics {
  int cx = 0;
  int cy = 0;
};

// Assembles the whole context from the built-in constants, the asset table start-up made, and the icon
// resource. Fails only when the package version or a permission pattern does not parse.
Result<AppContext> build_app_context(std::shared_ptr<const AssetTable> assets, IconMetrics icon_metrics);

}  // namespace velmora
