/*
 * Serves line-based debug requests over a loopback TCP socket, one client after another, on the
 * thread that calls tcp_debug_server. The accept loop hands a connection to serve_client, which
 * cuts the byte stream into lines and sends the dispatcher's reply to one before it looks at the
 * next. Both sockets are published in the shared control, so that stop(), called from another
 * thread, can shut them down and wake a blocked call. Each is unpublished again before it is
 * closed.
 */
#include "diagnostics/tcp_debug_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "diagnostics/debug_commands.h"
#include "platform/tcp_socket.h"

namespace tessel {

namespace net = tessel::platform;

void TcpDebugServerControl::stop() {
  std::lock_guard<std::mutex> lock(socket_mutex);
  // Set under the mutex that publish() takes: a socket published earlier is shut down here, and
  // one published later finds the flag and is shut down there. Setting it after the lock is
  // released would leave a gap between the two.
  stop_requested.store(1);
  net::tcp_shutdown(client_socket.load());
  net::tcp_shutdown(listen_socket.load());
}

namespace {

// Takes a socket back from the control; the caller closes it.
int64_t unpublish(TcpDebugServerControl& control, std::atomic<int64_t>& slot) {
  std::lock_guard<std::mutex> lock(control.socket_mutex);
  return slot.exchange(-1);
}

// False when a stop came first (the socket is then shut down already).
bool publish(TcpDebugServerControl& control, std::atomic<int64_t>& slot, int64_t socket) {
  std::lock_guard<std::mutex> lock(control.socket_mutex);
  // Stored even when a stop came first, because the caller closes whatever unpublish() takes out
  // of the slot.
  slot.store(socket);
  if (control.stop_requested.load()) {
    net::tcp_shutdown(socket);
    return false;
  }
  return true;
}

enum class ConnectionEnd { client_left, quit };

using Clock = std::chrono::steady_clock;

// Waits until the client can be read (or, with `write`, written). Once `since`
// lies more than limit_ms back, another client waiting for the server ends
// the wait: false then (the client has had its time), and on an error.
bool wait_for_client(const TcpDebugServerControl& control, int64_t client, int64_t listener, bool write,
                     Clock::time_point since, int limit_ms) {
  // Before the limit the wait covers the client alone and lasts for the time left: 1000 ms with a
  // limit of 60000 and 59000 spent. If that runs out, the next round finds the limit passed and
  // waits on client and listener together without a time limit, so a lone client is not dropped
  // for being slow.
  for (;;) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    const bool expired = spent >= limit_ms;
    const int ready = net::tcp_wait(client, write, expired ? listener : net::kNoSocket,
                                    expired ? -1 : static_cast<int>(limit_ms - spent));
    if (ready < 0) return false;
    // The listener's bit is tested before the client's, so past the limit a waiting client wins
    // even if the current one became ready at the same moment.
    if (ready & 2) {
      if (!control.stop_requested.load()) {
        std::fprintf(stderr, "tcp_debug_server: client %s for %d ms while another waits; closed\n",
                     write ? "did not take a reply" : "sent no request", limit_ms);
      }
      return false;
    }
    if (ready & 1) return true;
  }
}

// The whole reply, within the send time-out once another client waits.
bool send_reply(const TcpDebugServerControl& control, int64_t client, int64_t listener, const std::string& reply) {
  // Taken once for the whole reply, so a client that accepts a few bytes at a time does not
  // restart the time-out.
  const Clock::time_point since = Clock::now();
  size_t done = 0;
  while (done < reply.size()) {
    const long n = net::tcp_send_some(client, reply.data() + done, reply.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
    if (n == 0 && !wait_for_client(control, client, listener, true, since, control.send_timeout_ms)) return false;
  }
  return true;
}

ConnectionEnd serve_client(TcpDebugServerControl& control, int64_t listener, int64_t client,
                           const TcpDebugServerContext& context) {
  std::string input;
  size_t scanned = 0;  // bytes of input already searched for a line feed
  std::string reply;
  bool first_line = true;
  char chunk[4096];
  // Only a complete request restarts the idle clock: a client that trickles
  // bytes without ever ending a line is as silent as one that sends nothing.
  Clock::time_point idle_since = Clock::now();
  for (;;) {
    if (control.stop_requested.load()) return ConnectionEnd::client_left;
    if (!wait_for_client(control, client, listener, false, idle_since, control.idle_timeout_ms))
      return ConnectionEnd::client_left;
    long n = net::tcp_receive(client, chunk, sizeof chunk);
    if (n <= 0) return ConnectionEnd::client_left;
    input.append(chunk, static_cast<size_t>(n));

    size_t start = 0;
    for (;;) {
      // The search skips bytes covered in earlier rounds: with "ab" left over and "c\n" arriving,
      // it starts at offset 2, finds the feed at 3 and yields "abc".
      size_t feed = input.find('\n', std::max(start, scanned));
      if (feed == std::string::npos) break;
      size_t end = feed;
      if (end > start && input[end - 1] == '\r') --end;
      std::string line = input.substr(start, end - start);
      start = feed + 1;
      scanned = start;
      if (first_line) {
        first_line = false;
        // A web page can reach localhost; never let it drive the session.
        if (looks_like_http_request(line)) return ConnectionEnd::client_left;
      }
      bool quit = false;
      tcp_debug_server_handle_line(context, line, reply, quit);
      reply.push_back('\n');
      if (!send_reply(control, client, listener, reply)) return ConnectionEnd::client_left;
      if (quit) return ConnectionEnd::quit;
      // Restarted after the reply, so the time spent on the command and on sending does not count
      // as idle.
      idle_since = Clock::now();
    }
    input.erase(0, start);
    scanned = input.size();
    // Complete lines are erased by now, so only the unfinished rest is measured. The test follows
    // the append, which lets input pass the limit by up to one chunk.
    if (input.size() > kDebugLineLimit) {
      static constexpr std::string_view kTooLong = "{\"ok\":false,\"error\":\"line too long\"}\n";
      (void)send_reply(control, client, listener, std::string(kTooLong));
      return ConnectionEnd::client_left;
    }
  }
}

}  // namespace

bool tcp_debug_server(TcpDebugServerControl& control, uint16_t port,
                      const TcpDebugServerContext& context) {
  const char* step = "socket";
  int64_t listener = net::tcp_listen_loopback(port, 1, &step);
  if (listener == net::kNoSocket) {
    if (std::strcmp(step, "bind") == 0) {
      std::fprintf(stderr, "tcp_debug_server: bind 127.0.0.1:%d failed\n", port);
    } else if (std::strcmp(step, "listen") == 0) {
      std::fprintf(stderr, "tcp_debug_server: listen failed\n");
    } else {
      std::fprintf(stderr, "tcp_debug_server: socket() failed\n");
    }
    if (control.on_start) control.on_start(false);
    return false;
  }
  // The port is read back from the socket, since asking for port 0 lets the system choose one.
  std::fprintf(stdout, "native: tcp_debug_server listening on 127.0.0.1:%d\n",
               net::tcp_local_port(listener));
  std::fflush(stdout);

  const bool published = publish(control, control.listen_socket, listener);
  // Called after publishing, so a stop() made from the callback already finds the listener.
  if (control.on_start) control.on_start(true);
  if (published) {
    while (!control.stop_requested.load()) {
      int64_t client = net::tcp_accept(listener);
      if (client == net::kNoSocket) {
        if (control.stop_requested.load()) break;
        continue;
      }
      ConnectionEnd end = ConnectionEnd::client_left;
      if (publish(control, control.client_socket, client)) end = serve_client(control, listener, client, context);
      net::tcp_close(unpublish(control, control.client_socket));
      if (end == ConnectionEnd::quit) break;
    }
  }
  net::tcp_close(unpublish(control, control.listen_socket));
  return true;
}

bool looks_like_http_request(const std::string& line) {
  static constexpr std::string_view kMethods[] = {"GET ",    "POST ",  "PUT ",     "HEAD ",
                                                  "DELETE ", "PATCH ", "OPTIONS ", "CONNECT ",
                                                  "TRACE "};
  for (std::string_view method : kMethods) {
    if (line.compare(0, method.size(), method) == 0) return true;
  }
  // Any other request line: METHOD SP target SP HTTP/...
  size_t i = 0;
  while (i < line.size() && ((line[i] >= 'A' && line[i] <= 'Z') || line[i] == '-')) ++i;
  // A match needs a capital-letter word, a space, a target that is not empty and " HTTP/". In "FOO
  // /x HTTP/1.1" the word ends at 3, the target starts at 4 and the second space is at 6. A JSON
  // request starts with a brace and leaves here with i == 0.
  if (i == 0 || i >= line.size() || line[i] != ' ') return false;
  const size_t target = i + 1;
  const size_t space = line.find(' ', target);
  return space != std::string::npos && space > target && line.compare(space, 6, " HTTP/") == 0;
}

// run goes into the JSON unescaped, so it must stay one of the plain words listed in the header.
// With those the text has at most 147 characters; snprintf would cut a text too long for the
// buffer, closing brace included.
std::string run_status_reply_driven(const char* run, bool parked, uint32_t pc, uint32_t cpsr,
                                    uint64_t frame, uint64_t vblank_starts) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer,
                "{\"ok\":true,\"run\":\"%s\",\"parked\":%s,\"pc\":\"0x%08X\",\"cpsr\":\"0x%08X\","
                "\"frame\":%llu,\"vblank_starts\":%llu}",
                run, parked ? "true" : "false", pc, cpsr, static_cast<unsigned long long>(frame),
                static_cast<unsigned long long>(vblank_starts));
  return buffer;
}

std::string run_status_reply_observe(uint32_t pc, uint64_t frame, uint64_t vblank_starts) {
  char buffer[192];
  std::snprintf(buffer, sizeof buffer,
                "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x%08X\",\"frame\":%llu,"
                "\"vblank_starts\":%llu}",
                pc, static_cast<unsigned long long>(frame),
                static_cast<unsigned long long>(vblank_starts));
  return buffer;
}

}  // namespace tessel
