// Download names: a proposed file name cleaned of what a file name must not hold, and numbered until free.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velmora {

// "파일": the name of a download whose own name is unusable.
inline constexpr std::string_view FALLBACK_FILE_NAME = "\xED\x8C\x8C\xEC\x9D\xBC";
inline constexpr std::u32string_view FORBIDDEN_NAME_CHARS = U"<>:\"/\\|?*";
inline constexpr int NAME_TRY_LIMIT = 1000;

// Whether something (a file, a folder) is at the path, links followed; a failed query counts as nothing there.
bool file_exists(const std::filesystem::path& path);

// The name a download is saved under, from the name it was proposed with (none: it had no usable one).
std::string clean_download_name(const std::optional<std::string>& proposed_name);
// Stem and extension: the extension follows the last dot unless that dot starts the name; none without one.
struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};
StemAndExtension split_extension(std::string_view name);
// The destination for a download proposed at `proposed`: the download folder joined with the clean name, or
// with the first free numbered name "stem (k).ext".
std::filesystem::path safe_download_name(const std::filesystem::path& proposed, App& app);
// The same, in a given folder.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name);

}  // namespace velmora
