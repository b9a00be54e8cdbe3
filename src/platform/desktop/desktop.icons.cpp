// Window and tray pictures: checking an RGBA picture, the badge overlay and GdkPixbuf copies.
#include "platform/desktop/desktop.icons.hpp"

#include <algorithm>
#include <cmath>

#include "support/pixels/resample.hpp"

namespace velmora::desktop {

namespace {

// Premultiplied RGBA in floating point, each channel 0..1, for compositing.
struct Pixel {
  double r = 0, g = 0, b = 0, a = 0;
};

// Reads the pixel at (x, y) in row-major order, four bytes each, and scales its colour by its
// alpha; for example (255, 0, 0, 128) becomes about (0.502, 0, 0, 0.502).
Pixel premultiplied(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  double a = p[3] / 255.0;
  return {p[0] / 255.0 * a, p[1] / 255.0 * a, p[2] / 255.0 * a, a};
}

// Clamps before rounding, so a sum that drifts past 1.0 gives 255 rather than wrapping.
uint8_t to_byte(double v) {
  return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

}  // namespace

bool image_is_valid(const Image& image) {
  return image.width > 0 && image.height > 0 && image.width <= kMaxIconSide && image.height <= kMaxIconSide &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

Image compose_overlay(const std::optional<Image>& base, const Image& badge) {
  Image out;
  if (base && image_is_valid(*base)) {
    out = *base;
  } else {
    // Without a valid base, the canvas is a transparent picture the badge's size, at least 2 by 2,
    // so that half of each side is still one whole pixel.
    out.width = std::max<uint32_t>(badge.width, 2);
    out.height = std::max<uint32_t>(badge.height, 2);
    out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  }
  // An invalid badge leaves the copy or blank canvas as it is.
  if (!image_is_valid(badge)) return out;
  // For a 48 by 48 base the badge is 24 by 24 at (24, 24); for 3 by 5 it is 1 by 2 at (2, 3).
  const uint32_t bw = std::max<uint32_t>(out.width / 2, 1), bh = std::max<uint32_t>(out.height / 2, 1);
  const uint32_t ox = out.width - bw, oy = out.height - bh;
  const pixels::Premultiplied scaled =
      pixels::resample_premultiplied({badge.rgba, badge.width, badge.height}, bw, bh);
  for (uint32_t y = 0; y < bh; ++y) {
    for (uint32_t x = 0; x < bw; ++x) {
      const float* scaled_pixel = &scaled.rgba[(static_cast<std::size_t>(y) * bw + x) * 4];
      const Pixel s{scaled_pixel[0] / 255.0, scaled_pixel[1] / 255.0, scaled_pixel[2] / 255.0,
                    scaled_pixel[3] / 255.0};
      Pixel d = premultiplied(out, ox + x, oy + y);
      // Source-over in premultiplied form: each result is the badge's value plus the base's value
      // times one minus the badge's alpha.
      Pixel r{s.r + d.r * (1 - s.a), s.g + d.g * (1 - s.a), s.b + d.b * (1 - s.a), s.a + d.a * (1 - s.a)};
      uint8_t* p = &out.rgba[(static_cast<std::size_t>(oy + y) * out.width + ox + x) * 4];
      // A result with no coverage is stored as all zeros, which also avoids dividing by a zero
      // alpha below.
      if (r.a <= 0) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else {
        p[0] = to_byte(r.r / r.a);
        p[1] = to_byte(r.g / r.a);
        p[2] = to_byte(r.b / r.a);
        p[3] = to_byte(r.a);
      }
    }
  }
  return out;
}

Ref<GdkPixbuf> pixbuf_from(const Image& image) {
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image after it returns.
  Ref<GBytes> bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return Ref<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width) * 4));
}

}  // namespace velmora::desktop
