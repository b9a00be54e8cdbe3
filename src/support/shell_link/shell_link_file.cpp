// Loading and saving shell-link files.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/shell_link/shell_link.hpp"

namespace velmora::shell_link {

namespace {

// A name for the new file beside `target` that no other save of this process uses; short, so that it fits
// wherever the target's own name does.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  std::string name = ".lnk-" + std::to_string(stamp) + "-" + std::to_string(thread % 100000) + "-" +
                     std::to_string(counter.fetch_add(1)) + ".tmp";
  return target.parent_path() / name;
}

}  // namespace

Result<ShellLink> load_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a regular file: opening a pipe or a device named like a link could block or never end.
  if (!std::filesystem::is_regular_file(path, ec)) return make_error("not a regular file");
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return make_error("cannot read the file's size: " + ec.message());
  if (size > kMaxLinkFileSize) return make_error("too large for a shell link");
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return make_error("cannot open the file for reading and writing");
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[8192];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + file.gcount());
    if (bytes.size() > kMaxLinkFileSize) return make_error("too large for a shell link");
  }
  if (file.bad()) return make_error("cannot read the file");
  return ShellLink::parse(bytes);
}

Result<void> save_file(const std::filesystem::path& path, const ShellLink& link) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return make_error("cannot resolve the file's path: " + ec.message());
  auto perms = std::filesystem::status(target, ec).permissions();
  if (ec) return make_error("cannot read the file's permissions: " + ec.message());

  std::vector<uint8_t> bytes = link.serialize();
  std::filesystem::path temp = temporary_beside(target);
  // "x": never open a file that already exists under the new name.
  std::FILE* out = std::fopen(temp.string().c_str(), "wbx");
  if (out == nullptr) return make_error("cannot create the new file");
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  written = (std::fclose(out) == 0) && written;
  if (!written) {
    std::filesystem::remove(temp, ec);
    return make_error("cannot write the new file");
  }
  std::filesystem::permissions(temp, perms, ec);
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return make_error("cannot replace the file: " + ec.message());
  }
  return {};
}

}  // namespace velmora::shell_link
