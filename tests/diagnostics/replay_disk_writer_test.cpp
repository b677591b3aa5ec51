// The replay disk writer: records across the ring's end, refused pushes,
// file failures, companions and the test delay.
#include "diagnostics/replay_disk_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/replay_format.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::ScratchDir;
using test::write_file;

constexpr uint64_t kRing = ReplayDiskWriter::kRingSize;

bool wait_drained(const ReplayDiskWriter& w) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (w.free_bytes() != kRing - 1) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Brings the write position to `target` with fingerprint records, which put
// only a short "H" line on disk.
void advance_to(ReplayDiskWriter& w, uint64_t target, uint64_t& frame) {
  ASSERT_TRUE(wait_drained(w));
  uint64_t distance = (target - w.write_position()) & ReplayDiskWriter::kRingMask;
  if (distance < ReplayDiskWriter::kHeaderSize) {
    advance_to(w, (w.write_position() + kRing / 2) & ReplayDiskWriter::kRingMask, frame);
    ASSERT_TRUE(wait_drained(w));
    distance = (target - w.write_position()) & ReplayDiskWriter::kRingMask;
  }
  static std::vector<uint8_t> filler(kRing);
  const FingerprintEntry e{filler.data(), distance - ReplayDiskWriter::kHeaderSize, false};
  ASSERT_TRUE(w.push_fingerprint(++frame, &e, 1));
  ASSERT_EQ(w.write_position(), target);
  ASSERT_TRUE(wait_drained(w));
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ReplayDiskWriter, RecordsCrossingTheRingEndAreWrittenIdentically) {
  ScratchDir dir;
  const std::string seg = dir.file("s-000001.replay");
  auto w = ReplayDiskWriter::create();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_open_segment(seg, "HEADER\n", {}, {}));
  uint64_t frame = 0;

  // A line whose header crosses the end.
  advance_to(*w, kRing - 50, frame);
  const std::string line(300, 'q');
  ASSERT_TRUE(w->push_line(line + "\n"));
  // A checkpoint whose payload crosses the end.
  advance_to(*w, kRing - 200, frame);
  const std::vector<uint8_t> a = random_bytes(5000, 1);
  ASSERT_TRUE(w->push_checkpoint(a.data(), a.size(), 'C'));
  // A fingerprint whose first region straddles the end.
  advance_to(*w, kRing - ReplayDiskWriter::kHeaderSize - 32, frame);
  const std::vector<uint8_t> r0 = random_bytes(64, 2), r1 = random_bytes(4000, 3);
  const FingerprintEntry regions[] = {{r0.data(), r0.size(), false}, {r1.data(), r1.size(), false}};
  ASSERT_TRUE(w->push_fingerprint(777, regions, 2));
  ASSERT_TRUE(w->push_line("tail\n"));
  EXPECT_EQ(w->finish(), nullptr);

  const std::vector<std::string> lines = read_lines(seg);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "HEADER");
  bool saw_line = false, saw_checkpoint = false, saw_fingerprint = false;
  for (const std::string& l : lines) {
    saw_line = saw_line || l == line;
    saw_checkpoint = saw_checkpoint || l == "S 0 5000 " + hash_text(stream_hash64(a.data(), a.size())) + " C";
    saw_fingerprint = saw_fingerprint || l == "H 777 " + hash_text(stream_hash64(r0.data(), r0.size())) + " " +
                                                   hash_text(stream_hash64(r1.data(), r1.size()));
  }
  EXPECT_TRUE(saw_line);
  EXPECT_TRUE(saw_checkpoint);
  EXPECT_TRUE(saw_fingerprint);
  EXPECT_EQ(lines.back(), "tail");
  const std::string state = read_file(seg + ".state");
  EXPECT_EQ(state, std::string(a.begin(), a.end()));
}

