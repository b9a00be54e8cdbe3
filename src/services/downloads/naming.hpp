// Download names: a proposed file name cleaned of what a file name must not hold, and numbered until free.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "support/file_names/file_names.hpp"

namespace velmora {

// "파일": the name of a download whose own name is unusable.
inline constexpr std::string_view FALLBACK_FILE_NAME = "\xED\x8C\x8C\xEC\x9D\xBC";
inline constexpr std::u32string_view FORBIDDEN_NAME_CHARS = U"<>:\"/\\|?*";

// Whether something (a file, a folder) is at the path, links followed; a failed query counts as nothing
// there.
bool file_exists(const std::filesystem::path& path);

// The name a download is saved under, from the name it was proposed with (none: it had no usable one).
std::string clean_download_name(const std::optional<std::string>& proposed_name);
// The destination for a download proposed at `proposed`: the download folder joined with the clean name, or
// with the first free numbered name "stem (k).ext", however far the series goes. A name is free when nothing
// is there on disk and no download in progress is saving there; a name longer than DOWNLOAD_NAME_MAX_BYTES
// has its stem shortened.
std::filesystem::path safe_download_name(const std::filesystem::path& proposed, App& app);
// The same, in a given folder, with the destinations of the downloads in progress.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const std::vector<std::filesystem::path>& in_progress = {});

}  // namespace velmora
