#include "support/file_names/file_names.hpp"

#include <limits>

namespace velmora {

namespace {

// The longest start of `text` of at most `bytes` bytes that ends at a character boundary: it never ends
// inside a UTF-8 sequence (a continuation byte is never the first byte left out).
std::string_view cut_at_boundary(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

StemAndExtension split_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numbered_file_name(std::string_view name, int k, std::size_t max_bytes) {
  if (k == 0 && name.size() <= max_bytes) return std::string(name);
  const auto [stem, extension] = split_extension(name);
  const std::string number = k == 0 ? std::string() : " (" + std::to_string(k) + ")";
  const std::string ext_part = extension ? "." + *extension : std::string();
  if (stem.size() + number.size() + ext_part.size() <= max_bytes) return stem + number + ext_part;
  if (number.size() + ext_part.size() < max_bytes) {
    const std::string_view kept = cut_at_boundary(stem, max_bytes - number.size() - ext_part.size());
    if (!kept.empty()) return std::string(kept) + number + ext_part;
  }
  return std::string(cut_at_boundary(name, max_bytes - number.size())) + number;
}

std::filesystem::path free_file_path(const std::filesystem::path& folder, std::string_view name,
                                     const std::function<bool(const std::filesystem::path&)>& taken,
                                     std::size_t max_bytes) {
  std::filesystem::path candidate = folder / numbered_file_name(name, 0, max_bytes);
  // No folder holds as many names as an int counts; the bound only keeps the count defined.
  for (int k = 1; k < std::numeric_limits<int>::max() && taken(candidate); ++k)
    candidate = folder / numbered_file_name(name, k, max_bytes);
  return candidate;
}

}  // namespace velmora
