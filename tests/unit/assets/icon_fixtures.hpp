// Test helper: hand-made icon groups (.ico layout) and classic DIB icon images.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

using Blob = std::vector<uint8_t>;

inline void put_le(Blob& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A DIB icon image: BITMAPINFOHEADER (height doubled), colour table, colour rows and AND mask rows, both
// stored bottom row first and padded to 4 bytes.
struct Dib {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 32;
  std::vector<uint32_t> palette;  // 0xRRGGBB, for 1, 4 and 8 bits
  std::vector<std::array<uint8_t, 4>>
      pixels;                     // RGBA top to bottom (24, 32 bits); palette index in [0] otherwise
  std::vector<std::string> mask;  // one text of '0'/'1' per row, top to bottom
};

inline Blob dib_bytes(const Dib& d) {
  Blob out;
  put_le(out, 40, 4);
  put_le(out, d.width, 4);
  put_le(out, d.height * 2, 4);
  put_le(out, 1, 2);
  put_le(out, d.bits, 2);
  put_le(out, 0, 4);  // BI_RGB
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, static_cast<uint32_t>(d.palette.size()), 4);
  put_le(out, 0, 4);
  for (uint32_t c : d.palette) put_le(out, c & 0xFFFFFF, 4);  // blue, green, red, 0 in memory order
  const auto pad = [&out](size_t row_start) {
    while ((out.size() - row_start) % 4 != 0) out.push_back(0);
  };
  for (uint32_t y = d.height; y-- > 0;) {
    const size_t start = out.size();
    uint32_t acc = 0;
    int filled = 0;
    for (uint32_t x = 0; x < d.width; ++x) {
      const std::array<uint8_t, 4>& p = d.pixels[y * d.width + x];
      if (d.bits >= 24) {
        out.insert(out.end(), {p[2], p[1], p[0]});
        if (d.bits == 32) out.push_back(p[3]);
      } else {
        acc = acc << d.bits | p[0];
        filled += d.bits;
        if (filled == 8) {
          out.push_back(static_cast<uint8_t>(acc));
          acc = 0;
          filled = 0;
        }
      }
    }
    if (filled > 0) out.push_back(static_cast<uint8_t>(acc << (8 - filled)));
    pad(start);
  }
  for (uint32_t y = d.height; y-- > 0;) {
    const size_t start = out.size();
    for (uint32_t x = 0; x < d.width; x += 8) {
      uint8_t byte = 0;
      for (uint32_t k = 0; k < 8 && x + k < d.width; ++k) byte |= (d.mask[y][x + k] == '1') << (7 - k);
      out.push_back(byte);
    }
    pad(start);
  }
  return out;
}

struct GroupEntry {
  uint32_t width = 0;  // 256 is written as 0
  uint32_t height = 0;
  uint16_t bits = 32;
  Blob image;
};

inline Blob icon_group(const std::vector<GroupEntry>& entries) {
  Blob out;
  put_le(out, 0, 2);
  put_le(out, 1, 2);
  put_le(out, static_cast<uint32_t>(entries.size()), 2);
  uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
  for (const GroupEntry& e : entries) {
    out.push_back(static_cast<uint8_t>(e.width));
    out.push_back(static_cast<uint8_t>(e.height));
    out.push_back(0);
    out.push_back(0);
    put_le(out, 1, 2);
    put_le(out, e.bits, 2);
    put_le(out, static_cast<uint32_t>(e.image.size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<uint32_t>(e.image.size());
  }
  for (const GroupEntry& e : entries) out.insert(out.end(), e.image.begin(), e.image.end());
  return out;
}

}  // namespace velmora::testing
