// Icon groups in the layout of an .ico file: ICONDIR, 16-byte ICONDIRENTRY records, then the images.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

struct IconEntry {
  uint32_t width = 0;  // 1 to 256
  uint32_t height = 0;
  uint16_t bit_count = 0;
  std::span<const uint8_t> image;  // the image's bytes inside the group
};

// The entries of a group, in directory order. None when the header is not an icon directory, the group has no
// entry, or any entry's image is empty, overlaps the directory or reaches past the end of the bytes.
std::optional<std::vector<IconEntry>> read_icon_group(std::span<const uint8_t> group);

// The entry to show at width by height: the smallest (by area) at least as wide and as tall, else the
// largest; among equal sizes the deepest colour, then the first. `entries` must not be empty.
const IconEntry& pick_icon(const std::vector<IconEntry>& entries, uint32_t width, uint32_t height);

}  // namespace velmora
