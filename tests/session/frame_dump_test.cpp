// Picture writers and the numbered frame dumps.
#include "session/frame_dump.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "session/session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Fills an RGB picture whose neighbouring bytes differ, so swapped channels or shifted rows show
// up. The first two pixels are 0, 7, 14 and 22, 29, 36; larger values wrap at 256.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + i / 3);
  return rgb;
}

// Each character goes through uint8_t first: where char is signed, a byte such as 0xF8 would
// otherwise extend its sign over the higher bits. BMP fields are little-endian, PNG fields
// big-endian.
uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

TEST(FrameDump, BmpSizesPaddingAndBottomUpBgrRows) {
  struct Case {
    uint32_t w, h;
    size_t size, stride;
  };
  // A row takes w * 3 bytes rounded up to a multiple of 4, after 54 bytes of headers. Width 3
  // gives 9, padded to 12, so 54 + 12 = 66; width 1 gives 3, padded to 4, so two rows make 54 + 8
  // = 62. Width 240 needs no padding.
  const Case cases[] = {{240, 160, 115254, 720}, {3, 1, 66, 12}, {1, 2, 62, 4}};
  test::ScratchDir dir;
  for (const Case& c : cases) {
    const auto rgb = pattern(c.w, c.h);
    const std::string path = dir.file("f.bmp");
    ASSERT_TRUE(write_bmp24(path, rgb.data(), c.w, c.h));
    const std::string b = test::read_file(path);
    ASSERT_EQ(b.size(), c.size) << c.w << "x" << c.h;
    EXPECT_EQ(b.substr(0, 2), "BM");
    EXPECT_EQ(le32(b, 2), c.size);
    EXPECT_EQ(le32(b, 10), 54u);
    EXPECT_EQ(le32(b, 18), c.w);
    // A positive height in a BMP means that the rows are stored from the bottom up.
    EXPECT_EQ(le32(b, 22), c.h);
    EXPECT_EQ(le32(b, 34), c.stride * c.h);
    EXPECT_EQ(le32(b, 38), 2835u);
    for (uint32_t y = 0; y < c.h; ++y) {
      // Picture row 0 is the last in the file: in the 1x2 case it starts at 54 + 4 = 58, and row 1
      // at 54.
      const size_t row = 54 + (c.h - 1 - y) * c.stride;
      for (uint32_t x = 0; x < c.w; ++x) {
        const size_t p = (static_cast<size_t>(y) * c.w + x) * 3;
        // The file holds blue, green, red where the source holds red, green, blue.
        ASSERT_EQ(uint8_t(b[row + x * 3]), rgb[p + 2]);
        ASSERT_EQ(uint8_t(b[row + x * 3 + 1]), rgb[p + 1]);
        ASSERT_EQ(uint8_t(b[row + x * 3 + 2]), rgb[p]);
      }
      for (size_t pad = c.w * 3; pad < c.stride; ++pad) EXPECT_EQ(b[row + pad], 0);
    }
  }
}

// The filtered rows of a PNG's IDAT stream, inflated by zlib; empty when it does not inflate to
// exactly `size` bytes.
std::vector<uint8_t> inflate_idat(const std::string& idat, size_t size) {
  // The spare 16 bytes let a stream that is slightly too long inflate to its end, and the length
  // check then refuses it.
  std::vector<uint8_t> out(size + 16);
  uLongf out_len = out.size();
  if (::uncompress(out.data(), &out_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      out_len != size) {
    return {};
  }
  out.resize(out_len);
  return out;
}

// The IDAT data of a PNG file, chunk CRCs checked.
std::string idat_of(const std::string& p) {
  std::string idat;
  // Starts after the 8-byte signature. A chunk takes at least 12 bytes: length, type and CRC of 4
  // bytes each, around data that may be empty.
  for (size_t at = 8; at + 12 <= p.size();) {
    const uint32_t len = be32(p, at);
    // The CRC covers the type and the data but not the length field, hence the start at + 4 and
    // the len + 4 bytes.
    const uLong crc = ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(p.data() + at + 4), len + 4);
    EXPECT_EQ(be32(p, at + 8 + len), crc);
    // Appended, since a PNG may spread one zlib stream over several IDAT chunks.
    if (p.substr(at + 4, 4) == "IDAT") idat += p.substr(at + 8, len);
    at += 12 + len;
  }
  return idat;
}

