// Savestate slots, suspend marker, autosave, battery-save timing, resume at
// start-up and rewind over an in-process session.
#include "runtime/session_begin.h"
#include "session/savestate_slots.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/tcp_debug_server.h"
#include "host/host_overlay.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/rom_identification.h"
#include "runtime/runtime.h"
#include "session/debug_services.h"
#include "session/frame_loop.h"
#include "session/loop_shutdown.h"
#include "session/run_game.h"
#include "session/session_state.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

TEST(SavestatePathsTest, SlotAndSuspendPaths) {
  HostOptions o;
  o.rom_path = "games/game.gba";
  EXPECT_EQ(slot_state_path(o, 3), "games/game.state3");
  EXPECT_EQ(slot_state_path(o, 10), "games/game.state10");
  EXPECT_EQ(suspend_state_path(o), "games/game.suspend.state");
  EXPECT_EQ(suspend_marker_path(o), "games/game.suspend.pending");
  o.state_dir = "s";
  EXPECT_EQ(slot_state_path(o, 3), "s/state3");
  EXPECT_EQ(suspend_state_path(o), "s/suspend.state");
  EXPECT_EQ(suspend_marker_path(o), "s/suspend.pending");
}

TEST(SavestatePathsTest, AutosaveNeedsWindowSuspendAndNoReplayOrLoad) {
  RunOptions run;
  run.autosave_seconds = 30;
  run.suspend_enabled = 1;
  HostOptions o;
  struct Case {
    const char* name;
    void (*edit)(RunOptions&, HostOptions&);
    bool windowed, replay, expected;
  } cases[] = {
      {"all set", [](RunOptions&, HostOptions&) {}, true, false, true},
      {"headless", [](RunOptions&, HostOptions&) {}, false, false, false},
      {"input replay", [](RunOptions&, HostOptions&) {}, true, true, false},
      {"no seconds", [](RunOptions& r, HostOptions&) { r.autosave_seconds = 0; }, true, false, false},
      {"no suspend", [](RunOptions& r, HostOptions&) { r.suspend_enabled = 0; }, true, false, false},
      {"tcp", [](RunOptions&, HostOptions& h) { h.tcp_port = 5000; }, true, false, false},
      {"load-state", [](RunOptions&, HostOptions& h) { h.load_state = "x"; }, true, false, false},
      {"replay diagnostic", [](RunOptions&, HostOptions& h) { h.replay_diagnostic = "x"; }, true, false, false},
  };
  for (const Case& c : cases) {
    RunOptions r = run;
    HostOptions h = o;
    c.edit(r, h);
    EXPECT_EQ(autosave_enabled_for(r, h, c.windowed, c.replay), c.expected) << c.name;
  }
}

TEST(SuspendMarkerTest, SaveIdentityAndMatching) {
  test::ScratchDir dir;
  HostOptions o;
  o.rom_path = dir.file("game.gba");
  EXPECT_EQ(save_identity(""), "disabled");
  o.save_path = dir.file("game.sav");
  EXPECT_EQ(save_identity(o.save_path), "missing");
  EXPECT_FALSE(suspend_marker_matches(o));
  ASSERT_TRUE(write_suspend_marker(o, 123));
  EXPECT_EQ(test::read_file(suspend_marker_path(o)), "123\nmissing\n");
  EXPECT_TRUE(suspend_marker_matches(o));

  test::write_file(o.save_path, "abc");  // the save appeared: no longer the suspended one
  EXPECT_EQ(save_identity(o.save_path), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_FALSE(suspend_marker_matches(o));
  ASSERT_TRUE(write_suspend_marker(o, 5));
  EXPECT_TRUE(suspend_marker_matches(o));
  remove_suspend_marker(o);
  EXPECT_FALSE(fs::exists(suspend_marker_path(o)));
  remove_suspend_marker(o);  // already gone: ignored

  const std::string big = dir.file("big.sav");
  test::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 16777217), 0);
  EXPECT_EQ(save_identity(big), "");
  EXPECT_EQ(save_identity(dir.path().string()), "");
  o.save_path = dir.path().string();
  EXPECT_FALSE(write_suspend_marker(o, 1));
  EXPECT_FALSE(fs::exists(suspend_marker_path(o)));

  o.save_path = "";
  test::write_file(suspend_marker_path(o), "12 disabled\n");
  EXPECT_TRUE(suspend_marker_matches(o));
  test::write_file(suspend_marker_path(o), "twelve disabled\n");
  EXPECT_FALSE(suspend_marker_matches(o));
}

// A session with a machine that is never run; states differ by one EWRAM byte.
class SavestateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.run = &run;
    s.options.rom_path = dir.file("game.gba");
    s.options.save_path = dir.file("game.sav");
    s.rom_sha1 = "0123456789abcdef0123456789abcdef01234567";
    s.machine = std::make_unique<gba::Machine>();
    runtime_attach_bus(&s.machine->bus);
    runtime_attach_ppu(&s.machine->ppu);
    reset_cpu_for_bios_boot();  // states hold a CPU a running machine can have
  }
  void TearDown() override {
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
  }
  void mark(uint8_t value) { s.machine->bus.ewram[100] = value; }
  uint8_t marked() const { return s.machine->bus.ewram[100]; }

  test::ScratchDir dir;
  RunOptions run;
  Session s;
  int pacer_resets = 0;
};

TEST_F(SavestateSessionTest, SlotSaveAndLoadWithAfterLoadSteps) {
  SavestateService service(s, true, false, [this] { ++pacer_resets; });
  mark(1);
  testing::internal::CaptureStdout();
  service.slot_save(3);
  service.finish_writes();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "savestate_saved slot=3 path=\"" + dir.file("game.state3") + "\"\n");
  mark(2);
  s.machine->bus.io.set_keys(0x3F0);
  g_runtime_cycles = 999;
  s.frame_mark = 77;
  const uint64_t restores = g_runtime_restore_count;
  service.history().push(5, {1});
  g_cpu.R[15] = 0x08000124u;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(service.slot_load(3));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "savestate_loaded slot=3 path=\"" + dir.file("game.state3") + "\" pc=0x" +
                     [] {
                       char b[16];
                       std::snprintf(b, sizeof b, "%08x", g_cpu.R[15]);
                       return std::string(b);
                     }() +
                     " frame=0\n");
  EXPECT_EQ(marked(), 1);
  EXPECT_EQ(g_runtime_cycles, 0u);
  EXPECT_EQ(g_runtime_restore_count, restores + 1);
  EXPECT_EQ(s.frame_mark, 0u);
  EXPECT_EQ(s.machine->bus.io.keys_primary, 0x3F0);
  EXPECT_EQ(s.machine->bus.io.regs[0x130] | s.machine->bus.io.regs[0x131] << 8, 0x3F0);
  EXPECT_EQ(pacer_resets, 1);
  EXPECT_TRUE(service.history().empty());
  EXPECT_EQ(s.last_frame, UINT64_MAX);  // frame 0 - 1: the next frame presents

  testing::internal::CaptureStderr();
  EXPECT_FALSE(service.slot_load(4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] savestate load (slot 4) failed: " + dir.file("game.state4") +
                " holds no savestate yet; it was not loaded and the game goes on (snapshot: cannot open for read: " +
                dir.file("game.state4") + ")\n");
  EXPECT_EQ(pacer_resets, 1);

  // A missing state folder is made, owner only, every missing level.
  s.options.state_dir = dir.file("missing-dir/states");
  testing::internal::CaptureStdout();
  service.slot_save(2);
  service.finish_writes();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "savestate_saved slot=2 path=\"" + dir.file("missing-dir/states/state2") + "\"\n");
  for (const char* level : {"missing-dir", "missing-dir/states"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  EXPECT_TRUE(fs::exists(dir.file("missing-dir/states/state2")));

  // One that cannot be made fails with the reason.
  test::write_file(dir.file("blocker"), "");
  s.options.state_dir = dir.file("blocker/states");
  testing::internal::CaptureStderr();
  service.slot_save(2);
  service.finish_writes();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] savestate save (slot 2) failed: state folder refused: " + dir.file("blocker") +
                " is not a folder\n");
}

