// The fixture Japanese cartridge's fight as the combat module drives it: what both players' keys
// do to the fighters, the hit points and the picture, the computer opponent of training, the
// clock, the quick way to the end that the tests of whole matches rely on, and the battery save
// that counts the fights begun.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "jp_fixture/fighter_art.h"
#include "jp_fixture_session.h"
#include "quorduel/jp_combat_driver.h"
#include "platform/file_replace.h"
#include "runtime/runtime.h"
#include "session/frame_dump.h"
#include "session/state_files.h"
#include "session/session_test_support.h"

namespace quor {
namespace {

// The fixture's words (tests/fixtures/carts/jp/jp_fight.s).
constexpr uint32_t kState = 0x03000CBC, kHp1 = 0x03000D04, kHp2 = 0x03000D64;
constexpr uint32_t kX1 = 0x03000D06, kX2 = 0x03000D66, kHeight2 = 0x03000D68;
constexpr uint32_t kSeconds = 0x03000E04, kResult = 0x03000E18;
constexpr uint16_t A = 0x001, B = 0x002, Right = 0x010, Left = 0x020, Up = 0x040;

struct Observed {
  uint32_t state, hp1, hp2, x1, x2, seconds, result;
};

struct FightRun {
  bool training = false;
  int fight_frames = 0;
  // The session ends without waiting for its last writes, as a match in the game host's window.
  bool leaves_writes = false;
  // Called once the session runs, before its first frame.
  std::function<void()> at_start;
  // Keys of a player at a fight frame (0 = the frame the fight starts).
  std::function<uint16_t(int player, int frame)> keys;
  // Called after every fight frame, with the frame's picture.
  std::function<void(int frame, const uint8_t* rgb)> look;
  std::vector<Observed> seen;  // one per fight frame
  // Keeps the machine after the last fight frame: its snapshot (the clock pinned to one date,
  // as the online loop pins it) and what its bus counts outside it.
  bool keep_machine = false;
  std::vector<uint8_t> snapshot;
  uint64_t unmapped = 0;
  std::string error;
};

FightRun* g_fight = nullptr;

Observed observe() {
  return {bus_read_u32(kState), bus_read_u16(kHp1), bus_read_u16(kHp2), bus_read_u16(kX1),
          bus_read_u16(kX2),    bus_read_u32(kSeconds), bus_read_u32(kResult)};
}

int fight_body(tessel::NativeFrameControl& frames) {
  FightRun& run = *g_fight;
  if (run.at_start) run.at_start();
  if (run.keep_machine) frames.set_rtc_epoch(946684800);
  std::vector<tessel::AudioBlock> audio;
  int fight_frame = -1;
  for (int guard = 0; guard < 200 + run.fight_frames && fight_frame + 1 < run.fight_frames; ++guard) {
    // No keys while the cartridge boots; the frame that starts the fight is fight frame 0.
    const bool fight = jp_driver().started || jp_driver().frame_counter + 1 >= kJpStartCalls;
    const uint16_t p1 = fight && run.keys ? run.keys(0, fight_frame + 1) : 0;
    const uint16_t p2 = fight && run.keys ? run.keys(1, fight_frame + 1) : 0;
    set_scripted_inputs(p1, p2);
    if (!frames.run_frame(static_cast<uint16_t>((p1 ^ 0x3FF) & 0x3FF))) {
      run.error = "frame stopped";
      return 1;
    }
    frames.drain_audio(audio);
    if (!jp_driver().started) continue;
    ++fight_frame;
    run.seen.push_back(observe());
    if (run.look) run.look(fight_frame, frames.frame_pixels());
  }
  if (!run.keep_machine) return 0;
  std::string error;
  if (!frames.save_state(run.snapshot, error)) {
    run.error = "save: " + error;
    return 1;
  }
  run.unmapped = runtime_bus()->unmapped_count;
  return 0;
}

class JpFixtureFight : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::kJpFixtureCart.empty() || !std::filesystem::exists(test::kJpFixtureCart))
      GTEST_SKIP() << "fixture Japanese cartridge not built";
  }
  void fight(FightRun& run) {
    g_fight = &run;
    ASSERT_EQ(test::run_jp_fixture_session(dir.path().string(), fight_body, run.training, run.leaves_writes), 0)
        << run.error;
    ASSERT_EQ(static_cast<int>(run.seen.size()), run.fight_frames) << run.error;
    g_fight = nullptr;
  }
  tessel::test::ScratchDir dir;
};

