// The single instance: where it meets, who is first, what a later launch hands over, holders that do not take
// it, stale sockets, launches at the same moment, and peers of another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/desktop/desktop.single_instance.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class Collector {
 public:
  SingleInstance::Handler handler() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(launch));
      changed_.notify_all();
    };
  }
  std::vector<SecondLaunch> wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return launches_.size() >= count; });
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondLaunch> launches_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int count = 0;
    // Short: a socket path has to fit in 108 bytes.
    dir_ = fs::temp_directory_path() / ("vsi-" + std::to_string(getpid()) + "-" + std::to_string(++count));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string app_id() const { return "test." + dir_.filename().string(); }

  fs::path dir_;
};

// The address is in the runtime folder when that is private to this user, otherwise in the private fallback
// folder, which is made 0700 when missing and refused when it is not private.
TEST_F(SingleInstanceTest, AddressIsInAFolderOnlyThisUserCanEnter) {
  const fs::path fallback = dir_ / "cache" / "velmora-instance";  // its parent does not exist yet
  auto in_runtime = instance_address("example.app", dir_.c_str(), fallback);
  EXPECT_EQ(in_runtime.socket_path, dir_ / "example.app.sock");
  EXPECT_EQ(in_runtime.lock_path, dir_ / "example.app.lock");
  EXPECT_FALSE(fs::exists(fallback));

  fs::path open = dir_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // A private folder whose socket path would not fit in a socket address.
  fs::path deep = dir_ / std::string(100, 'd');
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  fs::path link = dir_ / "link";
  fs::create_directory_symlink(dir_, link);
  struct Case {
    const char* name;
    std::string runtime_dir;
    bool unset;
  };
  const Case cases[] = {
      {"unset", "", true},
      {"relative", "relative/run", false},
      {"others may enter", open.string(), false},
      {"a symbolic link", link.string(), false},
      {"socket path too long", deep.string(), false},
  };
  for (const auto& c : cases) {
    auto address = instance_address("example.app", c.unset ? nullptr : c.runtime_dir.c_str(), fallback);
    EXPECT_EQ(address.socket_path, fallback / "example.app.sock") << c.name;
    EXPECT_EQ(address.lock_path, fallback / "example.app.lock") << c.name;
    EXPECT_EQ(address.problem, "") << c.name;
  }
  for (const auto& folder : {fallback.parent_path(), fallback}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

TEST_F(SingleInstanceTest, FallbackFolderThatIsNotPrivateIsRefused) {
  fs::path open = dir_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::path link = dir_ / "link";
  fs::create_directory_symlink(elsewhere, link);
  fs::path file = dir_ / "file";
  { std::ofstream(file) << "x"; }
  fs::path others = dir_ / "others";
  fs::create_directories(others);
  fs::permissions(others, fs::perms::owner_all);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  }
  struct Case {
    fs::path folder;
    std::string problem;
  };
  std::vector<Case> cases = {
      {open, open.string() + " is open to other users"},
      {link, link.string() + " is not a folder"},
      {file, file.string() + " is not a folder"},
      {"relative/folder", "no runtime folder and no home folder"},
      {"", "no runtime folder and no home folder"},
      {dir_ / std::string(110, 'x'),
       (dir_ / std::string(110, 'x') / "example.app.sock").string() + " is too long for a socket"},
  };
  if (root) cases.push_back({others, others.string() + " belongs to another user"});
  for (const auto& c : cases) {
    auto address = instance_address("example.app", nullptr, c.folder);
    EXPECT_TRUE(address.socket_path.empty()) << c.folder;
    EXPECT_EQ(address.problem, c.problem) << c.folder;
    // Without an address the launch runs alone, and says why.
    std::unique_ptr<SingleInstance> alone;
    Claim claim = SingleInstance::claim(
        address, {}, [](SecondLaunch) {}, &alone);
    EXPECT_EQ(claim.kind, Claim::Kind::First) << c.folder;
    EXPECT_EQ(claim.detail, c.problem) << c.folder;
  }
  // A folder of another mode is refused, not changed.
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(fs::is_empty(open));
}

TEST(SingleInstanceFallback, IsInTheUsersCacheFolder) {
  EXPECT_EQ(fallback_instance_folder("/c/cache", "/h/me"), fs::path("/c/cache/velmora-instance"));
  EXPECT_EQ(fallback_instance_folder(nullptr, "/h/me"), fs::path("/h/me/.cache/velmora-instance"));
  EXPECT_EQ(fallback_instance_folder("relative", "/h/me"), fs::path("/h/me/.cache/velmora-instance"));
  EXPECT_EQ(fallback_instance_folder(nullptr, nullptr), fs::path());
  EXPECT_EQ(fallback_instance_folder("", "relative"), fs::path());
}

TEST_F(SingleInstanceTest, LaterLaunchHandsItsArgumentsToTheFirst) {
  auto address = instance_address(app_id(), dir_.c_str(), {});
  Collector first_hears;
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::claim(address, {}, first_hears.handler(), &first).kind, Claim::Kind::First);

  SecondLaunch later{{"--open", "파일 이름.txt", ""}, "/some/where", "startup_TIME1234"};
  std::unique_ptr<SingleInstance> second;
  EXPECT_EQ(SingleInstance::claim(
                address, later, [](SecondLaunch) { FAIL() << "the second heard"; }, &second)
                .kind,
            Claim::Kind::HandedOver);
  EXPECT_EQ(second, nullptr);
  auto heard = first_hears.wait_for(1, std::chrono::seconds(60));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].args, later.args);
  EXPECT_EQ(heard[0].cwd, later.cwd);
  EXPECT_EQ(heard[0].startup_id, later.startup_id);

  // Once the first is gone the address is free again, and nothing is left behind in the folder.
  first.reset();
  std::unique_ptr<SingleInstance> third;
  EXPECT_EQ(SingleInstance::claim(
                address, {}, [](SecondLaunch) {}, &third)
                .kind,
            Claim::Kind::First);
  third.reset();
  EXPECT_FALSE(fs::exists(address.socket_path));
}

