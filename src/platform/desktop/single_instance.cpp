/*
 * Makes one process per address the holder and passes every later launch's arguments to it. claim
 * derives a UNIX socket address. In the private folder it takes an exclusive flock on the lock
 * file, removes a stale socket file and then binds. In the abstract namespace a successful bind is
 * itself the lock. A process that loses sends a JSON message through hand_over. While the holder
 * cannot be reached it retries every 20 ms for up to three seconds. The winner's thread runs
 * serve, which accepts connections one at a time until the destructor writes to the wake pipe, and
 * serve_one passes each decoded launch to the handler.
 */
#include "platform/desktop/single_instance.hpp"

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

// A message that grows past this many bytes (1 MiB) is dropped. serve_one can read up to one
// buffer beyond it before noticing.
constexpr std::size_t kMaxMessage = 1 << 20;
// The total time claim keeps retrying while the holder is not yet, or no longer, reachable.
constexpr auto kConnectPatience = std::chrono::seconds(3);
// Limits each single wait, not a whole exchange: every poll in write_all, the drain in hand_over
// and serve_one gets up to two seconds again.
constexpr int kIoTimeoutMs = 2000;

// lstat does not follow links, so a symlinked folder fails S_ISDIR. A null or relative dir,
// another owner, or any group or other permission bit makes the caller fall back to the abstract
// namespace.
bool private_folder(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Fills addr for the address; false when the path does not fit.
bool socket_address(const InstanceAddress& address, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // In the abstract namespace sun_path[0] stays zero from the memset and the name follows it. len
  // counts the leading zero plus the name, with no terminator, so a 20-byte name gives offsetof +
  // 21.
  if (address.socket_path.empty()) {
    const std::string& name = address.abstract_name;
    if (name.size() + 1 > sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
  }
  const std::string path = address.socket_path.string();
  if (path.size() + 1 > sizeof addr.sun_path) return false;
  // A path in the file system is copied with its terminator, and len includes it.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Compares the credentials the kernel recorded for the peer socket with this process's effective
// uid. A getsockopt failure counts as a different user.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Waits until fd is ready for events; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    // A signal restarts the wait with the full timeout. When poll reports POLLERR or POLLHUP it
    // returns true, and the following send or recv reports the failure.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return false;
    // MSG_NOSIGNAL makes a closed peer produce an error return instead of SIGPIPE.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes sent is treated as failure so the loop cannot spin.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string encode(const SecondLaunch& launch) {
  nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}, {"startup_id", launch.startup_id}};
  // The replace handler turns invalid UTF-8 in arguments, such as odd file names, into U+FFFD
  // instead of making dump throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decode(const std::string& text, SecondLaunch& launch) {
  // Parsing without exceptions yields a discarded value on malformed text.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return false;
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  // args and cwd are required and startup_id is optional. A single non-string argument rejects the
  // whole message, and serve_one then drops the partly filled launch.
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

// The later launch's side: hands the launch to the instance that holds the address. False when the holder
// cannot be reached at the moment (not listening yet, or just gone); true when this attempt is over.
bool hand_over(const sockaddr_un& addr, socklen_t len, const SecondLaunch& launch) {
  // Returning true ends claim's retries, and claim returns false without handing the launch over.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int error = errno;
    close(fd);
    // These errors mean the holder is not listening yet or is gone, so claim retries. ENOENT
    // appears while the lock holder is between unlinking the socket file and binding it.
    return !(error == ECONNREFUSED || error == ENOENT || error == EAGAIN || error == EINTR);
  }
  // Only the same user's instance gets this launch's arguments.
  if (peer_is_same_user(fd) && write_all(fd, encode(launch))) {
    // Shutting down the write side gives the holder's recv the end of file that ends its read
    // loop.
    shutdown(fd, SHUT_WR);
    // The holder closes once it has read the message.
    char byte;
    // Drains until the holder closes the connection, so the hand-over finishes only after the
    // message was read.
    while (wait_for(fd, POLLIN, kIoTimeoutMs) && recv(fd, &byte, 1, 0) > 0) {
    }
  }
  close(fd);
  return true;
}

}  // namespace

