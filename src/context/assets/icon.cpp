/*
 * Reads the embedded icon group, picks the entry best suited to the requested size, decodes it and
 * resamples it to exactly that size. Every failure on the way gives none.
 */
#include "context/assets/icon.hpp"

#include "context/assets/embedded.hpp"
#include "context/assets/icon_group.hpp"
#include "context/assets/icon_image.hpp"
#include "support/pixels/resample.hpp"

#include <utility>

namespace velmora {

std::span<const uint8_t> icon_resource() {
  return embedded::ICON_GROUP;
}

std::optional<Image> load_default_icon(int cx, int cy) {
  return load_default_icon(icon_resource(), cx, cy);
}

std::optional<Image> load_default_icon(std::span<const uint8_t> group, int cx, int cy) {
  if (cx <= 0) cx = FALLBACK_ICON_SIZE;
  if (cy <= 0) cy = FALLBACK_ICON_SIZE;
  // Checked after the fallback, so 0 by 2000 still gives none because of the 2000.
  if (cx > MAX_ICON_SIZE || cy > MAX_ICON_SIZE) return std::nullopt;
  const auto width = static_cast<uint32_t>(cx);
  const auto height = static_cast<uint32_t>(cy);

  const std::optional<std::vector<IconEntry>> entries = read_icon_group(group);
  if (!entries) return std::nullopt;
  // read_icon_group refuses a group with no entries, so pick_icon's non-empty precondition holds
  // here.
  std::optional<Image> image = decode_icon_image(pick_icon(*entries, width, height).image);
  if (!image) return std::nullopt;
  Image scaled = pixels::resample({image->rgba, image->width, image->height}, width, height);
  return Image{std::move(scaled.rgba), scaled.width, scaled.height};
}

}  // namespace velmora
