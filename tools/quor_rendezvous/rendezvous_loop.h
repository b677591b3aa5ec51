// The rendezvous server's loop on its UDP socket: waits for datagrams (blocking, with a
// time-out only for the next expiry, stats line or end), answers them through the table and
// prints one stats line per interval.
#pragma once

#include <cstdint>
#include <cstdio>

#include "rendezvous_server.h"

namespace quor::rendezvous {

struct ServeOptions {
  uint64_t run_ms = 0;         // 0: until a stop signal
  uint64_t stats_ms = 60000;   // one stats line this often
};

// The stats line, e.g. "stats entries=3 in=120 out=118 drops=2 evicted=0".
void print_stats(std::FILE* out, const Server& server);

// Serves `socket` (a platform UDP socket) until `stop` (a StopSignals handle, or kUdpNoSocket)
// is signalled or run_ms has passed.
void serve(uint64_t socket, uint64_t stop, const ServeOptions& options, Server& server, std::FILE* out);

}  // namespace quor::rendezvous
