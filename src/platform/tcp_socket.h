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

// Waits up to timeout_ms for bytes to read (or the end of the stream, or a
// shutdown from another thread): 1 ready, 0 timed out, -1 error.
int tcp_wait_readable(int64_t socket, int timeout_ms);

// Sends every byte without raising SIGPIPE; false when the peer is gone.
bool tcp_send_all(int64_t socket, const void* data, size_t size);
// The same within timeout_ms for the whole of it; false as well when the peer
// has not taken every byte by then.
bool tcp_send_all(int64_t socket, const void* data, size_t size, int timeout_ms);

// Shuts both directions down, waking a thread blocked in accept or receive.
void tcp_shutdown(int64_t socket);

void tcp_close(int64_t socket);

}  // namespace tessel::platform
