// The rendezvous server of online play (see rendezvous_server.h for what it answers). One UDP
// socket, one thread; it waits on the socket, prints one stats line a minute on stdout and ends
// cleanly on SIGTERM or SIGINT.
//
//   quor_rendezvous [--port N] [--seconds S] [--max-entries N] [--rate N] [--burst N]
//                   [--stats-seconds S]
//   --port: UDP port (default 14763; 0 picks one); prints "port=N" once it listens
//   --seconds: stop after S seconds (default: run until signalled)
//   --max-entries: registered endpoints kept at most, oldest evicted (default 250000)
//   --rate, --burst: datagrams a second from and to each IPv4 and the burst above it (100, 200)
//   --stats-seconds: interval of the stats line (default 60)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/stop_signals.h"
#include "platform/udp_socket.h"
#include "rendezvous_loop.h"
#include "rendezvous_server.h"

namespace {

bool number(const char* text, unsigned long long most, unsigned long long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > most) return false;
  *out = v;
  return true;
}

int usage(const char* why) {
  std::fprintf(stderr, "quor_rendezvous: %s\n", why);
  std::fprintf(stderr,
               "usage: quor_rendezvous [--port N] [--seconds S] [--max-entries N] [--rate N] [--burst N] "
               "[--stats-seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long port = 14763, seconds = 0, max_entries = 250000, rate = 100, burst = 200, stats = 60;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = false;
    if (flag == "--port") ok = number(value, 65535, &port);
    else if (flag == "--seconds") ok = number(value, 100ull * 365 * 86400, &seconds);
    else if (flag == "--max-entries") ok = number(value, 50000000, &max_entries) && max_entries > 0;
    else if (flag == "--rate") ok = number(value, 1000000, &rate);
    else if (flag == "--burst") ok = number(value, 1000000, &burst) && burst > 0;
    else if (flag == "--stats-seconds") ok = number(value, 86400, &stats) && stats > 0;
    else return usage(("unknown option " + flag).c_str());
    if (!ok) return usage(("bad value for " + flag).c_str());
  }

  // The signals end the wait through a descriptor, never in the middle of an answer.
  tessel::platform::StopSignals stop;
  const char* step = "";
  if (!stop.open(&step)) {
    std::perror(("quor_rendezvous: " + std::string(step)).c_str());
    return 1;
  }

  const char* failed = "";
  const uint64_t sock = tessel::platform::udp_open(static_cast<uint16_t>(port), &failed);
  if (sock == tessel::platform::kUdpNoSocket) {
    std::fprintf(stderr, "quor_rendezvous: cannot %s the UDP socket on port %llu\n", failed, port);
    return 1;
  }
  quor::rendezvous::Limits limits;
  limits.max_entries = static_cast<size_t>(max_entries);
  limits.rate_per_second = static_cast<unsigned>(rate);
  limits.rate_burst = static_cast<unsigned>(burst);
  uint64_t seed = 0;
  tessel::platform::random_bytes(&seed, sizeof seed);
  quor::rendezvous::Server server(limits, seed);
  std::printf("port=%u\n", tessel::platform::udp_local_port(sock));
  std::fflush(stdout);

  quor::rendezvous::ServeOptions options;
  options.run_ms = seconds * 1000;
  options.stats_ms = stats * 1000;
  quor::rendezvous::serve(sock, stop.handle(), options, server, stdout);

  const int signal = stop.taken();
  quor::rendezvous::print_stats(stdout, server);
  if (signal != 0) std::printf("stopped by signal %d\n", signal);
  std::fflush(stdout);
  tessel::platform::udp_close(sock);
  return 0;
}
