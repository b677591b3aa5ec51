/*
 * Compresses a byte buffer into one resource in two passes. The first walks the input greedily: at
 * each position it takes the longer of a near match and a far match, or else queues the byte as a
 * literal, and it flushes queued literals before a reference so that tokens keep input order. The
 * second packs the tokens in groups of four behind a control byte.
 */
#include "jp_fixture/le_encoder.h"

#include <stdexcept>
#include <unordered_map>

#include "base/byte_codec.h"

namespace quor::fixture {

namespace {

// Codes of the format: 0 long reference (2 bytes: length - 3 in the top 4 bits, distance - 5
// in the low 12), 1 short reference (1 byte: length - 2 in the top 6 bits, distance - 1 in the
// low 2), 2 one literal, 3 three literals.
constexpr size_t kShortMinLength = 2, kShortMaxLength = 65, kShortMaxDistance = 4;
// The limits follow from the field widths: 4 bits give lengths 3 to 3 + 15 = 18, 12 bits give
// distances 5 to 5 + 4095 = 4100.
constexpr size_t kLongMinLength = 3, kLongMaxLength = 18, kLongMinDistance = 5, kLongMaxDistance = 4100;
constexpr int kMaxCandidates = 256;

struct Token {
  uint8_t code;
  uint8_t operands[3];
  uint8_t count;
};

// distance must be 1 to at, or the comparison reads before the buffer.
size_t match_length(const uint8_t* data, size_t size, size_t at, size_t distance, size_t limit) {
  size_t n = 0;
  // Overlapping copies read bytes the copy itself produced, as the decoder does.
  while (n < limit && at + n < size && data[at + n] == data[at + n - distance]) ++n;
  return n;
}

uint32_t key_at(const uint8_t* data, size_t at) { return base::load_le24(data + at); }

}  // namespace

std::vector<uint8_t> encode_le(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0xFFFFFF) throw std::invalid_argument("encode_le: size must be 1 to 0xFFFFFF");
  std::vector<Token> tokens;
  std::vector<uint8_t> pending;  // literals not yet emitted
  auto flush_literals = [&] {
    size_t i = 0;
    for (; i + 3 <= pending.size(); i += 3) tokens.push_back({3, {pending[i], pending[i + 1], pending[i + 2]}, 3});
    for (; i < pending.size(); ++i) tokens.push_back({2, {pending[i], 0, 0}, 1});
    pending.clear();
  };
  std::unordered_map<uint32_t, std::vector<size_t>> chains;
  size_t indexed = 0;
  // Stops where fewer than three bytes remain, since key_at reads three. Positions go in
  // ascending, each once.
  auto index_up_to = [&](size_t end) {
    for (; indexed < end && indexed + 3 <= size; ++indexed) chains[key_at(data, indexed)].push_back(indexed);
  };

  size_t at = 0;
  while (at < size) {
    index_up_to(at);
    size_t short_len = 0, short_dist = 0;
    for (size_t d = 1; d <= kShortMaxDistance && d <= at; ++d) {
      const size_t n = match_length(data, size, at, d, kShortMaxLength);
      if (n > short_len) short_len = n, short_dist = d;
    }
    size_t long_len = 0, long_dist = 0;
    if (at + 3 <= size) {
      auto it = chains.find(key_at(data, at));
      if (it != chains.end()) {
        int tried = 0;
        // Newest first: distances grow along the walk, so the first one beyond the limit ends it.
        for (auto p = it->second.rbegin(); p != it->second.rend() && tried < kMaxCandidates; ++p, ++tried) {
          const size_t d = at - *p;
          if (d > kLongMaxDistance) break;
          if (d < kLongMinDistance) continue;
          const size_t n = match_length(data, size, at, d, kLongMaxLength);
          if (n > long_len) long_len = n, long_dist = d;
        }
      }
    }
    // A tie goes to the short form, which spends one operand byte instead of two.
    if (short_len >= kShortMinLength && short_len >= long_len) {
      flush_literals();
      tokens.push_back({1, {static_cast<uint8_t>((short_len - 2) << 2 | (short_dist - 1)), 0, 0}, 1});
      at += short_len;
    } else if (long_len >= kLongMinLength) {
      flush_literals();
      // Length 10 at distance 100 gives 7 << 12 | 95 = 0x705F.
      const unsigned v = static_cast<unsigned>((long_len - 3) << 12 | (long_dist - kLongMinDistance));
      Token t{0, {}, 2};
      base::store_le16(t.operands, static_cast<uint16_t>(v));
      tokens.push_back(t);
      at += long_len;
    } else {
      pending.push_back(data[at]);
      ++at;
    }
  }
  flush_literals();

  // "Le", the size in 24 bits, a zero byte.
  uint8_t header[6] = {'L', 'e'};
  // The fourth byte stored is the header's zero, because size fits in 24 bits.
  base::store_le32(header + 2, static_cast<uint32_t>(size));
  std::vector<uint8_t> out(header, header + sizeof header);
  for (size_t i = 0; i < tokens.size(); i += 4) {
    uint8_t control = 0;
    // The first token takes the lowest two bits: codes 3, 1, 0, 2 give 0x87.
    for (size_t k = 0; k < 4 && i + k < tokens.size(); ++k) control |= static_cast<uint8_t>(tokens[i + k].code << (2 * k));
    out.push_back(control);
    for (size_t k = 0; k < 4 && i + k < tokens.size(); ++k) {
      for (uint8_t b = 0; b < tokens[i + k].count; ++b) out.push_back(tokens[i + k].operands[b]);
    }
  }
  return out;
}

}  // namespace quor::fixture