TEST_F(SavestateSessionTest, QueuedRequestsReportBack) {
  run.rewind_seconds = 10;
  SavestateService service(s, true, false, [this] { ++pacer_resets; });
  mark(9);
  auto request = [](uint8_t is_save, const std::string& path) {
    SavestateRequest r;
    r.is_save = is_save;
    r.path = path;
    return r;
  };
  SavestateRequest save = request(1, dir.file("q.state"));
  service.serve_request(save);
  EXPECT_TRUE(save.done && save.ok) << save.error;
  mark(8);
  service.history().push(5, {1});
  SavestateRequest load = request(0, dir.file("q.state"));
  service.serve_request(load);
  EXPECT_TRUE(load.done && load.ok) << load.error;
  EXPECT_EQ(marked(), 9);
  EXPECT_EQ(service.history().size(), 1u);  // kept by a queued load
  SavestateRequest bad = request(0, dir.file("none.state"));
  service.serve_request(bad);
  EXPECT_TRUE(bad.done && !bad.ok);
  EXPECT_EQ(bad.error, "snapshot: cannot open for read: " + dir.file("none.state"));

  // The replay-diagnostics load restarts the rewind history.
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(savestate_save_bytes(s, bytes, &error)) << error;
  mark(1);
  const int resets = pacer_resets;
  ASSERT_TRUE(service.diagnostics_load(bytes, &error)) << error;
  EXPECT_EQ(marked(), 9);
  EXPECT_TRUE(service.history().empty());
  EXPECT_EQ(pacer_resets, resets + 1);
  bytes.pop_back();
  EXPECT_FALSE(service.diagnostics_load(bytes, &error));
  EXPECT_EQ(pacer_resets, resets + 1);
}

TEST_F(SavestateSessionTest, DebugServerCommandsSaveAndLoad) {
  TcpDebugServerContext context;
  plug_savestate_commands(context, s);
  mark(4);
  std::string error;
  ASSERT_TRUE(context.savestate_save(dir.file("d.state"), error)) << error;
  mark(5);
  const uint64_t restores = g_runtime_restore_count;
  ASSERT_TRUE(context.savestate_load(dir.file("d.state"), error)) << error;
  EXPECT_EQ(marked(), 4);
  EXPECT_EQ(g_runtime_restore_count, restores + 1);
  EXPECT_FALSE(context.savestate_load(dir.file("none"), error));
  EXPECT_EQ(error, "snapshot: cannot open for read: " + dir.file("none"));
}

TEST_F(SavestateSessionTest, RewindFindsAnEntrySixtyFramesBack) {
  run.rewind_seconds = 10;
  run.rewind_interval_frames = 15;
  SavestateService service(s, true, false, [this] { ++pacer_resets; });
  service.begin_loop(0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service.rewind(40));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tessel:runtime] rewind history is not ready yet\n");
  for (uint64_t frame = 0; frame <= 50; ++frame) {
    mark(static_cast<uint8_t>(frame));
    service.capture_rewind(frame);
  }
  ASSERT_EQ(service.history().size(), 4u);  // frames 0, 15, 30, 45
  testing::internal::CaptureStdout();
  EXPECT_TRUE(service.rewind(50));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rewind_loaded frame=0\n");
  EXPECT_EQ(marked(), 0);
  EXPECT_EQ(service.history().size(), 1u);
  EXPECT_EQ(pacer_resets, 1);

  run.assist_tools_gated = 1;
  mark(70);
  service.capture_rewind(100, false);
  EXPECT_EQ(service.history().size(), 1u);
  EXPECT_FALSE(service.rewind(200, false));
}

// Held, the rewind input repeats every 500 ms; with rewind off, or nothing old enough kept yet,
// each press is reported once and its repeats say nothing.
TEST_F(SavestateSessionTest, RewindThatCannotWorkIsReportedOncePerPress) {
  for (const uint8_t seconds : {0, 10}) {
    run.rewind_seconds = seconds;
    SavestateService service(s, true, false, [] {});
    service.begin_loop(0);
    testing::internal::CaptureStderr();
    for (const uint64_t press : {40, 200}) {
      EXPECT_FALSE(service.rewind(press));
      for (uint64_t held = press + 30; held < press + 120; held += 30) EXPECT_FALSE(service.rewind(held, true, true));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tessel:runtime] rewind history is not ready yet\n"
              "[tessel:runtime] rewind history is not ready yet\n")
        << "rewind_seconds " << int{seconds};
  }
}

TEST_F(SavestateSessionTest, BatteryFlushTimingAndAutosave) {
  struct Case {
    const char* name;
    bool every_frame;
    uint64_t flushed_at;
  } cases[] = {{"written once at 100", false, 160}, {"written every frame", true, 700}};
  for (const Case& c : cases) {
    s.machine->bus.save.configure_sram(32768);
    s.save_tracker = BatterySaveTracker();
    fs::remove(s.options.save_path);
    SavestateService service(s, false, false);
    uint64_t flushed = 0;
    testing::internal::CaptureStdout();
    for (uint64_t frame = 100; frame <= 800 && flushed == 0; ++frame) {
      if (frame == 100 || c.every_frame) s.machine->bus.save.sram_write(static_cast<uint32_t>(frame), static_cast<uint8_t>(frame));
      service.save_tick(frame);
      service.finish_writes();  // written off the frame: in place once the writer is done
      if (fs::exists(s.options.save_path)) flushed = frame;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(flushed, c.flushed_at) << c.name;
  }

  run.autosave_seconds = 1;
  run.suspend_enabled = 1;
  fs::remove(s.options.save_path);
  SavestateService service(s, true, false);
  ASSERT_TRUE(service.autosave_enabled());
  service.begin_loop(10);
  EXPECT_EQ(service.next_autosave(), 70u);
  service.save_tick(69);
  service.finish_writes();
  EXPECT_FALSE(fs::exists(suspend_state_path(s.options)));
  service.save_tick(70);
  service.finish_writes();
  EXPECT_TRUE(fs::exists(suspend_state_path(s.options)));
  EXPECT_EQ(test::read_file(suspend_marker_path(s.options)), "70\nmissing\n");
  EXPECT_EQ(service.next_autosave(), 130u);

  test::write_file(dir.file("gone"), "");
  s.options.state_dir = dir.file("gone/states");
  testing::internal::CaptureStderr();
  service.autosave_suspend_state(130);
  service.autosave_suspend_state(190);
  service.finish_writes();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] autosave FAILED: state folder refused: " + dir.file("gone") + " is not a folder\n");
}

// Periodic and suspend flushes that fail are printed and retried; only the
// final flush at shutdown turns a failure into the exit code.
TEST_F(SavestateSessionTest, FailedFlushesBeforeShutdownLeaveTheExitCodeAlone) {
  test::write_file(dir.file("blocker"), "");
  s.options.save_path = dir.file("blocker/game.sav");
  s.machine->bus.save.configure_sram(32768);
  s.save_tracker = BatterySaveTracker();
  SavestateService service(s, true, false);
  s.machine->bus.save.sram_write(0, 1);
  testing::internal::CaptureStderr();
  service.save_tick(100);
  service.save_tick(160);
  EXPECT_TRUE(service.suspend_on_event(true));  // no frame run: the previous state is kept
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not create save directory"), std::string::npos) << err;
  EXPECT_NE(err.find("terminating: save=FAILED"), std::string::npos) << err;
  EXPECT_FALSE(s.flush_failed);
  EXPECT_NE(s.machine->bus.save.dirty, 0);
}

