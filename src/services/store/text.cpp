/*
 * Turns paths into text that is always valid UTF-8 and finds a path's last named component.
 */
#include "services/store/text.hpp"

namespace velmora {

std::string lossy_text(const std::filesystem::path& path) {
  return lossy_text(std::string_view(path.native()));
}

std::optional<std::filesystem::path> last_component(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> last;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // A trailing ".." points to a parent and has no name of its own.
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace velmora
