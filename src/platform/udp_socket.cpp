/*
 * Non-blocking IPv4 UDP for an event loop, with address helpers and a source of random bytes. A
 * caller opens a socket, sleeps in udp_wait until a datagram or the stop handle is ready, then
 * drains it singly or in batches. IPv4 addresses stay in network byte order throughout while ports
 * are in host order, and the conversion happens where a sockaddr_in is built or read. Name lookup,
 * route and adapter queries use no socket of the caller's.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace tessel::platform {
namespace {

// Only the port is swapped; e.ipv4 is already in network order, and a second swap would reverse
// the address.
sockaddr_in to_sockaddr(const Ipv4Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  a.sin_addr.s_addr = e.ipv4;
  return a;
}

// Interfaces that carry a default route ("has a gateway"), from /proc/net/route.
std::set<std::string> gateway_interfaces() {
  std::set<std::string> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, dest, gateway;
    // The gateway column is hexadecimal text; all zeros marks a directly reached network. The set
    // keeps one entry for an interface with several such routes.
    if (ls >> name >> dest >> gateway && gateway != "00000000") out.insert(name);
  }
  return out;
}

}  // namespace

uint64_t udp_open(uint16_t port, const char** failed) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    *failed = "create";
    return kUdpNoSocket;
  }
  // Address 0 binds on every local interface; port 0 lets the system choose, and udp_local_port
  // then reads the choice.
  const sockaddr_in a = to_sockaddr({0, port});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    *failed = "bind";
    return kUdpNoSocket;
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    *failed = "configure";
    return kUdpNoSocket;
  }
  return static_cast<uint64_t>(fd);
}

void udp_close(uint64_t socket) {
  if (socket != kUdpNoSocket) ::close(static_cast<int>(socket));
}

uint16_t udp_local_port(uint64_t socket) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (socket == kUdpNoSocket || ::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      a.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(a.sin_port);
}

bool udp_send(uint64_t socket, const Ipv4Endpoint& to, const uint8_t* data, size_t size) {
  if (socket == kUdpNoSocket) return false;
  const sockaddr_in a = to_sockaddr(to);
  // An unsent datagram is not queued here: a full send buffer gives false at once, as any other
  // error does.
  const ssize_t n = ::sendto(static_cast<int>(socket), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                             sizeof a);
  return n >= 0 && static_cast<size_t>(n) == size;
}

// Gives -1 both when nothing is waiting and on a real error. A datagram longer than capacity is
// cut to fit, and its rest is lost.
long udp_receive(uint64_t socket, uint8_t* buffer, size_t capacity, Ipv4Endpoint* from) {
  if (socket == kUdpNoSocket) return -1;
  for (;;) {
    sockaddr_storage src{};
    socklen_t len = sizeof src;
    const ssize_t n =
        ::recvfrom(static_cast<int>(socket), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) {
      // The error belongs to an earlier send, and reporting it clears it, so trying again reaches
      // the datagrams behind it.
      if (errno == ECONNREFUSED || errno == EINTR) continue;  // a port-unreachable echo
      return -1;
    }
    if (src.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&src);
      *from = {in->sin_addr.s_addr, ntohs(in->sin_port)};
    } else {
      *from = {};
    }
    return static_cast<long>(n);
  }
}

// Takes up to kUdpBatchMost datagrams in one system call; a larger count is cut, so a caller
// draining the socket calls again. Each data pointer must have room for capacity bytes.
unsigned udp_receive_many(uint64_t socket, UdpDatagram* datagrams, unsigned count, size_t capacity) {
  if (socket == kUdpNoSocket) return 0;
  count = std::min(count, kUdpBatchMost);
  sockaddr_in from[kUdpBatchMost];
  iovec iov[kUdpBatchMost];
  mmsghdr batch[kUdpBatchMost];
  for (unsigned i = 0; i < count; ++i) {
    iov[i] = {datagrams[i].data, capacity};
    batch[i] = mmsghdr{};
    // The kernel writes sender addresses and payloads straight through these pointers, so entry i
    // of every array belongs to datagrams[i].
    batch[i].msg_hdr.msg_name = &from[i];
    batch[i].msg_hdr.msg_namelen = sizeof from[i];
    batch[i].msg_hdr.msg_iov = &iov[i];
    batch[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(static_cast<int>(socket), batch, count, MSG_DONTWAIT, nullptr);
  } while (got < 0 && (errno == EINTR || errno == ECONNREFUSED));  // a port-unreachable echo
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    // A sender address that is short or not IPv4 becomes an empty endpoint, so no stale stack
    // bytes are read as a peer.
    const bool ipv4 = batch[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && from[i].sin_family == AF_INET;
    datagrams[i].peer = ipv4 ? Ipv4Endpoint{from[i].sin_addr.s_addr, ntohs(from[i].sin_port)} : Ipv4Endpoint{};
    datagrams[i].size = batch[i].msg_len;
  }
  return static_cast<unsigned>(got);
}

// Returns how many datagrams from the front were handed over, so datagrams[result] is the first
// one left. With a batch limit of 64, for example, 150 would go out as 64, 64 and 22.
unsigned udp_send_many(uint64_t socket, const UdpDatagram* datagrams, unsigned count) {
  if (socket == kUdpNoSocket) return 0;
  unsigned done = 0;
  while (done < count) {
    const unsigned part = std::min(count - done, kUdpBatchMost);
    sockaddr_in to[kUdpBatchMost];
    iovec iov[kUdpBatchMost];
    mmsghdr batch[kUdpBatchMost];
    for (unsigned i = 0; i < part; ++i) {
      const UdpDatagram& d = datagrams[done + i];
      to[i] = to_sockaddr(d.peer);
      iov[i] = {d.data, d.size};
      batch[i] = mmsghdr{};
      batch[i].msg_hdr.msg_name = &to[i];
      batch[i].msg_hdr.msg_namelen = sizeof to[i];
      batch[i].msg_hdr.msg_iov = &iov[i];
      batch[i].msg_hdr.msg_iovlen = 1;
    }
    unsigned sent = 0;
    while (sent < part) {
      // The kernel may accept part of a batch; the next call starts behind the last one taken.
      const int n = ::sendmmsg(static_cast<int>(socket), batch + sent, part - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A full buffer or an error ends the whole send, and the count so far lets the caller resume
      // without repeats.
      if (n <= 0) return done + sent;
      sent += static_cast<unsigned>(n);
    }
    done += part;
  }
  return done;
}

// Waits for a datagram or a stop, whichever comes first; a negative timeout waits without limit.
// An interrupted wait counts as nothing, so callers must expect an early return.
UdpWait udp_wait(uint64_t socket, uint64_t stop, int timeout_ms) {
  pollfd fds[2] = {{static_cast<int>(socket), POLLIN, 0}, {static_cast<int>(stop), POLLIN, 0}};
  const int n = ::poll(fds, stop != kUdpNoSocket ? 2 : 1, timeout_ms);
  if (n < 0) return errno == EINTR ? UdpWait::nothing : UdpWait::failed;
  if (n == 0) return UdpWait::nothing;
  // Looked at before the socket, so steady traffic cannot hold off a stop.
  if (stop != kUdpNoSocket && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return UdpWait::stopped;
  // Reading SO_ERROR clears the pending error; left in place, it would make each later poll return
  // at once.
  if ((fds[0].revents & POLLERR) != 0) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &length);
  }
  // Data that arrived along with an error is still reported as ready.
  return (fds[0].revents & POLLIN) != 0 ? UdpWait::ready : UdpWait::nothing;
}

uint32_t ipv4_host_order(uint32_t ipv4) { return ntohl(ipv4); }

std::string format_ipv4(uint32_t ipv4) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ipv4;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Takes dotted-quad text only, never a host name; *ipv4 is left untouched on failure.
bool parse_ipv4(const std::string& text, uint32_t* ipv4) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *ipv4 = a.s_addr;
  return true;
}

// Blocks while the system resolver works. Any failure gives an empty list, the same as a name
// without IPv4 addresses.
std::vector<Ipv4Endpoint> resolve_ipv4(const std::string& host, uint16_t port, size_t most) {
  std::vector<Ipv4Endpoint> out;
  if (host.empty() || port == 0) return out;
  addrinfo hints{};
  // One family and one socket type keep the resolver from listing the same address once per
  // protocol.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* a = list; a != nullptr && out.size() < most; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    out.push_back({in->sin_addr.s_addr, ntohs(in->sin_port)});
  }
  ::freeaddrinfo(list);
  return out;
}

// Finds the local address the system would send from; 0 when there is no route or a call fails.
uint32_t route_source_ipv4(const Ipv4Endpoint& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return 0;
  const sockaddr_in a = to_sockaddr(to);
  uint32_t result = 0;
  // Connecting a UDP socket sends nothing: it only picks the route and with it the source address,
  // which getsockname then reads.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) result = local.sin_addr.s_addr;
  }
  ::close(fd);
  return result;
}

// Lists one entry per IPv4 address, so an interface with two addresses appears twice.
std::vector<LanAdapter> list_up_adapters() {
  std::vector<LanAdapter> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const std::set<std::string> gateways = gateway_interfaces();
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Interfaces without an address come with a null ifa_addr, so this test must precede the
    // family check.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    LanAdapter a;
    a.ipv4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (i->ifa_netmask != nullptr) {
      a.prefix = __builtin_popcount(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
    }
    a.has_gateway = i->ifa_name != nullptr && gateways.count(i->ifa_name) != 0;
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

bool random_bytes(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    // May return fewer bytes than asked for, so the loop goes on with the rest. On false the
    // buffer may be partly filled and must not be used.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tessel::platform
