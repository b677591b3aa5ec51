// The byte codec: widths and byte orders, the reader's sticky failure, and a record walked as
// one list of fields by writer and reader.
#include "base/byte_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

namespace {

constexpr uint8_t kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(ByteCodec, LoadsAndStoresEveryWidthInBothOrders) {
  struct Case {
    size_t width;
    uint64_t le, be;
  };
  const Case cases[] = {
      {1, 0x01, 0x01},
      {2, 0x2301, 0x0123},
      {4, 0x67452301, 0x01234567},
      {8, 0xEFCDAB8967452301ull, 0x0123456789ABCDEFull},
  };
  for (const Case& c : cases) {
    uint64_t le = 0, be = 0;
    uint8_t out_le[8] = {}, out_be[8] = {};
    switch (c.width) {
      case 1:
        le = base::load_le<uint8_t>(kBytes), be = base::load_be<uint8_t>(kBytes);
        base::store_le<uint8_t>(out_le, static_cast<uint8_t>(c.le));
        base::store_be<uint8_t>(out_be, static_cast<uint8_t>(c.be));
        break;
      case 2:
        le = base::load_le16(kBytes), be = base::load_be16(kBytes);
        base::store_le16(out_le, static_cast<uint16_t>(c.le));
        base::store_be16(out_be, static_cast<uint16_t>(c.be));
        break;
      case 4:
        le = base::load_le32(kBytes), be = base::load_be32(kBytes);
        base::store_le32(out_le, static_cast<uint32_t>(c.le));
        base::store_be32(out_be, static_cast<uint32_t>(c.be));
        break;
      default:
        le = base::load_le64(kBytes), be = base::load_be<uint64_t>(kBytes);
        base::store_le64(out_le, c.le);
        base::store_be<uint64_t>(out_be, c.be);
        break;
    }
    EXPECT_EQ(le, c.le) << c.width;
    EXPECT_EQ(be, c.be) << c.width;
    EXPECT_EQ(std::vector<uint8_t>(out_le, out_le + c.width), std::vector<uint8_t>(kBytes, kBytes + c.width))
        << c.width;
    EXPECT_EQ(std::vector<uint8_t>(out_be, out_be + c.width), std::vector<uint8_t>(kBytes, kBytes + c.width))
        << c.width;
  }
  EXPECT_EQ(base::load_le24(kBytes), 0x452301u);
  // Host order: the bytes as they lie, whatever the host.
  uint8_t native[4];
  base::store_native<uint32_t>(native, base::load_native<uint32_t>(kBytes));
  EXPECT_EQ(std::vector<uint8_t>(native, native + 4), std::vector<uint8_t>(kBytes, kBytes + 4));
  static_assert(base::load_le32(kBytes) == 0x67452301u, "usable in constant expressions");
}

TEST(ByteCodec, AppendersAndWriterLayTheSameBytes) {
  std::vector<uint8_t> a, b;
  base::append_u8(a, 0x01);
  base::append_le16(a, 0x0302);
  base::append_le32(a, 0x07060504);
  base::append_le64(a, 0x0F0E0D0C0B0A0908ull);
  base::append_be16(a, 0x1011);
  base::append_be32(a, 0x12131415);
  base::append_bytes(a, "\x16\x17", 2);
  base::append_bytes(a, nullptr, 0);

  base::ByteWriter w(b);
  w.put_u8(0x01);
  w.put_u16(0x0302);
  w.put_u32(0x07060504);
  w.put_u64(0x0F0E0D0C0B0A0908ull);
  w.put_be16(0x1011);
  w.put_be32(0x12131415);
  w.put_bytes(std::vector<uint8_t>{0x16, 0x17});
  EXPECT_EQ(w.size(), 23u);
  EXPECT_EQ(a, b);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], i + 1) << i;
}

