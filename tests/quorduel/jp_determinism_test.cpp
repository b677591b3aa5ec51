// Determinism of the fixture Japanese cartridge under rollback, checked the way rollback
// libraries check a game with a sync-test session: every frame of a scripted versus fight is
// saved, run, and run again from a native frame snapshot up to eight frames back, and every
// resimulated snapshot must equal the first one of its frame, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jp_fixture_session.h"
#include "machine/gba_bus.h"
#include "rollback/rollback_session.h"
#include "runtime/runtime.h"
#include "session/session_test_support.h"

namespace quor {
namespace {

// State kept outside the snapshot: a counter written into one guest byte after every frame
// from a given frame on, so a resimulated frame writes another value than the first run did.
struct PlantedFault {
  enum Where { None, Ewram, Iwram, Palette, Vram, Oam, Io } where = None;
  uint32_t offset = 0;
  int32_t from_frame = 0;
  uint8_t counter = 0;

  void apply(int32_t frame) {
    if (where == None || frame < from_frame) return;
    gba::GbaBus* bus = runtime_bus();
    uint8_t* region[] = {nullptr, bus->ewram, bus->iwram, bus->palette, bus->vram, bus->oam, bus->io.regs};
    region[where][offset] = ++counter;
  }
};

struct SyncRun {
  int frames = 0;
  int distance = 0;
  PlantedFault fault;
  // Results.
  int32_t frames_run = 0;
  uint32_t checked = 0;      // resimulated snapshots compared
  uint32_t rollbacks = 0;
  int32_t first_bad = -1;    // first frame whose snapshots differed
  std::string region;        // what differed there
  int32_t session_desync = -1;
  uint16_t hp[2] = {0, 0};   // both fighters' hit points at the end, read while the machine runs
  std::string error;
};

SyncRun g_run;

int sync_test_body(tessel::NativeFrameControl& frames) {
  SyncRun& run = g_run;
  std::vector<uint8_t> state;
  std::string error;
  frames.set_rtc_epoch(946684800);  // as the online loop does: both machines see one date
  if (!frames.save_state(state, error)) {
    run.error = error;
    return 1;
  }
  rollback::Session* s = nullptr;
  rollback::create(&s, rollback::SessionType::SyncTest);
  rollback::Config cfg;
  cfg.num_players = 2;
  cfg.input_size = 2;
  cfg.state_size = static_cast<unsigned>(state.size() + 65536);
  cfg.check_distance = run.distance;
  rollback::start(s, &cfg);
  rollback::add_actor(s, rollback::ActorType::Local, nullptr);
  rollback::add_actor(s, rollback::ActorType::Local, nullptr);

  // The first snapshot of each frame, against which every later one of that frame is compared.
  struct Reference {
    int32_t frame = -1;
    std::vector<uint8_t> bytes;
  };
  std::vector<Reference> refs(16);
  std::vector<tessel::AudioBlock> audio;
  for (int32_t f = 0; f < run.frames && run.session_desync < 0 && run.error.empty(); ++f) {
    const uint16_t keys[2] = {test::scripted_keys(0, f), test::scripted_keys(1, f)};
    rollback::add_local_input(s, 0, &keys[0]);
    rollback::add_local_input(s, 1, &keys[1]);
    int n = 0;
    rollback::GameEvent** events = rollback::update_session(s, &n);
    for (int i = 0; i < n && run.error.empty(); ++i) {
      rollback::GameEvent& e = *events[i];
      if (e.type == rollback::GameEventType::Save) {
        if (!frames.save_state(state, error) || state.size() > cfg.state_size) {
          run.error = "save: " + error;
          break;
        }
        std::memcpy(e.data.save.state, state.data(), state.size());
        *e.data.save.state_len = static_cast<unsigned>(state.size());
        *e.data.save.checksum = gba::crc32(state.data(), state.size());
        Reference& ref = refs[static_cast<size_t>(e.data.save.frame) % refs.size()];
        if (ref.frame != e.data.save.frame) {
          ref.frame = e.data.save.frame;
          ref.bytes = state;
        } else {
          ++run.checked;
          if (run.first_bad < 0 && ref.bytes != state) {
            run.first_bad = ref.frame;
            run.region = test::snapshot_difference(ref.bytes, state);
          }
        }
      } else if (e.type == rollback::GameEventType::Load) {
        const std::vector<uint8_t> in(e.data.load.state, e.data.load.state + e.data.load.state_len);
        if (!frames.load_state(in, error)) run.error = "load: " + error;
      } else {
        const uint16_t p1 = static_cast<uint16_t>(e.data.adv.inputs[0] | e.data.adv.inputs[1] << 8);
        const uint16_t p2 = static_cast<uint16_t>(e.data.adv.inputs[2] | e.data.adv.inputs[3] << 8);
        set_scripted_inputs(p1, p2);
        if (!frames.run_frame(static_cast<uint16_t>((p1 ^ 0x3FF) & 0x3FF))) run.error = "frame stopped";
        frames.drain_audio(audio);
        run.fault.apply(e.data.adv.frame);
        run.frames_run = std::max(run.frames_run, e.data.adv.frame + 1);
      }
    }
    int m = 0;
    rollback::SessionEvent** se = rollback::session_events(s, &m);
    for (int i = 0; i < m; ++i)
      if (se[i]->type == rollback::SessionEventType::DesyncDetected) run.session_desync = se[i]->data.desynced.frame;
  }
  rollback::SessionStats st;
  rollback::session_stats(s, &st);
  run.rollbacks = st.rollbacks;
  run.hp[0] = bus_read_u16(0x03000D04);
  run.hp[1] = bus_read_u16(0x03000D64);
  rollback::destroy(s);
  return 0;
}

class JpDeterminism : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::kJpFixtureCart.empty() || !std::filesystem::exists(test::kJpFixtureCart))
      GTEST_SKIP() << "fixture Japanese cartridge not built";
  }
  void run(const SyncRun& setup) {
    g_run = setup;
    ASSERT_EQ(test::run_jp_fixture_session(dir.path().string(), sync_test_body), 0) << g_run.error;
    ASSERT_EQ(g_run.error, "");
  }
  tessel::test::ScratchDir dir;
};

