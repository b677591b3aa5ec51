// Seams of the windowed loop, run in-process on SDL's dummy video driver with
// the generated demo cartridge: state loads against the frame pacer, and view
// layouts wider or taller than the picture unit can hold.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/bitmap_font.h"
#include "host/host_overlay.h"
#include "machine/gba_ppu.h"
#include "machine/rom_identification.h"
#include "process_runner.h"
#include "runtime/runtime_abi.h"
#include "session/debug_client.h"
#include "session/serving_child.h"
#include "session/frame_loop.h"
#include "session/frame_pacer.h"
#include "session/run_game.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;

std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A pacer clock that moves only when the pacer sleeps or yields, so every
// wait is measured exactly, whatever the machine's load.
class RecordingClock final : public PacerClock {
 public:
  int64_t now_ns() override { return now_; }
  void sleep_until_ns(int64_t deadline) override {
    if (deadline <= now_) return;
    longest = std::max(longest, deadline - now_);
    ++sleeps;
    now_ = deadline;
  }
  void yield() override { now_ += 50000; }

  int64_t longest = 0;
  uint64_t sleeps = 0;

 private:
  int64_t now_ = 1000000000;
};

// What one windowed run of the demo cartridge returned and printed.
struct WindowedRun {
  int code = -1;
  std::string out, err;
};

class WindowedLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef TESSEL_NO_GENERATED_UNITS
    GTEST_SKIP() << "no generated units";
