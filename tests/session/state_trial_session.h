// Savestate loads judged before the session takes them, over an in-process
// session running the irq fixture on the test BIOS: through the interpreter
// bridge alone, or through generated units when the test links them (the two
// tests that include this header).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "damaged_states.h"
#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/rom_identification.h"
#include "machine/state_registry.h"
#include "runtime/hle_bios.h"
#include "runtime/runtime.h"
#include "runtime/session_begin.h"
#include "selfheal/interpreter_bridge.h"
#include "session/frame_loop.h"
#include "session/savestate_slots.h"
#include "session/session_state.h"
#include "session/state_trial.h"
#include "session_test_support.h"

namespace tessel::test {

// A session as run_game builds one for the irq fixture, without the images' resolution and
// the loop: the machine attached, booted past the BIOS and run for a few frames.
class TrialSession {
 public:
  TrialSession() {
    const std::string fixtures = TESSEL_FIXTURE_DIR;
    std::string error;
    s.run = &options;
    s.options.rom_path = dir.file("irq.gba");
    s.options.save_path = dir.file("irq.sav");
    if (!gba::load_bios(s.bios, fixtures + "/test_bios.bin", "", &error)) return;
    const std::string rom = read_file(fixtures + "/irq.gba");
    if (rom.empty()) return;
    s.rom.assign(rom.begin(), rom.end());
    s.rom_sha1 = gba::sha1_hex(gba::sha1(s.rom.data(), s.rom.size()));
    runtime_begin_session();
    s.machine = std::make_unique<gba::Machine>();
    gba::GbaBus& bus = s.machine->bus;
    bus.bios = &s.bios;
    s.machine->insert_cartridge(s.rom.data(), s.rom.size());
    bus.rtc.set_epoch(1700000000, 0);
    s.machine->attach_gpio_devices();
    runtime_attach_bus(&bus);
    runtime_attach_ppu(&s.machine->ppu);
    runtime_schedule_next_event(&bus, &s.machine->ppu);
    runtime_boot_skip_bios(0x08000000u);
    runtime_mark_host_stack();
    ready = run(10);
  }
  ~TrialSession() {
    if (s.machine == nullptr) return;
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
    s.machine->bus.bind_waits(nullptr);
  }
  TrialSession(const TrialSession&) = delete;
  TrialSession& operator=(const TrialSession&) = delete;

  // The session's run steps until `frames` more vblanks have passed.
  bool run(uint64_t frames) {
    const uint64_t end = g_runtime_vblank_count + frames;
    for (int i = 0; i < 20000000 && g_runtime_vblank_count < end; ++i) frame_step(s);
    return g_runtime_vblank_count >= end;
  }

  // The session's savestate of this moment.
  std::string state() {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(savestate_save_bytes(s, out, &error)) << error;
    return std::string(out.begin(), out.end());
  }

  // The runtime's timing counters, which no savestate holds.
  static std::string timing_text() {
    RuntimeTiming timing{};
    runtime_save_timing(&timing);
    return "timing " + std::to_string(timing.cycles) + " " + std::to_string(timing.vblank_count) + " " +
           std::to_string(timing.last_presented_vblank) + " " + std::to_string(timing.pending_cycles) + " " +
           std::to_string(timing.event_countdown) + "\n";
  }

  // Every value the registry resets per session (pointers as addresses), and the timing.
  static std::vector<StateLine> runtime_values() {
    const auto name = [](const void* p, void*) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%p", p);
      return std::string(buffer);
    };
    std::vector<StateLine> lines = state_describe(name, nullptr);
    lines.push_back({"timing", timing_text()});
    return lines;
  }

  std::string write_state(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
  }

  ScratchDir dir;
  RunOptions options;
  Session s;
  bool ready = false;
};

// The names of the values that differ, but `made`'s (a value made once and kept).
inline std::string changed(const std::vector<StateLine>& before, const std::vector<StateLine>& after,
                           const std::string& made = {}) {
  std::string names;
  for (size_t i = 0; i < before.size() || i < after.size(); ++i) {
    if (i >= before.size() || i >= after.size()) {
      names += " (the lists differ in length)";
      break;
    }
    if (before[i].name == made && after[i].name == made) continue;
    if (before[i].name != after[i].name || before[i].text != after[i].text) names += " " + before[i].name;
  }
  return names;
}

