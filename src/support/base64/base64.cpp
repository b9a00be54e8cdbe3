#include "support/base64/base64.hpp"

#include <sodium.h>

namespace velmora::base64 {

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters to ignore, and the whole text must be read: libsodium stops at one it cannot take.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace velmora::base64
