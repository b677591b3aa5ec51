#include "rendezvous_loop.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace quor::rendezvous {

namespace {

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr unsigned kBatch = 64;  // datagrams taken per receive call
constexpr unsigned kReplies = 2 * kBatch;  // an introduction request is answered twice

// Answers collected while a batch is handled and sent with one call.
struct Replies {
  int fd;
  unsigned count = 0;
  sockaddr_in to[kReplies];
  uint8_t bytes[kReplies][8];
  iovec iov[kReplies];
  mmsghdr messages[kReplies];

  void flush() {
    unsigned done = 0;
    while (done < count) {
      const int n = ::sendmmsg(fd, messages + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A full send buffer drops the rest, as the network could: the clients ask again.
      if (n <= 0) break;
      done += static_cast<unsigned>(n);
    }
    count = 0;
  }
};

void queue_reply(void* context, const Endpoint& to, const uint8_t* data, size_t size) {
  Replies& r = *static_cast<Replies*>(context);
  if (r.count == kReplies) r.flush();
  const unsigned i = r.count++;
  r.to[i] = sockaddr_in{};
  r.to[i].sin_family = AF_INET;
  r.to[i].sin_addr.s_addr = to.ipv4;
  r.to[i].sin_port = htons(to.port);
  size = std::min<size_t>(size, sizeof r.bytes[i]);
  std::memcpy(r.bytes[i], data, size);
  r.iov[i] = {r.bytes[i], size};
  r.messages[i] = mmsghdr{};
  r.messages[i].msg_hdr.msg_name = &r.to[i];
  r.messages[i].msg_hdr.msg_namelen = sizeof r.to[i];
  r.messages[i].msg_hdr.msg_iov = &r.iov[i];
  r.messages[i].msg_hdr.msg_iovlen = 1;
}

}  // namespace

void print_stats(std::FILE* out, const Server& server) {
  const Stats& s = server.stats();
  std::fprintf(out, "stats entries=%zu in=%llu out=%llu drops=%llu evicted=%llu\n", server.entries(),
               static_cast<unsigned long long>(s.in), static_cast<unsigned long long>(s.out),
               static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.evicted));
  std::fflush(out);
}

void serve(int socket_fd, int stop_fd, const ServeOptions& options, Server& server, std::FILE* out) {
  auto replies = std::make_unique<Replies>();
  replies->fd = socket_fd;
  auto buffers = std::make_unique<uint8_t[][2048]>(kBatch);
  sockaddr_in from[kBatch];
  iovec iov[kBatch];
  mmsghdr batch[kBatch];
  const uint64_t start = now_ms();
  const uint64_t end = options.run_ms != 0 ? start + options.run_ms : UINT64_MAX;
  const uint64_t stats_every = std::max<uint64_t>(options.stats_ms, 1);
  uint64_t next_stats = start + stats_every;
  for (;;) {
    uint64_t now = now_ms();
    if (now >= end) break;
    if (now >= next_stats) {
      print_stats(out, server);
      next_stats = std::max(next_stats + stats_every, now + 1);
    }
    const uint64_t next_expiry = server.expire(now);
    uint64_t wake = std::min(end, next_stats);
    if (next_expiry != 0) wake = std::min(wake, next_expiry);
    pollfd fds[2] = {{socket_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min<uint64_t>(wake > now ? wake - now : 0, 60000));
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (stop_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    if ((fds[0].revents & POLLERR) != 0) {
      int error = 0;  // taken, so the next wait blocks again
      socklen_t length = sizeof error;
      ::getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    // At most 64 batches a wake-up, so that expiry and the stats line keep their times under load.
    for (int round = 0; round < 64; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {buffers[i], sizeof buffers[i]};
        batch[i] = mmsghdr{};
        batch[i].msg_hdr.msg_name = &from[i];
        batch[i].msg_hdr.msg_namelen = sizeof from[i];
        batch[i].msg_hdr.msg_iov = &iov[i];
        batch[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(socket_fd, batch, kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
      if (got <= 0) break;  // drained (or an error the next wait reports again)
      now = now_ms();
      for (int i = 0; i < got; ++i) {
        const msghdr& m = batch[i].msg_hdr;
        if (m.msg_namelen < sizeof(sockaddr_in) || from[i].sin_family != AF_INET) continue;
        server.handle(Endpoint{from[i].sin_addr.s_addr, ntohs(from[i].sin_port)}, buffers[i], batch[i].msg_len, now,
                      queue_reply, replies.get());
      }
      replies->flush();
      if (static_cast<unsigned>(got) < kBatch) break;
    }
  }
}

}  // namespace quor::rendezvous