TEST(FrameDump, PngInflatesToFilteredRows) {
  const uint32_t w = 240, h = 160;
  const auto rgb = pattern(w, h);
  test::ScratchDir dir;
  const std::string path = dir.file("f.png");
  ASSERT_TRUE(write_png24(path, rgb.data(), w, h));
  const std::string p = test::read_file(path);
  EXPECT_EQ(p.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Chunks with their CRCs.
  size_t at = 8;
  std::string idat;
  std::vector<std::string> types;
  while (at + 12 <= p.size()) {
    const uint32_t len = be32(p, at);
    const std::string type = p.substr(at + 4, 4);
    const std::string data = p.substr(at + 8, len);
    const uLong crc = ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(p.data() + at + 4), len + 4);
    EXPECT_EQ(be32(p, at + 8 + len), crc) << type;
    types.push_back(type);
    if (type == "IHDR") {
      EXPECT_EQ(be32(data, 0), w);
      EXPECT_EQ(be32(data, 4), h);
      // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0. The
      // explicit length keeps the zero bytes, at which the string would otherwise end.
      EXPECT_EQ(data.substr(8), std::string("\x08\x02\x00\x00\x00", 5));
    }
    if (type == "IDAT") idat = data;
    at += 12 + len;
  }
  // No bytes may be left over after the last chunk.
  EXPECT_EQ(at, p.size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  // A zlib stream (deflate, check bits right) that inflates to the filtered image.
  ASSERT_GE(idat.size(), 6u);
  EXPECT_EQ(uint8_t(idat[0]) & 0x0F, 8);
  // The first two bytes of a zlib stream, read as one big-endian number, must be a multiple of 31.
  EXPECT_EQ((uint8_t(idat[0]) << 8 | uint8_t(idat[1])) % 31, 0);
  // Each row is one filter byte and 240 * 3 colour bytes, so the image takes 160 * 721 = 115360
  // bytes.
  std::vector<uint8_t> out(115360 + 16);
  uLongf out_len = out.size();
  ASSERT_EQ(::uncompress(out.data(), &out_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  ASSERT_EQ(out_len, 115360u);
  for (uint32_t y = 0; y < h; ++y) {
    // Filter type 0 leaves the row as it is, so the bytes after it can be compared with the source
    // directly.
    ASSERT_EQ(out[y * (w * 3 + 1)], 0);
    ASSERT_EQ(0, std::memcmp(&out[y * (w * 3 + 1) + 1], &rgb[y * w * 3], w * 3)) << y;
  }
}

// A picture of few colours, as a game frame mostly is, takes a fraction of its raw size.
TEST(FrameDump, PngOfAFlatFrameIsCompressed) {
  const uint32_t w = 240, h = 160;
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  // The upper 80 rows repeat the pixel 00 10 20 and the lower 80 are F8 throughout, so the frame
  // has two colours.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = (i / 3 / w) < 80 ? 0x10 * (i % 3) : 0xF8;
  const std::vector<uint8_t> png = encode_png24(rgb.data(), w, h);
  // The raw picture has 115200 bytes, so the whole PNG must stay below 5760.
  EXPECT_LT(png.size(), rgb.size() / 20);
  const std::vector<uint8_t> rows = inflate_idat(idat_of(std::string(png.begin(), png.end())), (w * 3 + 1) * h);
  ASSERT_FALSE(rows.empty());
  for (uint32_t y = 0; y < h; ++y) {
    ASSERT_EQ(rows[y * (w * 3 + 1)], 0);
    ASSERT_EQ(0, std::memcmp(&rows[y * (w * 3 + 1) + 1], &rgb[y * w * 3], w * 3)) << y;
  }
}

// With height 0 there is no pixel to read, so the null pointer is allowed. The stream still needs
// a block marked as final, here a stored one of length 0.
TEST(FrameDump, EmptyPngStillHasOneFinalBlock) {
  const std::vector<uint8_t> png = encode_png24(nullptr, 4, 0);
  // signature, IHDR (25), IDAT of 2 + 5 + 4 bytes (23), IEND (12)
  ASSERT_EQ(png.size(), 8u + 25 + 23 + 12);
  // Skips the signature, the IHDR chunk, and the length and type of the IDAT chunk.
  const uint8_t* idat = png.data() + 8 + 25 + 8;
  // After the two zlib header bytes, the value 1 sets the final-block bit and leaves the block
  // type at 0, stored. The block's length follows, then its complement: 0 and 0xFFFF.
  EXPECT_EQ(idat[2], 1);
  EXPECT_EQ(idat[3] | idat[4] << 8, 0);
  EXPECT_EQ(idat[5] | idat[6] << 8, 0xFFFF);
}

TEST(FrameDump, WritersReportAnUnwritablePath) {
  const auto rgb = pattern(2, 2);
  EXPECT_FALSE(write_bmp24("/nonexistent-dir/x.bmp", rgb.data(), 2, 2));
  EXPECT_FALSE(write_png24("/nonexistent-dir/x.png", rgb.data(), 2, 2));
  // Small files fail only when their buffered bytes reach the device at close.
  if (std::filesystem::exists("/dev/full")) {
    // This device can be opened, but writes to it fail as if the disk were full.
    EXPECT_FALSE(write_bmp24("/dev/full", rgb.data(), 2, 2));
    EXPECT_FALSE(write_png24("/dev/full", rgb.data(), 2, 2));
  }
}

TEST(FrameDump, SeriesStartsAtItsFrameAndStopsAtTheCount) {
  test::ScratchDir dir;
  const auto rgb = pattern(8, 4);
  FrameDumpSeries series(dir.path().string(), 5, 3);
  ASSERT_TRUE(series.enabled());
  std::vector<bool> stops;
  for (uint64_t f = 0; f < 12; ++f) stops.push_back(series.on_frame(f, rgb.data(), 8, 4));
  EXPECT_EQ(series.attempts(), 3u);
  // Start 5 and count 3 dump frames 5, 6 and 7. Only the call that makes the last dump asks for a
  // stop; later frames return false and add no attempts.
  for (uint64_t f = 0; f < 12; ++f) EXPECT_EQ(stops[f], f == 7) << f;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f_000005.png", "f_000006.png", "f_000007.png"}));
  const std::vector<uint8_t> expected = encode_png24(rgb.data(), 8, 4);
  EXPECT_EQ(test::read_file(dir.file("f_000007.png")), std::string(expected.begin(), expected.end()));
}

TEST(FrameDump, SeriesReadsItsVariablesOnce) {
  test::ScratchDir dir;
  ::setenv("TESSEL_FRAMEDUMP_DIR", dir.path().c_str(), 1);
  ::setenv("TESSEL_FRAMEDUMP_START", "0x10", 1);
  ::setenv("TESSEL_FRAMEDUMP_COUNT", "2", 1);
  // The variables are removed right after this, so the calls below can only work from values kept
  // at construction. The start "0x10" is read as hexadecimal, frame 16.
  FrameDumpSeries series;
  ::unsetenv("TESSEL_FRAMEDUMP_DIR");
  ::unsetenv("TESSEL_FRAMEDUMP_START");
  ::unsetenv("TESSEL_FRAMEDUMP_COUNT");
  const auto rgb = pattern(2, 2);
  EXPECT_FALSE(series.on_frame(15, rgb.data(), 2, 2));
  EXPECT_FALSE(series.on_frame(16, rgb.data(), 2, 2));
  EXPECT_TRUE(series.on_frame(17, rgb.data(), 2, 2));
  EXPECT_TRUE(fs::exists(dir.file("f_000016.png")));
  EXPECT_FALSE(FrameDumpSeries().enabled());
}

}  // namespace
}  // namespace tessel

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/host_runner.h"
#include "host/xvfb_server.h"

namespace tessel {
namespace {

// Runs the real host program in a window with the dump variables set. It must exit with code 0
// once three pictures are written, although its frame limit is 100.
TEST(FrameDumpHost, NumberedDumpsStopAWindowedSessionAtTheCount) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::XvfbServer x("640x480x24");
  if (x.display().empty()) GTEST_SKIP() << "no X server for a window";
  const std::string dumps = host.dir.file("dumps");
  fs::create_directories(dumps);
  const test::ProcessResult r =
      host.run("demo", {"--window", "--frames", "100"},
               {"DISPLAY=" + x.display(), "SDL_AUDIODRIVER=dummy", "TESSEL_FORCE_INTERP=1",
                "TESSEL_FRAMEDUMP_DIR=" + dumps, "TESSEL_FRAMEDUMP_START=2", "TESSEL_FRAMEDUMP_COUNT=3"});
  if (r.err.find("no self-heal path linked") != std::string::npos) GTEST_SKIP() << "no forced interpreter linked";
  if (r.err.find("not available in this build") != std::string::npos) GTEST_SKIP() << "no windowed mode";
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dumps)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << r.out << r.err;
  EXPECT_EQ(names.front().size(), std::string("f_000000.png").size());
  // Comparing text gives the order of the numbers because they are padded with zeros to the same
  // width.
  EXPECT_GE(names.front(), "f_000002.png");
  // Stopped at the third dump, long before the frame limit.
  const size_t end = r.out.find("end_frame=");
  ASSERT_NE(end, std::string::npos) << r.out;
  // The 10 skips the characters of "end_frame=" to reach the number.
  EXPECT_LT(std::stoull(r.out.substr(end + 10)), 50u) << r.out;
  const std::string png = test::read_file((fs::path(dumps) / names.back()).string());
  const std::vector<uint8_t> rows = inflate_idat(idat_of(png), (240 * 3 + 1) * 160);
  ASSERT_FALSE(rows.empty());
  for (uint32_t y = 0; y < 160; ++y) EXPECT_EQ(rows[y * (240 * 3 + 1)], 0) << y;
}

}  // namespace
}  // namespace tessel