// A process that holds the instance's lock and socket but is not an instance that takes the launch: the
// launch is refused, never counted as handed over.
TEST_F(SingleInstanceTest, HolderThatDoesNotTakeTheLaunchRefusesIt) {
  enum class Holder { ClosesAtOnce, ReadsWithoutAnswer, AnswersSomethingElse, NeverAccepts, DoesNotListen };
  struct Case {
    const char* name;
    Holder holder;
    const char* detail;
  };
  const Case cases[] = {
      {"closes at once", Holder::ClosesAtOnce, "its holder did not take this launch"},
      {"reads without answer", Holder::ReadsWithoutAnswer, "its holder did not take this launch"},
      {"answers something else", Holder::AnswersSomethingElse, "its holder did not take this launch"},
      {"never accepts", Holder::NeverAccepts, "its holder did not take this launch"},
      {"does not listen", Holder::DoesNotListen, "its holder did not answer"},
  };
  const ClaimTimeouts quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = instance_address(app_id(), dir_.c_str(), {});
    int lock = open(address.lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int listener = -1;
    std::thread holder;
    if (c.holder != Holder::DoesNotListen) {
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, address.socket_path.c_str());
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(listener, 4), 0);
      if (c.holder != Holder::NeverAccepts) {
        holder = std::thread([listener, kind = c.holder] {
          int peer = accept(listener, nullptr, nullptr);
          if (peer < 0) return;
          if (kind != Holder::ClosesAtOnce) {
            char buffer[4096];
            while (read(peer, buffer, sizeof buffer) > 0) {
            }
            if (kind == Holder::AnswersSomethingElse) (void)!write(peer, "x", 1);
          }
          close(peer);
        });
      }
    }
    std::unique_ptr<SingleInstance> ours;
    Claim claim = SingleInstance::claim(
        address, {{"--x"}, "/", ""}, [](SecondLaunch) {}, &ours, quick);
    EXPECT_EQ(claim.kind, Claim::Kind::Refused);
    EXPECT_EQ(claim.detail, c.detail);
    EXPECT_EQ(ours, nullptr);
    if (holder.joinable()) holder.join();
    if (listener >= 0) close(listener);
    close(lock);
    fs::remove(address.socket_path);
  }
}

