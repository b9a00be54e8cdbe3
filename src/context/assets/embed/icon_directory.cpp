/*
 * Checks each PNG's signature and IHDR size, then writes the 6-byte directory header, one 16-byte
 * entry per image, and finally the images in the same order. Each entry's offset is the running
 * total of the header, all entries and the images before it: two images of 100 and 200 bytes get
 * offsets 38 and 138 in a 338-byte result. Any failure sets error and returns an empty buffer.
 */
#include "icon_directory.hpp"

#include <cstring>

namespace velmora::embed {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void put_le16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

}  // namespace

std::vector<uint8_t> icon_directory(const std::vector<std::vector<uint8_t>>& pngs, std::string& error) {
  // The count is stored in 16 bits, so 65535 images at most.
  if (pngs.empty() || pngs.size() > 0xFFFF) {
    error = "an icon group holds 1 to 65535 images";
    return {};
  }
  std::vector<uint8_t> out;
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // type: icon
  put_le16(out, static_cast<uint32_t>(pngs.size()));
  // 64-bit so the running sum cannot wrap before it is checked against the 32-bit field.
  uint64_t offset = 6 + 16 * pngs.size();
  for (size_t i = 0; i < pngs.size(); ++i) {
    const std::vector<uint8_t>& png = pngs[i];
    // Signature, then the IHDR chunk: length 13, type, width, height.
    if (png.size() < 33 || std::memcmp(png.data(), kPngSignature, 8) != 0 ||
        std::memcmp(png.data() + 12, "IHDR", 4)) {
      error = "image " + std::to_string(i + 1) + " is not a PNG file";
      return {};
    }
    // Width and height are the first two fields of IHDR's data, after the 8 signature bytes and
    // the chunk's 4-byte length and 4-byte type; 33 bytes covers the whole IHDR chunk with its
    // CRC.
    const uint32_t width = read_be32(png.data() + 16);
    const uint32_t height = read_be32(png.data() + 20);
    if (width == 0 || height == 0 || width > 256 || height > 256) {
      error = "image " + std::to_string(i + 1) + " is not 1 to 256 pixels on each side";
      return {};
    }
    if (offset + png.size() > UINT32_MAX) {
      error = "icon group too large";
      return {};
    }
    out.push_back(static_cast<uint8_t>(width & 0xFF));  // 256 is written as 0
    out.push_back(static_cast<uint8_t>(height & 0xFF));
    out.push_back(0);   // colour count
    out.push_back(0);   // reserved
    put_le16(out, 1);   // planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<uint32_t>(png.size()));
    put_le32(out, static_cast<uint32_t>(offset));
    offset += png.size();
  }
  for (const std::vector<uint8_t>& png : pngs) out.insert(out.end(), png.begin(), png.end());
  return out;
}

}  // namespace velmora::embed
