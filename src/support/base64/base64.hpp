// Base64 text (RFC 4648, standard alphabet, with padding) to bytes, decoded by libsodium.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::base64 {

// The bytes of canonical base64 text: a multiple of four characters of the standard alphabet, "=" only in
// the last one or two places of the last group, and the bits that padding leaves over all zero. Anything
// else (whitespace, the URL alphabet, a missing or misplaced "=") is none.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace velmora::base64
