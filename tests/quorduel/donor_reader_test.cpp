/*
 * Checks the reader of packed cartridge resources from the inside out: first the Le decoder on
 * hand-written streams, then whole lookups through the bank and offset tables of a fixture image,
 * and last the same lookups on damaged copies of it. Small helpers build streams, patch table
 * bytes and turn a thrown std::runtime_error into its message, so that tables of cases can compare
 * text. A lookup stores its result in the cache of the DonorRom it is given, so the lookup tests
 * build their own DonorRom, and the shared fixture image is copied before it is changed.
 */
#include "quorduel/donor_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quor::unpack_le_resource;

// Puts a six-byte header before the stream: the letters Le, the decoded size in 24 bits with the
// low byte first, and a zero. The size is not derived from the stream, so a case can declare one
// that the stream does not fulfil.
std::vector<uint8_t> le(uint32_t size, std::vector<uint8_t> stream) {
  std::vector<uint8_t> r = {'L', 'e', static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), 0};
  for (uint8_t b : stream) r.push_back(b);
  return r;
}

// An empty result means that decoding succeeded, so an accepted stream shows up as a mismatch in
// the refusal cases. Another exception type is not caught here and fails the test.
std::string error_of(const std::vector<uint8_t>& r) {
  try {
    unpack_le_resource(r.data(), r.size());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(UnpackLe, DecodesEveryCode) {
  // A control byte holds four 2-bit codes, lowest bits first: 2 is one literal, 3 is three
  // literals, 1 a short reference with one operand byte, 0 a long one with two. So 0x06 is a
  // literal, then a short reference. Its operand 0xFC has 63 in the upper six bits and 0 in the
  // lower two: length 2 + 63 = 65 at distance 1, which with the literal makes 66 bytes.
  const struct {
    const char* what;
    std::vector<uint8_t> resource;
    std::vector<uint8_t> out;
  } cases[] = {
      {"one literal", le(1, {0x02, 'a'}), {'a'}},
      {"three literals", le(3, {0x03, 'a', 'b', 'c'}), {'a', 'b', 'c'}},
      // Code 1 operand 0: distance 1, length 2.
      {"short reference repeats the last byte", le(3, {0x06, 'x', 0x00}), {'x', 'x', 'x'}},
      {"short reference, longest", le(66, {0x06, 'x', 0xFC}), std::vector<uint8_t>(66, 'x')},
      // Code 0: v = 0x0000 -> distance 5, length 3; copies overlap.
      {"long reference", le(9, {0x0F, 'a', 'b', 'c', 'd', 'e', 'f', 0x00, 0x00}),
       {'a', 'b', 'c', 'd', 'e', 'f', 'b', 'c', 'd'}},
      // A control byte 0x00 is four long references, two operand bytes each.
      {"four long references", le(24, {0x0F, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}),
       {'a', 'b', 'c', 'd', 'e', 'f', 'b', 'c', 'd', 'e', 'f', 'b', 'c', 'd', 'e', 'f', 'b', 'c', 'd', 'e', 'f', 'b',
        'c', 'd'}},
      // Output complete after the first code: the later codes take no operands.
      {"unneeded codes read nothing", le(1, {0x00 | 0x02, 'q'}), {'q'}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got;
    // Caught inside the loop so that a throwing case is reported by name and the later cases still
    // run.
    try {
      got = unpack_le_resource(c.resource.data(), c.resource.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
      continue;
    }
    EXPECT_EQ(got, c.out) << c.what;
  }
}

TEST(UnpackLe, RefusesMalformedStreams) {
  // Each stream breaks one rule. In the last case 0x06 writes one literal and operand 0x04 then
  // asks for three more bytes, four in total against a declared size of three.
  const struct {
    const char* what;
    std::vector<uint8_t> resource;
    const char* error;
  } cases[] = {
      {"size 0", le(0, {0x02, 'a'}), "Invalid donor decompression size"},
      {"no control byte", le(1, {}), "Truncated compressed donor resource"},
      {"literal missing", le(1, {0x02}), "Truncated compressed donor resource"},
      {"literal group cut", le(3, {0x03, 'a', 'b'}), "Truncated compressed donor resource"},
      {"long operand cut", le(9, {0x03, 'a', 'b', 'c', 0x00}), "Truncated compressed donor resource"},
      {"reference before any output", le(2, {0x01, 0x00}), "Invalid donor back reference"},
      // Distance 2 with one byte written.
      {"reference too far", le(3, {0x06, 'x', 0x01}), "Invalid donor back reference"},
      {"literal group past the size", le(2, {0x03, 'a', 'b', 'c'}), "Donor decompression exceeded its declared size"},
      {"reference past the size", le(3, {0x06, 'x', 0x04}), "Donor decompression exceeded its declared size"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.resource), c.error) << c.what;
}

}  // namespace

#include "jp_fixture/jp_fixture_image.h"
#include "jp_fixture/le_encoder.h"
#include "product/jp_cartridge.h"

namespace {

using quor::DonorRom;
using quor::donor_resource;

// Writes the low byte first. The index is not checked, so at + 1 must lie inside the vector.
void put_u16(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  put_u16(b, at, v);
  put_u16(b, at + 2, v >> 16);
}

std::string resource_error(DonorRom& rom, uint32_t bank, uint32_t index) {
  try {
    donor_resource(rom, bank, index);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

const std::vector<uint8_t>& fixture_image() {
  static const std::vector<uint8_t> image = quor::fixture::make_jp_fixture_image();
  return image;
}

// A bank table entry is a four-byte offset counted from the start of the table itself, not from
// the start of the image. The top byte is widened to uint32_t before its shift, because shifting
// it as an int could reach the sign bit.
uint64_t bank_start(const std::vector<uint8_t>& image, uint32_t bank) {
  const uint64_t at = quor::jp::kBankTable + 4ull * bank;
  return quor::jp::kBankTable + (image[at] | image[at + 1] << 8 | image[at + 2] << 16 | uint32_t{image[at + 3]} << 24);
}

TEST(LeEncoder, RoundTripsThroughTheReader) {
  std::vector<std::vector<uint8_t>> inputs = {
      {0x42},
      {1, 2},
      {7, 7, 7},
      std::vector<uint8_t>(70000, 0xAB),  // long runs: short references of 65
  };
  std::vector<uint8_t> text;
  // The 14-byte phrase repeats, but the XOR value goes up by one every 900 bytes, so older matches
  // stop fitting and the encoder has to find new ones.
  for (int i = 0; i < 20000; ++i) text.push_back(static_cast<uint8_t>("abcab cabbage "[i % 14] ^ (i / 900)));
  inputs.push_back(text);
  std::vector<uint8_t> noise(9000);
  uint32_t x = 99;
  // Takes the top byte because the low bits of such a generator repeat after a short period. The
  // fixed seed gives the same noise on every run.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  inputs.push_back(noise);
  // A repeat just inside and just past the long-reference window.
  std::vector<uint8_t> far(noise.begin(), noise.begin() + 4100);
  // The repeat lies 4100 bytes back here, which is the smallest long distance 5 plus 4095. In the
  // next input it lies 4101 bytes back, out of reach of a reference.
  far.insert(far.end(), noise.begin(), noise.begin() + 40);
  inputs.push_back(far);
  std::vector<uint8_t> farther(noise.begin(), noise.begin() + 4101);
  farther.insert(farther.end(), noise.begin(), noise.begin() + 40);
  inputs.push_back(farther);
  for (const auto& in : inputs) {
    const std::vector<uint8_t> packed = quor::fixture::encode_le(in);
    ASSERT_EQ(unpack_le_resource(packed.data(), packed.size()), in) << in.size();
  }
  // inputs[3] is the run of 70000 equal bytes. About 1077 short references cover it at one operand
  // byte and two code bits each, roughly 1350 bytes, so the limit fails an encoder that falls back
  // to literals.
  EXPECT_LT(quor::fixture::encode_le(inputs[3]).size(), 3000u);
  EXPECT_LT(quor::fixture::encode_le(text).size(), text.size() / 4);
}

TEST(DonorResource, ReadsTheFixtureBanks) {
  DonorRom rom(fixture_image());
  // Fighter art of every bank the pack uses decodes to its full size.
  EXPECT_EQ(donor_resource(rom, 17, 0).size(), 104u * 32);
  EXPECT_EQ(donor_resource(rom, 18, 9).size(), 104u * 32);
  EXPECT_EQ(donor_resource(rom, 18, 19).size(), 32u);
  EXPECT_EQ(donor_resource(rom, 4, 22).size(), 34u * 32);
  EXPECT_EQ(donor_resource(rom, 4, 111).size(), 7u * 32);
  EXPECT_EQ(donor_resource(rom, 19, 1).size(), 16u + 30 * 20 * 2);
  // Five bytes starting "Le" are raw; six are a (here truncated) compressed resource.
  EXPECT_EQ(donor_resource(rom, 4, quor::fixture::kRawLe5Index), (std::vector<uint8_t>{'L', 'e', 1, 2, 3}));
  EXPECT_EQ(resource_error(rom, 4, quor::fixture::kHeaderOnlyLeIndex), "Truncated compressed donor resource");
  // A failed decode must leave no cache entry, or the next lookup would return it as a good
  // resource.
  EXPECT_EQ(rom.cache.count({4, quor::fixture::kHeaderOnlyLeIndex}), 0u);

  // The second lookup is the stored vector, not a new decode.
  const std::vector<uint8_t>& first = donor_resource(rom, 4, 15);
  const size_t cached = rom.cache.size();
  EXPECT_EQ(&donor_resource(rom, 4, 15), &first);
  EXPECT_EQ(rom.cache.size(), cached);
  // Copied before the flip, because first refers to the cache entry that the next line changes.
  const uint8_t before = first[0];
  rom.cache[{4, 15}][0] ^= 0xFF;  // a changed entry is returned as it stands: nothing is re-read
  EXPECT_EQ(donor_resource(rom, 4, 15)[0], static_cast<uint8_t>(before ^ 0xFF));
}

TEST(DonorResource, RefusesBrokenTablesWithoutWrapping) {
  // A null mutate runs the case on the unchanged image. Entry n of the bank table is at t + 4n, so
  // t + 20, the start of bank 5, is also the end of bank 4. Offset entries take two bytes: b + 6
  // starts resource 3 and b + 8 ends it. The huge numbers probe 32-bit arithmetic: 4 * 0x40000000
  // would wrap to 0 and read the entry of bank 0.
  const struct {
    const char* what;
    uint32_t bank, index;
    void (*mutate)(std::vector<uint8_t>&, uint64_t table, uint64_t bank4);
    const char* error;
  } cases[] = {
      {"one past the last resource", 4, quor::fixture::kBank4Resources, nullptr, "Invalid donor resource index"},
      {"index 0xFFFFFFFF", 4, 0xFFFFFFFFu, nullptr, "Invalid donor resource index"},
      {"odd table size", 4, 0, [](auto& im, uint64_t, uint64_t b) { put_u16(im, b, 2 * 113 + 1); },
       "Invalid donor resource index"},
      {"empty bank", 5, 0, nullptr, "Invalid donor resource index"},
      {"bank entry near 4 GiB", 4, 0, [](auto& im, uint64_t t, uint64_t) { put_u32(im, t + 16, 0xFFFFFFF0u); },
       "Truncated donor resource"},
      {"bank number past the table", 0x40000000u, 0, nullptr, "Truncated donor resource"},
      {"bank end past the image", 4, 3, [](auto& im, uint64_t t, uint64_t) { put_u32(im, t + 20, 0xFFFFFF00u); },
       "Invalid donor resource bounds"},
      {"resource inside the offset table", 4, 3, [](auto& im, uint64_t, uint64_t b) { put_u16(im, b + 6, 10); },
       "Invalid donor resource bounds"},
      {"resource ends before it starts", 4, 3,
       [](auto& im, uint64_t, uint64_t b) { put_u16(im, b + 8, (im[b + 6] | im[b + 7] << 8) - 1); },
       "Invalid donor resource bounds"},
      {"resource ends past its bank", 4, 111, [](auto& im, uint64_t, uint64_t b) { put_u16(im, b + 224, 0xFFFF); },
       "Invalid donor resource bounds"},
      {"table at the image end", 4, 0,
       [](auto& im, uint64_t t, uint64_t) { put_u32(im, t + 16, static_cast<uint32_t>(im.size() - t - 1)); },
       "Truncated donor resource"},
      {"zero decompressed size", 4, 22,
       [](auto& im, uint64_t, uint64_t b) {
         const uint64_t r = b + (im[b + 44] | im[b + 45] << 8);
         // Bytes 2 to 4 of the resource are its 24-bit decoded size.
         im[r + 2] = im[r + 3] = im[r + 4] = 0;
       },
       "Invalid donor decompression size"},
      {"declared size beyond the stream", 4, 22,
       [](auto& im, uint64_t, uint64_t b) { im[b + (im[b + 44] | im[b + 45] << 8) + 4] = 0x7F; },
       "Truncated compressed donor resource"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> image = fixture_image();
    // The start of bank 4 is worked out before the mutation runs, so it is still the true one when
    // a case overwrites that table entry.
    if (c.mutate) c.mutate(image, quor::jp::kBankTable, bank_start(image, 4));
    DonorRom rom(std::move(image));
    EXPECT_EQ(resource_error(rom, c.bank, c.index), c.error) << c.what;
    EXPECT_TRUE(rom.cache.empty()) << c.what;
  }
}

TEST(DonorResource, ReadsAtTheImageEdges) {
  DonorRom rom(std::vector<uint8_t>(16, 0));
  rom.bytes[12] = 0x78;
  rom.bytes[15] = 0x12;
  EXPECT_EQ(quor::donor_u32(rom, 12), 0x12000078u);
  EXPECT_THROW(quor::donor_u32(rom, 13), std::runtime_error);
  // This offset is 2^64 - 2. Adding the four bytes of the read would wrap to 2, which a plain
  // end-of-read comparison would accept.
  EXPECT_THROW(quor::donor_u32(rom, ~uint64_t{0} - 1), std::runtime_error);
  const std::vector<uint8_t> r = {1, 2, 3};
  EXPECT_EQ(quor::donor_u16(r, 1), 0x0302);
  EXPECT_THROW(quor::donor_u16(r, 2), std::runtime_error);
}

}  // namespace

#include "quorduel/donor_image.h"

namespace {

TEST(DonorResource, HostileBytesOnlyEverFailWithAMessage) {
  // Deterministic corruption of the bank table, the offset tables, the Le streams and the
  // sprite definitions: every read either succeeds or throws std::runtime_error.
  const std::vector<uint8_t>& clean = fixture_image();
  const uint64_t bank4 = bank_start(clean, 4);
  const uint64_t bank17 = bank_start(clean, 17);
  uint32_t seed = 2024;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> image = clean;
    for (int k = 0, edits = 1 + next() % 6; k < edits; ++k) {
      uint64_t at = 0;
      switch (next() % 4) {
        // 88 bytes are the first 22 entries of the bank table.
        case 0: at = quor::jp::kBankTable + next() % 88; break;
        case 1: at = bank4 + next() % 240; break;
        case 2: at = bank17 + next() % 4000; break;
        default: at = quor::jp::kSpriteTablePointer + next() % 0x100; break;
      }
      image[at] = static_cast<uint8_t>(next() >> 24);
    }
    DonorRom rom(std::move(image));
    const uint32_t picks[][2] = {{4, next() % 120}, {17, next() % 45}, {19, next() % 4}, {18, next() % 22}};
    for (const auto& pick : picks) {
      // Only std::runtime_error counts as an orderly refusal. A std::out_of_range or
      // std::bad_alloc, for example, is not derived from it and would fail the test.
      try {
        donor_resource(rom, pick[0], pick[1]);
      } catch (const std::runtime_error&) {
        ++failures;
      }
    }
    try {
      // Tiles and palette are both references into the cache, so the first must stay valid while
      // the second lookup adds its entry.
      const auto& tiles = donor_resource(rom, 17, round % 20);
      const auto& palette = donor_resource(rom, 17, 20 + round % 20);
      quor::assemble_donor_sprite(rom, 100, next() % 10, tiles, palette);
    } catch (const std::runtime_error&) {
      ++failures;
    }
  }
  // Without a single refusal the edits would have hit nothing that matters, and the test would
  // prove nothing.
  EXPECT_GT(failures, 0);
}

}  // namespace