// When TESSEL_TEST_SHOT_DIR names a folder, the pictures a test looks at are written there.
void keep_shot(const std::string& name, const uint8_t* rgb) {
  const char* folder = std::getenv("TESSEL_TEST_SHOT_DIR");
  if (folder != nullptr && folder[0] != '\0') tessel::write_png24(std::string(folder) + "/" + name + ".png", rgb, 240, 160);
}

uint32_t rgb_of(uint16_t colour) {
  uint32_t out = 0;
  for (int c = 0; c < 3; ++c) {
    const uint32_t v = (colour >> (5 * c)) & 31;
    out |= (v << 3 | v >> 2) << (8 * c);
  }
  return out;
}

uint32_t pixel(const uint8_t* rgb, int x, int y) {
  const uint8_t* p = rgb + (y * 240 + x) * 3;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

// The colours of a fighter's body that the other fighter does not wear.
std::vector<uint32_t> own_colours(uint32_t fighter, uint32_t other) {
  const std::vector<uint16_t> mine = fixture::fighter_palette(fighter), theirs = fixture::fighter_palette(other);
  std::vector<uint32_t> out;
  for (uint8_t n : {fixture::kSkin, fixture::kSkinShade, fixture::kHair, fixture::kOutfit, fixture::kOutfitShade,
                    fixture::kTrim}) {
    bool shared = false;
    for (uint16_t c : theirs) shared = shared || (c & 0x7FFF) == (mine[n] & 0x7FFF);
    if (!shared) out.push_back(rgb_of(mine[n]));
  }
  return out;
}

// The mean column of the colours between the top of the fighters and the floor, -1 if absent.
int mean_column(const uint8_t* rgb, const std::vector<uint32_t>& colours) {
  long sum = 0, n = 0;
  for (int y = 40; y < 136; ++y)
    for (int x = 0; x < 240; ++x)
      for (uint32_t c : colours)
        if (pixel(rgb, x, y) == c) sum += x, ++n;
  return n == 0 ? -1 : static_cast<int>(sum / n);
}

// Filled pixels of a hit-point bar on its middle row.
int bar_pixels(const uint8_t* rgb, int x0) {
  const uint32_t green = rgb_of(static_cast<uint16_t>(6 | 26 << 5 | 6 << 10));
  int n = 0;
  for (int x = x0; x < x0 + 64; ++x) n += pixel(rgb, x, 27) == green;
  return n;
}

TEST_F(JpFixtureFight, KeysMoveTheFightersAndBlowsInReachTakeHitPoints) {
  struct Case {
    const char* name;
    bool training;
    std::function<uint16_t(int, int)> keys;
    int frames;
    uint32_t x1, x2, hp1, hp2;
  };
  const Case cases[] = {
      {"no keys: both stand", false, nullptr, 120, 100, 140, 60, 60},
      {"player 1 walks right up to the other", false, [](int p, int) { return p == 0 ? Right : 0; }, 40, 116, 140, 60, 60},
      {"player 1 walks left to the stage's edge", false, [](int p, int) { return p == 0 ? Left : 0; }, 60, 20, 140, 60, 60},
      {"player 2 walks right", false, [](int p, int) { return p == 1 ? Right : 0; }, 20, 100, 180, 60, 60},
      {"a punch in reach", false, [](int p, int f) { return p == 0 && f == 0 ? A : 0; }, 10, 100, 140, 60, 50},
      {"player 2's kick", false, [](int p, int f) { return p == 1 && f == 0 ? B : 0; }, 10, 100, 140, 50, 60},
      // Two steps back: 44 pixels away a punch still lands, 48 away only a kick reaches.
      {"a punch out of reach",
       false, [](int p, int f) { return p != 0 ? 0 : f < 4 ? Left : f == 10 ? A : 0; }, 30, 92, 140, 60, 60},
      {"a kick reaches farther",
       false, [](int p, int f) { return p != 0 ? 0 : f < 4 ? Left : f == 10 ? B : 0; }, 30, 92, 140, 60, 50},
      {"a jump over a punch", false,
       [](int p, int f) { return p == 1 && f == 0 ? Up : p == 0 && f == 5 ? A : 0; }, 30, 100, 140, 60, 60},
      // Training: player 2's keys do nothing, the computer opponent strikes on its own.
      {"training opponent", true, [](int p, int) { return p == 1 ? Right : 0; }, 110, 100, 140, 40, 60},
  };
  for (const Case& c : cases) {
    FightRun run;
    run.training = c.training;
    run.fight_frames = c.frames;
    run.keys = c.keys;
    int x1_drawn = -1, x2_drawn = -1;
    const std::vector<uint32_t> colours1 = own_colours(0, 7), colours2 = own_colours(7, 0);
    run.look = [&](int frame, const uint8_t* rgb) {
      if (frame + 1 != c.frames) return;
      x1_drawn = mean_column(rgb, colours1);
      x2_drawn = mean_column(rgb, colours2);
    };
    fight(run);
    const Observed& end = run.seen.back();
    EXPECT_EQ(end.x1, c.x1) << c.name;
    EXPECT_EQ(end.x2, c.x2) << c.name;
    EXPECT_EQ(end.hp1, c.hp1) << c.name;
    EXPECT_EQ(end.hp2, c.hp2) << c.name;
    EXPECT_EQ(end.state, c.training ? 8u : 4u) << c.name;
    // Each fighter is drawn in its own colours where it stands.
    EXPECT_NEAR(x1_drawn, static_cast<int>(c.x1), 8) << c.name;
    EXPECT_NEAR(x2_drawn, static_cast<int>(c.x2), 8) << c.name;
  }
}

// Holding A punches every 20 frames: the other side is out after six punches, the result shows
// for 90 frames, then the fight state leaves its start value.
TEST_F(JpFixtureFight, HeldAKnocksOutAndTheResultShowsBeforeTheFightEnds) {
  FightRun run;
  run.fight_frames = 200;
  run.keys = [](int p, int) { return p == 0 ? A : 0; };
  std::vector<int> bar1, bar2;
  run.look = [&](int frame, const uint8_t* rgb) {
    bar1.push_back(bar_pixels(rgb, 8));
    bar2.push_back(bar_pixels(rgb, 168));
    if (frame == 30) keep_shot("jp_fight", rgb);
    if (frame == 130) keep_shot("jp_fight_knock_out", rgb);
  };
  fight(run);
  for (int f : {0, 19, 20, 99, 100}) {
    EXPECT_EQ(run.seen[f].hp2, 60u - 10u * static_cast<uint32_t>(f / 20 + 1)) << f;
    // The bar shows the hit points (plus one pixel in sixteen).
    EXPECT_EQ(bar2[f], static_cast<int>(run.seen[f].hp2 + run.seen[f].hp2 / 16)) << f;
    EXPECT_EQ(bar1[f], 63) << f;
  }
  EXPECT_EQ(run.seen[100].hp1, 60u);
  EXPECT_EQ(run.seen[100].result, 1u) << "player 1 won";
  EXPECT_EQ(run.seen[189].state, 4u);
  EXPECT_EQ(run.seen[190].state, 5u);
}

TEST_F(JpFixtureFight, TheClockRunsNinetyNineSecondsAndATimeOutIsADraw) {
  FightRun run;
  run.fight_frames = 220;
  run.look = [](int frame, const uint8_t*) {
    if (frame == 60) bus_write_u32(kSeconds, 1);  // skip to the last second
  };
  fight(run);
  EXPECT_EQ(run.seen[0].seconds, 99u);
  EXPECT_EQ(run.seen[58].seconds, 99u);
  EXPECT_EQ(run.seen[59].seconds, 98u);
  // The second ends 60 frames after the poke; the draw shows for 90 frames.
  EXPECT_EQ(run.seen[119].state, 4u);
  EXPECT_EQ(run.seen[120].result, 3u);
  EXPECT_EQ(run.seen[120].hp1, 60u);
  EXPECT_EQ(run.seen[120].hp2, 60u);
  EXPECT_EQ(run.seen[120 + 89].state, 5u);
}

// The cartridge counts each fight begun in SRAM bytes 0-3; the session writes the SRAM to the
// save it was given when it ends. An erased save counts as none.
TEST_F(JpFixtureFight, EachFightBegunCountsInTheBatterySave) {
  const std::string save = dir.file("jp.sav");
  ASSERT_FALSE(std::filesystem::exists(save));
  for (uint32_t fights = 1; fights <= 2; ++fights) {
    FightRun run;
    run.training = true;
    run.fight_frames = 30;
    fight(run);
    if (HasFatalFailure()) return;
    const std::string bytes = tessel::test::read_file(save);
    ASSERT_EQ(bytes.size(), 32768u) << "fight " << fights;
    uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
    EXPECT_EQ(count, fights);
    EXPECT_EQ(bytes.find_first_not_of('\xFF', 4), std::string::npos) << "the rest of the SRAM stays erased";
  }
}

// The disk as the renames of the fixture's save meet it: open, refusing them (EIO), or holding
// each until the test lets it go on.
enum class Disk { open, refusing, holding };
std::mutex g_disk_mutex;
std::condition_variable g_disk_changed;
Disk g_disk = Disk::open;
bool g_rename_held = false;

int fixture_disk(const std::string&, const std::string& to) {
  if (std::filesystem::path(to).filename() != "jp.sav") return 0;
  std::unique_lock<std::mutex> lock(g_disk_mutex);
  if (g_disk == Disk::holding) {
    g_rename_held = true;
    g_disk_changed.notify_all();
    // A generous guard: a test that never lets it go fails instead of hanging.
    g_disk_changed.wait_for(lock, std::chrono::minutes(2), [] { return g_disk != Disk::holding; });
  }
  return g_disk == Disk::refusing ? EIO : 0;
}

void set_disk(Disk disk) {
  std::lock_guard<std::mutex> lock(g_disk_mutex);
  g_disk = disk;
  g_disk_changed.notify_all();
}

uint32_t saved_count(const std::string& save) {
  const std::string bytes = tessel::test::read_file(save);
  if (bytes.size() != 32768) return 0;
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  return count;
}

// Two training fights in the game host's window, where a fight leaves its last writes to the
// process's writer; the disk refuses the first fight's save. Bytes that never reached the file
// are not saved: the second fight starts from them and writes them, whether the refusal came
// before it started or while it ran with the first one's write still on its way.
TEST_F(JpFixtureFight, ASaveTheDiskRefusedAtAFightsEndIsWrittenByTheNextFight) {
  const std::string save = dir.file("jp.sav");
  tessel::platform::set_rename_hook(fixture_disk);
  struct Case {
    const char* what;
    bool refused_while_the_next_runs;
    int next_fight_frames;  // 0: the next session ends before its fight begins
    uint32_t count;
  } cases[] = {
      {"refused before the next fight, which is played", false, 30, 2},
      {"refused while the next session runs, which ends before its fight", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(save);
    set_disk(c.refused_while_the_next_runs ? Disk::holding : Disk::refusing);
    g_rename_held = false;
    FightRun first;
    first.training = true;
    first.fight_frames = 30;
    first.leaves_writes = true;
    fight(first);
    if (HasFatalFailure()) break;
    if (c.refused_while_the_next_runs) {
      std::unique_lock<std::mutex> lock(g_disk_mutex);
      ASSERT_TRUE(g_disk_changed.wait_for(lock, std::chrono::minutes(2), [] { return g_rename_held; }));
    } else {
      tessel::process_state_writer().wait();
      set_disk(Disk::open);
    }
    EXPECT_FALSE(std::filesystem::exists(save)) << "the disk took the first fight's save";
    FightRun next;
    next.training = true;
    next.fight_frames = c.next_fight_frames;
    if (c.refused_while_the_next_runs) {
      next.at_start = [&save] {
        set_disk(Disk::refusing);
        tessel::process_state_writer().wait(save);
        set_disk(Disk::open);
      };
    }
    fight(next);
    if (HasFatalFailure()) break;
    EXPECT_EQ(saved_count(save), c.count);
  }
  tessel::platform::set_rename_hook(nullptr);
  set_disk(Disk::open);
}

// Generated code and the reference interpreter (TESSEL_FORCE_INTERP) leave the same machine
// after a fight's first frames, the BIOS's interrupt and wait code run either way: CPU, guest
// time, memory, devices and the bus's latches.
TEST_F(JpFixtureFight, GeneratedCodeAndTheInterpreterLeaveTheSameMachine) {
  FightRun runs[2];
  for (int interpret = 0; interpret < 2; ++interpret) {
    std::filesystem::remove(dir.file("jp.sav"));  // both fights are the save's first
    if (interpret) ::setenv("TESSEL_FORCE_INTERP", "1", 1);
    FightRun& run = runs[interpret];
    run.fight_frames = 5;
    run.keys = test::scripted_keys;
    run.keep_machine = true;
    fight(run);
    ::unsetenv("TESSEL_FORCE_INTERP");
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(test::snapshot_difference(runs[0].snapshot, runs[1].snapshot), "");
  EXPECT_EQ(runs[0].unmapped, runs[1].unmapped);
}

}  // namespace
}  // namespace quor
