/*
 * Connects a running session to the replay capture engine, which reaches the machine only through
 * the callbacks built here. At start-up either verification of a recording or a new capture
 * begins, or neither. After that, every new frame is closed first and the input for the next one
 * is recorded, or replayed through the apply callback. A checkpoint loaded during replay can move
 * the machine's frame counter, so a shared flag tells the frame loop to take over the new number.
 * Stopping turns the engine's state into the exit code.
 */
#include "session/session_replay.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include "diagnostics/build_identity.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/runtime.h"
#include "selfheal/self_heal_controller.h"
#include "session/debug_services.h"
#include "session/image_resolution.h"
#include "session/savestate_slots.h"
#include "session/session_state.h"
#include "session/view_layout.h"

namespace tessel {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;

void diagnostics_line(const char* text) {
  std::fprintf(stderr, "[tessel:diagnostics] %s\n", text);
  std::fflush(stderr);
}

// A set, non-empty variable.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// Takes a whole decimal number from 8 to 4096; other text falls back to the engine's default. "64"
// gives 64 * 1048576 = 67108864 bytes, while "64M" is refused because parsing stops at the M.
uint64_t history_budget() {
  const char* v = env_value("TESSEL_DIAGNOSTICS_HISTORY_MIB");
  if (v == nullptr) return ReplayCaptureSettings().checkpoint_budget;
  char* end = nullptr;
  const unsigned long long mib = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0' || mib < 8 || mib > 4096) return ReplayCaptureSettings().checkpoint_budget;
  return mib * kMiB;
}

}  // namespace

ReplayCaptureSettings session_replay_settings(const Session& s) {
  const HostOptions& o = s.options;
  const fs::path exe_dir = program_directory(s.argv0);
  ReplayCaptureSettings c;
  const char* dir = env_value("TESSEL_DIAGNOSTICS_DIR");
  c.dir = dir != nullptr ? std::string(dir) : (exe_dir / "diagnostics" / "replays").string();
  c.name = fs::path(s.argv0).stem().string();
  if (c.name.empty()) c.name = "tessel";
  c.rom = s.rom_sha1;
  c.build_id = diagnostics_build_id();
  c.build_fingerprint = diagnostics_build_fingerprint();
  c.title = (s.run->title != nullptr && s.run->title[0] != '\0') ? s.run->title : "tessel";
  c.copy_files = {{(exe_dir / "config.ini").string(), ".config.ini"},
                  {o.config_path, ".game.toml"},
                  {(exe_dir / "mods" / "state.toml").string(), ".mods.toml"},
                  {o.save_path, ".sav"}};
  // One argument per line, each ended by a newline, so arguments that contain spaces stay
  // distinguishable.
  std::string args;
  for (const std::string& a : s.arguments) args += a + "\n";
  c.write_files = {{args, ".args.txt"}};
  c.checkpoint_budget = history_budget();
  return c;
}

void session_memory_regions(const Session& s, std::vector<DiagnosticRegion>& regions) {
  gba::GbaBus& bus = s.machine->bus;
  regions.clear();
  regions.push_back({"EWRAM", bus.ewram, sizeof bus.ewram, false});
  regions.push_back({"IWRAM", bus.iwram, sizeof bus.iwram, false});
  regions.push_back({"CPU", reinterpret_cast<const uint8_t*>(&g_cpu), sizeof g_cpu, false});
  regions.push_back({"IO", bus.io.regs, sizeof bus.io.regs, false});
  // The size of this region follows the current call depth at 4 bytes an entry, so 3 return
  // addresses give 12 bytes; the other regions have a fixed size. The pointer and depth are read
  // now, so the list must be rebuilt for each use.
  regions.push_back({"call-stack", reinterpret_cast<const uint8_t*>(runtime_call_return_stack()),
                     uint64_t{4} * runtime_call_return_depth(), true});
  regions.push_back({"VRAM", bus.vram, sizeof bus.vram, false});
  regions.push_back({"palette", bus.palette, sizeof bus.palette, false});
  regions.push_back({"OAM", bus.oam, sizeof bus.oam, false});
}

void session_save_memory(const Session& s, std::vector<uint8_t>& out) {
  const gba::GbaSaveMedia& media = s.machine->bus.save;
  if (media.flash_present) {
    out = media.flash_bytes();
  } else if (media.eeprom_present) {
    out = media.eeprom_bytes();
  } else if (media.sram_present) {
    out = media.sram_bytes();
  } else {
    out.clear();
  }
}

