// Resizing RGBA images.
#pragma once

#include <cstdint>

#include "platform/types.hpp"

namespace velmora {

// The image at width by height (both at least 1). Each axis is scaled on its own: area averaging where it
// shrinks, bilinear interpolation between pixel centres where it grows, a plain copy where it keeps its size.
// Colours are weighted by their alpha, so a transparent pixel's colour never bleeds into its neighbours. An
// empty or inconsistent source gives a fully transparent image.
Image resample(const Image& source, uint32_t width, uint32_t height);

}  // namespace velmora