TEST_F(SingleInstanceTest, StaleSocketFileOfAnEndedInstanceIsReplaced) {
  auto address = instance_address(app_id(), dir_.c_str(), {});
  ASSERT_FALSE(address.socket_path.empty());
  // What a crashed instance leaves: a socket file that nobody listens on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(address.socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, address.socket_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(fs::exists(address.socket_path));

  Collector hears;
  std::unique_ptr<SingleInstance> first;
  ASSERT_EQ(SingleInstance::claim(address, {}, hears.handler(), &first).kind, Claim::Kind::First);
  std::unique_ptr<SingleInstance> second;
  EXPECT_EQ(SingleInstance::claim(
                address, {{"x"}, "/", ""}, [](SecondLaunch) {}, &second)
                .kind,
            Claim::Kind::HandedOver);
  EXPECT_EQ(hears.wait_for(1, std::chrono::seconds(60)).size(), 1u);
  EXPECT_EQ(fs::status(address.socket_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Launches at the same moment, as separate processes: exactly one is first, and it hears every other.
TEST_F(SingleInstanceTest, SimultaneousLaunchesEndWithExactlyOneFirst) {
  constexpr int kLaunches = 8;
  auto address = instance_address(app_id(), dir_.c_str(), {});
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kLaunches; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) < 0) _exit(99);  // all start together
      Collector hears;
      std::unique_ptr<SingleInstance> holder;
      Claim claim = SingleInstance::claim(address, {{std::to_string(i)}, "/", ""}, hears.handler(), &holder);
      if (claim.kind == Claim::Kind::HandedOver) _exit(0);
      if (claim.kind == Claim::Kind::Refused) _exit(1);
      auto heard = hears.wait_for(kLaunches - 1, std::chrono::seconds(60));
      // The holder answers a launch after its handler has run: ending it lets that answer go out first.
      holder.reset();
      _exit(10 + static_cast<int>(heard.size()));
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // releases every child at once
  int firsts = 0, heard = -1;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 10) {
      ++firsts;
      heard = WEXITSTATUS(status) - 10;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(heard, kLaunches - 1);
}

// Another user can neither reach our instance nor, holding the address, be handed our launch. Needs root to
// run a process as another user.
TEST_F(SingleInstanceTest, PeersOfAnotherUserAreRefusedBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;
  auto address = instance_address(app_id(), dir_.c_str(), {});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, address.socket_path.c_str());

  // Another user's process cannot connect to our instance: the folder is closed to it.
  {
    Collector hears;
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(SingleInstance::claim(address, {}, hears.handler(), &first).kind, Claim::Kind::First);
    pid_t pid = fork();
    if (pid == 0) {
      if (setuid(kOther) != 0) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) _exit(4);
      _exit(errno == EACCES ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connect was not refused";
    EXPECT_TRUE(hears.wait_for(1, std::chrono::milliseconds(300)).empty());
  }

  // A process of another user holds the address (it took the lock and the socket, then became that user): a
  // launch of ours is refused and hands it nothing.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int lock = open(address.lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    if (setuid(kOther) != 0 || listen(fd, 4) != 0) _exit(4);  // its peer credentials are the other user's
    if (write(report[1], "r", 1) != 1) _exit(5);
    int peer = accept(fd, nullptr, nullptr);
    char buffer[256];
    ssize_t got = 0, n;
    while ((n = read(peer, buffer, sizeof buffer)) > 0) got += n;
    char received = got > 0 ? 'y' : 'n';
    if (write(report[1], &received, 1) != 1) _exit(6);
    _exit(0);
  }
  close(report[1]);
  char ready = 0;
  ASSERT_EQ(read(report[0], &ready, 1), 1);
  std::unique_ptr<SingleInstance> ours;
  Claim claim = SingleInstance::claim(
      address, {{"secret-argument"}, "/home/me", ""}, [](SecondLaunch) {}, &ours);
  EXPECT_EQ(claim.kind, Claim::Kind::Refused);
  EXPECT_EQ(claim.detail, "it is held by a process of another user");
  char received = 0;
  ASSERT_EQ(read(report[0], &received, 1), 1);
  EXPECT_EQ(received, 'n');
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace velmora::desktop
