/*
 * Checks the selection art pack twice over: as bytes in memory, and as a file installed on disk.
 * The first tests build the pack from a fixture cartridge image and selector capture, walk its
 * header and records, and compare the decoded pictures. The later ones write into scratch folders
 * and look at what stays there after a success, a failed install or an interrupted earlier writer.
 * Failures are expected as exceptions, which a helper turns into text for comparison. One test
 * changes the process-wide file size limit and a signal handler, so both have to be put back
 * before other tests write.
 */
#include "quorduel/selection_art_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "jp_fixture/jp_fixture_image.h"
#include "platform/digest.h"
#include "product/jp_cartridge.h"
#include "session/session_test_support.h"

namespace {

using quor::DonorRom;
using tessel::test::read_file;
using tessel::test::ScratchDir;
using tessel::test::write_file;

// Built once on first use and shared by the tests, so a test that needs other bytes modifies a
// copy.
const std::vector<uint8_t>& fixture_image() {
  static const std::vector<uint8_t> image = quor::fixture::make_jp_fixture_image();
  return image;
}

// Reads little-endian without a bounds check: at + 4 must not exceed the size. The top byte is
// widened to unsigned first, since shifting a promoted int by 24 could reach its sign bit.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// An empty result means nothing was thrown, so comparing with an expected message also fails when
// the call unexpectedly succeeds.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SelectionArtPack, LayoutOfAPackFromTheFixtureDonor) {
  DonorRom rom(fixture_image());
  const std::vector<uint8_t> pack = quor::selection_art_pack_bytes(rom, quor::fixture::make_selector_capture());
  // The explicit length 8 keeps the closing zero byte, which a plain C string would drop.
  EXPECT_EQ(std::string(pack.begin(), pack.begin() + 8), std::string("QUORJP1\0", 8));
  EXPECT_EQ(u32_at(pack, 8), 240u);
  EXPECT_EQ(u32_at(pack, 12), 160u);
  EXPECT_EQ(u32_at(pack, 16), 91u);
  uint8_t digest[32];
  ASSERT_TRUE(tessel::platform::digest_bytes(tessel::platform::DigestAlgorithm::sha256, fixture_image().data(),
                                             fixture_image().size(), digest));
  EXPECT_TRUE(std::equal(digest, digest + 32, pack.begin() + 20));  // raw bytes, not hex text
  EXPECT_TRUE(std::equal(quor::fixture::kFixtureRosterGrid, quor::fixture::kFixtureRosterGrid + 32, pack.begin() + 52));

  // Records in order 0, 100, 200, 300, 101, ...; the file ends after the last.
  std::vector<uint32_t> ids;
  // The header takes 8 + 3 x 4 + 32 + 32 = 84 bytes: magic, three numbers, digest and grid.
  size_t at = 84;
  uint64_t pixels = 0;
  // Needs a whole 12-byte record header before reading one. A record whose pixels were cut short
  // would push the position past the end, which the equality after the loop catches.
  while (at + 12 <= pack.size()) {
    ids.push_back(u32_at(pack, at));
    const uint64_t n = uint64_t{u32_at(pack, at + 4)} * u32_at(pack, at + 8);
    if (ids.size() == 1) {
      // The first record is the full screen: 240 x 160 pixels at 2 bytes each are 76800 bytes.
      EXPECT_EQ(12 + 2 * n, 12u + 76800);
    }
    pixels += n;
    at += 12 + 2 * n;
  }
  EXPECT_EQ(at, pack.size());
  ASSERT_EQ(ids.size(), 91u);
  // With 349440 pixels in all this is 84 + 1092 + 698880 = 700056.
  EXPECT_EQ(pack.size(), 84 + 91 * 12 + 2 * pixels);
  EXPECT_EQ(pack.size(), 700056u);  // 240 x 160 and 30 x (96 x 76 + 72 x 32 + 48 x 16) pixels
  // Each fighter owns three consecutive records after the first, so fighter 2 has indexes 7, 8 and
  // 9 with ids 102, 202 and 302.
  for (uint32_t i = 0; i < 30; ++i) {
    EXPECT_EQ(ids[1 + 3 * i], 100 + i);
    EXPECT_EQ(ids[2 + 3 * i], 200 + i);
    EXPECT_EQ(ids[3 + 3 * i], 300 + i);
  }
  EXPECT_EQ(ids[0], 0u);

  // The grid is copied from the cartridge, not computed.
  std::vector<uint8_t> changed = fixture_image();
  changed[quor::jp::kRosterGrid + 3] = 77;
  DonorRom other(std::move(changed));
  EXPECT_EQ(quor::selection_art_pack_bytes(other, quor::fixture::make_selector_capture())[52 + 3], 77);
}