// Every damaged state is refused by the slot key, the debug server's load and --load-state
// (savestate_load_file), with the session, the machine and the runtime exactly as they were,
// and the game goes on.
inline void damaged_states_are_refused() {
  TrialSession t;
  ASSERT_TRUE(t.ready) << "the irq fixture runs";
  const std::string good = t.state();
  const std::vector<DamagedState> cases = damaged_states(good, t.s.rom.size(), true);
  ASSERT_FALSE(cases.empty());
  // A good state loads (and the snapshot checks have made their scratch machine).
  const std::string good_path = t.write_state("good.state", good);
  std::string loaded;
  ASSERT_TRUE(savestate_load_file(t.s, good_path, &loaded)) << loaded;
  SavestateService service(t.s, true, false);
  const std::string slot = slot_state_path(t.s.options, 3);
  for (const DamagedState& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(slot, c.bytes);
    const std::string state = t.state();
    const std::vector<StateLine> runtime = TrialSession::runtime_values();

    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.slot_load(3));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string head = "[tessel:runtime] savestate load (slot 3) failed: " + slot +
                             " is damaged; it was not loaded and the game goes on (" + c.refusal;
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
    EXPECT_EQ(slot_notice_text(t.s), "Savestate 3 is damaged and was not loaded (irq.state3). The game goes on.");
    EXPECT_EQ(t.state(), state) << "the machine and the CPU are as they were";
    EXPECT_EQ(changed(runtime, TrialSession::runtime_values()), "") << "the runtime is as it was";

    std::string error;
    EXPECT_FALSE(savestate_load_file(t.s, slot, &error));
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_EQ(t.state(), state);
    EXPECT_EQ(changed(runtime, TrialSession::runtime_values()), "");
  }
  EXPECT_EQ(g_runtime_fatal_hook, nullptr) << "the fatal report ends the process again";
  EXPECT_EQ(g_bridge_runaway_steps_override, 0u);
  EXPECT_EQ(g_runtime_trial, 0);

  // The game goes on, and a good state still loads.
  EXPECT_TRUE(t.run(2));
  std::string error;
  EXPECT_TRUE(savestate_load_file(t.s, good_path, &error)) << error;
  EXPECT_TRUE(t.run(2));
}

// A good state's trial leaves everything as it was, so the state loads and runs exactly as
// it would without one: two sessions from the same start, one loading with the trial.
inline void good_state_runs_as_without_trial() {
  const auto run_loaded = [](bool trial) {
    TrialSession t;
    EXPECT_TRUE(t.ready) << "the irq fixture runs";
    const std::string path = t.write_state("good.state", t.state());
    EXPECT_TRUE(t.run(3));
    SnapshotContext context = session_snapshot_context(t.s);
    std::string state_before, state_after;
    std::vector<StateLine> before, after;
    bool tried = false;
    const auto judge = state_trial_for(t.s.machine->bus);
    EXPECT_TRUE(static_cast<bool>(judge)) << "a machine with a cartridge has a trial";
    if (trial) {
      context.trial = [&](const SnapshotSections& sections, std::string* error) {
        state_before = t.state();
        before = TrialSession::runtime_values();
        tried = judge(sections, error);
        state_after = t.state();
        after = TrialSession::runtime_values();
        return tried;
      };
    }
    std::string error;
    EXPECT_TRUE(snapshot_read_file(path, context, &error)) << error;
    EXPECT_EQ(tried, trial);
    EXPECT_TRUE(state_after == state_before) << "the trial changed the machine";
    // The first trial of a session makes the machine it runs on.
    EXPECT_EQ(changed(before, after, "g_trial_machine"), "") << "the trial changed the runtime";
    savestate_after_load(t.s);
    EXPECT_TRUE(t.run(5));
    return t.state() + TrialSession::timing_text() + std::to_string(g_runtime_restore_count);
  };
  const std::string with_trial = run_loaded(true);
  const std::string without = run_loaded(false);
  EXPECT_TRUE(with_trial == without) << "the loaded state ran differently after its trial";
}

}  // namespace tessel::test

#define TESSEL_STATE_TRIAL_TESTS(Suite)                                                   \
  TEST(Suite, DamagedStatesAreRefusedAndTheSessionIsWhereItWas) {                         \
    if (!std::filesystem::exists(std::string(TESSEL_FIXTURE_DIR) + "/irq.gba")) {         \
      GTEST_SKIP() << "fixtures not built";                                               \
    }                                                                                     \
    tessel::test::damaged_states_are_refused();                                           \
  }                                                                                       \
  TEST(Suite, AGoodStateLoadsAndRunsAsIfItHadNoTrial) {                                   \
    if (!std::filesystem::exists(std::string(TESSEL_FIXTURE_DIR) + "/irq.gba")) {         \
      GTEST_SKIP() << "fixtures not built";                                               \
    }                                                                                     \
    tessel::test::good_state_runs_as_without_trial();                                     \
  }
