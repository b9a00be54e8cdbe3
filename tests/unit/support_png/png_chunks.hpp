// Test helper: the chunk structure of a PNG file, read without libpng, and CRC repair for hand-made damage.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::testing {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

inline uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct PngChunk {
  std::string type;
  size_t offset = 0;  // of the chunk's length field in the file
  std::span<const uint8_t> data;
  bool crc_ok = false;
};

// The chunks in file order; none without the signature or when a chunk runs past the end.
inline std::optional<std::vector<PngChunk>> png_chunks(std::span<const uint8_t> file) {
  if (file.size() < 8 || std::memcmp(file.data(), kPngSignature, 8) != 0) return std::nullopt;
  std::vector<PngChunk> chunks;
  size_t pos = 8;
  while (pos < file.size()) {
    if (file.size() - pos < 12) return std::nullopt;
    const uint32_t length = be32(file.data() + pos);
    if (length > file.size() - pos - 12) return std::nullopt;
    PngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(file.data() + pos + 4), 4);
    chunk.offset = pos;
    chunk.data = file.subspan(pos + 8, length);
    chunk.crc_ok = crc32(file.subspan(pos + 4, length + 4)) == be32(file.data() + pos + 8 + length);
    chunks.push_back(chunk);
    pos += 12 + length;
  }
  return chunks;
}

inline std::vector<std::string> chunk_types(const std::vector<PngChunk>& chunks) {
  std::vector<std::string> types;
  for (const PngChunk& c : chunks) types.push_back(c.type);
  return types;
}

// Recomputes the CRC of the chunk whose length field starts at `offset`.
inline void fix_crc(std::vector<uint8_t>& file, size_t offset) {
  const uint32_t length = be32(file.data() + offset);
  put_be32(file.data() + offset + 8 + length, crc32(std::span(file).subspan(offset + 4, length + 4)));
}

}  // namespace velmora::testing