// A failed flush or slot save is what the window shows, the battery save first, each until its
// kind of save next succeeds.
TEST_F(SavestateSessionTest, FailedSavesAreShownUntilTheNextOneSucceeds) {
  test::write_file(dir.file("blocker"), "");
  s.options.save_path = dir.file("blocker/game.sav");
  s.options.state_dir = dir.file("blocker/states");
  s.machine->bus.save.configure_sram(32768);
  SavestateService service(s, true, false);
  testing::internal::CaptureStderr();
  s.machine->bus.save.sram_write(0, 1);
  service.save_tick(100);
  EXPECT_EQ(save_failure_text(s), "") << "not due yet";
  service.save_tick(160);
  service.finish_writes();
  EXPECT_EQ(save_failure_text(s), "Game save failed: progress is not saved (game.sav)");
  service.slot_save(4);
  service.finish_writes();
  EXPECT_EQ(s.slot_save_failure, "Savestate 4 was not saved (state4)");
  EXPECT_EQ(save_failure_text(s), "Game save failed: progress is not saved (game.sav)\nSavestate 4 was not saved (state4)")
      << "the battery save comes first";

  // The folder becomes writable: the next flush clears its line and the slot's stays.
  fs::remove(dir.file("blocker"));
  testing::internal::CaptureStdout();
  service.save_tick(220);
  service.finish_writes();
  EXPECT_EQ(save_failure_text(s), "Savestate 4 was not saved (state4)");
  service.slot_save(4);
  service.finish_writes();
  EXPECT_EQ(save_failure_text(s), "");
  testing::internal::GetCapturedStdout();
  // A flush at suspend counts the same.
  s.options.save_path = dir.file("game.sav/inside/game.sav");
  test::write_file(dir.file("game.sav"), "");
  s.machine->bus.save.sram_write(1, 2);
  service.suspend_on_event(false);
  EXPECT_EQ(save_failure_text(s), "Game save failed: progress is not saved (game.sav)");
  testing::internal::GetCapturedStderr();
}

TEST_F(SavestateSessionTest, ResumeAtStartup) {
  mark(5);
  std::string error;
  ASSERT_TRUE(savestate_save_file(s, dir.file("a.gbas"), &error)) << error;
  {
    mark(6);
    s.options.load_state = dir.file("a.gbas");
    SavestateService service(s, false, false);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(service.resume_at_startup());
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 17), "savestate_loaded ");
    EXPECT_EQ(marked(), 5);
  }
  {
    test::write_file(dir.file("bad.gbas"), "GBAS");
    s.options.load_state = dir.file("bad.gbas");
    SavestateService service(s, false, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.resume_at_startup());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tessel:runtime] --load-state \"" + dir.file("bad.gbas") + "\" failed: snapshot: truncated header\n");
  }
  s.options.load_state.clear();
  run.suspend_enabled = 1;
  {
    // A matching marker and a suspend state: resumed, marker removed.
    mark(7);
    SavestateService service(s, true, false);
    ASSERT_TRUE(service.write_suspend_state(0, &error) || error == "no frame run, previous state kept");
    ASSERT_TRUE(savestate_save_file(s, suspend_state_path(s.options), &error));
    ASSERT_TRUE(write_suspend_marker(s.options, 0));
    mark(8);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(service.resume_at_startup());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "suspend_resumed path=\"" + suspend_state_path(s.options) + "\" frame=0\n");
    EXPECT_EQ(marked(), 7);
    EXPECT_FALSE(fs::exists(suspend_marker_path(s.options)));
  }
  {
    // A marker for another save is left alone.
    test::write_file(suspend_marker_path(s.options), "3 0000\n");
    mark(9);
    SavestateService service(s, true, false);
    EXPECT_TRUE(service.resume_at_startup());
    EXPECT_EQ(marked(), 9);
    EXPECT_TRUE(fs::exists(suspend_marker_path(s.options)));
  }
  {
    // Before any frame ran the previous suspend state is kept.
    SavestateService service(s, true, false);
    EXPECT_FALSE(service.write_suspend_state(0, &error));
    EXPECT_EQ(error, "no frame run, previous state kept");
  }
  {
    // Shutdown removes the marker unless a terminating suspend was good.
    ASSERT_TRUE(write_suspend_marker(s.options, 4));
    SavestateService service(s, true, false);
    service.set_suspend_good(true);
    service.at_shutdown();
    EXPECT_TRUE(fs::exists(suspend_marker_path(s.options)));
    service.set_suspend_good(false);
    service.at_shutdown();
    EXPECT_FALSE(fs::exists(suspend_marker_path(s.options)));
  }
}

bool g_refusing = false;
const char* refusing() { return g_refusing ? "Savestates are off while the Japanese select is open." : nullptr; }

// While the product refuses savestates, nothing it would refuse to load is captured: the rewind
// history, the autosave and the suspend state at termination skip those frames and keep what
// they had, so a later rewind or resume cannot land there.
TEST_F(SavestateSessionTest, RefusedFramesReachNeitherTheRewindHistoryNorTheSuspendState) {
  run.savestate_refusal = refusing;
  run.rewind_seconds = 10;
  run.rewind_interval_frames = 15;
  run.autosave_seconds = 1;
  run.suspend_enabled = 1;
  SavestateService service(s, true, false);
  ASSERT_TRUE(service.autosave_enabled());
  service.begin_loop(0);
  testing::internal::CaptureStdout();
  // Frames 0..29 allowed (marked 1), 30..99 refused (marked 2), 100.. allowed again (marked 3).
  for (uint64_t frame = 0; frame <= 130; ++frame) {
    g_refusing = frame >= 30 && frame < 100;
    mark(frame < 30 ? 1 : frame < 100 ? 2 : 3);
    service.capture_rewind(frame);
    service.save_tick(frame);
    if (frame == 99) {
      service.finish_writes();
      EXPECT_FALSE(fs::exists(suspend_state_path(s.options))) << "the autosave due at 60 waits";
    }
  }
  service.finish_writes();
  testing::internal::GetCapturedStdout();
  std::vector<uint64_t> captured;
  for (size_t i = 0; i < service.history().size(); ++i) captured.push_back(service.history().at(i).frame);
  EXPECT_EQ(captured, (std::vector<uint64_t>{0, 15, 100, 115, 130}));
  EXPECT_EQ(test::read_file(suspend_marker_path(s.options)), "100\nmissing\n");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(service.rewind(140));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(marked(), 1) << "rewound to frame 15, not into the refused frames";

  // Terminating while refused keeps the previous suspend state and its marker.
  const std::string before = test::read_file(suspend_state_path(s.options));
  gba::PpuTiming timing = s.machine->ppu.timing();
  timing.frame_counter = 200;
  ASSERT_TRUE(s.machine->ppu.set_timing(timing));
  g_refusing = true;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(service.suspend_on_event(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] terminating: save=flushed suspend_state=FAILED Savestates are off while the Japanese "
            "select is open. Previous state kept.\n");
  EXPECT_TRUE(test::read_file(suspend_state_path(s.options)) == before) << "the state of frame 100";
  service.at_shutdown();
  EXPECT_EQ(test::read_file(suspend_marker_path(s.options)), "100\nmissing\n");
  g_refusing = false;
}

// The texts and bars an overlay is asked to draw.
class NoticeOverlay final : public OverlayBase {
 public:
  NoticeOverlay() : OverlayBase(720, 480, ContentRect{0, 0, 720, 480, 3}, 240, 160, 6.0f, SafeInsets{}, 0) {}
  void draw_line(float, float, float, float, float, uint32_t, bool) override {}
  void draw_polyline(const float*, size_t, float, uint32_t, bool) override {}
  void fill_rect(float, float, float, float, float, uint32_t, bool) override { ++bars; }
  void stroke_rect(float, float, float, float, float, float, uint32_t, bool) override {}
  void fill_circle(float, float, float, uint32_t, bool) override {}
  void stroke_circle(float, float, float, float, uint32_t, bool) override {}
  void stroke_arc(float, float, float, float, float, float, uint32_t, bool) override {}
  bool supports_text() const override { return true; }
  void draw_text(float, float, float, uint32_t, const char* t, int, bool) override {
    texts += texts.empty() ? "" : " ";
    texts += t;
    widest = std::max(widest, std::strlen(t));
  }
  float measure_text(const char*, float) const override { return 0.0f; }
  int bars = 0;
  std::string texts;
  size_t widest = 0;
};

