/*
 * Tests the recorder that logs the timing of each present. Calls to record feed it a start and end
 * counter value, a refresh count and a fullscreen flag; a summary line goes to the log after each
 * 360 presents, and dump writes the retained records as CSV. enable comes first, since it sets the
 * counter frequency and the dump path. Log output is collected through capture and compared as
 * text.
 */
#include "host/present_cadence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace tessel {
namespace {

// Counter in microseconds.
constexpr uint64_t kFreq = 1000000;

// Hands body a temporary file and returns what was written to it. The flush and rewind must come
// before reading, and fgets pieces are joined, so lines longer than the buffer survive.
std::string capture(const std::function<void(std::FILE*)>& body) {
  std::FILE* f = std::tmpfile();
  body(f);
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) text += buf;
  std::fclose(f);
  return text;
}

TEST(PresentCadence, SummaryEvery360AndSixtyFps) {
  PresentCadence c;
  c.enable(kFreq, "");
  EXPECT_EQ(c.dump_path(), "_present_cadence.csv");
  uint64_t t = 1000;
  const std::string before = capture([&](std::FILE* log) {
    // Stops one record short of a summary. The step in the loop header leaves t at the next
    // present time, so the 360th record below keeps the even 16667 us gap.
    for (int i = 0; i < 359; ++i, t += 16667) c.record(t, t + 100, 0, false, log);
  });
  EXPECT_TRUE(before.empty());
  const std::string at = capture([&](std::FILE* log) {
    // The only fullscreen present, hence fs=1/360. A refresh count of 0 means no reading, so all
    // 360 land under na.
    c.record(t, t + 100, 0, true, log);
    t += 16667;
  });
  EXPECT_EQ(at,
            "[present-cadence] n=360 fps=60.00 block_us p50=100 p95=100 max=100 gap_us p50=16667 "
            "rdel{0:0 1:0 2:0 3:0 4:0 5+:0 na:360} dwm_hz=0.00 fs=1/360\n");
  const std::string next = capture([&](std::FILE* log) {
    for (int i = 0; i < 360; ++i, t += 16667) c.record(t, t + 100, 0, false, log);
  });
  // n counts presents since enable, not since the previous summary.
  EXPECT_NE(next.find("n=720 "), std::string::npos);
}

TEST(PresentCadence, RefreshStepsInSummaryAndDump) {
  test::ScratchDir dir;
  PresentCadence c;
  c.enable(kFreq, dir.file("cadence.csv"));
  // In the dump, the first row has no predecessor and the 0 is no reading, so both get rdelta -1.
  // The step after the gap is taken from the last real count: 103 - 101 = 2.
  const uint64_t counts[] = {100, 101, 0, 103, 105};
  uint64_t t = 5000;
  for (uint64_t r : counts) {
    c.record(t, t + 10, r, false, nullptr);
    t += 1000;
  }
  const std::string s = c.summary();
  EXPECT_NE(s.find("rdel{0:0 1:1 2:1 3:0 4:0 5+:0 na:1}"), std::string::npos) << s;
  const std::string log = capture([&](std::FILE* f) { EXPECT_TRUE(c.dump(f)); });
  EXPECT_EQ(log, "[present-cadence] dumped 5 presents -> " + dir.file("cadence.csv") + "\n");
  // Times are relative to the first present: counter 5000 becomes 0.000 ms and 6000 becomes 1.000.
  EXPECT_EQ(dir.read("cadence.csv"),
            "idx,t_ms,gap_us,block_us,dwm_refresh,rdelta,fullscreen\n"
            "0,0.000,0,10,100,-1,0\n"
            "1,1.000,1000,10,101,1,0\n"
            "2,2.000,1000,10,0,-1,0\n"
            "3,3.000,1000,10,103,2,0\n"
            "4,4.000,1000,10,105,2,0\n");
}

TEST(PresentCadence, DumpKeepsTheLastRingOfRecords) {
  test::ScratchDir dir;
  PresentCadence c;
  c.enable(kFreq, dir.file("d.csv"));
  // Passes 55 summary points with a null log, so record has to accept one.
  for (uint64_t i = 0; i < 20000; ++i) c.record(1 + i * 10, 2 + i * 10, 0, false, nullptr);
  ASSERT_TRUE(c.dump(nullptr));
  std::ifstream in(dir.file("d.csv"));
  std::string line, first, last;
  // Discards the header row, so that first holds the oldest record kept.
  std::getline(in, line);
  std::getline(in, first);
  while (std::getline(in, line)) last = line;
  // 20000 - 3616 = 16384 records remain. The idx column keeps the overall present number, not the
  // position in the ring.
  EXPECT_EQ(first.substr(0, first.find(',')), "3616");
  EXPECT_EQ(last.substr(0, last.find(',')), "19999");

  PresentCadence bad;
  // The parent folder does not exist, so opening the file fails; dump must then return false and
  // log the path.
  bad.enable(kFreq, dir.file("no/such/folder.csv"));
  bad.record(1, 2, 0, false, nullptr);
  const std::string log = capture([&](std::FILE* f) { EXPECT_FALSE(bad.dump(f)); });
  EXPECT_EQ(log, "[present-cadence] cannot write " + dir.file("no/such/folder.csv") + "\n");
}

}  // namespace
}  // namespace tessel
