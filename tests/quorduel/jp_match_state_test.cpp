// The "quor.jp-match" payload: what it saves from the driver, which payloads validation accepts,
// and what a load restores.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorduel/jp_combat_driver.h"
#include "quorduel/jp_match_state.h"
#include "session/mod_state_registry.h"

namespace quor {
namespace {

// Writes the fields by hand in the order the provider must keep: 4+1+1+2+2+1+1+4 = 16 bytes. The
// expected bytes therefore don't come from the code under test, and a moved or resized field shows
// as a difference.
std::vector<uint8_t> payload(uint32_t counter, uint8_t started, uint8_t ended, uint16_t in1, uint16_t in2,
                             uint8_t f1, uint8_t f2, uint32_t training) {
  std::vector<uint8_t> out;
  gba::snapshot_put_u32(out, counter);
  gba::snapshot_put_u8(out, started);
  gba::snapshot_put_u8(out, ended);
  gba::snapshot_put_u16(out, in1);
  gba::snapshot_put_u16(out, in2);
  gba::snapshot_put_u8(out, f1);
  gba::snapshot_put_u8(out, f2);
  gba::snapshot_put_u32(out, training);
  return out;
}

// Validation answers through its return value alone: the text preset here must survive both an
// accepted and a refused payload.
bool validates(const std::vector<uint8_t>& bytes) {
  tessel::SnapshotReader in(bytes);
  std::string error = "untouched";
  const bool ok = validate_match_state(nullptr, in, &error);
  EXPECT_EQ(error, "untouched");
  return ok;
}

class JpMatchStateTest : public ::testing::Test {
 protected:
  // The driver is one object shared by all tests, so each starts from the same running fight. The
  // request set here is also what validation compares with: a payload naming fighter 9 or training
  // 1 is refused because this one says 8 and 0.
  void SetUp() override {
    JpDriverState& d = jp_driver();
    d.request = JpCombatRequest{};
    d.request.fighter1 = 1;
    d.request.fighter2 = 8;
    d.request.training = 0;
    d.frame_counter = 120;
    d.started = 1;
    d.ended = 0;
    // All ten key bits set, the largest input validation accepts; 0x400 is the first value past
    // it.
    d.inputs[0] = 0x3FF;
    d.inputs[1] = 0x001;
  }
};

TEST_F(JpMatchStateTest, SavesTheSixteenBytesOfTheDriver) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(save_match_state(nullptr, out, nullptr));
  EXPECT_EQ(out, payload(120, 1, 0, 0x3FF, 0x001, 1, 8, 0));
  EXPECT_EQ(out.size(), kJpMatchPayloadBytes);
}

TEST_F(JpMatchStateTest, ValidationTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    const char* what;
  };
  std::vector<uint8_t> short_one = payload(120, 1, 0, 0, 0, 1, 8, 0);
  short_one.pop_back();
  std::vector<uint8_t> long_one = payload(120, 1, 0, 0, 0, 1, 8, 0);
  long_one.push_back(0);
  // Counter and started flag must agree: started goes with exactly 120, so 119 with the flag and
  // 120 without it both fail, and 121 is out of range. Ended needs started. Each refused row
  // breaks one rule while the other fields stay valid.
  const Case cases[] = {
      {payload(120, 1, 0, 0x3FF, 0, 1, 8, 0), true, "fighting"},
      {payload(120, 1, 1, 0, 0, 1, 8, 0), true, "ended"},
      {payload(40, 0, 0, 0, 0, 1, 8, 0), true, "booting"},
      {short_one, false, "15 bytes"},
      {long_one, false, "17 bytes"},
      {payload(121, 1, 0, 0, 0, 1, 8, 0), false, "counter past 120"},
      {payload(119, 1, 0, 0, 0, 1, 8, 0), false, "started at 119"},
      {payload(120, 0, 0, 0, 0, 1, 8, 0), false, "not started at 120"},
      {payload(120, 0, 1, 0, 0, 1, 8, 0), false, "ended without start"},
      {payload(120, 1, 0, 0x400, 0, 1, 8, 0), false, "input past ten bits"},
      {payload(120, 1, 0, 0, 0x400, 1, 8, 0), false, "player 2 input past ten bits"},
      {payload(120, 1, 0, 0, 0, 1, 9, 0), false, "other fighters"},
      {payload(120, 1, 0, 0, 0, 1, 8, 1), false, "training"},
  };
  for (const Case& c : cases) EXPECT_EQ(validates(c.bytes), c.ok) << c.what;
}

// Counter, started flag and inputs differ from what SetUp left (77 against 120, 0x005 against
// 0x3FF), so a load that skipped one of them would fail here.
TEST_F(JpMatchStateTest, LoadRestoresTheDriverButNotTheRequest) {
  const std::vector<uint8_t> bytes = payload(77, 0, 0, 0x005, 0x300, 1, 8, 0);
  tessel::SnapshotReader in(bytes);
  load_match_state(nullptr, in);
  const JpDriverState& d = jp_driver();
  EXPECT_EQ(d.frame_counter, 77u);
  EXPECT_EQ(d.started, 0);
  EXPECT_EQ(d.inputs[0], 0x005);
  EXPECT_EQ(d.inputs[1], 0x300);
  EXPECT_EQ(d.request.fighter2, 8);
}

// A state loaded in a window decides whether the match is shown: a fight in progress is shown
// (even when saved or loaded during the lead-in, when nothing was), a lead-in is not.
TEST_F(JpMatchStateTest, PresentationFollowsTheLoadedState) {
  // Just its address is used, as a window pointer that is not null; no SDL window is opened.
  int window = 0;
  struct Case {
    bool windowed;
    bool presenting_before;
    std::vector<uint8_t> bytes;
    bool presenting_after;
  };
  // The started flag decides, so a fight that has ended is still shown. In the last row there is
  // no window, and loading a lead-in leaves the output as it was, enabled.
  const Case cases[] = {
      {true, false, payload(120, 1, 0, 0, 0, 1, 8, 0), true},
      {true, true, payload(40, 0, 0, 0, 0, 1, 8, 0), false},
      {true, false, payload(120, 1, 1, 0, 0, 1, 8, 0), true},
      {false, true, payload(40, 0, 0, 0, 0, 1, 8, 0), true},
  };
  for (const Case& c : cases) {
    jp_driver().request.window.window = c.windowed ? reinterpret_cast<SDL_Window*>(&window) : nullptr;
    set_presentation_enabled(c.presenting_before);
    tessel::SnapshotReader in(c.bytes);
    load_match_state(nullptr, in);
    EXPECT_EQ(tessel::g_host_output_enabled, c.presenting_after) << &c - cases;
  }
  // The pointer leads to a local of this test and the output switch is global, so both are put
  // back before later tests run.
  jp_driver().request.window.window = nullptr;
  set_presentation_enabled(true);
}

TEST_F(JpMatchStateTest, ProviderRecordAndRegistration) {
  const tessel::ModStateProvider p = jp_match_state_provider();
  EXPECT_STREQ(p.id, "quor.jp-match");
  EXPECT_EQ(p.version, 1u);
  EXPECT_TRUE(tessel::ModStateRegistry::valid_id(p.id));
  // Outside the try on purpose: this first registration has to succeed, and an exception from it
  // fails the test. The registry keeps the id between calls, which is why the same call throws the
  // second time.
  register_jp_match_state();
  try {
    register_jp_match_state();
    ADD_FAILURE() << "a second registration was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mod state: duplicate provider id");
  }
}

}  // namespace
}  // namespace quor
