// One image of an icon group, decoded to RGBA.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/types.hpp"

namespace velmora {

// Largest side of an icon image.
inline constexpr uint32_t kMaxIconImageSide = 256;

// Decodes a PNG file, or a classic icon DIB: a BITMAPINFOHEADER whose height counts both halves, an optional
// colour table, the colour pixels (1, 4, 8, 24 or 32 bits, uncompressed, rows bottom to top) and the 1-bit
// AND mask. When no pixel carries alpha (every alpha byte 0, or no alpha channel at all) the mask gives the
// transparency: opaque where its bit is 0, transparent where it is 1. None for anything malformed.
std::optional<Image> decode_icon_image(std::span<const uint8_t> bytes);

}  // namespace velmora
