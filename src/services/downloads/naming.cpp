#include "services/downloads/naming.hpp"

#include <algorithm>
#include <system_error>

#include "services/store/prefs.hpp"
#include "services/store/text.hpp"

namespace velmora {

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

std::string clean_download_name(const std::optional<std::string>& proposed_name) {
  std::optional<std::u32string> decoded;
  if (proposed_name) decoded = utf8_decode(*proposed_name);
  if (!decoded) return std::string(FALLBACK_FILE_NAME);
  std::u32string name = std::move(*decoded);
  if (auto sep = name.find_last_of(U"/\\"); sep != std::u32string::npos) name.erase(0, sep + 1);
  bool blank = true;
  for (char32_t& c : name) {
    if (c < 0x20 || FORBIDDEN_NAME_CHARS.find(c) != std::u32string_view::npos) c = U'_';
    if (!is_white_space(c)) blank = false;
  }
  // "." and ".." name folders, never a file of their own.
  if (blank || name == U"." || name == U"..") return std::string(FALLBACK_FILE_NAME);
  return utf8_encode(name);
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const std::vector<std::filesystem::path>& in_progress) {
  // Two downloads of one name started together must not share a destination, though the first has not yet
  // created its file. A name that is taken is never given: the web view would fail to create it and remove
  // what is there.
  return free_file_path(
      folder, name,
      [&](const std::filesystem::path& candidate) {
        if (file_exists(candidate)) return true;
        const auto normal = candidate.lexically_normal();
        return std::any_of(in_progress.begin(), in_progress.end(), [&](const std::filesystem::path& busy) {
          return busy.lexically_normal() == normal;
        });
      },
      DOWNLOAD_NAME_MAX_BYTES);
}

std::filesystem::path safe_download_name(const std::filesystem::path& proposed, App& app) {
  std::optional<std::string> proposed_name;
  if (auto last = last_component(proposed)) proposed_name = last->native();
  return free_download_path(download_dir(app), clean_download_name(proposed_name),
                            app.backend().downloads_in_progress());
}

}  // namespace velmora