TEST(SelectionArtPack, FighterPicturesDifferAndComeFromTheirBanks) {
  DonorRom rom(fixture_image());
  const auto images = quor::build_selection_images(rom, quor::fixture::make_selector_capture());
  ASSERT_EQ(images.size(), 91u);
  EXPECT_EQ(images[1].width, 96u);
  EXPECT_EQ(images[1].height, 76u);
  EXPECT_EQ(images[2].width, 72u);
  EXPECT_EQ(images[3].height, 16u);
  EXPECT_NE(images[1].pixels, images[4].pixels);    // fighters 0 and 1
  // Index 1 + 3 x 19 = 58 is fighter 19's first picture, and 61 is fighter 20's.
  EXPECT_NE(images[58].pixels, images[61].pixels);  // 119 (bank 17) and 120 (bank 18)
  // The 300 series shares one palette, so it differs only by the tiles.
  EXPECT_NE(images[3].pixels, images[6].pixels);
  // Bank 4's palette 15 is read once and served from the cache for every fighter.
  EXPECT_EQ(rom.cache.count({4, 15}), 1u);
}

TEST(SelectionArtPack, WritesThroughAPendingFileAndReplacesThePack) {
  ScratchDir dir;
  const std::string pack = dir.file("assets/orvane-selection.bin");
  std::filesystem::create_directories(dir.file("assets"));
  write_file(pack, "old pack");
  DonorRom rom(fixture_image());
  testing::internal::CaptureStderr();
  quor::build_selection_art_pack(rom, quor::fixture::make_selector_capture(), pack);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Imported JP selection art locally: 91 images, 700056 bytes\n");
  EXPECT_EQ(std::filesystem::file_size(pack), 700056u);
  // A single entry in the folder shows that no pending file was left beside the pack.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("assets")), {}), 1);

  // One byte less than 240 x 160 x 3 = 115200; the rejected capture must leave the installed pack
  // at its full size.
  EXPECT_EQ(error_of([&] { quor::build_selection_art_pack(rom, std::vector<uint8_t>(115199), pack); }),
            "Unexpected selector capture dimensions");
  EXPECT_EQ(std::filesystem::file_size(pack), 700056u);
}

TEST(SelectionArtPack, AFailedInstallKeepsTheOldPackAndRemovesThePendingFile) {
  ScratchDir dir;
  DonorRom rom(fixture_image());
  const auto capture = quor::fixture::make_selector_capture();
  // Pending files carry the writer's process id, here this test's own, since it calls the writer
  // directly.
  const std::string pending_suffix = ".pending-" + std::to_string(::getpid());

  // The target cannot be replaced: a non-empty folder stands in its place.
  const std::string held = dir.file("held.bin");
  std::filesystem::create_directories(held + "/inside");
  EXPECT_EQ(error_of([&] { quor::build_selection_art_pack(rom, capture, held); }), "Cannot install local selector art");
  EXPECT_TRUE(std::filesystem::is_directory(held + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(held + pending_suffix));

  // The pending file cannot be created.
  EXPECT_EQ(error_of([&] { quor::build_selection_art_pack(rom, capture, dir.file("absent/pack.bin")); }),
            "Cannot write local selector art");

  // Writing stops part-way (file size limit): the old pack stays, the pending file goes.
  const std::string pack = dir.file("pack.bin");
  write_file(pack, "old pack");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; ignored, the signal lets the oversized write
  // fail with an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. 4096 bytes is
  // far below the pack's 700056, so writing must fail part-way.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is kept and compared only after the limit and handler are restored, so the checks
  // run under normal conditions.
  const std::string error = error_of([&] { quor::build_selection_art_pack(rom, capture, pack); });
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "Cannot write local selector art");
  EXPECT_EQ(read_file(pack), "old pack");
  EXPECT_FALSE(std::filesystem::exists(pack + pending_suffix));
}

// A writer killed part-way leaves its pending file under its own process id; the next write
// of the same pack removes those of ended processes and leaves everything else alone.
TEST(SelectionArtPack, PendingFilesOfEndedWritersAreClearedAtTheNextWrite) {
  ScratchDir dir;
  const std::string pack = dir.file("pack.bin");
  const std::string ended = std::to_string(tessel::test::ended_process_id());
  // The parent process serves as a writer that is still alive.
  const std::string running = std::to_string(::getppid());
  struct Kept {
    std::string name;
    bool stays;
  };
  const Kept files[] = {
      {"pack.bin.pending-" + ended, false},
      {"pack.bin.pending-" + running, true},   // another writer still at work
      {"other.bin.pending-" + ended, true},    // another pack's
      {"pack.bin.pending-" + ended + "x", true},
      {"pack.bin.pending-0" + ended, true},
  };
  for (const Kept& f : files) write_file(dir.file(f.name), "700 KB of an earlier pack");
  // A folder whose name matches the pattern of an ended writer, with content that must survive the
  // clearing.
  const std::string folder = "pack.bin.pending-" + std::to_string(tessel::test::ended_process_id());
  std::filesystem::create_directories(dir.file(folder + "/inside"));
  DonorRom rom(fixture_image());
  testing::internal::CaptureStderr();
  quor::build_selection_art_pack(rom, quor::fixture::make_selector_capture(), pack);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::filesystem::file_size(pack), 700056u);
  for (const Kept& f : files) EXPECT_EQ(std::filesystem::exists(dir.file(f.name)), f.stays) << f.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(folder))) << "a folder stays";
}

}  // namespace