std::string window_text(const Session& s, size_t* widest = nullptr) {
  set_window_overlay_session(const_cast<Session*>(&s));
  NoticeOverlay o;
  draw_window_overlays(o);
  set_window_overlay_session(nullptr);
  if (widest != nullptr) *widest = o.widest;
  return o.texts;
}

void set_frame(Session& s, uint64_t frame) {
  gba::PpuTiming timing = s.machine->ppu.timing();
  timing.frame_counter = frame;
  ASSERT_TRUE(s.machine->ppu.set_timing(timing));
}

// A slot key that does nothing says why in the window, in lines that fit it, for a few seconds;
// the log keeps its lines. A load that works puts the notice away.
TEST_F(SavestateSessionTest, SlotKeysThatDoNothingSayWhyInTheWindowForAWhile) {
  run.savestate_refusal = refusing;
  mark(1);
  SavestateService service(s, true, false);
  testing::internal::CaptureStdout();
  service.slot_save(2);
  testing::internal::GetCapturedStdout();
  test::write_file(dir.file("game.state6"), "GBAS");
  struct Case {
    const char* name;
    bool refusing;
    std::function<void()> press;
    std::string shown;
    std::string logged;
  };
  const Case cases[] = {
      {"save refused", true, [&] { service.slot_save(3); },
       "Savestate 3 was not saved: Savestates are off while the Japanese select is open.",
       "[tessel:runtime] savestate save (slot 3) refused: Savestates are off while the Japanese select is open.\n"},
      {"load refused", true, [&] { service.slot_load(2); },
       "Savestate 2 was not loaded: Savestates are off while the Japanese select is open.",
       "[tessel:runtime] savestate load (slot 2) refused: Savestates are off while the Japanese select is open.\n"},
      {"empty slot", false, [&] { service.slot_load(5); }, "Savestate 5 is empty: nothing was saved in it yet.",
       "[tessel:runtime] savestate load (slot 5) failed: " + dir.file("game.state5") +
           " holds no savestate yet; it was not loaded and the game goes on (snapshot: cannot open for read: " +
           dir.file("game.state5") + ")\n"},
      {"damaged slot", false, [&] { service.slot_load(6); },
       "Savestate 6 is damaged and was not loaded (game.state6). The game goes on.",
       "[tessel:runtime] savestate load (slot 6) failed: " + dir.file("game.state6") +
           " is damaged; it was not loaded and the game goes on (snapshot: truncated header)\n"},
  };
  uint64_t frame = 1000;
  for (const Case& c : cases) {
    set_frame(s, frame);
    EXPECT_EQ(window_text(s), "") << c.name;
    g_refusing = c.refusing;
    testing::internal::CaptureStderr();
    c.press();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.name;
    g_refusing = false;
    size_t widest = 0;
    EXPECT_EQ(window_text(s, &widest), c.shown) << c.name;
    EXPECT_LE(widest, 39u) << c.name << ": every line fits the 240-pixel picture";
    set_frame(s, frame + kSlotNoticeFrames - 1);
    EXPECT_EQ(window_text(s), c.shown) << c.name;
    set_frame(s, frame + kSlotNoticeFrames);
    EXPECT_EQ(window_text(s), "") << c.name << ": gone after a few seconds";
    frame += 1000;
  }
  EXPECT_EQ(marked(), 1) << "nothing was loaded";

  // A load that works ends the notice at once; a lasting save failure stays above a notice.
  set_frame(s, frame);
  testing::internal::CaptureStderr();
  service.slot_load(5);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(service.slot_load(2));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(window_text(s), "");
  s.slot_save_failure = "Savestate 4 was not saved";
  testing::internal::CaptureStderr();
  service.slot_load(5);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(window_text(s), "Savestate 4 was not saved Savestate 5 is empty: nothing was saved in it yet.");
  s.slot_save_failure.clear();

  // What the snapshot reader's refusals say to a player, in the window and in the log.
  const std::string file = dir.file("game.state6");
  const struct {
    const char* error;
    const char* shown;
    const char* logged;
  } errors[] = {
      {"mod state: provider payload rejected",
       "Savestate 7 was not loaded: it was saved in another match or mode. The game goes on.",
       " was saved in another match or mode"},
      {"mod state: catalog format or provider count mismatch",
       "Savestate 7 was not loaded: it was saved in another match or mode. The game goes on.",
       " was saved in another match or mode"},
      {"snapshot: missing MODS section for active mod catalog",
       "Savestate 7 was not loaded: it was saved in another match or mode. The game goes on.",
       " was saved in another match or mode"},
      {"snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)",
       "Savestate 7 was not loaded: it was saved with another cartridge. The game goes on.",
       " was saved with another cartridge"},
      {"snapshot: version mismatch (file v3, runtime v4)",
       "Savestate 7 is from another version of the game and was not loaded. The game goes on.",
       " is from another version of the game"},
      {"snapshot: read failed: x", "Savestate 7 could not be read and was not loaded (game.state6). The game goes on.",
       " could not be read"},
      {"snapshot: section overruns file", "Savestate 7 is damaged and was not loaded (game.state6). The game goes on.",
       " is damaged"},
      {"snapshot: bad magic (not a GBAS file)",
       "Savestate 7 is damaged and was not loaded (game.state6). The game goes on.", " is damaged"},
      {"snapshot: invalid CPU state: mode bits 0x00 are not a CPU mode",
       "Savestate 7 is damaged and was not loaded (game.state6). The game goes on.", " is damaged"},
      {"snapshot: the state does not run: runtime_arm: SELF-HEAL bridge hit interpreter Undefined at pc=0x02000000",
       "Savestate 7 is damaged and was not loaded (game.state6). The game goes on.", " is damaged"},
      {"snapshot: out of memory checking sections",
       "Savestate 7 was not loaded: its file cannot be used (snapshot: out of memory checking sections). The game "
       "goes on.",
       " cannot be used"},
      {"state folder refused: not private",
       "Savestate 7 was not loaded: its file cannot be used (state folder refused: not private). The game goes on.",
       " cannot be used"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(slot_load_failure_notice(7, file, e.error), e.shown) << e.error;
    EXPECT_EQ(state_load_failure_words(file, e.error),
              file + e.logged + "; it was not loaded and the game goes on (" + e.error + ")")
        << e.error;
  }
}

TEST_F(SavestateSessionTest, SuspendOnBackgroundAndTermination) {
  SavestateService service(s, true, false);
  test::write_file(suspend_state_path(s.options), "old");
  std::string reasons;
  auto report = [&reasons](const char* reason) { reasons += reason; };
  testing::internal::CaptureStderr();
  EXPECT_TRUE(service.suspend_on_event(false, report));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] entering background: save=flushed suspend_state=FAILED no frame run, previous state "
            "kept\n");
  EXPECT_EQ(test::read_file(suspend_state_path(s.options)), "old");
  EXPECT_EQ(reasons, "background");

  gba::PpuTiming timing = s.machine->ppu.timing();
  timing.frame_counter = 5;
  ASSERT_TRUE(s.machine->ppu.set_timing(timing));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(service.suspend_on_event(true, report));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] terminating: save=flushed suspend_state=" + suspend_state_path(s.options) + "\n");
  EXPECT_EQ(reasons, "backgroundterminating");
  EXPECT_EQ(test::read_file(suspend_state_path(s.options)).substr(0, 4), "GBAS");
  EXPECT_EQ(test::read_file(suspend_marker_path(s.options)), "5\nmissing\n");
  service.at_shutdown();
  EXPECT_TRUE(fs::exists(suspend_marker_path(s.options)));
}

