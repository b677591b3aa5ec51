// Loopback TCP sockets for local tool servers. Handles are int64_t, -1 = none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel::platform {

constexpr int64_t kNoSocket = -1;

// A stream socket bound to 127.0.0.1:port (0 picks a free port) and listening
// with the given backlog; address reuse is set. kNoSocket on failure, with the
// failing step ("socket", "bind", "listen") in *step when given.
int64_t tcp_listen_loopback(uint16_t port, int backlog, const char** step = nullptr);

// The port a socket is bound to, 0 when it cannot be read.
uint16_t tcp_local_port(int64_t socket);

// Blocks for the next connection; kNoSocket on failure (also after
// tcp_shutdown of the listener from another thread).
int64_t tcp_accept(int64_t listener);

// Connects to 127.0.0.1:port; kNoSocket on failure.
int64_t tcp_connect_loopback(uint16_t port);

// Up to `size` bytes; 0 at orderly end, -1 on error. Retries on EINTR.
long tcp_receive(int64_t socket, void* data, size_t size);

// Sends every byte without raising SIGPIPE; false when the peer is gone.
bool tcp_send_all(int64_t socket, const void* data, size_t size);

// Sends what fits now without waiting: the bytes sent, 0 when none fit, -1
// when the peer is gone.
long tcp_send_some(int64_t socket, const void* data, size_t size);

// Waits up to timeout_ms (negative: without a limit) until socket can be read
// (or written, with `write`) or, when listener is a socket, until a
// connection waits on it. The result has bit 1 for the socket and bit 2 for
// the listener; 0 after the time-out, -1 on error. A socket shut down from
// another thread counts as ready.
int tcp_wait(int64_t socket, bool write, int64_t listener, int timeout_ms);

// Shuts both directions down, waking a thread blocked in accept or receive.
void tcp_shutdown(int64_t socket);

void tcp_close(int64_t socket);

}  // namespace tessel::platform
