// The rendezvous server under load on loopback: its loop on a thread of its own (one core),
// fed from many source addresses in 127.0.0.0/8 (IP_PKTINFO picks each datagram's source, so
// one client socket speaks for every address). First 120,000 endpoints register and stay live;
// then keep-alives and introduction requests from them, and registrations beyond the cap. The
// baseline in the same run is a bare UDP echo loop on the same kind of thread: what the kernel
// costs for one datagram in and one out.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rendezvous_loop.h"
#include "rendezvous_server.h"

namespace {

constexpr uint32_t kLiveEntries = 120000;
constexpr int kWindow = 128;  // datagrams in flight

int open_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The n-th client address: 127.1.0.0 upward.
uint32_t client_ipv4(uint32_t n) { return htonl(0x7F010000u + n); }

size_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A client socket that sends from any loopback address to one server port.
class Client {
 public:
  explicit Client(uint16_t server_port) : fd_(open_socket()) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(0x7F000001);
    server_.sin_port = htons(server_port);
  }
  ~Client() { ::close(fd_); }
  // Up to kWindow datagrams in one call, each from its own source address.
  void send_batch(const uint32_t* sources, const std::vector<uint8_t>* messages, int count) {
    struct Slot {
      iovec iov;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    Slot slots[kWindow];
    mmsghdr batch[kWindow];
    std::memset(batch, 0, sizeof batch);
    for (int i = 0; i < count; ++i) {
      Slot& slot = slots[i];
      std::memset(slot.control, 0, sizeof slot.control);
      slot.iov = {const_cast<uint8_t*>(messages[i].data()), messages[i].size()};
      msghdr& m = batch[i].msg_hdr;
      m.msg_name = &server_;
      m.msg_namelen = sizeof server_;
      m.msg_iov = &slot.iov;
      m.msg_iovlen = 1;
      m.msg_control = slot.control;
      m.msg_controllen = sizeof slot.control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = sources[i];
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    int done = 0;
    while (done < count) {
      const int n = ::sendmmsg(fd_, batch + done, static_cast<unsigned>(count - done), 0);
      if (n > 0) {
        done += n;
      } else if (errno == EAGAIN || errno == EINTR) {
        wait(POLLOUT);
      } else {
        throw std::runtime_error("sendmmsg");
      }
    }
  }
  // Waits for `count` answers (or 200 ms of silence); the number received.
  int receive(int count) {
    static uint8_t buffers[kWindow][64];
    iovec iov[kWindow];
    mmsghdr batch[kWindow];
    int got = 0;
    while (got < count) {
      const int want = std::min(count - got, kWindow);
      std::memset(batch, 0, sizeof batch);
      for (int i = 0; i < want; ++i) {
        iov[i] = {buffers[i], sizeof buffers[i]};
        batch[i].msg_hdr.msg_iov = &iov[i];
        batch[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_, batch, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        got += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (!wait(POLLIN)) break;
    }
    return got;
  }

 private:
  bool wait(short events) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, 200) > 0;
  }
  int fd_;
  sockaddr_in server_{};
};

std::vector<uint8_t> registration(uint16_t local_port) {
  return {static_cast<uint8_t>(local_port >> 8), static_cast<uint8_t>(local_port)};
}

// The rendezvous loop on its own thread, with the default limits but the cap above the live set.
struct RunningServer {
  RunningServer() : fd(open_socket()), stop(::eventfd(0, EFD_CLOEXEC)) {
    quor::rendezvous::Limits limits;
    limits.max_entries = 250000;
    server = std::make_unique<quor::rendezvous::Server>(limits, 99);
    null_out = std::fopen("/dev/null", "w");
    const size_t before = rss_bytes();
    thread = std::thread([this] {
      quor::rendezvous::ServeOptions options;
      options.stats_ms = 3600000;
      quor::rendezvous::serve(fd, stop, options, *server, null_out);
    });
    // The live set, each from an address of its own, all through one client socket.
    client = std::make_unique<Client>(port_of(fd));
    const std::vector<uint8_t> m = registration(7000);
    uint32_t sources[kWindow];
    std::vector<uint8_t> messages[kWindow];
    for (int k = 0; k < kWindow; ++k) messages[k] = m;
    for (uint32_t n = 0; n < kLiveEntries; n += kWindow) {
      for (int k = 0; k < kWindow; ++k) sources[k] = client_ipv4(n + k);
      client->send_batch(sources, messages, kWindow);
      client->receive(kWindow);
    }
    table_rss_growth = rss_bytes() - before;
  }
  ~RunningServer() {
    const uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
    thread.join();
    ::close(fd);
    ::close(stop);
    std::fclose(null_out);
  }
  int fd;
  int stop;
  std::FILE* null_out = nullptr;
  std::unique_ptr<quor::rendezvous::Server> server;
  std::unique_ptr<Client> client;
  std::thread thread;
  size_t table_rss_growth = 0;
};

RunningServer& running_server() {
  static RunningServer s;
  return s;
}

double thread_cpu_seconds(std::thread& t) {
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Sends kWindow datagrams built by make(client, n) from the clients' addresses in one batch,
// then waits for the answers. Items are the requests; the server thread's CPU time gives what
// one core serves.
template <typename Make>
void pump(benchmark::State& state, Client& c, std::thread& server_thread, int answers_per_datagram, Make make) {
  uint32_t n = 0;
  int64_t served = 0;
  uint32_t sources[kWindow];
  std::vector<uint8_t> messages[kWindow];
  const double cpu_before = thread_cpu_seconds(server_thread);
  for (auto _ : state) {
    for (int k = 0; k < kWindow; ++k, ++n) {
      const uint32_t client = n % kLiveEntries;
      sources[k] = client_ipv4(client);
      messages[k] = make(client, n);
    }
    c.send_batch(sources, messages, kWindow);
    served += c.receive(kWindow * answers_per_datagram);
  }
  const double server_cpu = thread_cpu_seconds(server_thread) - cpu_before;
  const int64_t requests = static_cast<int64_t>(state.iterations()) * kWindow;
  state.SetItemsProcessed(requests);
  state.counters["answers"] = static_cast<double>(served);
  state.counters["server_core_busy"] =
      benchmark::Counter(server_cpu, benchmark::Counter::kIsRate);  // CPU seconds per second
  state.counters["datagrams_in_per_core_s"] = server_cpu > 0 ? static_cast<double>(requests) / server_cpu : 0;
}

void BM_UdpEchoBaseline(benchmark::State& state) {
  const int fd = open_socket();
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  std::thread echo([fd, stop] {
    uint8_t buffer[64];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents != 0) return;
      for (;;) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) break;
        ::sendto(fd, buffer, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), n);
      }
    }
  });
  Client c(port_of(fd));
  pump(state, c, echo, 1, [](uint32_t, uint32_t) { return std::vector<uint8_t>{0}; });
  const uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  echo.join();
  ::close(fd);
  ::close(stop);
}
BENCHMARK(BM_UdpEchoBaseline)->UseRealTime()->MinTime(1.0);