// Holds file operations until released. A generous guard ends a hold that is never released,
// and says so: a caller that waited for the write would otherwise hang.
class HeldOps {
 public:
  // Returns once n holds have begun (false when the guard ran out first).
  bool wait_held(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= n; });
  }
  // refuse: the operations held, and later ones, fail.
  void release(bool refuse = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    refusing_ = refuse;
    changed_.notify_all();
  }
  bool guard_ran_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return guard_ran_out_;
  }
  // The names of what was held, in order.
  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 protected:
  // Holds an operation on what until the release; true when it is then to fail.
  bool hold(const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    written_.push_back(fs::path(what).filename().string());
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; })) guard_ran_out_ = true;
    return refusing_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
  bool refusing_ = false;
  bool guard_ran_out_ = false;
  std::vector<std::string> written_;
};

// Holds the durable writes' syncs (each temporary file once written, and the folder after the
// move) until released.
class HeldSyncs : public HeldOps {
 public:
  SnapshotFileOps wrap(const SnapshotFileOps& real) {
    SnapshotFileOps o = real;
    o.write = [this, real](const std::string& path, const uint8_t* data, size_t size) {
      const FileWriteResult r = real.write(path, data, size);
      hold(path);
      return r;
    };
    o.sync_folder = [this, real](const std::string& folder) {
      hold(folder);
      if (real.sync_folder) real.sync_folder(folder);
    };
    return o;
  }
};

// A slot save costs the frame its snapshot only: it returns while the disk still holds the sync
// of its file, says "savestate_saved" once the file is in place, and the file loads with the
// state of the frame the key was pressed on. Saves of the slot asked for meanwhile leave the
// newest state; autosave takes the same path.
TEST_F(SavestateSessionTest, SlotSavesAndAutosavesReturnWhileTheSyncsAreHeld) {
  s.options.state_dir = dir.file("states");
  HeldSyncs held;
  s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
  run.autosave_seconds = 1;
  run.suspend_enabled = 1;
  SavestateService service(s, true, false);
  const std::string slot = dir.file("states/state1");
  testing::internal::CaptureStdout();
  mark(1);
  service.slot_save(1);
  EXPECT_FALSE(held.guard_ran_out()) << "the slot save waited for the held sync";
  ASSERT_TRUE(held.wait_held(1)) << "the file is never written";
  EXPECT_FALSE(fs::exists(slot)) << "in place before its sync";
  mark(2);
  service.slot_save(1);
  mark(3);
  service.slot_save(1);
  service.autosave_suspend_state(60);
  EXPECT_FALSE(held.guard_ran_out()) << "a save or autosave waited for a write in flight";
  service.collect_writes();
  EXPECT_EQ(s.slot_save_failure, "");
  mark(4);
  held.release();
  service.finish_writes();
  EXPECT_FALSE(held.guard_ran_out());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "savestate_saved slot=1 path=\"" + slot + "\"\n";
  EXPECT_EQ(out, line + line) << "the first save and the newest, not the one that gave way";
  const std::vector<std::string> written = held.written();
  EXPECT_EQ(std::count(written.begin(), written.end(), "state1.tmp"), 2);
  EXPECT_FALSE(fs::exists(slot + ".tmp"));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(service.slot_load(1));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(marked(), 3);
  EXPECT_EQ(test::read_file(suspend_marker_path(s.options)), "60\nmissing\n");
  mark(5);
  std::string error;
  ASSERT_TRUE(savestate_load_file(s, suspend_state_path(s.options), &error)) << error;
  EXPECT_EQ(marked(), 3) << "the autosave holds the state of its own frame";
}

// Back from the background, the marker's removal waits behind the autosaves queued before it and
// returns at once; an autosave asked for after it may not take a place before it: the newest
// suspend state keeps its marker.
TEST_F(SavestateSessionTest, TheMarkersRemovalKeepsItsPlaceAmongTheAutosaves) {
  run.autosave_seconds = 1;
  run.suspend_enabled = 1;
  HeldSyncs held;
  s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
  SavestateService service(s, true, false);
  testing::internal::CaptureStdout();
  service.slot_save(1);  // holds the writer in its sync
  ASSERT_TRUE(held.wait_held(1));
  service.autosave_suspend_state(60);
  service.remove_suspend_marker();
  service.autosave_suspend_state(120);
  EXPECT_FALSE(held.guard_ran_out()) << "the removal waited for the held sync";
  held.release();
  service.finish_writes();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(test::read_file(suspend_marker_path(s.options)), "120\nmissing\n");
}

// The writer killed in the middle of a write leaves the old file or the new one, whole: a slot
// save's and a debug client's save, either loadable, and a battery flush's. The next session
// clears the temporary file a killed state save left.
TEST_F(SavestateSessionTest, AWriteKilledHalfwayLeavesTheOldFileOrTheNewOne) {
  enum class Stop { writing_temporary, syncing_temporary, syncing_folder };
  const struct {
    const char* what;
    Stop stop;
    uint8_t expected;  // the mark the file holds afterwards
  } stops[] = {
      {"killed while the temporary file is written", Stop::writing_temporary, 1},
      {"killed in the temporary file's sync", Stop::syncing_temporary, 1},
      {"killed in the folder's sync after the move", Stop::syncing_folder, 2},
  };
  enum class Kind { slot_save, client_save, battery_flush };
  const std::pair<const char*, Kind> kinds[] = {
      {"a slot save", Kind::slot_save}, {"a debug client's save", Kind::client_save}, {"a battery flush", Kind::battery_flush}};
  s.options.state_dir = dir.file("states");
  s.machine->bus.save.configure_sram(32768);
  const std::string slot = dir.file("states/state1");
  // What the file of kind holds now: the mark of the state it loads, or the save's first byte.
  auto held = [&](Kind kind) -> int {
    if (kind == Kind::battery_flush) {
      const std::string bytes = test::read_file(s.options.save_path);
      return bytes.size() == 32768 ? static_cast<uint8_t>(bytes[0]) : -1;
    }
    mark(9);
    std::string error;
    if (!savestate_load_file(s, slot, &error)) return -1;
    return marked();
  };
  for (const auto& [kind_name, kind] : kinds) {
    for (const auto& c : stops) {
      SCOPED_TRACE(std::string(kind_name) + ", " + c.what);
      s.state_files.wrap_ops({});
      mark(1);
      s.machine->bus.save.sram_write(0, 1);
      s.machine->bus.save.dirty = 1;
      std::string error;
      ASSERT_TRUE(savestate_save_file(s, slot, &error)) << error;
      ASSERT_EQ(flush_battery_save(s.machine->bus, s.options, error), 1) << error;
      s.state_files.writer().finish();  // the child starts its own writer
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      testing::internal::CaptureStdout();
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto stop_here = [&] {
          const char byte = 1;
          (void)!::write(ready[1], &byte, 1);
          for (;;) ::pause();
        };
        s.state_files.wrap_ops([&](const SnapshotFileOps& real) {
          SnapshotFileOps o = real;
          o.write = [&, real](const std::string& path, const uint8_t* data, size_t size) {
            if (c.stop == Stop::writing_temporary) {
              std::FILE* f = std::fopen(path.c_str(), "wb");
              if (f != nullptr) std::fwrite(data, 1, size / 2, f), std::fflush(f);
              stop_here();
            }
            const FileWriteResult r = real.write(path, data, size);
            if (c.stop == Stop::syncing_temporary) stop_here();
            return r;
          };
          o.sync_folder = [&](const std::string&) {
            if (c.stop == Stop::syncing_folder) stop_here();
          };
          return o;
        });
        SavestateService service(s, true, false);
        mark(2);
        s.machine->bus.save.sram_write(0, 2);
        SavestateRequest request;
        request.is_save = 1;
        request.path = slot;
        switch (kind) {
          case Kind::slot_save: service.slot_save(1); break;
          case Kind::client_save: service.serve_request(request); break;
          case Kind::battery_flush: queue_battery_flush(s); break;
        }
        for (;;) ::pause();
      }
      ::close(ready[1]);
      const bool stopped = tessel::test::kill_once_ready(pid, ready[0]);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(stopped) << "the child never reached the write";
      EXPECT_EQ(held(kind), c.expected);
      if (kind == Kind::battery_flush) continue;
      // The next session's first save clears what the killed one left.
      Session next;
      next.run = &run;
      next.machine = std::make_unique<gba::Machine>();
      next.options = s.options;
      ASSERT_TRUE(savestate_save_file(next, dir.file("states/state2"), &error)) << error;
      EXPECT_FALSE(fs::exists(slot + ".tmp"));
    }
  }
}

