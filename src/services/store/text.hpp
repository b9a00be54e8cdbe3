// Text as the store files and download names see it: paths turned into text that is always valid UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/text/utf8.hpp"

namespace velmora {

// The path's bytes with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_text(const std::filesystem::path& path);
// The last named component of a path: separators and "." components at the end are passed over; none when the
// path ends in "..", or has no named component (a root, an empty path).
std::optional<std::filesystem::path> last_component(const std::filesystem::path& path);

}  // namespace velmora
