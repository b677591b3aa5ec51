// The rendezvous server's loop on its UDP socket: waits for datagrams (blocking, with a
// time-out only for the next expiry, stats line or end), answers them through the table and
// prints one stats line per interval.
#pragma once

#include <cstdint>
#include <cstdio>

#include "rendezvous_server.h"

namespace quor::rendezvous {

struct ServeOptions {
  uint64_t run_ms = 0;         // 0: until stop_fd becomes readable
  uint64_t stats_ms = 60000;   // one stats line this often
};

// The stats line, e.g. "stats entries=3 in=120 out=118 drops=2 evicted=0".
void print_stats(std::FILE* out, const Server& server);

// Serves socket_fd (a bound, non-blocking UDP socket) until stop_fd is readable or run_ms has
// passed.
void serve(int socket_fd, int stop_fd, const ServeOptions& options, Server& server, std::FILE* out);

}  // namespace quor::rendezvous
