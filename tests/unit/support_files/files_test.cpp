#include "support/files/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "support_files/scratch.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::names_in;
using testing::put_file;
using testing::ScratchDir;
using testing::ScratchMount;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(WriteFileWhole, ReplacesTheFileAndKeepsItsPermissions) {
  ScratchDir dir;
  const fs::path file = dir.path() / "prefs.json";
  for (mode_t mode : {0600, 0640, 0444}) {
    put_file(file, "{\"old\":\"a longer document than the new one\"}");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    auto written = files::write_file_whole(file, "{}");
    ASSERT_TRUE(written.ok()) << written.reason();
    EXPECT_EQ(file_bytes(file), "{}");
    EXPECT_EQ(mode_of(file), mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"prefs.json"});  // nothing left beside it
  }
  fs::remove(file);

  // A new file gets what a newly created file gets: 0666 less the umask.
  const mode_t old_mask = ::umask(027);
  auto written = files::write_file_whole(file, "");
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.reason();
  EXPECT_EQ(file_bytes(file), "");
  EXPECT_EQ(mode_of(file), 0640u);
}

TEST(WriteFileWhole, WritesThroughASymbolicLinkToItsTarget) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "real");
  put_file(dir.path() / "real" / "downloads.json", "{}");
  fs::create_symlink(fs::path("real") / "downloads.json", dir.path() / "downloads.json");
  ASSERT_TRUE(files::write_file_whole(dir.path() / "downloads.json", "[1]").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "downloads.json"));
  EXPECT_EQ(file_bytes(dir.path() / "real" / "downloads.json"), "[1]");
  EXPECT_EQ(names_in(dir.path() / "real"), std::vector<std::string>{"downloads.json"});
}

// Writing a regular file only: a link in the file's place is replaced, not written through, and whatever is
// neither a regular file nor a link is refused without being opened.
TEST(WriteFileWhole, RegularFileOnlyReplacesALinkAndRefusesAFifoOrAFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> place;
    bool written;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, true},
      {"regular file", [](const fs::path& file) { put_file(file, "old picture"); }, true},
      {"link to a file",
       [](const fs::path& file) {
         put_file(file.parent_path() / "target", "the link's target");
         fs::create_symlink("target", file);
       },
       true},
      {"dangling link", [](const fs::path& file) { fs::create_symlink("gone", file); }, true},
      {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
      {"folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path file = dir.path() / "notice-face.png";
    c.place(file);
    const auto target = file_bytes(dir.path() / "target");
    auto writing = std::async(std::launch::async, [&] {
      return files::write_file_whole(file, "new picture", files::InPlace::RegularFileOnly);
    });
    if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the writer waits";
      // Let a writer stuck on the FIFO go: a reader that opens and closes it ends its wait.
      const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
      if (reader >= 0) ::close(reader);
    }
    auto written = writing.get();
    EXPECT_EQ(written.ok(), c.written) << c.name << ": " << written.reason();
    if (c.written) {
      EXPECT_FALSE(fs::is_symlink(file)) << c.name;
      EXPECT_EQ(file_bytes(file), "new picture") << c.name;
    } else {
      EXPECT_NE(written.reason().find("not a regular file"), std::string::npos) << c.name;
      EXPECT_FALSE(fs::is_regular_file(file)) << c.name << ": what was there must stay";
    }
    EXPECT_EQ(file_bytes(dir.path() / "target"), target) << c.name << ": the link's target changed";
    for (const auto& name : names_in(dir.path()))
      EXPECT_EQ(name.rfind(".notice-face.png.", 0), std::string::npos) << c.name << ": " << name << " left";
  }
}

// Each case gives the folder to write in, with the old prefs.json inside, set up so that the write fails; or
// none when this machine cannot make that failure real.
struct FailureCase {
  std::string name;
  std::function<std::optional<fs::path>(std::vector<std::unique_ptr<ScratchMount>>& mounts,
                                        const fs::path& dir)>
      setup;
};

TEST(WriteFileWhole, AFailedWriteLeavesTheOldBytesAndNoNewFile) {
  const std::string old_bytes = "{\"ask\":true,\"dir\":\"/srv/files\"}";
  const std::string new_bytes = "{\"pad\":\"" + std::string(512 * 1024, 'x') + "\"}";
  const std::vector<FailureCase> cases = {
      {"read-only file system",
       [&](auto& mounts, const fs::path& dir) -> std::optional<fs::path> {
         auto mount = ScratchMount::make();
         if (mount) {
           fs::create_directories(mount->path() / "store");
           put_file(mount->path() / "store" / "prefs.json", old_bytes);
           if (!mount->make_read_only()) return std::nullopt;
           mounts.push_back(std::move(mount));
           return mounts.back()->path() / "store";
         }
         // Without a mount a folder without write permission serves, unless permissions do not bind us.
         if (::geteuid() == 0) return std::nullopt;
         put_file(dir / "prefs.json", old_bytes);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         return dir;
       }},
      {"full file system",
       [&](auto& mounts, const fs::path&) -> std::optional<fs::path> {
         auto mount = ScratchMount::make("256k");
         if (!mount) return std::nullopt;
         fs::create_directories(mount->path() / "store");
         put_file(mount->path() / "store" / "prefs.json", old_bytes);
         mount->fill();
         mounts.push_back(std::move(mount));
         return mounts.back()->path() / "store";
       }},
      {"a folder in the file's place",
       [&](auto&, const fs::path& dir) -> std::optional<fs::path> {
         fs::create_directories(dir / "prefs.json");
         put_file(dir / "prefs.json" / "inside", old_bytes);
         return dir;
       }},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScratchMount>> mounts;
    ScratchDir scratch;
    auto dir = c.setup(mounts, scratch.path());
    if (!dir) {
      std::cout << "[ SKIPPED  ] " << c.name << ": this process cannot make that failure real\n";
      continue;
    }
    const auto before = names_in(*dir);
    const fs::path file = *dir / "prefs.json";
    const auto old_file = fs::is_directory(file) ? file / "inside" : file;
    auto written = files::write_file_whole(file, new_bytes);
    EXPECT_FALSE(written.ok()) << c.name;
    EXPECT_FALSE(written.reason().empty()) << c.name;
    EXPECT_TRUE(file_bytes(old_file) == old_bytes) << c.name << ": the old file changed";
    EXPECT_EQ(names_in(*dir), before) << c.name << ": the new file must be gone";
    fs::permissions(scratch.path(), fs::perms::owner_all);
  }
}