// Boot, character start and a fight with both players pressing keys.
TEST_F(JpDeterminism, EveryFrameResimulatesToTheSameMachine) {
  for (int distance : {1, 8}) {
    SyncRun setup;
    setup.frames = 420;
    setup.distance = distance;
    run(setup);
    EXPECT_EQ(g_run.frames_run, 420) << distance;
    EXPECT_EQ(g_run.first_bad, -1) << "distance " << distance << ": " << g_run.region;
    EXPECT_EQ(g_run.session_desync, -1) << distance;
    EXPECT_GT(g_run.rollbacks, 400u) << distance;
    EXPECT_GE(g_run.checked, static_cast<uint32_t>(400 * distance)) << distance;
  }
  // The fight really ran: both fighters were hit.
  EXPECT_LT(g_run.hp[0], 60u);
  EXPECT_LT(g_run.hp[1], 50u);
}

// A byte kept outside the snapshot shows as a difference at the frame it starts, named by
// its region and guest address.
TEST_F(JpDeterminism, StateOutsideTheSnapshotIsNamedWithItsFrame) {
  const struct {
    PlantedFault::Where where;
    uint32_t offset;
    const char* region;
  } cases[] = {
      {PlantedFault::Ewram, 0x3F000, "EWRAM at 0x0203F000 (1 byte)"},
      {PlantedFault::Iwram, 0x6000, "IWRAM at 0x03006000 (1 byte)"},
      {PlantedFault::Palette, 0x3FE, "palette at 0x050003FE (1 byte)"},
      {PlantedFault::Vram, 0x17FF0, "VRAM at 0x06017FF0 (1 byte)"},
      {PlantedFault::Oam, 0x3FE, "OAM at 0x070003FE (1 byte)"},
      {PlantedFault::Io, 0x1E, "IO at 0x0400001E (1 byte)"},
  };
  for (const auto& c : cases) {
    SyncRun setup;
    setup.frames = 206;
    setup.distance = 3;
    setup.fault.where = c.where;
    setup.fault.offset = c.offset;
    setup.fault.from_frame = 200;
    run(setup);
    EXPECT_GE(g_run.first_bad, 200) << c.region;
    EXPECT_LE(g_run.first_bad, 202) << c.region;
    EXPECT_EQ(g_run.session_desync, g_run.first_bad) << c.region;
    EXPECT_NE(g_run.region.find(c.region), std::string::npos) << g_run.region;
  }
}

TEST(SnapshotDifference, NamesEveryPartOfASnapshot) {
  // A snapshot of a machine with no save media, built by hand: header, CPU, stacks, device
  // stream, mod state.
  std::vector<uint8_t> s(268, 0);
  std::memcpy(s.data(), "NCF2", 4);
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(1);
  u32(0x08000000);
  u32(0);
  u32(static_cast<uint32_t>(gba::kStateBaseBytes));
  const size_t device = s.size();
  s.resize(s.size() + gba::kStateBaseBytes, 0);
  u32(8);
  s.resize(s.size() + 8, 0);
  ASSERT_EQ(test::snapshot_parts(s).size(), 21u);
  const struct {
    size_t at;
    const char* named;
  } cases[] = {
      {100, "CPU at offset 16 (1 byte)"},
      {device + 0x10, "EWRAM at 0x02000010"},
      {device + 0x40000 + 0x7FFC, "IWRAM at 0x03007FFC"},
      {device + gba::kStateIoOffset + 0x200, "IO at 0x04000200"},
      {device + gba::kStateSoundOffset, "APU at offset 0"},
      {device + gba::kStateBaseBytes - 1, "PPU front surface at offset"},
      {s.size() - 1, "mod state at offset 11"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> t = s;
    t[c.at] ^= 1;
    EXPECT_NE(test::snapshot_difference(s, t).find(c.named), std::string::npos)
        << c.named << ": " << test::snapshot_difference(s, t);
  }
  EXPECT_EQ(test::snapshot_difference(s, s), "");
  EXPECT_EQ(test::snapshot_difference(s, std::vector<uint8_t>(s.begin(), s.begin() + 300)), "unreadable snapshot");
}

}  // namespace
}  // namespace quor
