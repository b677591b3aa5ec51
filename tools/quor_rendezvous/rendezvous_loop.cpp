/*
 * Turns socket traffic into calls on the server table and its answers back into grouped sends.
 * Each pass checks the end time, prints due stats, expires old entries and then sleeps until the
 * nearest of those deadlines or a datagram. Received datagrams go one by one to the server, whose
 * callback queues answers in a shared buffer that is flushed after each batch.
 */
#include "rendezvous_loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/udp_socket.h"

namespace quor::rendezvous {

namespace {

// Steady clock, so wall-clock changes cannot disturb deadlines or entry ages.
uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr unsigned kBatch = 64;  // datagrams taken per receive call
constexpr unsigned kReplies = 2 * kBatch;  // an introduction request is answered twice

// Answers collected while a batch is handled and sent with one call.
struct Replies {
  uint64_t socket;
  unsigned count = 0;
  tessel::platform::UdpDatagram to[kReplies];
  uint8_t bytes[kReplies][8];

  void flush() {
    tessel::platform::udp_send_many(socket, to, count);
    count = 0;
  }
};

void queue_reply(void* context, const Endpoint& to, const uint8_t* data, size_t size) {
  Replies& r = *static_cast<Replies*>(context);
  if (r.count == kReplies) r.flush();
  const unsigned i = r.count++;
  size = std::min<size_t>(size, sizeof r.bytes[i]);
  // The bytes are copied because the introductions passed in live on the server's stack and are
  // gone before the flush.
  std::memcpy(r.bytes[i], data, size);
  r.to[i] = {{to.ipv4, to.port}, r.bytes[i], size};
}

}  // namespace

void print_stats(std::FILE* out, const Server& server) {
  const Stats& s = server.stats();
  std::fprintf(out, "stats entries=%zu in=%llu out=%llu drops=%llu evicted=%llu\n", server.entries(),
               static_cast<unsigned long long>(s.in), static_cast<unsigned long long>(s.out),
               static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.evicted));
  std::fflush(out);
}

void serve(uint64_t socket, uint64_t stop, const ServeOptions& options, Server& server, std::FILE* out) {
  using tessel::platform::UdpWait;
  auto replies = std::make_unique<Replies>();
  replies->socket = socket;
  auto buffers = std::make_unique<uint8_t[][2048]>(kBatch);
  tessel::platform::UdpDatagram batch[kBatch];
  const uint64_t start = now_ms();
  // With no run time, the largest value lets the comparisons below work without a special case.
  const uint64_t end = options.run_ms != 0 ? start + options.run_ms : UINT64_MAX;
  const uint64_t stats_every = std::max<uint64_t>(options.stats_ms, 1);
  uint64_t next_stats = start + stats_every;
  for (;;) {
    uint64_t now = now_ms();
    if (now >= end) break;
    if (now >= next_stats) {
      print_stats(out, server);
      // After a long delay the missed lines collapse: with a 60000 interval, due at 60000 but
      // reached at 200000, the next is due at 200001, not 120000.
      next_stats = std::max(next_stats + stats_every, now + 1);
    }
    const uint64_t next_expiry = server.expire(now);
    uint64_t wake = std::min(end, next_stats);
    // Zero means an empty table; taken as a deadline it would make the loop spin.
    if (next_expiry != 0) wake = std::min(wake, next_expiry);
    const int timeout = static_cast<int>(std::min<uint64_t>(wake > now ? wake - now : 0, 60000));
    const UdpWait waited = tessel::platform::udp_wait(socket, stop, timeout);
    if (waited == UdpWait::failed || waited == UdpWait::stopped) break;
    if (waited != UdpWait::ready) continue;
    // At most 64 batches a wake-up, so that expiry and the stats line keep their times under load.
    for (int round = 0; round < 64; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) batch[i].data = buffers[i];
      const unsigned got = tessel::platform::udp_receive_many(socket, batch, kBatch, sizeof buffers[0]);
      if (got == 0) break;  // drained (or an error the next wait reports again)
      // Read again after the wait, so rate budgets and last-seen times use the batch's arrival.
      now = now_ms();
      for (unsigned i = 0; i < got; ++i) {
        if (batch[i].peer.port == 0 && batch[i].peer.ipv4 == 0) continue;
        server.handle(Endpoint{batch[i].peer.ipv4, batch[i].peer.port}, buffers[i], batch[i].size, now, queue_reply,
                      replies.get());
      }
      replies->flush();
      // A partly filled batch is taken as a drained socket, which saves another receive call.
      if (got < kBatch) break;
    }
  }
}

}  // namespace quor::rendezvous
