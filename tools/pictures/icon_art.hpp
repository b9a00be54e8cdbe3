// The program's icon: a blue square with a white speech bubble holding three dots.
#pragma once

#include "platform/types.hpp"

namespace velmora::pictures {

// The icon at side by side pixels, every pixel fully opaque.
Image draw_icon(int side);

}  // namespace velmora::pictures
