// TCP sockets: plain POSIX sockets on this machine.
#include "platform/desktop/desktop.impl.hpp"
#include "support/net/tcp.hpp"

namespace velmora::desktop {

Result<SocketId> DesktopBackend::tcp_listen(const std::string& address, int backlog) {
  auto listener = net::listen(address, backlog);
  if (!listener.ok()) return make_error(listener.error);
  return *listener.value;
}

Result<uint16_t> DesktopBackend::tcp_local_port(SocketId socket) {
  auto port = net::local_port(socket);
  if (!port.ok()) return make_error(port.error);
  return *port.value;
}

Result<void> DesktopBackend::tcp_set_nonblocking(SocketId socket, bool nonblocking) {
  auto done = net::set_nonblocking(socket, nonblocking);
  if (!done.ok()) return make_error(done.error);
  return {};
}

Result<std::optional<SocketId>> DesktopBackend::tcp_accept(SocketId listener) {
  auto accepted = net::accept(listener);
  if (!accepted.ok()) return make_error(accepted.error);
  return *accepted.value;
}

Result<std::size_t> DesktopBackend::tcp_read(SocketId socket, std::span<uint8_t> buffer,
                                             std::chrono::milliseconds timeout) {
  auto n = net::read(socket, buffer, timeout);
  if (!n.ok()) return make_error(n.error);
  return *n.value;
}

Result<void> DesktopBackend::tcp_write(SocketId socket, std::span<const uint8_t> bytes,
                                       std::chrono::milliseconds timeout) {
  auto done = net::write(socket, bytes, timeout);
  if (!done.ok()) return make_error(done.error);
  return {};
}

void DesktopBackend::tcp_close(SocketId socket) {
  net::close_socket(socket);
}

}  // namespace velmora::desktop
