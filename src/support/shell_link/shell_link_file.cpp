// Loading and saving shell-link files.
#include <fstream>
#include <string_view>

#include "support/files/files.hpp"
#include "support/shell_link/shell_link.hpp"

namespace velmora::shell_link {

Result<ShellLink> load_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a regular file: opening a pipe or a device named like a link could block or never end.
  if (!std::filesystem::is_regular_file(path, ec)) return make_error("not a regular file");
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return make_error("cannot read the file's size: " + ec.message());
  if (size > kMaxLinkFileSize) return make_error("too large for a shell link");
  // Opening with in and out neither creates nor truncates, so a missing file fails here and an
  // existing one is left untouched.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return make_error("cannot open the file for reading and writing");
  std::vector<uint8_t> bytes;
  // Only a hint: the loop below checks the limit again, since the file can grow after its size was
  // taken.
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[8192];
  // read fails on the last short chunk but gcount still holds its bytes, so they are appended; the
  // loop stops once gcount is 0. For 10000 bytes: 8192, then 1808, then stop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + file.gcount());
    if (bytes.size() > kMaxLinkFileSize) return make_error("too large for a shell link");
  }
  // Reaching end of file sets eofbit and failbit as expected; only badbit is a read error.
  if (file.bad()) return make_error("cannot read the file");
  return ShellLink::parse(bytes);
}

Result<void> save_file(const std::filesystem::path& path, const ShellLink& link) {
  const std::vector<uint8_t> bytes = link.serialize();
  auto written = files::write_file_whole(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return make_error(written.reason());
  return {};
}

}  // namespace velmora::shell_link