// For euid 1000 and app_id "a", the abstract name is "velmora/1000/a". The abstract name is used
// when the folder is not private or the socket path leaves no room for its terminator.
InstanceAddress instance_address(const std::string& app_id, const char* runtime_dir) {
  InstanceAddress address;
  if (private_folder(runtime_dir)) {
    std::filesystem::path dir(runtime_dir);
    address.socket_path = dir / (app_id + ".sock");
    address.lock_path = dir / (app_id + ".lock");
    sockaddr_un probe{};
    if (address.socket_path.string().size() < sizeof probe.sun_path) return address;
    // Clearing the address empties socket_path, which selects the abstract namespace.
    address = {};
  }
  address.abstract_name = "velmora/" + std::to_string(geteuid()) + "/" + app_id;
  return address;
}

bool SingleInstance::claim(const InstanceAddress& address, const SecondLaunch& launch, Handler handler,
                           std::unique_ptr<SingleInstance>* holder) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->address_ = address;
  self->handler_ = std::move(handler);
  // Without a usable address or lock the program runs without the single instance rather than not at all.
  auto run_alone = [&] {
    *holder = std::move(self);
    return true;
  };

  sockaddr_un addr{};
  socklen_t len = 0;
  if (!socket_address(address, addr, len)) return run_alone();
  const bool in_folder = !address.socket_path.empty();
  if (in_folder) {
    // O_NOFOLLOW refuses a symlinked lock file. The file is never unlinked, and the flock ends
    // when lock_fd_ is closed.
    self->lock_fd_ = open(address.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->lock_fd_ < 0) return run_alone();
  }

  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    if (in_folder) {
      int locked;
      // A signal during flock retries at once.
      do {
        locked = flock(self->lock_fd_, LOCK_EX | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      if (locked == 0) {
        // This process holds the lock: a socket file that an instance left behind is stale.
        unlink(address.socket_path.c_str());
        break;
      }
      if (errno != EWOULDBLOCK) return run_alone();
    } else {
      self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (self->listen_fd_ < 0) return run_alone();
      // In the abstract namespace a successful bind is the claim, and listen_fd_ stays bound.
      if (bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
      const int error = errno;
      close(self->listen_fd_);
      self->listen_fd_ = -1;
      if (error != EADDRINUSE) return run_alone();
    }
    // Another process holds the address.
    if (hand_over(addr, len, launch) || std::chrono::steady_clock::now() >= deadline) return false;
    usleep(20000);
  }

  if (in_folder) {
    self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (self->listen_fd_ < 0) return run_alone();
    if (bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(self->listen_fd_);
      self->listen_fd_ = -1;
      return run_alone();
    }
    // The folder is already private; the socket itself is also limited to its owner.
    chmod(address.socket_path.c_str(), 0600);
  }
  // On failure here listen_fd_ stays open, and the destructor closes it and unlinks the socket
  // file.
  if (listen(self->listen_fd_, 16) != 0 || pipe2(self->wake_, O_CLOEXEC) != 0) return run_alone();
  SingleInstance* raw = self.get();
  // The raw pointer stays valid because the destructor joins the thread before any member is
  // destroyed.
  self->thread_ = std::thread([raw] { raw->serve(); });
  *holder = std::move(self);
  return true;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char byte = 1;
    // The byte makes serve see wake_[0] readable and return.
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    // Only a socket file in the folder is removed; an abstract name disappears with its socket.
    if (!address_.socket_path.empty()) unlink(address_.socket_path.c_str());
  }
  // Closing the descriptor releases the flock for the next launch.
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
    // The wake pipe is checked first, so shutdown wins even over a pending connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are handled one after another on this thread.
    serve_one(fd);
    close(fd);
  }
}

void SingleInstance::serve_one(int fd) {
  // A peer of another user is closed without reading.
  if (!peer_is_same_user(fd)) return;
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxMessage) {
    if (!wait_for(fd, POLLIN, kIoTimeoutMs)) return;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    // End of file: the sender has shut down its write side.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxMessage) return;
  SecondLaunch launch;
  // The handler runs on the serving thread. The close that follows tells hand_over the message was
  // taken.
  if (decode(text, launch) && handler_) handler_(std::move(launch));
}

}  // namespace velmora::desktop