// A load of a slot right after its save takes the state still on its way to the disk, from the
// write in progress and from one queued behind it, without waiting for either; the files hold
// the newest state once the writes are done. A debug client's load does the same.
TEST_F(SavestateSessionTest, ALoadRightAfterASaveTakesTheStateOnItsWay) {
  s.options.state_dir = dir.file("states");
  HeldSyncs held;
  s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
  SavestateService service(s, true, false);
  const std::string slot = dir.file("states/state1");
  testing::internal::CaptureStdout();
  mark(1);
  service.slot_save(1);
  ASSERT_TRUE(held.wait_held(1)) << "the file is never written";
  mark(9);
  ASSERT_TRUE(service.slot_load(1));
  EXPECT_EQ(marked(), 1) << "the state being written";
  mark(2);
  service.slot_save(1);
  mark(9);
  ASSERT_TRUE(service.slot_load(1));
  EXPECT_EQ(marked(), 2) << "the state queued behind it";
  mark(9);
  SavestateRequest load;
  load.path = slot;
  service.serve_request(load);
  EXPECT_TRUE(load.done && load.ok) << load.error;
  EXPECT_EQ(marked(), 2);
  EXPECT_FALSE(held.guard_ran_out()) << "a load waited for the held sync";
  EXPECT_FALSE(fs::exists(slot)) << "the loads did not wait for the file";
  held.release();
  service.finish_writes();
  testing::internal::GetCapturedStdout();
  mark(9);
  std::string error;
  ASSERT_TRUE(savestate_load_file(s, slot, &error)) << error;
  EXPECT_EQ(marked(), 2);
}

// The battery save's flush costs the frame its copy of the medium: the file is written, synced
// and put in place off the frame thread. While it is on its way the medium stays dirty, a
// trigger with the same contents queues nothing, and a change made meanwhile is queued at its
// own trigger behind it.
TEST_F(SavestateSessionTest, BatteryFlushesReturnWhileTheSyncsAreHeld) {
  HeldSyncs held;
  s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
  s.machine->bus.save.configure_sram(32768);
  // Each flush autosaves too; its marker names the save as the flush leaves it.
  run.autosave_seconds = 100;
  run.suspend_enabled = 1;
  SavestateService service(s, true, false);
  ASSERT_TRUE(service.autosave_enabled());
  testing::internal::CaptureStdout();
  s.machine->bus.save.sram_write(0, 1);
  for (uint64_t frame = 100; frame <= 160; ++frame) service.save_tick(frame);
  ASSERT_TRUE(held.wait_held(1)) << "the flush due at frame 160 never wrote";
  EXPECT_FALSE(fs::exists(s.options.save_path)) << "in place before its sync";
  for (uint64_t frame = 161; frame <= 230; ++frame) service.save_tick(frame);  // due again at 220
  s.machine->bus.save.sram_write(1, 2);
  for (uint64_t frame = 231; frame <= 300; ++frame) service.save_tick(frame);  // the change, due at 291
  EXPECT_FALSE(held.guard_ran_out()) << "the frame waited for the held sync";
  EXPECT_NE(s.machine->bus.save.dirty, 0);
  held.release();
  service.finish_writes();
  EXPECT_FALSE(held.guard_ran_out());
  const std::string bytes = test::read_file(s.options.save_path);
  ASSERT_EQ(bytes.size(), 32768u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(s.machine->bus.save.dirty, 0);
  const std::string line = "save_flushed path=\"" + s.options.save_path + "\" size=32768\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line);
  const std::vector<std::string> written = held.written();
  EXPECT_EQ(std::count(written.begin(), written.end(), "game.sav.tmp"), 2) << "the trigger at 220 wrote nothing";
  EXPECT_EQ(test::read_file(suspend_marker_path(s.options)).substr(0, 4), "291\n");
  EXPECT_TRUE(suspend_marker_matches(s.options)) << "the marker names the save the flush was writing";
}

// A debug client's savestate_save costs the frame loop the state only: the request is served and
// the loop goes on while the syncs are held; the client's reply waits until the file is in place.
TEST_F(SavestateSessionTest, ADebugClientsSaveHoldsItsReplyNotTheFrameLoop) {
  s.options.state_dir = dir.file("states");
  HeldSyncs held;
  s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
  SavestateService service(s, true, false);
  ObserveRequestBlock block;
  const std::string path = dir.file("states/client.state");
  std::atomic<int> replied{-1};
  std::string error;
  testing::internal::CaptureStdout();
  mark(3);
  std::thread client([&] { replied = queue_savestate_request(block, true, path, error) ? 1 : 0; });
  // The frame loop's services, until one serves the request.
  bool served = false;
  for (int i = 0; i < 30000 && !served; ++i) {
    serve_observe_requests(block, [&](SavestateRequest& request) {
      service.serve_request(request);
      served = true;
    });
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(served) << "the request never came";
  ASSERT_TRUE(held.wait_held(1)) << "the file is never written";
  mark(4);  // the next frames run
  EXPECT_FALSE(held.guard_ran_out()) << "the frame loop waited for the held sync";
  EXPECT_EQ(replied.load(), -1) << "the reply came before the file was in place";
  EXPECT_FALSE(fs::exists(path));
  held.release();
  client.join();
  EXPECT_EQ(replied.load(), 1) << error;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "observer_savestate_saved path=\"" + path + "\" ok=1\n");
  ASSERT_TRUE(savestate_load_file(s, path, &error)) << error;
  EXPECT_EQ(marked(), 3);
}

// A session inside another's frame loop (the combat module's match) ends without waiting for
// its disk: its slot saves, its last battery flush and the marker's removal finish on the writer
// after it has returned, in order, before the process ends.
TEST_F(SavestateSessionTest, ASessionThatLeavesItsWritesEndsWhileTheSyncsAreHeld) {
  run.finish_writes_at_end = 0;
  s.options.state_dir = dir.file("states");
  s.machine->bus.save.configure_sram(32768);
  HeldSyncs held;
  s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
  const std::string slot = dir.file("states/state1");
  test::write_file(suspend_marker_path(s.options), "1\nmissing\n");
  testing::internal::CaptureStdout();
  {
    SavestateService service(s, true, false);
    mark(1);
    service.slot_save(1);
    ASSERT_TRUE(held.wait_held(1));
    mark(2);
    service.slot_save(1);
    s.machine->bus.save.sram_write(0, 7);
    final_flush(s);
    service.at_shutdown();
  }
  EXPECT_FALSE(held.guard_ran_out()) << "the session's end waited for the held sync";
  EXPECT_FALSE(fs::exists(s.options.save_path));
  EXPECT_TRUE(fs::exists(suspend_marker_path(s.options))) << "removed after the writes before it";
  held.release();
  process_state_writer().wait();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.flush_failed);
  EXPECT_EQ(test::read_file(s.options.save_path)[0], 7);
  EXPECT_FALSE(fs::exists(suspend_marker_path(s.options)));
  mark(9);
  std::string error;
  ASSERT_TRUE(savestate_load_file(s, slot, &error)) << error;
  EXPECT_EQ(marked(), 2);

  // The next session's battery save starts from the bytes of a flush still on its way.
  HeldSyncs next_held;
  s.state_files.wrap_ops([&next_held](const SnapshotFileOps& real) { return next_held.wrap(real); });
  s.machine->bus.save.sram_write(0, 8);
  ASSERT_TRUE(queue_battery_flush(s));
  ASSERT_TRUE(next_held.wait_held(1));
  gba::Machine next;
  gba::RomHeaderInfo header;
  header.save_type = gba::SaveType::sram;
  HostOptions options = s.options;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(load_battery_save(next.bus, header, options, nullptr));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(next.bus.save.sram_bytes()[0], 8);
  EXPECT_FALSE(next_held.guard_ran_out());
  next_held.release();
  process_state_writer().wait();
  EXPECT_EQ(test::read_file(s.options.save_path)[0], 8);
}