// Keep-alives from the 120,000 live endpoints: a hash lookup, a move in the time-ordered queue
// and the acknowledgement.
void BM_RendezvousKeepAlive(benchmark::State& state) {
  RunningServer& s = running_server();
  pump(state, *s.client, s.thread, 1, [](uint32_t, uint32_t) { return std::vector<uint8_t>{0}; });
  state.counters["live_entries"] = static_cast<double>(s.server->entries());
  state.counters["table_rss_MiB"] = static_cast<double>(s.table_rss_growth) / (1 << 20);
  state.counters["table_bound_MiB"] = static_cast<double>(s.server->capacity_bytes()) / (1 << 20);
}
BENCHMARK(BM_RendezvousKeepAlive)->UseRealTime()->MinTime(1.0);

// Introduction requests between live endpoints: each answered with two introductions.
void BM_RendezvousIntroduction(benchmark::State& state) {
  RunningServer& s = running_server();
  pump(state, *s.client, s.thread, 2, [](uint32_t client, uint32_t) {
    std::vector<uint8_t> m = {0x1B, 0x58, 0, 0, 0, 0, 0x1B, 0x58};  // local port 7000 both
    const uint32_t peer = client_ipv4((client + 1) % kLiveEntries);
    std::memcpy(m.data() + 2, &peer, 4);
    return m;
  });
}
BENCHMARK(BM_RendezvousIntroduction)->UseRealTime()->MinTime(1.0);

// New registrations past the cap: every one evicts the oldest entry.
void BM_RendezvousRegistrationAtTheCap(benchmark::State& state) {
  quor::rendezvous::Limits limits;
  limits.max_entries = 100000;
  quor::rendezvous::Server server(limits, 7);
  uint32_t n = 0;
  auto ignore = [](void*, const quor::rendezvous::Endpoint&, const uint8_t*, size_t) {};
  const uint8_t m[2] = {0x1B, 0x58};
  for (auto _ : state) {
    server.handle({client_ipv4(n), static_cast<uint16_t>(1000 + (n & 0xFFF))}, m, 2, 1000 + n / 1000, ignore,
                  nullptr);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(server.entries());
  state.counters["evicted"] = static_cast<double>(server.stats().evicted);
}
BENCHMARK(BM_RendezvousRegistrationAtTheCap)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
