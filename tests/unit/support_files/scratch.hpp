// Scratch places on disk for file tests: a temporary folder, and a small tmpfs that can be filled up or made
// read-only, where this process may mount one.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A tmpfs of a few pages, mounted on a fresh folder for the life of the object.
class ScratchMount {
 public:
  // None when this process may not mount (it needs CAP_SYS_ADMIN).
  static std::unique_ptr<ScratchMount> make(const std::string& size = "256k") {
    auto mount = std::unique_ptr<ScratchMount>(new ScratchMount());
    if (mount->dir_.path().empty()) return nullptr;
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", mount->dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return nullptr;
    }
    mount->mounted_ = true;
    return mount;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Makes the whole file system read-only: no file can be created, changed or renamed in it.
  bool make_read_only() {
    return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }
  // Fills the file system with a file of its own until no block is left.
  void fill() {
    std::ofstream filler(dir_.path() / ".filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

 private:
  ScratchMount() = default;
  ScratchDir dir_;
  bool mounted_ = false;
};

inline std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::testing
