/*
 * Decides whether this process becomes the application's instance or passes its launch to the one
 * already running. claim opens the lock file and tries a non-blocking flock. The winner binds and
 * listens on the socket, and a background thread runs serve, which hands each later launch's
 * decoded message to the handler. A loser offers its launch through hand_over and retries while
 * nobody listens, until the connect deadline passes. The destructor wakes serve through the pipe,
 * joins it and removes the socket before the lock is let go.
 */
#include "platform/desktop/desktop.single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include <nlohmann/json.hpp>

namespace velmora::desktop {

namespace {

// 1 << 20 is 1,048,576 bytes; serve_one drops a message longer than this without decoding it or
// answering.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kTaken = 'k';  // the instance's answer once it has the launch

// Empty when dir is a folder of this user that group and others cannot enter; otherwise why it is not.
std::string private_folder_problem(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test below and
  // is refused.
  if (lstat(dir.c_str(), &st) != 0) return dir.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != geteuid()) return dir.string() + " belongs to another user";
  // Any group or other permission bit refuses the folder: mode 0700 gives 0700 & 077 = 0 and
  // passes, while 0750 gives 050 and is refused.
  if ((st.st_mode & 077) != 0) return dir.string() + " is open to other users";
  return {};
}

bool fits_socket_address(const std::filesystem::path& path) {
  sockaddr_un probe{};
  // The path needs one byte more than its length for the terminating NUL. On Linux sun_path has
  // 108 bytes, so paths of up to 107 characters fit.
  return path.string().size() < sizeof probe.sun_path;
}

// Fills addr for the socket path; false when the path does not fit.
bool socket_address(const InstanceAddress& address, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string path = address.socket_path.string();
  if (path.empty() || path.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The length covers the family field plus the path and its NUL. For a 23-character path on
  // Linux, where sun_path starts at offset 2, that gives 2 + 24 = 26.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the credentials the peer had when the connection was made. Any failure to
  // read them counts as another user.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Waits until fd is ready for events; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    // A signal restarts the wait with the full timeout again.
    if (n < 0 && errno == EINTR) continue;
    // A positive count also covers hangup or error on fd; the send or recv that follows then
    // reports it.
    return n > 0;
  }
}

bool write_all(int fd, const std::string& data, int timeout_ms) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
    // MSG_NOSIGNAL makes a peer that has closed give EPIPE here instead of a SIGPIPE that would
    // end the process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string encode(const SecondLaunch& launch) {
  nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}, {"startup_id", launch.startup_id}};
  // The replace handler puts U+FFFD in place of invalid UTF-8 in arguments, where dump would
  // otherwise throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// args and cwd are required, and a single non-string argument rejects the whole message. A missing
// or non-string startup_id is left as it was. launch may be partly filled when false is returned.
bool decode(const std::string& text, SecondLaunch& launch) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return false;
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return false;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return false;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  if (auto id = message.find("startup_id"); id != message.end() && id->is_string()) {
    launch.startup_id = id->get<std::string>();
  }
  return true;
}

// Unreachable makes claim try again; Taken and Refused end claim's loop.
struct HandOver {
  enum class Kind { Unreachable, Taken, Refused } kind;
  std::string detail;
};

// The later launch's side: offers the launch to the holder of the address. Unreachable when nobody listens
// at the moment (not yet, or no longer); Taken only when the holder answered that it has the launch.
HandOver hand_over(const sockaddr_un& addr, socklen_t len, const SecondLaunch& launch, int timeout_ms) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {HandOver::Kind::Refused, std::string("no socket: ") + std::strerror(errno)};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int error = errno;
    close(fd);
    // ENOENT means no socket file, because the holder has not bound yet or has already removed it.
    // ECONNREFUSED means a file with no listener behind it. Both are worth retrying.
    if (error == ECONNREFUSED || error == ENOENT || error == EAGAIN || error == EINTR) {
      return {HandOver::Kind::Unreachable, {}};
    }
    return {HandOver::Kind::Refused, std::string("cannot connect: ") + std::strerror(error)};
  }
  HandOver result{HandOver::Kind::Refused, {}};
  // Only the same user's instance gets this launch's arguments.
  if (!peer_is_same_user(fd)) {
    result.detail = "it is held by a process of another user";
  } else if (!write_all(fd, encode(launch), timeout_ms)) {
    result.detail = "its holder did not take this launch";
  } else {
    // Closing the writing side lets the instance's recv return 0, which is how serve_one knows the
    // message is complete.
    shutdown(fd, SHUT_WR);
    char answer = 0;
    ssize_t n = -1;
    while (wait_for(fd, POLLIN, timeout_ms)) {
      n = recv(fd, &answer, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // n stays -1 on a timeout and becomes 0 when the holder closed without answering; only the
    // single byte kTaken counts.
    if (n == 1 && answer == kTaken) {
      result = {HandOver::Kind::Taken, {}};
    } else {
      result.detail = "its holder did not take this launch";
    }
  }
  close(fd);
  return result;
}

}  // namespace