// A slot the player loads brings back the save media of its moment, and the battery file follows
// it at the next flush: whether the state was taken before or after a flush (the flag it kept),
// and when a flush of the newer bytes is still on its way as the slot loads.
TEST_F(SavestateSessionTest, TheBatteryFileFollowsTheSaveMediaOfALoadedSlot) {
  s.machine->bus.save.configure_sram(32768);
  const struct {
    const char* what;
    bool flushed_before_the_slot_save;
    bool newer_flush_on_its_way;
  } cases[] = {
      {"a slot taken after a flush", true, false},
      {"a slot taken before its flush", false, false},
      {"a newer flush still on its way as the slot loads", true, true},
  };
  uint64_t frame = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    HeldSyncs held;
    SavestateService service(s, true, false);
    s.machine->bus.save.sram_write(0, 1);
    auto tick_until_flushed = [&] {
      for (const uint64_t end = frame + 70; frame < end; ++frame) service.save_tick(frame);
      service.finish_writes();
    };
    if (c.flushed_before_the_slot_save) tick_until_flushed();
    service.slot_save(1);
    service.finish_writes();
    s.machine->bus.save.sram_write(0, 2);
    if (c.newer_flush_on_its_way) {
      s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
      ASSERT_TRUE(queue_battery_flush(s));
      ASSERT_TRUE(held.wait_held(1));
    } else {
      tick_until_flushed();
      ASSERT_EQ(test::read_file(s.options.save_path)[0], 2);
    }
    ASSERT_TRUE(service.slot_load(1));
    EXPECT_EQ(s.machine->bus.save.sram_bytes()[0], 1);
    held.release();
    s.state_files.wrap_ops({});
    tick_until_flushed();
    tick_until_flushed();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(test::read_file(s.options.save_path)[0], 1) << "the file keeps the newer bytes";
    EXPECT_EQ(s.machine->bus.save.dirty, 0);
  }
}

// Holds every move of a finished temporary file over its target until released; from then on
// the moves fail as a disk that refuses the rename does (EIO) while refusing is on.
class HeldMoves : public HeldOps {
 public:
  SnapshotFileOps wrap(const SnapshotFileOps& real) {
    SnapshotFileOps o = real;
    o.move = [this, real](const std::string& from, const std::string& to, std::string* error) {
      if (hold(to)) {
        if (error != nullptr) *error = "Input/output error";
        return false;
      }
      return real.move(from, to, error);
    };
    return o;
  }
};

// A session run inside this one's frame loop, as the combat module runs a match: it leaves its
// writes to the process's writer when it ends.
struct InnerSession {
  InnerSession(const std::string& folder, HeldMoves& held) {
    run.finish_writes_at_end = 0;
    s.run = &run;
    s.options.rom_path = folder + "/jp.gba";
    s.options.save_path = folder + "/jp.sav";
    s.rom_sha1 = "89abcdef0123456789abcdef0123456789abcdef";
    s.machine = std::make_unique<gba::Machine>();
    gba::RomHeaderInfo header;
    header.save_type = gba::SaveType::sram;
    load_battery_save(s.machine->bus, header, s.options, nullptr);
    s.state_files.wrap_ops([&held](const SnapshotFileOps& real) { return held.wrap(real); });
  }
  RunOptions run;
  Session s;
};

// A slot save and the last battery flush of a match that fail once the match has ended are shown
// by the session the player is in then, naming the slot and the files, as they would have been
// in the match; the battery save that never reached its file fails that session at its end.
TEST_F(SavestateSessionTest, WritesThatFailAfterTheirSessionEndedAreShownWhereThePlayerIs) {
  HeldMoves held;
  SavestateService host(s, true, false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    InnerSession match(dir.path().string(), held);
    SavestateService service(match.s, true, false);
    service.slot_save(1);
    ASSERT_TRUE(held.wait_held(1));
    match.s.machine->bus.save.sram_write(0, 7);
    final_flush(match.s);
    service.at_shutdown();
  }
  host.collect_writes();
  EXPECT_EQ(save_failure_text(s), "") << "nothing has failed yet";
  held.release(true);
  process_state_writer().wait();
  host.collect_writes();
  EXPECT_EQ(s.battery_save_failure, "Game save failed: progress is not saved (jp.sav)");
  EXPECT_EQ(s.slot_save_failure, "Savestate 1 was not saved (jp.state1)");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tessel:runtime] savestate save (slot 1) failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  host.at_shutdown();
  EXPECT_TRUE(s.flush_failed) << "a battery save that was never written";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] save " + dir.file("jp.sav") + " was never written: its progress is lost\n");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(held.guard_ran_out());
  process_state_writer().saved(dir.file("jp.sav"));
}

