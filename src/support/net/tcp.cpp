/*
 * Thin wrappers over POSIX TCP sockets that report failures as Result errors carrying the errno
 * text. listen turns "host:port" into the first numeric address that binds and listens. read and
 * write first poll for readiness within a timeout, then make one non-blocking call. close_socket
 * half-closes and briefly drains the socket before closing it.
 */
#include "support/net/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velmora::net {

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Error failed(std::string message) {
  return make_error(std::move(message));
}

// Waits until the socket is ready for `events`; false with a message on a time-out or an error.
bool wait_ready(int socket, short events, std::chrono::milliseconds timeout, std::string& error) {
  pollfd p{socket, events, 0};
  for (;;) {
    // poll takes an int of milliseconds, so the timeout is clamped to [0, INT32_MAX]; a negative
    // timeout means "do not wait", never "wait forever".
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT32_MAX)));
    // A positive count also covers POLLERR and POLLHUP; the recv or send that follows then reports
    // the actual error.
    if (n > 0) return true;
    if (n == 0) {
      error = "timed out";
      return false;
    }
    if (errno != EINTR) {
      error = errno_text("poll");
      return false;
    }
  }
}

}  // namespace

Result<int> listen(std::string_view address, int backlog) {
  // Splitting at the last colon lets IPv6 hosts keep their colons: "[::1]:8080" gives port "8080",
  // and the brackets are then stripped to "::1".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failed("no port in the address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST and AI_NUMERICSERV make getaddrinfo parse literals only, so no name lookup can
  // block here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return failed(std::string("getaddrinfo: ") + ::gai_strerror(rc));

  // The message of the last failing step is kept and reported if no address works.
  std::string error = "no address";
  int listener = -1;
  for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      error = errno_text("socket");
      continue;
    }
    if (::bind(s, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno_text("bind");
    } else if (::listen(s, backlog) != 0) {
      error = errno_text("listen");
    } else {
      listener = s;
      break;
    }
    ::close(s);
  }
  ::freeaddrinfo(found);
  if (listener < 0) return failed(error);
  return listener;
}

Result<uint16_t> local_port(int socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return failed(errno_text("getsockname"));
  // The port is stored in network byte order, so ntohs converts it to a host number.
  if (addr.ss_family == AF_INET) return uint16_t{ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)};
  if (addr.ss_family == AF_INET6) return uint16_t{ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)};
  return failed("not an internet socket");
}

Result<void> set_nonblocking(int socket, bool nonblocking) {
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return failed(errno_text("fcntl"));
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(socket, F_SETFL, flags) != 0) return failed(errno_text("fcntl"));
  return {};
}

Result<std::optional<int>> accept(int listener) {
  for (;;) {
    int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) return std::optional<int>(s);
    if (errno == EINTR) continue;
    // An empty optional means a non-blocking listener has no pending connection, which callers can
    // tell apart from a real error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<int>();
    return failed(errno_text("accept"));
  }
}

Result<bool> readable(int socket) {
  pollfd p{socket, POLLIN, 0};
  for (;;) {
    // A zero timeout makes this a check that never waits; a peer hang-up also counts as readable.
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return failed(errno_text("poll"));
  }
}

Result<std::size_t> read(int socket, std::span<uint8_t> buffer, std::chrono::milliseconds timeout) {
  std::string error;
  if (!wait_ready(socket, POLLIN, timeout, error)) return failed(error);
  for (;;) {
    // poll reported data, so recv should not block; a result of 0 means the peer closed its side.
    ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return failed(errno_text("recv"));
  }
}

Result<void> write(int socket, std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    std::string error;
    if (!wait_ready(socket, POLLOUT, timeout, error)) return failed(error);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. A
    // partial send loops back, waiting again for the rest.
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return failed(errno_text("send"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void close_socket(int socket) {
  if (socket < 0) return;
  (void)::shutdown(socket, SHUT_WR);
  // Bounded, so that a peer that keeps sending cannot hold the caller here.
  uint8_t discard[4096];
  // Closing with unread received bytes makes the kernel reset the connection, so up to 16 × 4096 =
  // 65536 pending bytes are discarded first after sending FIN.
  for (int i = 0; i < 16 && ::recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(socket);
}

}  // namespace velmora::net
