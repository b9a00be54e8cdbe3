/*
 * Keeps each page's compressed bytes in a path-ordered map and decodes them on every lookup, so no
 * decoded copy outlives a call. make_asset_table hands the table out as a shared const pointer.
 */
#include "context/assets/asset_table.hpp"

#include "context/assets/embedded.hpp"
#include "support/brotli/brotli.hpp"

namespace velmora {

EmbeddedAssetTable::EmbeddedAssetTable(std::vector<std::pair<std::string, Bytes>> stored) {
  // emplace leaves an existing key alone, which is why the first of two entries with one path
  // wins.
  for (auto& [path, bytes] : stored) stored_.emplace(std::move(path), std::move(bytes));
}

std::optional<Bytes> EmbeddedAssetTable::get(std::string_view path) const {
  const auto it = stored_.find(path);
  if (it == stored_.end()) return std::nullopt;
  return brotli::decode(it->second);
}

std::vector<std::string> EmbeddedAssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(stored_.size());
  for (const auto& entry : stored_) out.push_back(entry.first);
  return out;
}

std::shared_ptr<const AssetTable> make_asset_table() {
  const std::span<const uint8_t> page = embedded::INDEX_HTML_BROTLI;
  return make_asset_table({{"/index.html", Bytes(page.begin(), page.end())}});
}

std::shared_ptr<const AssetTable> make_asset_table(std::vector<std::pair<std::string, Bytes>> stored) {
  return std::make_shared<const EmbeddedAssetTable>(std::move(stored));
}

}  // namespace velmora