void session_capture_input(const Session& s, DiagnosticFrameInput& in) {
  const gba::GbaBus& bus = s.machine->bus;
  const gba::GbaPpu& ppu = s.machine->ppu;
  // KEYINPUT, ten keys and active low: 0x3FF means nothing is pressed, and a cleared bit is a held
  // key.
  in.keys = static_cast<uint16_t>(bus.io.stored_u16(0x130) & 0x3FF);
  in.gyro = bus.gyro.enabled() ? bus.gyro.rotation : 0;
  in.solar_level = bus.solar.enabled() ? bus.solar.level() : -1;
  // Without a clock the field keeps what the caller put there; session_apply_input leaves the
  // clock alone when it holds the int64 minimum.
  if (bus.rtc.enabled()) in.rtc_seconds = bus.rtc.now() - bus.rtc.base;
  in.view_width = static_cast<uint16_t>(ppu.view_width());
  in.view_height = static_cast<uint16_t>(ppu.view_height());
  in.margin_left = static_cast<uint16_t>(ppu.view_left());
  in.margin_right = static_cast<uint16_t>(ppu.view_right());
  in.margin_top = static_cast<uint16_t>(ppu.view_top());
  in.margin_bottom = static_cast<uint16_t>(ppu.view_bottom());
}

// The counterpart of session_capture_input. Sensors are set only where this machine has them
// enabled, and the view layout comes last: if it is refused the result is false, although keys,
// sensors and clock have already been changed.
bool session_apply_input(Session& s, const DiagnosticFrameInput& in) {
  gba::GbaBus& bus = s.machine->bus;
  bus.io.set_keys(in.keys);
  bus.io.set_synth_keys(0x3FF);
  if (bus.gyro.enabled()) bus.gyro.set_rotation(in.gyro);
  if (bus.solar.enabled()) bus.solar.fixed_level = in.solar_level;
  if (bus.rtc.enabled() && in.rtc_seconds != std::numeric_limits<int64_t>::min()) {
    // Pinned: now() - base reads back the recorded seconds.
    bus.rtc.frozen = 1;
    // The offset is taken off here because now() adds it again. With base 1000, offset 50 and 20
    // recorded seconds this stores 970, now() gives 1020, and 1020 - 1000 is the recorded 20.
    bus.rtc.frozen_seconds = bus.rtc.base + in.rtc_seconds - bus.rtc.offset;
  }
  ViewLayout layout;
  layout.width = in.view_width;
  layout.height = in.view_height;
  layout.left = in.margin_left;
  layout.right = in.margin_right;
  layout.top = in.margin_top;
  layout.bottom = in.margin_bottom;
  return apply_view_layout(s, layout);
}

SessionReplay::SessionReplay(Session& session, SavestateService& states) : session_(session), states_(states) {}

// The lambdas copy plain pointers, so the returned hooks do not depend on this function's locals.
// Only load_machine needs the object itself, to set resynced_.
DiagnosticHooks SessionReplay::hooks() {
  Session* s = &session_;
  SavestateService* states = &states_;
  DiagnosticHooks h;
  h.ppu_frame_count = [s] { return s->machine->ppu.frame_counter(); };
  h.restore_count = [] { return g_runtime_restore_count; };
  h.save_machine = [s](std::vector<uint8_t>& out, std::string& error) {
    return savestate_save_bytes(*s, out, &error);
  };
  h.load_machine = [this, states](const std::vector<uint8_t>& bytes, std::string& error) {
    if (!states->diagnostics_load(bytes, &error)) return false;
    // Set only after a successful load, since a refused one gives the loop no new frame number to
    // adopt; frame_after_input consumes it.
    resynced_ = true;
    return true;
  };
  h.timing_text = [] {
    RuntimeTiming t;
    runtime_save_timing(&t);
    char text[128];
    // The field order must match restore_timing below. Five numbers of at most 20 characters and
    // four spaces make 104, which fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%llu %llu %llu %llu %lld", static_cast<unsigned long long>(t.cycles),
                  static_cast<unsigned long long>(t.vblank_count),
                  static_cast<unsigned long long>(t.last_presented_vblank),
                  static_cast<unsigned long long>(t.pending_cycles), static_cast<long long>(t.event_countdown));
    return std::string(text);
  };
  h.restore_timing = [](const std::string& text) {
    unsigned long long cycles = 0, vblanks = 0, presented = 0, pending = 0;
    long long countdown = 0;
    // All five numbers must parse before any counter is touched, so a text with four of them
    // returns false and leaves the timing as it was.
    if (std::sscanf(text.c_str(), "%llu %llu %llu %llu %lld", &cycles, &vblanks, &presented, &pending, &countdown) !=
        5) {
      return false;
    }
    const RuntimeTiming t{cycles, vblanks, presented, pending, countdown};
    runtime_restore_timing_counters(&t);
    return true;
  };
  h.memory_regions = [s](std::vector<DiagnosticRegion>& regions) { session_memory_regions(*s, regions); };
  h.save_memory = [s](std::vector<uint8_t>& out) { session_save_memory(*s, out); };
  h.save_media_value = [s] { return s->machine->bus.save.write_count; };
  h.capture_input = [s](DiagnosticFrameInput& in) { session_capture_input(*s, in); };
  h.apply_input = [s](const DiagnosticFrameInput& in) { return session_apply_input(*s, in); };
  h.request_resync = [] { runtime_request_present_unwind(); };
  h.native_set_text_a = [] { return native_set_text(self_heal_take_new_native()); };
  h.native_set_text_b = [] { return native_set_text(self_heal_native_set()); };
  h.reset_native_set = [] { self_heal_set_native_tracking(0); };
  h.restore_native_set = [](const std::string& text, std::string& error) {
    return restore_native_set(text, error, [](const std::vector<uint64_t>& keys, std::string& why) {
      return self_heal_make_native(keys, &why);
    });
  };
  return h;
}

