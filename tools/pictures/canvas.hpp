// A cairo drawing surface and its conversion to an RGBA image.
#pragma once

#include <cairo.h>

#include <cstdint>

#include "platform/types.hpp"

namespace velmora::pictures {

// A square ARGB surface with its drawing context, cleared to transparent.
class Canvas {
 public:
  explicit Canvas(int side);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  cairo_t* cr() const { return cr_; }
  int side() const { return side_; }
  // The surface's pixels with alpha undone, 8-bit RGBA.
  Image image() const;

 private:
  int side_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

}  // namespace velmora::pictures
