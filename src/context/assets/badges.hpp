// The taskbar badge pictures, embedded by the build from assets/badges: ready PNG files of 32 by 32 pixels
// (8-bit RGBA, IHDR, IDAT and IEND only), a red disc with the count in white.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmora {

// Entry n - 1 holds the picture of the count n, for 1 to 99.
extern const std::array<std::span<const uint8_t>, 99> BADGE_IMAGES;
// The picture "99+", for every count of 100 and more.
extern const std::span<const uint8_t> BADGE_OVERFLOW_IMAGE;

}  // namespace velmora
