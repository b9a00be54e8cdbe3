// Text as the store files and download names see it: UTF-8 decoded into Unicode scalar values, and paths
// turned into text that is always valid UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The scalar values of valid UTF-8 text; none when the bytes are not valid UTF-8 (overlongs, surrogates and
// values above U+10FFFF included).
std::optional<std::u32string> utf8_decode(std::string_view bytes);
std::string utf8_encode(std::u32string_view text);
// The bytes with every maximal invalid subsequence replaced by U+FFFD; valid text stays as it is.
std::string lossy_text(std::string_view bytes);
std::string lossy_text(const std::filesystem::path& path);
// Unicode White_Space.
bool is_white_space(char32_t c);
// The last named component of a path: separators and "." components at the end are passed over; none when the
// path ends in "..", or has no named component (a root, an empty path).
std::optional<std::filesystem::path> last_component(const std::filesystem::path& path);

}  // namespace velmora