// Each read of a 3-byte input after `skip` bytes: what it yields, what is left, and ok.
TEST(ByteCodec, ReaderFailsForGoodAndYieldsZeroForMissingBytes) {
  const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
  struct Case {
    const char* what;
    size_t skip;
    uint64_t (*read)(base::ByteReader&);
    uint64_t value;
    size_t left;
    bool ok;
  };
  const Case cases[] = {
      {"u8 inside", 2, [](base::ByteReader& r) -> uint64_t { return r.read_u8(); }, 0xC3, 0, true},
      {"u8 at the end", 3, [](base::ByteReader& r) -> uint64_t { return r.read_u8(); }, 0, 0, false},
      {"u16 whole", 1, [](base::ByteReader& r) -> uint64_t { return r.read_u16(); }, 0xC3B2, 0, true},
      // A short read takes the bytes that are there; the missing ones read as 0.
      {"u16 across the end", 2, [](base::ByteReader& r) -> uint64_t { return r.read_u16(); }, 0x00C3, 0, false},
      {"u32 across the end", 0, [](base::ByteReader& r) -> uint64_t { return r.read_u32(); }, 0x00C3B2A1, 0, false},
      {"u64 across the end", 1, [](base::ByteReader& r) -> uint64_t { return r.read_u64(); }, 0xC3B2, 0, false},
      {"be16 whole", 0, [](base::ByteReader& r) -> uint64_t { return r.read_be16(); }, 0xA1B2, 1, true},
      {"be32 across the end", 1, [](base::ByteReader& r) -> uint64_t { return r.read_be32(); }, 0xB2C30000, 0, false},
      // Block reads that do not fit leave the cursor where it was.
      {"span short", 1, [](base::ByteReader& r) -> uint64_t { return r.read_span(3).size(); }, 0, 2, false},
      {"span whole", 1, [](base::ByteReader& r) -> uint64_t { return r.read_span(2)[1]; }, 0xC3, 0, true},
      {"bytes short", 0,
       [](base::ByteReader& r) -> uint64_t {
         uint8_t out[4] = {9, 9, 9, 9};
         r.read_bytes(out, 4);
         return base::load_le32(out);
       },
       0, 3, false},
      // A skip that does not fit ends at the end.
      {"skip short", 1,
       [](base::ByteReader& r) -> uint64_t {
         r.skip(5);
         return 0;
       },
       0, 0, false},
  };
  for (const Case& c : cases) {
    base::ByteReader r(data, sizeof data);
    r.skip(c.skip);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(c.read(r), c.value) << c.what;
    EXPECT_EQ(r.remaining(), c.left) << c.what;
    EXPECT_EQ(r.ok != 0, c.ok) << c.what;
    EXPECT_LE(r.cur, r.end) << c.what;
  }

  // Once failed, a reader stays failed even where later reads fit.
  base::ByteReader r(data, sizeof data);
  r.read_span(4);
  EXPECT_EQ(r.read_u16(), 0xB2A1);
  EXPECT_FALSE(r.ok);
  base::ByteReader tagged(data, sizeof data);
  if (tagged.read_u8() != 0x55) tagged.fail();
  tagged.read_u16();
  EXPECT_FALSE(tagged.ok);

  // An empty input and a default reader fail on the first read without touching memory.
  base::ByteReader empty(std::span<const uint8_t>{});
  EXPECT_EQ(empty.read_u32(), 0u);
  EXPECT_FALSE(empty.ok);
  base::ByteReader none;
  EXPECT_EQ(none.read_be16(), 0u);
  EXPECT_EQ(none.remaining(), 0u);
}

// A record described once as a list of fields drives the writer and the reader alike.
struct Record {
  uint8_t kind = 0;
  uint16_t port = 0;
  uint32_t sequence = 0;
  uint64_t cycles = 0;
  auto fields() { return std::tie(kind, port, sequence, cycles); }
};

TEST(ByteCodec, FieldListRoundTripsThroughWriterAndReader) {
  Record a;
  a.kind = 7;
  a.port = 0xBEEF;
  a.sequence = 0x01020304;
  a.cycles = 0x1122334455667788ull;
  std::vector<uint8_t> bytes;
  base::ByteWriter w(bytes);
  std::apply([&w](auto&... f) { (w.put_le(f), ...); }, a.fields());
  EXPECT_EQ(bytes.size(), 15u);
  EXPECT_EQ(bytes[1], 0xEF);
  EXPECT_EQ(bytes[3], 0x04);

  Record b;
  base::ByteReader r(bytes);
  std::apply([&r](auto&... f) { ((f = r.read_le<std::remove_reference_t<decltype(f)>>()), ...); }, b.fields());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(b.fields(), a.fields());

  // The same list over a truncated record reads what is there and reports the loss.
  Record c;
  base::ByteReader short_reader(bytes.data(), bytes.size() - 1);
  std::apply([&](auto&... f) { ((f = short_reader.read_le<std::remove_reference_t<decltype(f)>>()), ...); },
             c.fields());
  EXPECT_FALSE(short_reader.ok);
  EXPECT_EQ(c.sequence, a.sequence);
  EXPECT_EQ(c.cycles, a.cycles & 0x00FFFFFFFFFFFFFFull);
}

}  // namespace
