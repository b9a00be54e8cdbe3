// Window and tray pictures.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <optional>

#include "platform/desktop/desktop.gobject.hpp"
#include "platform/types.hpp"

namespace velmora::desktop {

// The largest side of a picture the backend shows.
inline constexpr uint32_t kMaxIconSide = 4096;

// An RGBA picture with both sides in 1..kMaxIconSide and four bytes for each pixel.
bool image_is_valid(const Image& image);
// The window icon with a badge: a copy of base (or a transparent square when there is none) with the badge
// scaled to half its width and height over the lower-right corner.
Image compose_overlay(const std::optional<Image>& base, const Image& badge);
// A GdkPixbuf holding a copy of a valid picture.
Ref<GdkPixbuf> pixbuf_from(const Image& image);

}  // namespace velmora::desktop
