// STUN Binding responses read for the public endpoint: the attribute walk
// stays inside the datagram, and an endpoint it takes is a usable address and
// port that one of the datagram's own address attributes names.
//
// Input: u8 flags, the 12-byte transaction id of the request, then the response.
// flags bit 0 sets the response's length field to what follows its header, so
// that the attribute walk is what varies.
#include <cstring>

#include "base/byte_codec.h"
#include "fuzz_net.h"
#include "product/joincode/ipv4.h"

namespace {

using tessel::fuzz::Bytes;
using tessel::fuzz::check;

constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// An attribute with its padding to four bytes.
void attribute(Bytes& b, uint16_t type, const Bytes& value) {
  base::append_be16(b, type);
  base::append_be16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4 != 0) b.push_back(0);
}

Bytes address(bool xored, uint32_t host_order_ipv4, uint16_t port) {
  Bytes v = {0, 1};
  base::append_be16(v, static_cast<uint16_t>(port ^ (xored ? 0x2112 : 0)));
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>((host_order_ipv4 >> (24 - 8 * i)) ^ (xored ? kCookie[i] : 0)));
  return v;
}

// A Binding Success Response to the request, with the attributes given.
Bytes response(const Bytes& request, const Bytes& attributes) {
  Bytes r = {0x01, 0x01};
  base::append_be16(r, static_cast<uint16_t>(attributes.size()));
  r.insert(r.end(), request.begin() + 4, request.begin() + 20);
  r.insert(r.end(), attributes.begin(), attributes.end());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  Bytes message(data + 13, data + size);
  if ((data[0] & 1) != 0 && message.size() >= 20) {
    base::store_be16(message.data() + 2, static_cast<uint16_t>(message.size() - 20));
  }
  const uint8_t* id = data + 1;
  quor::NetworkEndpoint mapped;
  if (!quor::NatTraversal::read_stun_response(id, message.data(), message.size(), &mapped)) return 0;
  check(mapped.port != 0 && quor::is_usable_ipv4(mapped.ipv4), "a taken endpoint is usable");
  bool named = false;
  for (size_t at = 20; at + 12 <= message.size() && !named; ++at) {
    const uint8_t* v = message.data() + at + 4;
    for (const bool x : {false, true}) {
      uint8_t ip[4];
      for (int i = 0; i < 4; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (x ? kCookie[i] : 0));
      uint32_t ipv4;
      std::memcpy(&ipv4, ip, 4);
      const uint16_t port = static_cast<uint16_t>(base::load_be16(v + 2) ^ (x ? 0x2112 : 0));
      named = named || (ipv4 == mapped.ipv4 && port == mapped.port);
    }
  }
  check(named, "a taken endpoint is one the response names");
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  const uint8_t id[12] = {0xB7, 0x0E, 0x24, 0x91, 0x5C, 0x03, 0x7A, 0xD2, 0x18, 0x66, 0xF0, 0x4B};
  const Bytes request = quor::NatTraversal::stun_request(id);
  const Bytes software = {'q', 'u', 'o', 'r', ' ', 's', 't', 'u', 'n'};
  const Bytes fingerprint = {0x5A, 0x3C, 0x96, 0x0F};
  // What servers send: XOR-MAPPED-ADDRESS alone; after a SOFTWARE attribute with padding;
  // MAPPED-ADDRESS (the old form) before it; both with a fingerprint.
  Bytes one, two, three;
  attribute(one, 0x0020, address(true, 0xCB007105, 40000));
  attribute(two, 0x8022, software);
  attribute(two, 0x0020, address(true, 0xC6336407, 62000));
  attribute(three, 0x0001, address(false, 0xC0000209, 3478));
  attribute(three, 0x0020, address(true, 0xC0000209, 3478));
  attribute(three, 0x8028, fingerprint);
  for (const Bytes& a : {one, two, three}) {
    Bytes seed = {1};
    seed.insert(seed.end(), id, id + 12);
    const Bytes r = response(request, a);
    seed.insert(seed.end(), r.begin(), r.end());
    seeds.push_back(seed);
  }
}