#endif
    const std::string fixtures = TESSEL_FIXTURE_DIR;
    bios = fixtures + "/test_bios.bin";
    rom = fixtures + "/demo.gba";
    if (!fs::exists(bios) || !fs::exists(rom)) GTEST_SKIP() << "fixtures not built";
    ::setenv("TESSEL_MISS_FRAG", dir.file("misses.toml.frag").c_str(), 1);
    ::setenv("TESSEL_COVERAGE_JSON", dir.file("coverage.json").c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  void TearDown() override {
    for (const char* v : {"TESSEL_MISS_FRAG", "TESSEL_COVERAGE_JSON", "SDL_VIDEODRIVER", "SDL_AUDIODRIVER",
                          "TESSEL_ASSIST_SCRIPT", "TESSEL_SAVE_TYPE"}) {
      ::unsetenv(v);
    }
  }
  WindowedRun run(std::vector<std::string> extra, const RunOptions& options) {
    std::vector<std::string> args{dir.file("prog"), "--bios",    bios, "--bios-sha1", file_sha1(bios),
                                  "--rom",          rom,         "--rom-sha1", file_sha1(rom), "--save",
                                  dir.file("g.sav"), "--config", dir.file("none.toml"), "--window"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::Argv argv(args);
    WindowedRun r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.code = run_game(argv.argc(), argv.argv(), options);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  test::ScratchDir dir;
  std::string bios, rom;
};

// Frame starts seen by the hook; once the client is done the session quits
// 30 frames later through the window's quit event.
std::atomic<int> g_frames{0};
std::atomic<bool> g_client_done{false};
int g_quit_at = -1;
void count_and_quit(const FrameView&, const gba::GbaPpu&) {
  const int n = ++g_frames;
  if (g_client_done && g_quit_at < 0) g_quit_at = n + 30;
  if (n == g_quit_at) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  }
}

bool wait_for_frames(int n) {
  for (int i = 0; i < 120000 && g_frames < n; ++i) ::usleep(1000);
  return g_frames >= n;
}

// A slot load, a rewind and a load queued by the observe server each go back
// in time; the wait that follows counts from the frame before the load, and
// the loaded frame is new, so no wait is longer than one period (two allowed).
TEST_F(WindowedLoopTest, StateLoadsLeaveNoPacerWaitLongerThanTwoPeriods) {
  RecordingClock clock;
  PacerClock* previous = set_session_pacer_clock(&clock);
  ::setenv("TESSEL_ASSIST_SCRIPT", "30:save1;120:load1;300:rewind", 1);
  std::string saved, loaded;
  RunOptions options;
  options.frame_hook = count_and_quit;
  options.rewind_seconds = 2;
  WindowedRun r;
  test::serve_on_some_port([&](uint16_t port) {
    g_frames = 0;
    g_client_done = false;
    g_quit_at = -1;
    clock.longest = 0;
    clock.sleeps = 0;
    saved.clear();
    loaded.clear();
    std::atomic<bool> ended{false}, taken{false};
    std::thread client([&] {
      test::DebugClient c;
      const auto give_up = [&] {
        if (test::another_process_listens(port)) taken = true;
        return ended.load() || taken.load();
      };
      if (test::connect_when_listening(port, c, give_up) && wait_for_frames(340)) {
        saved = c.ask("{\"cmd\":\"savestate_save\",\"path\":\"o.state\"}");
        if (wait_for_frames(g_frames + 60)) loaded = c.ask("{\"cmd\":\"savestate_load\",\"path\":\"o.state\"}");
      }
      g_client_done = true;
    });
    r = run({"--frames", "20000", "--state-dir", dir.file("states"), "--tcp-observe", std::to_string(port)}, options);
    ended = true;
    client.join();
    return taken.load() || test::says_port_taken(r.err, port) ? test::Offer::port_taken : test::Offer::serving;
  });
  set_session_pacer_clock(previous);
  if (r.code != 0 && contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver";
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "savestate_loaded slot=1 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "rewind_loaded frame=")) << r.out << r.err;
  EXPECT_EQ(saved, "{\"ok\":true,\"saved\":\"o.state\"}");
  EXPECT_TRUE(contains(loaded, "{\"ok\":true,\"pc\":")) << loaded;
  EXPECT_TRUE(contains(r.out, "observer_savestate_loaded path=\"")) << r.out;
  EXPECT_GT(clock.sleeps, 400u);
  FramePacer pacer;
  pacer_init(pacer, 0, clock);
  EXPECT_LE(clock.longest, 2 * pacer.period) << "longest wait " << clock.longest / 1000 << " us";
}

ViewLayout g_wanted;
FrameView g_view;
void want_layout(ViewLayout& layout, int, int) { layout = g_wanted; }
void keep_view(const FrameView& view, const gba::GbaPpu&) { g_view = view; }

// A layout hook may ask for any size; the window is sized from the view the
// picture unit holds (margins clamped to its limits, the size following the
// margins), so it never presents more than the frame holds.
TEST_F(WindowedLoopTest, ALayoutHookGetsTheViewThePictureUnitHolds) {
  struct Case {
    ViewLayout wanted;
    ViewLayout shown;
  };
  const Case cases[] = {
      {{2000, 880, 880, 160, 0, 0}, {1280, 520, 520, 160, 0, 0}},
      {{2000, 0, 0, 160, 0, 0}, {240, 0, 0, 160, 0, 0}},
      {{240, 0, 0, 1000, 420, 420}, {240, 0, 0, 864, 352, 352}},
      {{300, 30, 30, 200, 10, 30}, {300, 30, 30, 200, 10, 30}},
  };
  for (const Case& c : cases) {
    g_wanted = c.wanted;
    g_view = FrameView{};
    RunOptions options;
    options.resize_view_capable = 1;
    options.max_resize_view_width = 428;
    options.view_layout_hook = want_layout;
    options.frame_hook = keep_view;
    const WindowedRun r = run({"--frames", "3", "--uncapped", "--resize-view"}, options);
    if (r.code != 0 && contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver";
    const std::string what = std::to_string(c.wanted.width) + "x" + std::to_string(c.wanted.height);
    ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
    const ViewLayout seen{g_view.width, g_view.left, g_view.right, g_view.height, g_view.top, g_view.bottom};
    EXPECT_TRUE(seen == c.shown) << what << " -> " << seen.width << "x" << seen.height;
    const size_t at = r.err.rfind("host_window: render surface logical=");
    ASSERT_NE(at, std::string::npos) << r.err;
    int lw = 0, lh = 0, fw = 0, fh = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "host_window: render surface logical=%dx%d internal=%dx%d", &lw, &lh,
                          &fw, &fh),
              4);
    EXPECT_EQ(lw, static_cast<int>(c.shown.width)) << what;
    EXPECT_EQ(lh, static_cast<int>(c.shown.height)) << what;
    EXPECT_TRUE(contains(r.out, " view_width=" + std::to_string(c.shown.width) + " ")) << what << "\n" << r.out;
  }
}

// What an overlay hook draws: the filled bars and the texts.
class TextOverlay final : public OverlayBase {
 public:
  TextOverlay() : OverlayBase(960, 640, ContentRect{0, 0, 960, 640}, 240, 160, 6.0f, SafeInsets{}, 0) {}
  void draw_line(float, float, float, float, float, uint32_t, bool) override {}
  void draw_polyline(const float*, size_t, float, uint32_t, bool) override {}
  void fill_rect(float, float, float, float, float, uint32_t, bool) override { ++bars; }
  void stroke_rect(float, float, float, float, float, float, uint32_t, bool) override {}
  void fill_circle(float, float, float, uint32_t, bool) override {}
  void stroke_circle(float, float, float, float, uint32_t, bool) override {}
  void stroke_arc(float, float, float, float, float, float, uint32_t, bool) override {}
  bool supports_text() const override { return true; }
  void draw_text(float, float, float, uint32_t, const char* text, int, bool) override { texts.push_back(text); }
  float measure_text(const char* text, float size) const override { return std::strlen(text) * size * 0.6f; }

  int bars = 0;
  std::vector<std::string> texts;
};

std::string g_blocker;
std::vector<std::string> g_seen[2];
// Writes the battery save at frame 5; reads what the window's overlay draws at frame 100
// (after the failed flush at 65) and at 200 (after the one at 125, once the folder is free).
void save_and_look(const FrameView&, const gba::GbaPpu& ppu) {
  const uint64_t frame = ppu.frame_counter();
  if (frame == 5) bus_write_u8(0x0E000000, 0x42);
  if (frame == 100 || frame == 200) {
    TextOverlay o;
    draw_window_overlays(o);
    g_seen[frame == 200] = o.texts;
  }
  if (frame == 110) fs::remove(g_blocker);
}

// The battery save fails while the game runs: the window says so over the picture until a
// later flush succeeds.
TEST_F(WindowedLoopTest, AFailedBatteryFlushIsShownUntilOneSucceeds) {
  ::setenv("TESSEL_SAVE_TYPE", "sram", 1);
  g_blocker = dir.file("blocked");
  test::write_file(g_blocker, "");
  g_seen[0] = g_seen[1] = {{"not drawn"}};
  RunOptions options;
  options.frame_hook = save_and_look;
  const WindowedRun r = run({"--frames", "240", "--uncapped", "--save", g_blocker + "/g.sav"}, options);
  if (r.code != 0 && contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver";
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "could not create save directory")) << r.err;
  EXPECT_EQ(g_seen[0], (std::vector<std::string>{"Game save failed: progress is not saved", "(g.sav)"}));
  EXPECT_EQ(g_seen[1], std::vector<std::string>{}) << "a flush that succeeds clears it";
  EXPECT_EQ(test::slurp(g_blocker + "/g.sav").substr(0, 1), "\x42");
}

