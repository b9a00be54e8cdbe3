/*
 * Wraps a square cairo ARGB32 image surface and the drawing context made on it. Callers draw
 * through cr(), then call image() to copy the pixels out as straight-alpha RGBA bytes, row by row
 * from the top. Both handles live as long as the Canvas.
 */
#include "canvas.hpp"

#include <cmath>

namespace velmora::pictures {

Canvas::Canvas(int side)
    : side_(side),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side)),
      cr_(cairo_create(surface_)) {}

// The context is destroyed first, while the surface it draws on still exists.
Canvas::~Canvas() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

Image Canvas::image() const {
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  // Rows are stepped by the stride, which can exceed side * 4 bytes.
  const int stride = cairo_image_surface_get_stride(surface_);
  Image out;
  out.width = static_cast<uint32_t>(side_);
  out.height = static_cast<uint32_t>(side_);
  out.rgba.reserve(static_cast<size_t>(side_) * side_ * 4);
  for (int y = 0; y < side_; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < side_; ++x) {
      const uint32_t px = row[x];  // premultiplied, native-endian ARGB
      const uint32_t a = px >> 24;
      auto channel = [a](uint32_t v) -> uint8_t {
        // Undoes premultiplication: alpha 128 with stored 64 gives lround(127.5) = 128; zero alpha
        // yields 0.
        return a == 0 ? 0 : static_cast<uint8_t>(std::lround(v * 255.0 / a));
      };
      out.rgba.push_back(channel(px >> 16 & 0xFF));
      out.rgba.push_back(channel(px >> 8 & 0xFF));
      out.rgba.push_back(channel(px & 0xFF));
      out.rgba.push_back(static_cast<uint8_t>(a));
    }
  }
  return out;
}

}  // namespace velmora::pictures
