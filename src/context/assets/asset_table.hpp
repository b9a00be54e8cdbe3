// The application's own local pages, stored brotli-compressed inside the program.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"

namespace velmora {

// An exact-match map from a page's path to its stored (brotli-compressed) bytes.
class EmbeddedAssetTable final : public AssetTable {
 public:
  // Paths are compared byte for byte; of two entries with the same path the first is kept.
  explicit EmbeddedAssetTable(std::vector<std::pair<std::string, Bytes>> stored);

  // asset_get: the page at exactly this path, decoded into a new buffer on every call. None for any other
  // path, and for stored bytes that do not decode.
  std::optional<Bytes> get(std::string_view path) const override;
  std::vector<std::string> paths() const override;

 private:
  std::map<std::string, Bytes, std::less<>> stored_;
};

// The program's table: "/index.html" alone.
std::shared_ptr<const AssetTable> make_asset_table();
// A table of the given paths and stored bytes.
std::shared_ptr<const AssetTable> make_asset_table(std::vector<std::pair<std::string, Bytes>> stored);

}  // namespace velmora