// Bytes that have not reached the disk stay unsaved: the next session of the file loads them,
// whether the disk refused them before it started or refuses them while it runs, and writes
// them at its first flush. The line of the session that took the failure over goes once the
// file holds them.
TEST_F(SavestateSessionTest, BatteryBytesTheDiskRefusedAreWrittenByTheNextSessionOfTheFile) {
  const struct {
    const char* what;
    bool refused_before_the_next_starts;
  } cases[] = {{"refused before the next match starts", true}, {"still on its way when the next starts", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir folder;
    HeldMoves first_held;
    SavestateService host(s, true, false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      InnerSession first(folder.path().string(), first_held);
      first.s.machine->bus.save.sram_write(0, 7);
      final_flush(first.s);
      ASSERT_TRUE(first_held.wait_held(1));
    }
    if (c.refused_before_the_next_starts) {
      first_held.release(true);
      process_state_writer().wait();
    }
    HeldMoves next_held;
    next_held.release(false);
    {
      InnerSession next(folder.path().string(), next_held);
      EXPECT_EQ(next.s.machine->bus.save.sram_bytes()[0], 7);
      EXPECT_NE(next.s.machine->bus.save.dirty, 0) << "loaded as saved";
      if (!c.refused_before_the_next_starts) {
        first_held.release(true);
        process_state_writer().wait();
      }
      host.collect_writes();
      EXPECT_EQ(s.battery_save_failure, "Game save failed: progress is not saved (jp.sav)");
      next.s.machine->bus.save.sram_write(1, 8);
      SavestateService service(next.s, true, false);
      for (uint64_t frame = 100; frame <= 160; ++frame) service.save_tick(frame);
      process_state_writer().wait();
      service.at_shutdown();
    }
    host.collect_writes();
    EXPECT_EQ(s.battery_save_failure, "") << "the file holds the bytes";
    const std::string bytes = test::read_file(folder.file("jp.sav"));
    ASSERT_EQ(bytes.size(), 32768u);
    EXPECT_EQ(bytes[0], 7) << "the first match's progress";
    EXPECT_EQ(bytes[1], 8);
    host.at_shutdown();
    EXPECT_FALSE(s.flush_failed);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(first_held.guard_ran_out());
  }
}

// A --state-dir is checked along its path as the overlay cache is; the files go into the folder
// that was checked and held, whatever becomes of its name: a swap for a link puts nothing
// outside it, a folder gone makes the save fail cleanly. The session's own leftovers go.
TEST_F(SavestateSessionTest, TheStateFolderIsCheckedAndWrittenByDescriptor) {
  {
    const struct {
      const char* what;
      unsigned mode;
      uid_t owner;  // 0: this user
      std::string reason;
    } refused[] = {
        {"writable by others", 0707, 0, "folder " + dir.file("open") + " is writable by group or others"},
        {"another user's", 0700, 12345, "folder " + dir.file("open") + " is not owned by this user"},
    };
    for (const auto& c : refused) {
      if (c.owner != 0 && ::geteuid() != 0) continue;  // making another user's folder needs root
      fs::create_directory(dir.file("open"));
      ASSERT_EQ(::chmod(dir.file("open").c_str(), c.mode), 0);
      if (c.owner != 0) {
        ASSERT_EQ(::chown(dir.file("open").c_str(), c.owner, c.owner), 0);
      }
      s.options.state_dir = dir.file("open");
      SavestateService service(s, true, false);
      testing::internal::CaptureStderr();
      service.slot_save(1);
      service.finish_writes();
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "[tessel:runtime] savestate save (slot 1) failed: state folder refused: " + c.reason + "\n")
          << c.what;
      EXPECT_EQ(s.slot_save_failure, "Savestate 1 was not saved (state1)") << c.what;
      EXPECT_TRUE(fs::is_empty(dir.file("open"))) << c.what;
      testing::internal::CaptureStderr();
      EXPECT_FALSE(service.slot_load(1)) << c.what;
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "[tessel:runtime] savestate load (slot 1) failed: " + dir.file("open") +
                    "/state1 cannot be used; it was not loaded and the game goes on (state folder refused: " +
                    c.reason + ")\n")
          << c.what;
      fs::remove_all(dir.file("open"));
    }
  }

  const std::string states = dir.file("states"), aside = dir.file("aside"), elsewhere = dir.file("elsewhere");
  for (const char* name : {"state3.tmp", "suspend.state.tmp", "suspend.pending.tmp", "notes.tmp", "state3.bak",
                           "statex.tmp", "state.tmp"}) {
    test::write_file(states + "/" + name, "left");
  }
  ASSERT_EQ(::chmod(states.c_str(), 0700), 0);
  fs::create_directory(elsewhere);
  s.options.state_dir = states;
  run.autosave_seconds = 1;
  run.suspend_enabled = 1;
  SavestateService service(s, true, false);
  testing::internal::CaptureStdout();
  mark(1);
  service.slot_save(1);
  service.finish_writes();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(states)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.tmp", "state.tmp", "state1", "state3.bak", "statex.tmp"}))
      << "only the session's own leftovers go";

  fs::rename(states, aside);
  fs::create_directory_symlink(elsewhere, states);
  mark(2);
  service.slot_save(2);
  service.autosave_suspend_state(60);
  service.finish_writes();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "savestate_saved slot=1 path=\"" + states + "/state1\"\n" + "savestate_saved slot=2 path=\"" + states +
                "/state2\"\n");
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "a save went through the link";
  for (const char* name : {"state2", "suspend.state", "suspend.pending"}) {
    EXPECT_TRUE(fs::is_regular_file(aside + "/" + name)) << name;
  }
  service.remove_suspend_marker();
  service.finish_writes();
  EXPECT_FALSE(fs::exists(aside + "/suspend.pending"));

  // The folder itself gone: the save fails, naming its temporary file, and leaves nothing.
  fs::remove_all(aside);
  testing::internal::CaptureStderr();
  service.slot_save(3);
  service.finish_writes();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tessel:runtime] savestate save (slot 3) failed: snapshot: cannot open for write: " + states +
                "/state3.tmp\n");
  EXPECT_EQ(s.slot_save_failure, "Savestate 3 was not saved (state3)");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(SavestateSessionTest, DumpStateWritesAResumableFile) {
  s.options.dump_state = dir.file("dump.gbas");
  mark(3);
  SavestateService service(s, false, false);
  ASSERT_TRUE(service.dump_state_at_exit());
  const std::string bytes = test::read_file(s.options.dump_state);
  EXPECT_EQ(bytes.substr(0, 4), "GBAS");
  EXPECT_EQ(bytes.substr(8, 40), s.rom_sha1);
  mark(4);
  std::string error;
  ASSERT_TRUE(savestate_load_file(s, s.options.dump_state, &error)) << error;
  EXPECT_EQ(marked(), 3);

  s.options.dump_state = dir.file("no/dir/dump.gbas");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service.dump_state_at_exit());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Final diagnostic snapshot failed: snapshot: cannot open for write: " + s.options.dump_state + ".tmp\n");
}

// demo.gba started the way run_game starts a session, stepped by the forced
// interpreter.
class RunningSession {
 public:
  bool start() {
    const std::string fixtures = TESSEL_FIXTURE_DIR;
    const std::string rom = test::read_file(fixtures + "/demo.gba");
    std::string error;
    if (rom.empty() || !gba::load_bios(s.bios, fixtures + "/test_bios.bin", "", &error)) return false;
    s.rom.assign(rom.begin(), rom.end());
    s.rom_sha1 = gba::sha1_hex(gba::sha1(s.rom.data(), s.rom.size()));
    s.run = &run;
    s.machine = std::make_unique<gba::Machine>();
    s.machine->bus.bios = &s.bios;
    s.machine->insert_cartridge(s.rom.data(), s.rom.size());
    s.machine->bus.rtc.set_epoch(1700000000, 0);
    runtime_begin_session();
    runtime_attach_bus(&s.machine->bus);
    runtime_attach_ppu(&s.machine->ppu);
    runtime_arm_begin();
    attached = true;
    reset_cpu_for_bios_boot();
    runtime_schedule_next_event(&s.machine->bus, &s.machine->ppu);
    s.force_interp = true;
    g_force_interp_all = 1;
    return true;
  }
  ~RunningSession() {
    if (!attached) return;
    g_force_interp_all = 0;
    runtime_arm_end();
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
  }
  bool frames(int n) {
    for (int i = 0; i < n; ++i)
      if (!run_until_vblank(s)) return false;
    return true;
  }
  std::string picture() const {
    return std::string(reinterpret_cast<const char*>(s.machine->ppu.front_surface()), 240 * 160 * 3);
  }

  RunOptions run;
  Session s;
  bool attached = false;
};

TEST(SavestateRunningTest, LoadedStateContinuesLikeASessionThatNeverSaved) {
  std::string straight;
  {
    RunningSession r;
    if (!r.start()) GTEST_SKIP() << "fixtures not built";
    ASSERT_TRUE(r.frames(90));
    straight = r.picture();
  }
  test::ScratchDir dir;
  const std::string path = dir.file("a.gbas");
  std::string after_save;
  uint64_t saved_frame = 0;
  {
    RunningSession r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.frames(60));
    std::string error;
    ASSERT_TRUE(savestate_save_file(r.s, path, &error)) << error;
    saved_frame = r.s.machine->ppu.frame_counter();
    ASSERT_TRUE(r.frames(30));
    after_save = r.picture();
    ASSERT_TRUE(savestate_load_file(r.s, path, &error)) << error;
    EXPECT_EQ(r.s.machine->ppu.frame_counter(), saved_frame);
    ASSERT_TRUE(r.frames(30));
    EXPECT_TRUE(r.picture() == after_save) << "loaded state ran to another frame";
  }
  EXPECT_TRUE(after_save == straight);
  {
    // A fresh session resumes from the file as --load-state does.
    RunningSession r;
    ASSERT_TRUE(r.start());
    r.s.options.load_state = path;
    SavestateService service(r.s, false, false);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(service.resume_at_startup());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" frame=" + std::to_string(saved_frame) + "\n"),
              std::string::npos);
    ASSERT_TRUE(r.frames(30));
    EXPECT_TRUE(r.picture() == straight) << "resumed session ran to another frame";
  }
}

}  // namespace
}  // namespace tessel
