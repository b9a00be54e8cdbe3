// RGBA pictures and their resizing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/pixels/image.hpp"

namespace velmora::pixels {

// An Image's layout, borrowed.
struct RgbaView {
  RgbaView(std::span<const uint8_t> bytes, uint32_t w, uint32_t h) : rgba(bytes), width(w), height(h) {}
  RgbaView(const Image& picture)
      : rgba(picture.rgba), width(picture.width), height(picture.height) {}  // NOLINT
  std::span<const uint8_t> rgba;
  uint32_t width;
  uint32_t height;
};

// Four floats a pixel, every channel 0..255, the colours multiplied by alpha: the form to blend in.
struct Premultiplied {
  std::vector<float> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The picture at width by height (both at least 1), premultiplied. Each axis is scaled on its own: area
// averaging where it shrinks, bilinear interpolation between pixel centres where it grows, a plain copy where
// it keeps its size. Colours are weighted by their alpha, so a transparent pixel's colour never bleeds into
// its neighbours. An empty or inconsistent source gives a fully transparent picture.
Premultiplied resample_premultiplied(RgbaView source, uint32_t width, uint32_t height);

// The same, back in bytes; a source of the asked size comes back as it is.
Image resample(RgbaView source, uint32_t width, uint32_t height);

}  // namespace velmora::pixels
