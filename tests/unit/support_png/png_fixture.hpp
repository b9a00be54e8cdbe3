// Test helper: PNG files of any colour type, bit depth and interlacing, written by libpng from raw rows.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::testing {

struct PngFixture {
  uint32_t width = 0;
  uint32_t height = 0;
  int color_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<std::vector<uint8_t>> rows;  // packed samples as the file stores them (16-bit big-endian)
  std::vector<uint8_t> palette;            // red, green, blue per entry
  std::vector<uint8_t> palette_alpha;      // tRNS for palette images
  int transparent_gray = -1;               // tRNS for grey images, when 0 or more
};

// The PNG file; empty when libpng refuses the fixture.
std::vector<uint8_t> write_png_fixture(const PngFixture& fixture);

}  // namespace velmora::testing
