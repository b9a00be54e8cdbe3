// TCP sockets: plain POSIX sockets on this machine.
#include "platform/desktop/desktop.impl.hpp"
#include "support/net/tcp.hpp"

namespace velmora::desktop {

// Each TCP operation of the backend forwards its arguments unchanged to the matching function of
// the net support layer and returns that function's Result as it is. Sockets, timeouts and errors
// therefore mean here exactly what they mean there, and the backend keeps no socket state of its
// own.
Result<SocketId> DesktopBackend::tcp_listen(const std::string& address, int backlog) {
  return net::listen(address, backlog);
}

Result<uint16_t> DesktopBackend::tcp_local_port(SocketId socket) {
  return net::local_port(socket);
}

Result<void> DesktopBackend::tcp_set_nonblocking(SocketId socket, bool nonblocking) {
  return net::set_nonblocking(socket, nonblocking);
}

Result<std::optional<SocketId>> DesktopBackend::tcp_accept(SocketId listener) {
  return net::accept(listener);
}

Result<bool> DesktopBackend::tcp_readable(SocketId socket) {
  return net::readable(socket);
}

Result<std::size_t> DesktopBackend::tcp_read(SocketId socket, std::span<uint8_t> buffer,
                                             std::chrono::milliseconds timeout) {
  return net::read(socket, buffer, timeout);
}

Result<void> DesktopBackend::tcp_write(SocketId socket, std::span<const uint8_t> bytes,
                                       std::chrono::milliseconds timeout) {
  return net::write(socket, bytes, timeout);
}

void DesktopBackend::tcp_close(SocketId socket) {
  net::close_socket(socket);
}

}  // namespace velmora::desktop