TEST(ReplayDiskWriter, CheckpointsFollowEachOtherAndUnchangedRegionsKeepTheirHash) {
  ScratchDir dir;
  const std::string seg = dir.file("s-000001.replay");
  auto w = ReplayDiskWriter::create();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_open_segment(seg, "H\n", {}, {}));
  const std::vector<uint8_t> a = random_bytes(10, 4), b = random_bytes(3, 5), save = random_bytes(9, 6);
  ASSERT_TRUE(w->push_checkpoint(a.data(), a.size(), 'C'));
  ASSERT_TRUE(w->push_checkpoint(b.data(), b.size(), 'R'));
  const FingerprintEntry first[] = {{a.data(), a.size(), false}, {save.data(), save.size(), false}};
  const FingerprintEntry second[] = {{b.data(), b.size(), false}, {nullptr, 0, true}};
  ASSERT_TRUE(w->push_fingerprint(1, first, 2));
  ASSERT_TRUE(w->push_fingerprint(2, second, 2));
  EXPECT_EQ(w->finish(), nullptr);
  const std::string s = hash_text(stream_hash64(save.data(), save.size()));
  const std::vector<std::string> expected = {
      "H",
      "S 0 10 " + hash_text(stream_hash64(a.data(), a.size())) + " C",
      "S 10 3 " + hash_text(stream_hash64(b.data(), b.size())) + " R",
      "H 1 " + hash_text(stream_hash64(a.data(), a.size())) + " " + s,
      "H 2 " + hash_text(stream_hash64(b.data(), b.size())) + " " + s,
  };
  EXPECT_EQ(read_lines(seg), expected);
  EXPECT_EQ(read_file(seg + ".state").size(), 13u);
}

TEST(ReplayDiskWriter, OversizedRecordsAreRefusedForGoodAndTheLargestFitsOnlyAnEmptyRing) {
  ScratchDir dir;
  std::vector<uint8_t> big(kRing - ReplayDiskWriter::kHeaderSize);
  {
    auto w = ReplayDiskWriter::create();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->push_open_segment(dir.file("a-000001.replay"), "H\n", {}, {}));
    ASSERT_TRUE(wait_drained(*w));
    EXPECT_TRUE(w->push_checkpoint(big.data(), big.size() - 1, 'C'));
    EXPECT_EQ(w->status(), 0u);
    EXPECT_EQ(w->finish(), nullptr);
    EXPECT_EQ(fs::file_size(dir.file("a-000001.replay.state")), big.size() - 1);
  }
  auto w = ReplayDiskWriter::create();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->push_checkpoint(big.data(), big.size(), 'C'));
  EXPECT_EQ(w->status(), 2u);
  EXPECT_FALSE(w->push_line("x\n"));
  EXPECT_STREQ(w->finish(), "invalid or oversized replay write");

  auto v = ReplayDiskWriter::create();
  ASSERT_TRUE(v);
  std::vector<FingerprintEntry> thirteen(13, FingerprintEntry{big.data(), 1, false});
  EXPECT_FALSE(v->push_fingerprint(1, thirteen.data(), 13));
  EXPECT_EQ(v->status(), 2u);
  auto u = ReplayDiskWriter::create();
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->push_checkpoint(nullptr, 5, 'C'));  // bytes missing
  EXPECT_EQ(u->status(), 2u);
}

