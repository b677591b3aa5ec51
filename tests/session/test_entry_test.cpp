// The expanded view and internal resolution end to end, through a game entry
// that enables both (tools/tessel_test_entry) and the affine fixture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "process_runner.h"
#include "session/tcp_host.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

const std::string kEntry = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_test_entry";
const std::string kFixtures = TESSEL_FIXTURE_DIR;

std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Bmp {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
  uint32_t offset = 0;
  // Red, green, blue of pixel (x, y), y from the top.
  std::vector<int> at(int x, int y) const {
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    const size_t i = offset + static_cast<size_t>(height - 1 - y) * stride + static_cast<size_t>(x) * 3;
    return {bytes.at(i + 2), bytes.at(i + 1), bytes.at(i)};
  }
};

Bmp read_bmp(const std::string& path) {
  Bmp b;
  const std::string s = test::slurp(path);
  b.bytes.assign(s.begin(), s.end());
  if (b.bytes.size() < 54) return b;
  std::memcpy(&b.offset, b.bytes.data() + 10, 4);
  std::memcpy(&b.width, b.bytes.data() + 18, 4);
  std::memcpy(&b.height, b.bytes.data() + 22, 4);
  return b;
}

const std::vector<int> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

class TestEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kEntry)) GTEST_SKIP() << "tessel_test_entry not built";
    const std::string bios = kFixtures + "/test_bios.bin";
    rom = kFixtures + "/affine.gba";
    if (!fs::exists(bios) || !fs::exists(rom)) GTEST_SKIP() << "fixtures not built";
    base = {kEntry, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom, "--rom-sha1", file_sha1(rom),
            "--no-window", "--frames", "3"};
  }
  test::ProcessResult run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_process(kEntry, args, dir.path().string(), {"TESSEL_FORCE_INTERP=1"});
  }

  test::ScratchDir dir;
  std::string rom;
  std::vector<std::string> base;
};

// Margins 40/40: BG0's stripes wrap around the map into both margins, BG2's
// plane continues under them.
TEST_F(TestEntryTest, ExpandedViewFrameDump) {
  const std::string bmp = dir.file("wide.bmp");
  const test::ProcessResult r = run({"--view-width", "320", "--dump-bmp", bmp});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "extended view ON: requested=320x160 effective=320x160 margins=40/40")) << r.err;
  const Bmp b = read_bmp(bmp);
  ASSERT_EQ(b.width, 320);
  ASSERT_EQ(b.height, 160);
  struct Pixel {
    int x;
    std::vector<int> rgb;
  };
  // Column 0 is guest x -40: map x 216 (odd tile column, transparent) over BG2 texel 108 (blue).
  const Pixel row5[] = {{0, kBlue}, {8, kRed}, {39, kBlue}, {40, kRed}, {48, kGreen}, {280, kRed}, {319, kRed}};
  for (const Pixel& p : row5) EXPECT_EQ(b.at(p.x, 5), p.rgb) << p.x;
}

// Factor 2: BG2 is sampled at sub-pixels on every line; the exit report and
// the final image use the 480 x 320 surface.
TEST_F(TestEntryTest, InternalResolution2) {
  const std::string bmp = dir.file("hd.bmp");
  const test::ProcessResult r = run({"--internal-resolution", "2", "--dump-bmp", bmp});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "hd_sampler_backend=HLE (cached indexed affine surface)\n")) << r.out;
  const size_t at = r.out.find("presentation scale=2 effective=480x320 complete_frames=");
  ASSERT_NE(at, std::string::npos) << r.out;
  unsigned long long frames = 0, lines = 0, samples = 0, presented = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at,
                        "presentation scale=2 effective=480x320 complete_frames=%llu affine_lines=%llu samples=%llu "
                        "hd_presented=%llu",
                        &frames, &lines, &samples, &presented),
            4)
      << r.out;
  EXPECT_GT(frames, 0u);
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(samples, lines * 240 * 4);
  EXPECT_EQ(presented, 0u);  // no window
  const Bmp b = read_bmp(bmp);
  ASSERT_EQ(b.width, 480);
  ASSERT_EQ(b.height, 320);
  // Guest column 0 is BG0 red; column 8 shows BG2 texel 4 (green) at 2 x 2.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(b.at(k % 2, 10 + k / 2), kRed);
    EXPECT_EQ(b.at(16 + k % 2, 10 + k / 2), kGreen);
  }
  // Guest x 15 still shows BG2 (texel 7); guest x 16 is BG0 again.
  EXPECT_EQ(b.at(30, 0), kGreen);
  EXPECT_EQ(b.at(31, 0), kGreen);
  EXPECT_EQ(b.at(32, 0), kRed);
}

// Red, green and blue of pixel (x, y) of a screenshot reply w pixels wide.
std::vector<int> shot_pixel(const std::string& reply, uint32_t w, uint32_t x, uint32_t y) {
  const size_t data = reply.find("\"data\":\"") + 8;
  std::vector<int> rgb;
  for (size_t c = 0; c < 3; ++c) rgb.push_back(std::stoi(reply.substr(data + ((size_t{y} * w + x) * 3 + c) * 2, 2), nullptr, 16));
  return rgb;
}

// The presentation screenshot of the debug server answers from the picture
// the internal-resolution renderer presented, at its scale and with its counts.
TEST_F(TestEntryTest, PresentationScreenshotAtInternalResolution2) {
  std::vector<std::string> args = base;
  args.resize(args.size() - 3);  // no --no-window --frames 3: the server drives the run
  args.insert(args.end(), {"--internal-resolution", "2"});
  test::TcpHost tcp;
  ASSERT_TRUE(tcp.start(kEntry, args, dir.path().string(), {"TESSEL_FORCE_INTERP=1"})) << tcp.early.err;
  ASSERT_TRUE(contains(tcp.client.ask("{\"cmd\":\"run_frames\",\"n\":3}"), "\"ok\":true"));
  const std::string hd = tcp.client.ask("{\"cmd\":\"presentation_screenshot\"}");
  ASSERT_TRUE(contains(hd, "{\"ok\":true,\"w\":480,\"h\":320,\"scale\":2,\"affine_lines\":")) << hd.substr(0, 120);
  unsigned long long lines = 0, samples = 0;
  ASSERT_EQ(std::sscanf(hd.c_str() + hd.find("\"affine_lines\":"), "\"affine_lines\":%llu,\"samples\":%llu", &lines,
                        &samples),
            2);
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(samples, lines * 240 * 4);
  const size_t data = hd.find("\"data\":\"") + 8;
  EXPECT_EQ(hd.find('"', data) - data, size_t{480} * 320 * 3 * 2);
  // Guest column 0 is BG0 red; column 8 shows BG2 texel 4 (green) at 2 x 2.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(shot_pixel(hd, 480, k % 2, 10 + k / 2), kRed);
    EXPECT_EQ(shot_pixel(hd, 480, 16 + k % 2, 10 + k / 2), kGreen);
  }
  // The plain screenshot stays at the guest resolution.
  const std::string plain = tcp.client.ask("{\"cmd\":\"screenshot\"}");
  EXPECT_TRUE(contains(plain, "{\"ok\":true,\"w\":240,\"h\":160,\"data\":\"")) << plain.substr(0, 80);
  EXPECT_TRUE(contains(tcp.client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  EXPECT_EQ(tcp.finish().code, 0);
}

}  // namespace
}  // namespace tessel
