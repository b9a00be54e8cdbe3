// TCP stream sockets over POSIX: a listener on a numeric address, accepting, reading and writing with a time
// limit, and closing. A socket is a file descriptor owned by the caller until close_socket. Every descriptor
// is close-on-exec, and writing never raises SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result/result.hpp"

namespace velmora::net {

// Resolves "host:port" (a numeric host; IPv6 in brackets) and, for each resolved address in turn, creates a
// stream socket, binds and listens; the first that succeeds is the listener.
Result<int> listen(std::string_view address, int backlog);
// The local port of a bound socket.
Result<uint16_t> local_port(int socket);
Result<void> set_nonblocking(int socket, bool nonblocking);
// One waiting connection; an empty optional when a non-blocking listener has none waiting.
Result<std::optional<int>> accept(int listener);
// Whether a read would not wait: bytes, the end of the stream or an error are there. Never waits.
Result<bool> readable(int socket);
// Up to buffer.size() bytes, waiting at most `timeout` for the first; 0 when the peer has shut the stream
// down.
Result<std::size_t> read(int socket, std::span<uint8_t> buffer, std::chrono::milliseconds timeout);
// All the bytes, waiting at most `timeout` for room each time the peer is slow to read.
Result<void> write(int socket, std::span<const uint8_t> bytes, std::chrono::milliseconds timeout);
// Ends the sending side, discards what the peer sent that was never read (so the peer sees an orderly end,
// not a reset), and closes the descriptor.
void close_socket(int socket);

}  // namespace velmora::net
