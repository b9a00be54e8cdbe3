// The program's icon: the icon group the build embeds, and the default window icon read from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/types.hpp"

namespace velmora {

// Numeric id of the program's icon group (the id Windows gives the application icon).
inline constexpr int ICON_RESOURCE_ID = 32512;
// The icon side used when the system gives none.
inline constexpr int FALLBACK_ICON_SIZE = 32;
// Largest icon side load_default_icon makes; a larger request gives none.
inline constexpr int MAX_ICON_SIZE = 1024;

// The icon group ICON_RESOURCE_ID in the layout of an .ico file: six PNG images of 16, 24, 32, 48, 64 and
// 256 pixels square, in that order.
std::span<const uint8_t> icon_resource();

// The default window icon at cx by cy pixels, read from icon_resource(). A side that is not positive becomes
// FALLBACK_ICON_SIZE. The group's best image for the size (the smallest at least as large, else the largest)
// is decoded and scaled to the size. Any failure gives none.
std::optional<Image> load_default_icon(int cx, int cy);
// The same from the given icon group bytes (.ico layout; PNG or DIB images).
std::optional<Image> load_default_icon(std::span<const uint8_t> group, int cx, int cy);

}  // namespace velmora
