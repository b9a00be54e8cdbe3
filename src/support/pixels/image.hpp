// The picture type that crosses every layer: PNG files decode to it, windows, the tray and notifications take
// it.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

// A picture of width x height pixels, rows from the top, four bytes a pixel: red, green, blue and alpha, the
// colours not multiplied by alpha.
struct Image {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Image&) const = default;
};

}  // namespace velmora