TEST(WriteFileWhole, AFolderThatIsMissingIsAFailure) {
  ScratchDir dir;
  auto written = files::write_file_whole(dir.path() / "gone" / "prefs.json", "{}");
  EXPECT_FALSE(written.ok());
  EXPECT_NE(written.reason().find("gone"), std::string::npos) << written.reason();
}

// A writer killed at any point leaves the file as one complete version, the old or the new, never a part.
TEST(WriteFileWhole, AWriterKilledAtRandomPointsLeavesACompleteVersion) {
  // A kill lands anywhere in the write whatever the file system; a tmpfs, where one can be mounted, only
  // keeps the test short (its sync costs nothing).
  ScratchDir disk;
  auto mount = ScratchMount::make("16m");
  const fs::path dir = mount ? mount->path() : disk.path();
  const fs::path file = dir / "prefs.json";
  std::vector<std::string> versions;
  for (std::size_t size : {0, 10, 3000, 70000, 5, 200000}) {
    versions.push_back("{\"v\":" + std::to_string(versions.size()) + ",\"pad\":\"" + std::string(size, 'p') +
                       "\"}");
  }
  ASSERT_TRUE(files::write_file_whole(file, versions[0]).ok());

  // Kill points spread over about one and a half writes, whatever one costs on this disk.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < versions.size(); ++i)
    ASSERT_TRUE(files::write_file_whole(file, versions[i]).ok());
  const auto per_write =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) /
      versions.size();
  const auto longest = std::clamp<std::chrono::microseconds::rep>(3 * per_write.count() / 2, 300, 20000);

  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay(0, static_cast<int>(longest));
  std::string before = versions.back();
  std::set<std::string> seen;
  constexpr int kKills = 300;
  for (int kill = 0; kill < kKills; ++kill) {
    // The child writes only when told, one write at a time, and says when each is finished: the parent lets
    // it finish a chosen number of writes and kills it at a random point of the next one. So the file is
    // certain to hold that write's old version or its new one, however fast or slow the machine is.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const std::size_t first = static_cast<std::size_t>(kill) % versions.size();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::close(done[0]);
      char byte = 0;
      for (std::size_t i = first; ::read(go[0], &byte, 1) == 1; ++i) {
        (void)files::write_file_whole(file, versions[i % versions.size()]);
        if (::write(done[1], &byte, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    const int finished = (kill / static_cast<int>(versions.size())) % 3;
    char byte = 'w';
    for (int i = 0; i < finished; ++i) {
      ASSERT_EQ(::write(go[1], &byte, 1), 1);
      ASSERT_EQ(::read(done[0], &byte, 1), 1) << "the writer ended before write " << i;
    }
    const std::string& old_version =
        finished == 0 ? before : versions[(first + finished - 1) % versions.size()];
    const std::string& new_version = versions[(first + finished) % versions.size()];
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(go[1]);
    ::close(done[0]);
    auto bytes = file_bytes(file);
    ASSERT_TRUE(bytes.has_value()) << "after kill " << kill;
    ASSERT_TRUE(*bytes == old_version || *bytes == new_version)
        << "after kill " << kill << " the file holds " << bytes->size() << " bytes, neither the "
        << old_version.size() << " bytes before the interrupted write nor the " << new_version.size()
        << " bytes it wrote";
    seen.insert(*bytes);
    before = *bytes;
    // A killed writer leaves its unfinished new file behind; clear them so the file system never fills.
    for (const auto& name : names_in(dir)) {
      if (name != "prefs.json") fs::remove(dir / name);
    }
  }
  // A kill after finished writes leaves one of two neighbouring versions, and every pair of neighbours comes
  // up (six starts with one finished write): whichever of the two each kill leaves, three versions are seen.
  EXPECT_GE(seen.size(), 3u) << "the killed writers hardly ever finished a write";
}

TEST(ReadRegularFile, ReadsOnlyARegularFile) {
  ScratchDir dir;
  put_file(dir.path() / "data", std::string("a\0b", 3));
  put_file(dir.path() / "empty", "");
  fs::create_directories(dir.path() / "folder");
  fs::create_symlink("data", dir.path() / "link");
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: a failure
  };
  const std::vector<Case> cases = {
      {"data", std::string("a\0b", 3)}, {"empty", ""},
      {"link", std::string("a\0b", 3)}, {"folder", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = files::read_regular_file(dir.path() / c.name);
    EXPECT_EQ(read.ok(), c.bytes.has_value()) << c.name << ": " << read.reason();
    if (c.bytes) {
      EXPECT_EQ(read.bytes(), *c.bytes) << c.name;
    } else {
      EXPECT_FALSE(read.reason().empty()) << c.name;
    }
  }
}

TEST(ReadRegularFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "prefs.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return files::read_regular_file(fifo); });
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader waits for a writer";
    // Let the stuck reader go: a writer that opens and closes the FIFO ends its wait.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  auto read = reading.get();
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.reason().find("not a regular file"), std::string::npos) << read.reason();
}

}  // namespace
}  // namespace velmora