std::vector<std::string> g_notice_seen;
// Reads what the window's overlay draws at frame 60.
void look_at_frame_60(const FrameView&, const gba::GbaPpu& ppu) {
  if (ppu.frame_counter() != 60) return;
  TextOverlay o;
  draw_window_overlays(o);
  g_notice_seen = o.texts;
}

// A config.ini beside the game that is a folder: the game runs on the default keys, the log
// names the file and why, and the window says it in the bar across its top.
TEST_F(WindowedLoopTest, AConfigIniThatCannotBeReadIsShownInTheWindow) {
  ASSERT_TRUE(fs::create_directory(dir.file("config.ini")));
  g_notice_seen = {"not drawn"};
  RunOptions options;
  options.frame_hook = look_at_frame_60;
  const WindowedRun r = run({"--frames", "90", "--uncapped"}, options);
  if (r.code != 0 && contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver";
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "config.ini: " + dir.file("config.ini") + " is a folder; it is not read")) << r.err;
  const char* notice = "config.ini beside the game cannot be read: it is a folder; the default keys apply";
  EXPECT_EQ(g_notice_seen, wrap_text(notice, (240 - 2) / kFontAdvance, 4));
  EXPECT_TRUE(fs::is_directory(dir.file("config.ini"))) << "left as it is";
}

}  // namespace
}  // namespace tessel
