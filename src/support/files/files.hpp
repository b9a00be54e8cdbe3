// Whole files: a reader that takes only regular files, and a writer that replaces a file whole, so that a
// crash, a kill or a full disk leaves either the old file or the new one, never a part of either.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::files {

// Done, or the reason it failed.
class [[nodiscard]] WriteResult {
 public:
  WriteResult() = default;
  static WriteResult failure(std::string reason) { return WriteResult(std::move(reason)); }

  bool ok() const { return !reason_; }
  explicit operator bool() const { return ok(); }
  // Why it failed; empty when it did not.
  const std::string& reason() const {
    static const std::string none;
    return reason_ ? *reason_ : none;
  }

 private:
  explicit WriteResult(std::string reason) : reason_(std::move(reason)) {}
  std::optional<std::string> reason_;
};

// The bytes of a file, or the reason they could not be read.
class [[nodiscard]] ReadResult {
 public:
  ReadResult(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
  static ReadResult failure(std::string reason) {
    ReadResult result{std::string()};
    result.reason_ = std::move(reason);
    return result;
  }

  bool ok() const { return !reason_; }
  explicit operator bool() const { return ok(); }
  // The file's bytes; empty when it failed.
  const std::string& bytes() const& { return bytes_; }
  std::string&& bytes() && { return std::move(bytes_); }
  const std::string& reason() const {
    static const std::string none;
    return reason_ ? *reason_ : none;
  }

 private:
  std::string bytes_;
  std::optional<std::string> reason_;
};

// Reads a regular file whole. Anything else in its place (a folder, a FIFO, a device) is a failure, found
// without blocking: the file is opened non-blocking and checked before anything is read.
ReadResult read_regular_file(const std::filesystem::path& path);

// What the writer does with what it finds in the file's place. It never opens what is there.
enum class InPlace {
  // A symbolic link is written through: its target is replaced and the link stays. Anything else that is not
  // a folder is replaced.
  FollowLink,
  // A symbolic link is replaced itself, and its target is left alone. Anything else that is not a regular
  // file (a FIFO, a socket, a device, a folder) is refused.
  RegularFileOnly,
};

// Replaces the file at `path` with `bytes`, whole: a new file with a unique name in the same folder, readable
// and writable by the owner only while it is written, gets every byte and is synced; it then takes the old
// file's permissions (a new file: the usual 0666 less the umask), is renamed over `path`, and the folder is
// synced. On any failure before the rename the new file is removed and the old one is left exactly as it
// was; a folder that cannot be synced after the rename is reported too, with the new file in place.
WriteResult write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                             InPlace in_place = InPlace::FollowLink);

// How old a writer's new file is before it counts as left behind by a writer that was killed: a younger one
// may be a write under way in another process.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes what writers of the file at `path` that were killed midway left behind: the regular files in its
// folder whose names are the new-file names write_file_whole gives for it, last modified more than `age`
// ago (a younger one may be a write under way). Nothing else is touched. Gives how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace velmora::files
