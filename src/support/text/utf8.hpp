// UTF-8 and UTF-16 text: strict decoding, lossy repair, conversion, and the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the scalar value at bytes[pos]: gives the sequence's length, or 0 when it is ill-formed (overlongs,
// surrogates and values above U+10FFFF included); then `bad`, when given, is set to the length of the maximal
// ill-formed subpart, which is at least 1.
std::size_t utf8_decode_one(std::string_view bytes, std::size_t pos, char32_t& out,
                            std::size_t* bad = nullptr);
// True when the bytes are valid UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);
// The scalar values of valid UTF-8 text; none when the bytes are not valid UTF-8.
std::optional<std::u32string> utf8_decode(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
std::string utf8_encode(std::u32string_view text);
// The bytes with every maximal ill-formed subpart replaced by U+FFFD (the Encoding Standard's UTF-8 decode
// with replacement); valid text stays as it is, a byte-order mark included.
std::string lossy_text(std::string_view bytes);
// UTF-8 to UTF-16; none when the text is not valid UTF-8.
std::optional<std::u16string> utf16_from_utf8(std::string_view bytes);
// UTF-16 to UTF-8, every unpaired surrogate as U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);
// Unicode White_Space.
bool is_white_space(char32_t c);

}  // namespace velmora