InstanceAddress instance_address(const std::string& app_id, const char* runtime_dir,
                                 const std::filesystem::path& fallback_dir) {
  auto in = [&](const std::filesystem::path& dir) {
    InstanceAddress address;
    address.socket_path = dir / (app_id + ".sock");
    address.lock_path = dir / (app_id + ".lock");
    return address;
  };
  // The runtime folder is used only when it is absolute and private. Otherwise, or when the socket
  // path there is too long, the fallback folder is tried.
  if (runtime_dir != nullptr && runtime_dir[0] == '/' && private_folder_problem(runtime_dir).empty()) {
    auto address = in(runtime_dir);
    if (fits_socket_address(address.socket_path)) return address;
  }
  InstanceAddress none;
  if (fallback_dir.empty() || !fallback_dir.is_absolute()) {
    none.problem = "no runtime folder and no home folder";
    return none;
  }
  // Made private from the start; an existing folder is taken only when it is private already.
  mkdir(fallback_dir.parent_path().c_str(), 0700);
  // mkdir results are ignored: a folder that already existed or could not be made is judged by the
  // check below.
  mkdir(fallback_dir.c_str(), 0700);
  if (auto problem = private_folder_problem(fallback_dir); !problem.empty()) {
    none.problem = problem;
    return none;
  }
  auto address = in(fallback_dir);
  if (!fits_socket_address(address.socket_path)) {
    none.problem = address.socket_path.string() + " is too long for a socket";
    return none;
  }
  return address;
}

// With no cache_home and home "/home/a" the result is "/home/a/.cache/velmora-instance"; relative
// values are ignored.
std::filesystem::path fallback_instance_folder(const char* cache_home, const char* home) {
  std::filesystem::path cache;
  if (cache_home != nullptr && cache_home[0] == '/') {
    cache = cache_home;
  } else if (home != nullptr && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return {};
  }
  return cache / "velmora-instance";
}

Claim SingleInstance::claim(const InstanceAddress& address, const SecondLaunch& launch, Handler handler,
                            std::unique_ptr<SingleInstance>* holder, ClaimTimeouts timeouts) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->address_ = address;
  self->handler_ = std::move(handler);
  // timeouts.io replaces the member's default for both hand_over and serve_one.
  self->io_timeout_ms_ = static_cast<int>(timeouts.io.count());
  // Without a usable address or lock the program runs without the single instance rather than not at all.
  auto run_alone = [&](std::string why) {
    if (self->listen_fd_ >= 0) close(self->listen_fd_);
    self->listen_fd_ = -1;
    if (self->lock_fd_ >= 0) close(self->lock_fd_);
    self->lock_fd_ = -1;
    *holder = std::move(self);
    return Claim{Claim::Kind::First, std::move(why)};
  };

  sockaddr_un addr{};
  socklen_t len = 0;
  if (!socket_address(address, addr, len)) {
    return run_alone(address.problem.empty() ? "no address for the single instance" : address.problem);
  }
  // O_NOFOLLOW refuses a symbolic link at the lock path; the lock file is not removed afterwards.
  self->lock_fd_ = open(address.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return run_alone(address.lock_path.string() + ": " + std::strerror(errno));

  const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
  for (;;) {
    int locked;
    do {
      locked = flock(self->lock_fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
      // This process holds the lock: a socket file that an instance left behind is stale.
      unlink(address.socket_path.c_str());
      break;
    }
    // EWOULDBLOCK is the only error meaning another process holds the lock; any other lets this
    // process run alone.
    if (errno != EWOULDBLOCK) return run_alone(address.lock_path.string() + ": " + std::strerror(errno));
    // Another process holds the address.
    HandOver offered = hand_over(addr, len, launch, self->io_timeout_ms_);
    if (offered.kind == HandOver::Kind::Taken) return Claim{Claim::Kind::HandedOver, {}};
    if (offered.kind == HandOver::Kind::Refused) {
      return Claim{Claim::Kind::Refused, std::move(offered.detail)};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Claim{Claim::Kind::Refused, "its holder did not answer"};
    }
    // Waits 20 ms between tries. With the default 10000 ms connect time that is at most about 500
    // offers before giving up.
    usleep(20000);
  }

  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return run_alone(std::string("no socket: ") + std::strerror(errno));
  if (bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return run_alone(address.socket_path.string() + ": " + std::strerror(errno));
  }
  // Restricts the socket to its owner, on top of the private folder.
  chmod(address.socket_path.c_str(), 0600);
  if (listen(self->listen_fd_, 16) != 0 || pipe2(self->wake_, O_CLOEXEC) != 0) {
    const std::string why = address.socket_path.string() + ": " + std::strerror(errno);
    // Removed here because run_alone sets listen_fd_ to -1, after which the destructor would no
    // longer unlink it.
    unlink(address.socket_path.c_str());
    return run_alone(why);
  }
  SingleInstance* raw = self.get();
  // serve reads the members through raw; the destructor joins the thread before any of them is
  // released.
  self->thread_ = std::thread([raw] { raw->serve(); });
  *holder = std::move(self);
  return Claim{Claim::Kind::First, {}};
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char byte = 1;
    // Any byte on the pipe makes serve's poll report the wake end, and serve returns.
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    // The socket file is removed while the lock is still held. If the lock went first, a new
    // instance could bind the path and this unlink would remove its socket.
    unlink(address_.socket_path.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe wins over a pending connection, so shutdown does not wait for queued launches.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    close(fd);
  }
}

void SingleInstance::serve_one(int fd) {
  if (!peer_is_same_user(fd)) return;
  std::string text;
  char buffer[4096];
  // Reads until the sender shuts its side down. The text can pass kMaxMessage by at most one
  // 4096-byte read before the loop stops.
  while (text.size() <= kMaxMessage) {
    if (!wait_for(fd, POLLIN, io_timeout_ms_)) return;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxMessage) return;
  SecondLaunch launch;
  if (!decode(text, launch)) return;
  // Runs on the serving thread, and the answer is written only after it returns. The later
  // launch's wait for that byte therefore includes the handler's run time.
  if (handler_) handler_(std::move(launch));
  (void)write_all(fd, std::string(1, kTaken), io_timeout_ms_);
}

}  // namespace velmora::desktop
