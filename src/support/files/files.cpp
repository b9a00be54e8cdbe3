#include "support/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace velmora::files {

namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::system_category().message(error);
}

// The process's file-creation mask, read without changing it (umask(2) can only be read by setting it, which
// would race with files that other threads create meanwhile).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The unique part of a new file's name: mkostemp's six letters and digits.
constexpr std::size_t kUniqueLength = 6;

// The new file's name up to its unique part: hidden, after the file it replaces, short enough that the name
// with the unique part fits wherever the file's own name does.
std::string temporary_prefix(const std::filesystem::path& target) {
  constexpr std::size_t kMaxStem = 200;
  std::string name = target.filename().native();
  if (name.size() > kMaxStem) {
    std::size_t cut = kMaxStem;
    // Cut before a UTF-8 continuation byte, not inside a character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + ".";
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::string temporary_template(const std::filesystem::path& target) {
  return (folder_of(target) / (temporary_prefix(target) + std::string(kUniqueLength, 'X'))).native();
}

// Whether a name in the target's folder is one that temporary_template gives for it.
bool is_temporary_name(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kUniqueLength || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ReadResult read_regular_file(const std::filesystem::path& path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ReadResult::failure(describe("cannot open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return ReadResult::failure(describe("cannot examine", path, error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadResult::failure("not a regular file: " + path.string());
  }
  std::string bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return ReadResult::failure(describe("cannot read", path, error));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

WriteResult write_file_whole(const std::filesystem::path& path, std::string_view bytes, InPlace in_place) {
  std::error_code ec;
  std::filesystem::path target = path;
  if (in_place == InPlace::FollowLink && std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return WriteResult::failure("cannot resolve " + path.string() + ": " + ec.message());
    target = std::move(resolved);
  }

  // The permissions the file ends with: the old file's, or what a newly created file gets. The old file is
  // only looked at, never opened: opening a FIFO would wait for a reader.
  mode_t mode = 0666 & ~current_umask();
  struct stat old {};
  const int looked =
      in_place == InPlace::FollowLink ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old);
  if (looked == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  if (in_place == InPlace::RegularFileOnly && looked == 0 && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode))
    return WriteResult::failure("not a regular file: " + target.string());

  std::string temp = temporary_template(target);
  // mkostemp creates the file exclusively, readable and writable by the owner only.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return WriteResult::failure(describe("cannot create a new file beside", target, errno));

  auto fail = [&temp](std::string reason, int open_fd) {
    if (open_fd >= 0) ::close(open_fd);
    ::unlink(temp.c_str());
    return WriteResult::failure(std::move(reason));
  };
  int error = 0;
  if (!write_all(fd, bytes, error)) return fail(describe("cannot write", temp, error), fd);
  if (::fsync(fd) != 0) return fail(describe("cannot sync", temp, errno), fd);
  if (::fchmod(fd, mode) != 0) return fail(describe("cannot set the permissions of", temp, errno), fd);
  // close can report a write error that the file system noticed late; the descriptor is gone either way.
  if (::close(fd) != 0) return fail(describe("cannot close", temp, errno), -1);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(describe("cannot replace", target, errno), -1);

  // The rename itself reaches the disk only with the folder.
  const std::filesystem::path folder = folder_of(target);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return WriteResult::failure(describe("replaced, but cannot open the folder", folder, errno));
  const bool synced = ::fsync(dir) == 0;
  const int sync_error = errno;
  ::close(dir);
  if (!synced)
    return WriteResult::failure(describe("replaced, but cannot sync the folder", folder, sync_error));
  return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds age) {
  const std::string prefix = temporary_prefix(path);
  const std::filesystem::path folder = folder_of(path);
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return 0;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().native();
    if (!is_temporary_name(name, prefix)) continue;
    // The entry itself, not what a link names: only a file that the writer made goes.
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now.tv_sec - info.st_mtim.tv_sec <= age.count()) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace velmora::files
