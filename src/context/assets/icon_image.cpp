/*
 * Decodes one image of an icon group to top-down RGBA. Bytes starting with the PNG signature go to
 * the PNG decoder with a side limit; anything else is read as an uncompressed DIB. A DIB is a
 * BITMAPINFOHEADER, an optional palette, colour rows stored bottom first, then a 1-bit mask of the
 * same size, which is why its header height is twice the image's. Alpha comes from 32-bit pixels
 * when any of them has non-zero alpha, and from the mask otherwise.
 */
#include "context/assets/icon_image.hpp"

#include <algorithm>
#include <cstring>

#include "support/png/png.hpp"

namespace velmora {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER
constexpr uint32_t kBiRgb = 0;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{le16(p)} | uint32_t{le16(p + 2)} << 16;
}
int32_t le32s(const uint8_t* p) {
  return static_cast<int32_t>(le32(p));
}

// Bytes of one row of `width` pixels at `bits` each, padded to 4 bytes.
uint64_t stride(uint32_t width, uint32_t bits) {
  // For example, 3 pixels at 24 bits are 72 bits, rounded up to 96, giving 12 bytes; 5 pixels at 1
  // bit give 4 bytes.
  return (uint64_t{width} * bits + 31) / 32 * 4;
}

std::optional<Image> decode_dib(std::span<const uint8_t> bytes) {
  if (bytes.size() < kInfoHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  const uint32_t header_size = le32(p);
  const int32_t width = le32s(p + 4);
  const int32_t both_heights = le32s(p + 8);  // the colour pixels and the mask, one above the other
  const uint16_t bits = le16(p + 14);
  const uint32_t compression = le32(p + 16);
  const uint32_t colours_used = le32(p + 32);

  // The palette starts right after the header, so a header longer than 40 bytes is skipped over.
  if (header_size < kInfoHeaderSize || header_size > bytes.size()) return std::nullopt;
  if (width <= 0 || static_cast<uint32_t>(width) > kMaxIconImageSide) return std::nullopt;
  if (both_heights <= 0 || both_heights % 2 != 0 ||
      static_cast<uint32_t>(both_heights / 2) > kMaxIconImageSide) {
    return std::nullopt;
  }
  if (compression != kBiRgb) return std::nullopt;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(both_heights / 2);

  const uint32_t palette_max = bits <= 8 ? 1u << bits : 256;
  if (colours_used > palette_max) return std::nullopt;
  // A colours-used value of 0 means a full palette for indexed pixels, and no palette at all for
  // 24 and 32 bits.
  const uint32_t palette_size = bits <= 8 && colours_used == 0 ? palette_max : colours_used;

  const uint64_t colour_stride = stride(w, bits);
  const uint64_t mask_stride = stride(w, 1);
  const uint64_t palette_at = header_size;
  const uint64_t colour_at = palette_at + uint64_t{palette_size} * 4;
  const uint64_t mask_at = colour_at + colour_stride * h;
  // One bound check covers the header, palette, colour rows and mask. All offsets are 64-bit, so
  // the sums do not wrap.
  if (mask_at + mask_stride * h > bytes.size()) return std::nullopt;

  Image image;
  image.width = w;
  image.height = h;
  image.rgba.resize(size_t{w} * h * 4);
  bool any_alpha = false;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = p + colour_at + colour_stride * (h - 1 - y);  // stored bottom row first
    uint8_t* out = image.rgba.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      if (bits >= 24) {
        const uint8_t* px = row + size_t{x} * (bits / 8);
        out[0] = px[2];
        out[1] = px[1];
        out[2] = px[0];
        // 24-bit pixels get alpha 0, which later sends them through the mask.
        out[3] = bits == 32 ? px[3] : 0;
        any_alpha = any_alpha || out[3] != 0;
      } else {
        const uint64_t bit = uint64_t{x} * bits;
        // The leftmost pixel sits in the high bits: at 4 bits, x 0 shifts by 4 and x 1 by 0.
        const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit % 8);
        const uint32_t index = (row[bit / 8] >> shift) & ((1u << bits) - 1);
        // A palette shorter than the index range can still be indexed past its end, so such an
        // image is refused.
        if (index >= palette_size) return std::nullopt;
        const uint8_t* quad = p + palette_at + size_t{index} * 4;  // blue, green, red, reserved
        out[0] = quad[2];
        out[1] = quad[1];
        out[2] = quad[0];
        out[3] = 0;
      }
    }
  }

  if (!any_alpha) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = p + mask_at + mask_stride * (h - 1 - y);
      for (uint32_t x = 0; x < w; ++x) {
        const bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
        image.rgba[(size_t{y} * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return image;
}

}  // namespace

std::optional<Image> decode_icon_image(std::span<const uint8_t> bytes) {
  if (bytes.size() >= sizeof kPngSignature &&
      std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0) {
    Result<Image> image = image_from_png(bytes, kMaxIconImageSide);
    if (!image) return std::nullopt;
    return std::move(image).value();
  }
  return decode_dib(bytes);
}

}  // namespace velmora