TEST(ReplayDiskWriter, FileFailuresStopTheWriterWithStatusThree) {
  ScratchDir dir;
  const struct {
    const char* what;
    bool open_in_missing_folder;
  } cases[] = {{"a line before any segment", false}, {"a segment in a missing folder", true}};
  for (const auto& c : cases) {
    auto w = ReplayDiskWriter::create();
    ASSERT_TRUE(w);
    if (c.open_in_missing_folder) {
      ASSERT_TRUE(w->push_open_segment(dir.file("no/such/s-000001.replay"), "H\n", {}, {}));
    } else {
      ASSERT_TRUE(w->push_line("orphan\n"));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w->status() != 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(w->status(), 3u) << c.what;
    EXPECT_FALSE(w->push_line("later\n")) << c.what;
    EXPECT_STREQ(w->finish(), "replay file write failed") << c.what;
  }
}

TEST(ReplayDiskWriter, CompanionsDeletesAndClosesSucceedWhereThereIsNothingToDo) {
  ScratchDir dir;
  const std::string seg = dir.file("s-000001.replay");
  write_file(dir.file("config.ini"), "[Diagnostics]\n");
  auto w = ReplayDiskWriter::create();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->push_close());  // nothing open yet
  EXPECT_TRUE(w->push_delete(dir.file("never-existed")));
  ASSERT_TRUE(w->push_open_segment(seg, "H\n",
                                   {{dir.file("config.ini"), seg + ".config.ini"},
                                    {dir.file("missing.toml"), seg + ".game.toml"}},
                                   {{"--rom\nx.gba\n", seg + ".args.txt"}}));
  ASSERT_TRUE(w->push_close());
  ASSERT_TRUE(w->push_close());
  EXPECT_EQ(w->finish(), nullptr);
  EXPECT_EQ(w->status(), 0u);
  EXPECT_EQ(read_file(seg + ".config.ini"), "[Diagnostics]\n");
  EXPECT_FALSE(fs::exists(seg + ".game.toml"));
  EXPECT_EQ(read_file(seg + ".args.txt"), "--rom\nx.gba\n");
  EXPECT_EQ(read_file(seg), "H\n");
}

TEST(ReplayDiskWriter, ASlowWriterRefusesPushesAsFallenBehindAndLosesNothingAccepted) {
  ScratchDir dir;
  const std::string seg = dir.file("s-000001.replay");
  ::setenv("TESSEL_DIAGNOSTICS_TEST_WRITER_DELAY_US", "20000", 1);
  auto w = ReplayDiskWriter::create();
  ::unsetenv("TESSEL_DIAGNOSTICS_TEST_WRITER_DELAY_US");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_open_segment(seg, "H\n", {}, {}));
  std::vector<uint8_t> region(1 << 20, 0x5A);
  const FingerprintEntry e{region.data(), region.size(), false};
  int accepted = 0;
  while (accepted < 100 && w->push_fingerprint(static_cast<uint64_t>(accepted), &e, 1)) ++accepted;
  EXPECT_LT(accepted, 100);
  EXPECT_EQ(w->status(), 1u);
  EXPECT_STREQ(w->error_text(), "replay disk writer fell behind; bounded queue full");
  EXPECT_EQ(w->finish(), nullptr);
  EXPECT_EQ(read_lines(seg).size(), static_cast<size_t>(accepted) + 1);
}

// A held writer takes nothing until a push finds the ring full: exactly as many 1 MiB
// fingerprints fit as the ring holds, whatever the speed of the machine, and every one of them
// is written once the writer lets go.
TEST(ReplayDiskWriter, AHeldWriterFillsTheRingThenWritesEverythingAccepted) {
  ScratchDir dir;
  const std::string seg = dir.file("s-000001.replay");
  ::setenv("TESSEL_DIAGNOSTICS_TEST_WRITER_HOLD", "1", 1);
  auto w = ReplayDiskWriter::create();
  ::unsetenv("TESSEL_DIAGNOSTICS_TEST_WRITER_HOLD");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_open_segment(seg, "H\n", {}, {}));
  const uint64_t opened = w->write_position();
  std::vector<uint8_t> region(1 << 20, 0x5A);
  const FingerprintEntry e{region.data(), region.size(), false};
  uint64_t accepted = 0;
  while (accepted < 100 && w->push_fingerprint(accepted, &e, 1)) ++accepted;
  const uint64_t record = ReplayDiskWriter::kHeaderSize + region.size();
  EXPECT_EQ(accepted, (kRing - 1 - opened) / record);
  EXPECT_EQ(w->write_position(), opened + accepted * record);
  EXPECT_EQ(w->status(), 1u);
  EXPECT_EQ(w->finish(), nullptr);
  EXPECT_EQ(read_lines(seg).size(), accepted + 1);
}

}  // namespace
}  // namespace tessel