// The two modes treat obstacles differently. A requested verification that cannot run ends the
// session with 2, whereas a capture that cannot run only leaves the session unrecorded and returns
// 0. Native tracking is switched on after the engine has accepted, with 2 for verification and 1
// for capture.
int SessionReplay::start(bool windowed, bool present_in_place) {
  const Session& s = session_;
  const HostOptions& o = s.options;
  // The baseline for headless_step: until the counter leaves this value, no frame has ended.
  headless_last_frame_ = s.machine->ppu.frame_counter();
  if (!o.replay_diagnostic.empty()) {
    if (!present_in_place || o.tcp_port > 0) {
      diagnostics_line("--replay-diagnostic needs present-in-place and no --tcp");
      return 2;
    }
    if (!capture_.replay(o.replay_diagnostic, session_replay_settings(s), hooks())) return 2;
    self_heal_set_native_tracking(2);
    return 0;
  }
  bool wanted = diagnostics_replay_capture_setting(fs::path(program_directory(s.argv0)) / "config.ini",
                                                   s.run->replay_capture_default != 0);
  // The variable overrides the config file in both directions, and only its first character
  // counts: "0" turns capture off, "1" turns it on. An empty value counts as unset.
  if (const char* v = env_value("TESSEL_DIAGNOSTICS")) wanted = v[0] != '0';
  if (!wanted) return 0;
  if (s.cheats_active) {
    diagnostics_line("replay capture disabled while TESSEL_CHEATS is active");
    return 0;
  }
  if (!windowed || o.tcp_port > 0 || !present_in_place) return 0;
  if (capture_.start(session_replay_settings(s), hooks())) {
    self_heal_set_native_tracking(1);
  } else {
    diagnostics_line("replay capture needs present-in-place; not recording");
  }
  return 0;
}

uint64_t SessionReplay::frame_after_input(uint64_t frame) {
  // The exchange clears the flag, so one checkpoint load is reported once. If the loop passes 500
  // and the load put the machine at 480, it gets 480; keeping 500 would make the unchanged counter
  // look like a new frame.
  if (!std::exchange(resynced_, false)) return frame;
  return session_.machine->ppu.frame_counter();
}

bool SessionReplay::headless_step(char call_site, int64_t frame_limit) {
  Session& s = session_;
  const uint64_t frame = s.machine->ppu.frame_counter();
  // May be called many times within a frame; only a changed counter does work. The test is for
  // inequality, not growth, because a checkpoint can also move the counter back.
  if (frame != headless_last_frame_) {
    capture_.end_frame();
    capture_.record_input(call_site);
    headless_last_frame_ = frame_after_input(frame);
    if (verification_over()) s.quit = true;
    // Uses the number read before record_input, so a checkpoint load in this step does not shift
    // the limit. A start frame of 100 and a limit of 60 stop at frame 160; a negative limit means
    // none.
    if (frame_limit >= 0 && frame - s.start_frame >= static_cast<uint64_t>(frame_limit)) s.quit = true;
  }
  return s.quit;
}

int SessionReplay::stop() {
  // The mode is read before the capture is stopped; the verdict is asked for afterwards.
  // Divergence outranks an incomplete check, which outranks a finished one, so a replay that is
  // both finished and incomplete still returns 4.
  const bool verified = capture_.replaying();
  capture_.stop();
  if (!verified) return 0;
  if (capture_.replay_failed()) return 3;
  if (capture_.replay_incomplete()) return 4;
  if (capture_.replay_finished()) return 0;
  std::fprintf(stderr, "[tessel:diagnostics] replay stopped early after %llu matched frames\n",
               static_cast<unsigned long long>(capture_.matched_frames()));
  return 4;
}

}  // namespace tessel
