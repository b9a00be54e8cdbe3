// Brotli (RFC 7932) streams in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::brotli {

// Largest output decode() produces unless told otherwise: a guard against streams that expand without bound.
inline constexpr size_t kDefaultDecodeLimit = size_t{256} << 20;

// Decodes one complete brotli stream into a new buffer whose initial capacity is the input's size. An invalid
// or truncated stream, bytes after the end of the stream, or output beyond `limit` bytes give none.
std::optional<std::vector<uint8_t>> decode(std::span<const uint8_t> stream,
                                           size_t limit = kDefaultDecodeLimit);

inline constexpr int kDefaultQuality = 11;  // the encoder's best
inline constexpr int kDefaultWindow = 22;   // log2 of the sliding window, the encoder's default

// Encodes bytes as one brotli stream in the encoder's generic mode. None when the encoder refuses the
// settings.
std::optional<std::vector<uint8_t>> encode(std::span<const uint8_t> data, int quality = kDefaultQuality,
                                           int window = kDefaultWindow);

}  // namespace velmora::brotli
