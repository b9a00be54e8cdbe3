// The single instance: who is first, what a later launch hands over, stale sockets, launches at the same
// moment, and peers of another user.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/desktop/single_instance.hpp"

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

  // A unique identifier per test, so abstract names of parallel runs do not meet.
  std::string app_id() const { return "test." + dir_.filename().string(); }

  fs::path dir_;
};

TEST_F(SingleInstanceTest, AddressIsInThePrivateRuntimeFolderOnly) {
  auto in_folder = instance_address("example.app", dir_.c_str());
  EXPECT_EQ(in_folder.socket_path, dir_ / "example.app.sock");
  EXPECT_EQ(in_folder.lock_path, dir_ / "example.app.lock");

  fs::path open = dir_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string long_name(120, 'x');
  struct Case {
    const char* name;
    const char* runtime_dir;
    std::string app_id;
  };
  const std::string open_dir = open.string();
  const std::string relative = "relative/run";
  const Case abstract_cases[] = {
      {"unset", nullptr, "example.app"},
      {"relative", relative.c_str(), "example.app"},
      {"others may enter", open_dir.c_str(), "example.app"},
      {"path too long for a socket", dir_.c_str(), long_name},
  };
  for (const auto& c : abstract_cases) {
    auto address = instance_address(c.app_id, c.runtime_dir);
    EXPECT_TRUE(address.socket_path.empty()) << c.name;
    EXPECT_EQ(address.abstract_name, "velmora/" + std::to_string(geteuid()) + "/" + c.app_id) << c.name;
  }
}

TEST_F(SingleInstanceTest, LaterLaunchHandsItsArgumentsToTheFirst) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract namespace" : "runtime folder");
    auto address = instance_address(app_id() + (abstract ? ".a" : ".f"), abstract ? nullptr : dir_.c_str());
    Collector first_hears;
    std::unique_ptr<SingleInstance> first;
    ASSERT_TRUE(SingleInstance::claim(address, {}, first_hears.handler(), &first));

    SecondLaunch later{{"--open", "파일 이름.txt", ""}, "/some/where", "startup_TIME1234"};
    std::unique_ptr<SingleInstance> second;
    EXPECT_FALSE(SingleInstance::claim(
        address, later, [](SecondLaunch) { FAIL() << "the second heard"; }, &second));
    EXPECT_EQ(second, nullptr);
    auto heard = first_hears.wait_for(1, std::chrono::seconds(5));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].args, later.args);
    EXPECT_EQ(heard[0].cwd, later.cwd);
    EXPECT_EQ(heard[0].startup_id, later.startup_id);

    // Once the first is gone the address is free again, and nothing is left behind in the folder.
    first.reset();
    std::unique_ptr<SingleInstance> third;
    EXPECT_TRUE(SingleInstance::claim(
        address, {}, [](SecondLaunch) {}, &third));
    third.reset();
    if (!abstract) {
      EXPECT_FALSE(fs::exists(address.socket_path));
    }
  }
}

TEST_F(SingleInstanceTest, StaleSocketFileOfAnEndedInstanceIsReplaced) {
  auto address = instance_address(app_id(), dir_.c_str());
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
  ASSERT_TRUE(SingleInstance::claim(address, {}, hears.handler(), &first));
  std::unique_ptr<SingleInstance> second;
  EXPECT_FALSE(SingleInstance::claim(
      address, {{"x"}, "/", ""}, [](SecondLaunch) {}, &second));
  EXPECT_EQ(hears.wait_for(1, std::chrono::seconds(5)).size(), 1u);
  EXPECT_EQ(fs::status(address.socket_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Launches at the same moment, as separate processes: exactly one is first, and it hears every other.
TEST_F(SingleInstanceTest, SimultaneousLaunchesEndWithExactlyOneFirst) {
  constexpr int kLaunches = 8;
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract namespace" : "runtime folder");
    auto address = instance_address(app_id() + (abstract ? ".a" : ".f"), abstract ? nullptr : dir_.c_str());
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
        if (!SingleInstance::claim(address, {{std::to_string(i)}, "/", ""}, hears.handler(), &holder))
          _exit(0);
        auto heard = hears.wait_for(kLaunches - 1, std::chrono::seconds(10));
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
}

// Peers of another user are neither heard nor told anything. Needs root to run a process as another user.
TEST_F(SingleInstanceTest, PeersOfAnotherUserAreRefusedBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;
  auto address = instance_address(app_id(), nullptr);  // the abstract namespace is shared by all users
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, address.abstract_name.data(), address.abstract_name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.abstract_name.size());

  // Another user's process writes to our instance: the message is dropped.
  {
    Collector hears;
    std::unique_ptr<SingleInstance> first;
    ASSERT_TRUE(SingleInstance::claim(address, {}, hears.handler(), &first));
    pid_t pid = fork();
    if (pid == 0) {
      if (setuid(kOther) != 0) _exit(3);
      // The instance may hang up on us before we have written: that is a refusal too, not a failure.
      signal(SIGPIPE, SIG_IGN);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) _exit(4);
      const char message[] = R"({"args":["intruder"],"cwd":"/"})";
      if (write(fd, message, sizeof message - 1) < 0 && errno != EPIPE && errno != ECONNRESET) _exit(5);
      shutdown(fd, SHUT_WR);
      char byte;
      while (read(fd, &byte, 1) > 0) {
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's writer failed";
    EXPECT_TRUE(hears.wait_for(1, std::chrono::milliseconds(500)).empty());
  }

  // Another user holds the name: a launch of ours ends without handing it anything.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (setuid(kOther) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0) _exit(4);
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
  EXPECT_FALSE(SingleInstance::claim(
      address, {{"secret-argument"}, "/home/me", ""}, [](SecondLaunch) {}, &ours));
  char received = 0;
  ASSERT_EQ(read(report[0], &received, 1), 1);
  EXPECT_EQ(received, 'n');
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace velmora::desktop
