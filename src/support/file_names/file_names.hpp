// File names in a folder: stem and extension, names cut to what the file system takes, and the first free
// name of the numbered series "stem (k).ext".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The longest file name (one path component) that Linux file systems take, in bytes (NAME_MAX).
inline constexpr std::size_t FILE_NAME_MAX_BYTES = 255;

// Stem and extension: the extension follows the last dot unless that dot starts the name; none without one.
// "archive.tar.gz" is archive.tar and gz, ".env" is all stem, "data." has an empty extension.
struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};
StemAndExtension split_extension(std::string_view name);

// The k-th name of the series of `name` (UTF-8): the name itself for k = 0, else the stem, " (k)" and the
// extension part ("." and the extension, when the name has one). A result longer than `max_bytes` has its
// stem cut at a character boundary so that it fits with its number and extension; when the extension leaves
// no room for a character of the stem, the whole name is cut instead and the number follows it.
std::string numbered_file_name(std::string_view name, int k, std::size_t max_bytes = FILE_NAME_MAX_BYTES);

// The first path of folder / numbered_file_name(name, k, max_bytes), k = 0, 1, 2 ..., for which `taken` is
// false: the series goes on for as long as its names are taken, so a taken name is never the answer.
std::filesystem::path free_file_path(const std::filesystem::path& folder, std::string_view name,
                                     const std::function<bool(const std::filesystem::path&)>& taken,
                                     std::size_t max_bytes = FILE_NAME_MAX_BYTES);

}  // namespace velmora
