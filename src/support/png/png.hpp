// PNG files in memory, decoded to and encoded from RGBA images (libpng).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/pixels/image.hpp"
#include "support/result/result.hpp"

namespace velmora {

// Widest and tallest image image_from_png accepts unless told otherwise.
inline constexpr uint32_t kPngMaxSide = 16384;

// Decodes a PNG file of any colour type and bit depth, interlaced or not, into 8-bit RGBA. Gamma and colour
// profile chunks are ignored. Malformed, truncated or damaged data (a bad CRC in a critical chunk), a side of
// more than `max_side` pixels, or image data too short for the stated size give an Error.
Result<Image> image_from_png(std::span<const uint8_t> bytes, uint32_t max_side = kPngMaxSide);

enum class PngEffort {
  Default,   // zlib level 9 with libpng's adaptive row filters
  Smallest,  // also tries each row filter and zlib strategy alone and keeps the smallest file
};

// Encodes an RGBA image as a PNG file: 8-bit RGBA (colour type 6), not interlaced, with the chunks IHDR, IDAT
// and IEND only. An Error when the image's pixel buffer does not match its size or a side is 0 or too large.
Result<std::vector<uint8_t>> png_from_image(const Image& image, PngEffort effort = PngEffort::Default);

}  // namespace velmora
