/*
 * Turns a JoinCode into text and back. Formatting checks the fields, packs them into 34 bytes that
 * end in a CRC, and writes these as 46 base64url characters behind the prefix. Parsing runs the
 * same steps backwards and then formats its result again, so the two directions have to change
 * together. Whether this machine may send to the addresses is a separate question, which parsing
 * leaves to is_joinable_code.
 */
#include "product/joincode/join_code.h"

#include <stdexcept>

#include "base/byte_codec.h"
#include "machine/rom_identification.h"
#include "product/joincode/ipv4.h"

namespace quor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kPayloadSize = 34;
constexpr size_t kEncodedSize = 46;  // 34 bytes = 272 bits, 4 zero bits pad the last character
constexpr size_t kMaxInput = 512;
constexpr uint8_t kVersion = 1;

static_assert(kJoinCodePrefix.size() + kEncodedSize == kJoinCodeLength);
static_assert(kInviteLinkPrefix.size() + kJoinCodeLength == kInviteLinkLength);

int alphabet_index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool is_trimmed_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Runs before packing and again after parsing, so a code with a correct CRC but a zero port is
// still refused.
void check_formattable(const JoinCode& code) {
  if (code.public_ipv4 == 0 || !is_usable_ipv4(code.public_ipv4) || code.public_port == 0 || code.lan_port == 0 ||
      (code.lan_ipv4 != 0 && !is_usable_ipv4(code.lan_ipv4))) {
    join_code_error();
  }
}

// Covers bytes 0 to 29, which is everything in front of the stored CRC itself.
uint32_t payload_crc(const uint8_t* payload) { return gba::crc32(payload, 30); }

}  // namespace

void join_code_error() { throw std::runtime_error(kJoinCodeErrorText); }

std::string format_join_code(const JoinCode& code) {
  check_formattable(code);
  uint8_t payload[kPayloadSize] = {};
  payload[0] = kVersion;
  payload[1] = static_cast<uint8_t>((code.public_endpoint_learned ? 1 : 0) | (code.use_nat_traversal ? 2 : 0));
  base::store_native(payload + 2, code.public_ipv4);  // network order is the wire order
  base::store_be16(payload + 6, code.public_port);
  base::store_native(payload + 8, code.lan_ipv4);
  base::store_be16(payload + 12, code.lan_port);
  for (int i = 0; i < 16; ++i) payload[14 + i] = code.room_key[i];
  const uint32_t crc = payload_crc(payload);
  base::store_le32(payload + 30, crc);

  std::string text(kJoinCodePrefix);
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t byte : payload) {
    // Bits already written are never cleared; they move up and the & 63 hides them. Version 1
    // gives 'A' and leaves the bits 01; with flags 3 the next six bits are 010000, which is 16 or
    // 'Q'.
    bits = bits << 8 | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  // 45 characters take 270 of the 272 bits; the last two move up by four to fill the 46th.
  if (count > 0) text.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return text;
}

std::string format_invite_link(const JoinCode& code) {
  return std::string(kInviteLinkPrefix) + format_join_code(code);
}

JoinCode parse_join_code(std::string_view text) {
  // Measured before trimming, so surrounding whitespace counts towards the limit.
  if (text.size() > kMaxInput) join_code_error();
  while (!text.empty() && is_trimmed_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_space(text.back())) text.remove_suffix(1);
  if (text.empty()) join_code_error();
  if (text.substr(0, kInviteLinkPrefix.size()) == kInviteLinkPrefix) text.remove_prefix(kInviteLinkPrefix.size());
  if (text.size() != kJoinCodeLength || text.substr(0, kJoinCodePrefix.size()) != kJoinCodePrefix) {
    join_code_error();
  }

  uint8_t payload[kPayloadSize] = {};
  size_t written = 0;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text.substr(kJoinCodePrefix.size())) {
    const int value = alphabet_index(static_cast<unsigned char>(c));
    if (value < 0) join_code_error();
    // At most 6 bits wait here between characters, so 20 bits hold them and the new 6 with room to
    // spare.
    bits = (bits << 6 | static_cast<uint32_t>(value)) & 0xFFFFFu;
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (written == kPayloadSize) join_code_error();
      payload[written++] = static_cast<uint8_t>(bits >> count);
    }
  }
  // 46 characters carry 276 bits: 34 bytes and 4 spare bits. Those must be zero, or 16 different
  // last characters would decode to the same bytes.
  if (written != kPayloadSize || count != 4 || (bits & 0xFu) != 0) join_code_error();

  // Only flag bits 0 and 1 are defined, so a value of 4 or more is refused.
  if (payload[0] != kVersion || payload[1] >= 4) join_code_error();
  const uint32_t stored_crc = base::load_le32(payload + 30);
  if (stored_crc != payload_crc(payload)) join_code_error();

  JoinCode code;
  code.public_endpoint_learned = (payload[1] & 1) != 0;
  code.use_nat_traversal = (payload[1] & 2) != 0;
  code.public_ipv4 = base::load_native<uint32_t>(payload + 2);
  code.public_port = base::load_be16(payload + 6);
  code.lan_ipv4 = base::load_native<uint32_t>(payload + 8);
  code.lan_port = base::load_be16(payload + 12);
  for (int i = 0; i < 16; ++i) code.room_key[i] = payload[14 + i];
  check_formattable(code);
  // By now text has lost its whitespace and link prefix, so it compares directly with the bare
  // code.
  if (format_join_code(code) != text) join_code_error();
  return code;
}

// Depends on the adapters present now, so the same code can pass on one machine and fail on
// another.
bool is_joinable_code(const JoinCode& code) {
  return is_peer_ipv4(code.public_ipv4) && (code.lan_ipv4 == 0 || is_peer_ipv4(code.lan_ipv4));
}

}  // namespace quor
