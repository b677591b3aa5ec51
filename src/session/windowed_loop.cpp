/*
 * Runs a session in a window. run_windowed sets up the window, settings, observer, pacer, save
 * states and replay in that order, then steps the guest until a step limit, a quit or a failed
 * step. A new picture goes through frame_work, which renders, presents, submits audio, serves host
 * input and waits. It is entered from the loop, or from the runtime's present callback while the
 * guest is still running, and s.last_frame tells both paths which frame is already done.
 * WindowedLoop holds the state they share, and finish_loop_session closes the run.
 */
#include "session/windowed_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "diagnostics/ws_sidecar.h"
#include "host/host_window.h"
#include "machine/gba_hires_renderer.h"
#include "machine/env_switch.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/overlay_mixer.h"
#include "platform/monotonic_clock.h"
#include "runtime/runtime.h"
#include "session/debug_services.h"
#include "session/dev_switches.h"
#include "session/frame_loop.h"
#include "session/frame_dump.h"
#include "session/frame_pacer.h"
#include "session/input_trace.h"
#include "session/loop_shutdown.h"
#include "session/image_resolution.h"
#include "session/savestate_slots.h"
#include "session/session_diagnostics.h"
#include "session/session_replay.h"
#include "session/session_state.h"
#include "session/view_layout.h"

namespace tessel {
namespace {

// Indexed by s.solar_override, which runs from 0 to 8, or is -1 when no override is in force.
constexpr int kSolarLevels[9] = {0, 8, 16, 24, 31, 63, 95, 127, 159};

// The loop's state beside the session's counters.
struct WindowedLoop {
  Session& s;
  HostWindow window;
  FramePacer pacer;
  bool pacer_active = false;
  bool paused = false;
  bool overlay_pause = false;
  bool fast = false;
  int fast_multiplier = 4;
  uint64_t pumps = 0;
  // Must be set before the first frame_service, which uses it without a null check; observe and
  // replay may stay null.
  SavestateService* states = nullptr;
  ObserveServer* observe = nullptr;
  const SessionReplay* replay = nullptr;
  // Set around frame_service while replay capture reports the state unchanged.
  bool state_unchanged = false;
  InputSources inputs;
  // Latched by the script from one pump to the next, unlike fast, which is worked out again in
  // each service.
  bool assist_fast = false;
  int16_t audio[2048];

  explicit WindowedLoop(Session& session) : s(session) {}

  void reset_pacer() {
    if (pacer_active) pacer_reset(pacer);
  }

  void present() {
    const gba::GbaHiresRenderer* hr = s.machine->ppu.hires();
    // The high-resolution surface is used only while it holds a valid picture; otherwise the plain
    // frame buffer is shown.
    if (hr != nullptr && hr->presented_valid) {
      window.present(hr->presented_surface.data(), static_cast<int>(hr->factor * hr->width),
                     static_cast<int>(hr->factor * hr->height));
      ++s.hd_presented;
      return;
    }
    window.present_logical(s.frame.data());
  }

  void submit_audio() {
    uint32_t rate = 0;
    // Pulled before fast-forward is looked at, so the audio unit is drained at either speed.
    const size_t n = s.machine->bus.apu.pull_samples(audio, 2048, &rate);
    if (n == 0 || fast) return;  // fast-forward drops its samples
    gba::mix_overlay_audio(audio, n, rate);
    window.queue_audio(audio, n, rate);
  }

  // The state is saved first, while the process surely still runs. If the window then reports that
  // it came through the background, the marker is removed, the pacer forgets the time away and the
  // session goes on. Otherwise, and on termination, the session quits.
  void suspend(const HostEvents& ev) {
    const bool good = states->suspend_on_event(ev.terminating, [this](const char* reason) {
      s.machine->bus.apu.report_mp2k_shadow(reason);
      write_session_diagnostics(*s.run, reason, s.machine->ppu.frame_counter());
    });
    if (!ev.terminating) {
      if (window.suspend_in_background()) {
        states->remove_suspend_marker();
        reset_pacer();
        return;
      }
      states->set_suspend_good(good);
    }
    s.quit = true;
  }

  void solar(const HostEvents& ev) {
    if (!s.machine->bus.solar.enabled()) return;
    if (ev.solar_live) {
      s.solar_override = -1;
      std::printf("solar_override=off (%s)\n",
                  s.run->solar_level_provider != nullptr ? "game provider resumes" : "no provider, sensor dark");
      std::fflush(stdout);
      return;
    }
    // Both keys together cancel out, and neither means nothing to do.
    if (ev.solar_brighter == ev.solar_dimmer) return;
    int level = s.solar_override;
    if (ev.solar_brighter) {
      // With no override yet, brighter starts at the darkest level and dimmer at the brightest.
      // After that each press moves one step and stops at the ends: level 3 goes to 4, printed as
      // 5/9 with brightness 31.
      level = level < 0 ? 0 : std::min(level + 1, 8);
    } else {
      level = level < 0 ? 8 : std::max(level - 1, 0);
    }
    s.solar_override = level;
    std::printf("solar_level=%d/9 brightness=%u (override; SolarLive releases)\n", level + 1,
                static_cast<unsigned>(kSolarLevels[level]));
    std::fflush(stdout);
  }

  // One round of host work, run after a new frame, during a pause, and now and then while the
  // guest shows nothing new. The order matters: the rewind capture comes before new keys and state
  // loads, and script events join the host's before the gates below judge them.
  void frame_service() {
    const uint64_t frame = s.machine->ppu.frame_counter();
    states->collect_writes();
    states->capture_rewind(frame, window.assist_tools_enabled());
    HostEvents ev;
    window.pump_events(ev);
    // Time spent in the overlay must not count as lateness the pacer tries to catch up.
    if (overlay_pause && !ev.overlay_paused) reset_pacer();
    overlay_pause = ev.overlay_paused;
    if (observe != nullptr) {
      observe->publish(g_cpu.R[15], frame, g_runtime_vblank_count);
      serve_observe_requests(observe->requests(), [this](SavestateRequest& request) {
        states->serve_request(request);
        // A save still being written prints its line once the file is in place.
        if (request.write != nullptr) return;
        std::printf("observer_savestate_%s path=\"%s\" ok=%d\n", request.is_save ? "saved" : "loaded",
                    request.path.c_str(), request.ok);
        std::fflush(stdout);
      });
    }
    ++pumps;
    // Script actions are written into the same event record as host input, so slots, rewind and
    // fast-forward pass the same checks. The line is printed even when a later check drops the
    // action.
    const AssistScript::Due due = inputs.assist.pump();
    for (size_t i = 0; i < due.count; ++i) {
      const AssistEvent& e = due.first[i];
      if (e.kind == 0) assist_fast = true;
      if (e.kind == 1) assist_fast = false;
      if (e.kind == 2) ev.save_slot = e.value;
      if (e.kind == 3) ev.load_slot = e.value;
      if (e.kind == 4) ev.rewind = true;
      std::printf("assist_script_event pump=%llu action=%s\n", static_cast<unsigned long long>(pumps),
                  e.action.c_str());
      std::fflush(stdout);
    }
    fast = ev.fast_forward || assist_fast;
    const bool verifying = replay != nullptr && replay->verifying();
    // While recording, keys may change only together with a state that moved on; otherwise the
    // machine would see keys the recording does not hold.
    const bool held = replay != nullptr && replay->recording() && state_unchanged;
    if (!inputs.replay_on && !verifying && !held) {
      s.machine->bus.io.set_keys(ev.keyinput);
      if (s.machine->bus.gyro.enabled()) {
        // A mouse drag replaces the gyro reading, whose sign is turned round. With sensitivity and
        // calibration at 1, a drag of 10 gives 250, and one of 100 gives 2500, limited to 1536.
        // The clamp comes before the cast, so the integer stays in range.
        const double x = ev.mouse_drag ? ev.mouse_dx * 25.0 : -ev.gyro_rate * 128.0;
        const double value = std::trunc(x * s.options.gyro_sensitivity * s.gyro_calibration);
        s.machine->bus.gyro.set_rotation(static_cast<int32_t>(std::clamp(value, -1536.0, 1536.0)));
      }
    }
    record_input_trace(inputs, s.machine->bus.io, s.machine->ppu.frame_counter());
    if (ev.quit) s.quit = true;
    if (ev.background || ev.terminating) suspend(ev);
    if (!verifying) solar(ev);
    // At least 2, so the modulo in frame_work never divides by zero.
    fast_multiplier = std::clamp(window.fast_forward_multiplier(), 2, 10);
    // Comes after fast was worked out above, so it overrides both the key and the script.
    if (s.run->assist_tools_gated && !window.assist_tools_enabled()) fast = false;
    if (ev.toggle_fullscreen) {
      // Leaving fullscreen goes to mode 0; entering takes the configured mode, or 1 when none is
      // set.
      const int mode = s.options.fullscreen != 0 ? static_cast<int>(s.options.fullscreen) : 1;
      window.set_fullscreen_mode(window.fullscreen_mode() != 0 ? 0 : mode);
    }
    if (ev.scale_up) window.step_scale(1);
    if (ev.scale_down) window.step_scale(-1);
    if (ev.volume_up) window.set_volume(window.volume() + 10);
    if (ev.volume_down) window.set_volume(window.volume() - 10);
    if (ev.toggle_fps_title) window.set_fps_in_title(!window.fps_in_title());
    if (ev.toggle_pause) {
      paused = !paused;
      if (!paused) reset_pacer();
    }
    // Rewind is not cleared here, but gets the same switch as an argument below.
    if (s.run->assist_tools_gated && !window.assist_tools_enabled()) {
      ev.save_slot = 0;
      ev.load_slot = 0;
    }
    // A verification must follow its recording, and a load or rewind would jump away from it.
    // Saving leaves the run where it is and stays allowed.
    if (verifying) {
      ev.load_slot = 0;
      ev.rewind = false;
    }
    if (ev.save_slot > 0) states->slot_save(static_cast<uint32_t>(ev.save_slot));
    // Only a load that succeeded moves the machine to another time, so only then does pacing start
    // afresh.
    if (ev.load_slot > 0 && states->slot_load(static_cast<uint32_t>(ev.load_slot))) reset_pacer();
    if (ev.rewind && states->rewind(s.machine->ppu.frame_counter(), window.assist_tools_enabled(), ev.rewind_repeat)) {
      reset_pacer();
    }
  }

  // Keeps the window alive without stepping the guest. frame_service is what clears either pause
  // flag, or sets s.quit, and so ends the wait.
  void paused_loop() {
    if (s.quit) return;
    bool ran = false;
    while (window.is_open() && (paused || overlay_pause) && !s.quit) {
      ran = true;
      const int64_t start = platform::monotonic_now_ns();
      frame_service();
      present();
      // Counted from the start of the round, so service and drawing are part of the 10 ms.
      platform::sleep_until_ns(start + 10'000'000);
    }
    if (ran) reset_pacer();
  }

  void render() {
    // Comes first because it can change the view size that the lines below read.
    update_resize_view(s);
    const gba::GbaPpu& ppu = s.machine->ppu;
    const size_t bytes = size_t{ppu.view_width()} * ppu.view_height() * 3;
    if (s.frame.size() != bytes) s.frame.assign(bytes, 0);
    if (ppu.frame_ready()) {
      // A finished picture is copied. Otherwise one is drawn from the current registers and video
      // memory, so the window has something to show before the first full frame.
      std::memcpy(s.frame.data(), ppu.front_surface(), bytes);
    } else {
      gba::GbaBus& bus = s.machine->bus;
      ppu.render_frame(s.frame.data(), bus.io.read_u16(0), bus.io.regs, bus.vram, bus.oam, bus.palette);
    }
  }
};

}  // namespace

// Returns 1 when the window or input setup or the resume fails, the replay's own code when that
// cannot start, and otherwise the result of finish_loop_session.
int run_windowed(Session& s) {
  HostOptions& o = s.options;
  const RunOptions& run = *s.run;
  WindowedLoop loop(s);
  const char* title = (run.title != nullptr && run.title[0] != '\0') ? run.title : "tessel";
  if (!loop.window.create(o.scale, static_cast<int>(s.layout.width), static_cast<int>(s.layout.height), title,
                          o.screen.empty() ? nullptr : o.screen.c_str(), o.linear_filter != 0, o.sharp_filter != 0,
                          s.resize_view_enabled, run.resizable_window != 0)) {
    return 1;
  }
  // The session sees the window only while it exists, whichever way this returns.
  struct WindowLink {
    // Declared after loop and therefore destroyed before it, so the session's pointer is cleared
    // while the window object still exists.
    Session& session;
    ~WindowLink() {
      session.window = nullptr;
      set_window_overlay_session(nullptr);
    }
  } link{s};
  s.window = &loop.window;
  set_window_overlay_session(&s);
  const std::string folder = program_directory(s.argv0);
  loop.window.set_online_mode(false);
  loop.window.load_input_config(folder.c_str(), run.assist_tools_default, run.fast_forward_default);
  loop.window.set_touch_policy(run.keyinput_provider != nullptr, run.touch_claims, run.touch_pad_default,
                               o.touch_emulation != 0);
  loop.window.load_config_ini(folder.c_str());
  bool enhanced = false;
  // The environment switch wins over the window's setting when it is present.
  if (loop.window.audio_enhanced(&enhanced) && !gba::env_present("TESSEL_AUDIO_SHADOW")) {
    s.machine->bus.apu.set_mp2k_shadow(enhanced);
  }
  loop.window.set_overlay_hook(draw_window_overlays);
  loop.window.set_view_margins(static_cast<int>(s.layout.left), static_cast<int>(s.layout.right),
                               static_cast<int>(s.layout.top), static_cast<int>(s.layout.bottom));
  ObserveServer observe;
  if (o.tcp_observe_port > 0) {
    if (start_observe_server(observe, static_cast<uint16_t>(o.tcp_observe_port), make_observe_context(s, observe))) {
      loop.observe = &observe;
    }
  }
  if (o.fullscreen != 0) loop.window.set_fullscreen_mode(static_cast<int>(o.fullscreen));
  loop.window.set_volume(static_cast<int>(o.volume));
  loop.window.set_fps_in_title(run.fps_in_title != 0);
  // Fits the view to the real drawable before the first frame is drawn.
  update_resize_view(s);
  pacer_init(loop.pacer, 0, session_pacer_clock());
  loop.pacer.uncapped = o.uncapped;
  loop.window.set_redraw_every_frame(o.uncapped != 0);
  loop.pacer_active = true;
  loop.fast_multiplier = std::clamp(loop.window.fast_forward_multiplier(), 2, 10);

  FrameDumpSeries dumps;
  FramePhaseProfile phases;
  phases.setup_from_env();
  if (!setup_input_sources(loop.inputs, o.quiet != 0)) return 1;
  SavestateService states(s, true, loop.inputs.replay_on, [&loop] { loop.reset_pacer(); });
  loop.states = &states;
  const char* pip = std::getenv("TESSEL_PRESENT_IN_PLACE");
  // On unless the variable starts with '0' or the sidecar is armed.
  const bool present_in_place = !(pip != nullptr && pip[0] == '0') && !ws_sidecar_armed();
  SessionReplay replay(s, states);
  if (const int code = replay.start(true, present_in_place)) return code;
  loop.replay = &replay;
  // Keeps the window responsive through long guest stretches between frames.
  runtime_set_periodic_callback([] { SDL_PumpEvents(); });
  // A negative step count becomes 0, which runs no iteration; no count at all means no practical
  // limit.
  const int64_t step_limit = o.steps_given ? std::max<int64_t>(o.steps, 0) : std::numeric_limits<int64_t>::max();
  // A resumed or loaded state sets the last frame back by one, so that the
  // first iteration presents it: kept below.
  s.last_frame = s.machine->ppu.frame_counter();
  if (!states.resume_at_startup()) return 1;
  runtime_mark_host_stack();
  if (loop.inputs.replay_on) apply_step_input(loop.inputs, s.machine->bus.io, s.machine->ppu.frame_counter());
  // Gives the guest its first keys before it runs. A state may be loaded here, so the start frame
  // is read only afterwards.
  loop.frame_service();
  s.start_frame = s.machine->ppu.frame_counter();
  states.begin_loop(s.start_frame);
  const auto wall_start = std::chrono::steady_clock::now();

  // The work of one new PPU frame, from the unwinding loop or, with
  // present-in-place, from inside the guest at the vblank.
  auto frame_work = [&](uint64_t frame, bool in_place) {
    // Six marks bound five phases: render, present with dump, audio, service with input, and the
    // wait.
    FramePhaseProfile::Clock::time_point t[6];
    const bool unchanged = replay.state_unchanged();
    replay.end_frame();
    t[0] = FramePhaseProfile::Clock::now();
    // At a multiplier of 4, frames 4, 8 and 12 are drawn. Skipped frames also skip the wait below,
    // so four frames pass in the time of one.
    const bool rendered = !loop.fast || frame % static_cast<uint64_t>(loop.fast_multiplier) == 0;
    if (rendered) loop.render();
    t[1] = FramePhaseProfile::Clock::now();
    if (rendered) loop.present();
    if (dumps.on_frame(frame, s.frame.data(), s.machine->ppu.view_width(), s.machine->ppu.view_height())) s.quit = true;
    t[2] = FramePhaseProfile::Clock::now();
    loop.submit_audio();
    t[3] = FramePhaseProfile::Clock::now();
    // In place, the guest has not yet returned to the loop, whose own tick would come too late for
    // this frame.
    if (in_place) states.save_tick(frame);
    // The wait counts from the frame before any state load of the service;
    // a load leaves the last frame at the one it set, so its frame is new.
    const uint64_t previous = s.last_frame;
    const uint64_t restores = g_runtime_restore_count;
    loop.state_unchanged = unchanged;
    loop.frame_service();
    loop.state_unchanged = false;
    // The guest is held inside its callback, so the pause has to be waited out here; the other
    // path does this at the top of the next iteration.
    if (in_place) loop.paused_loop();
    const bool loaded = g_runtime_restore_count != restores;
    if (loop.inputs.replay_on && !(replay.recording() && unchanged)) {
      apply_step_input(loop.inputs, s.machine->bus.io, frame);
    }
    replay.record_input(in_place ? 'h' : 'l');
    if (replay.verification_over()) s.quit = true;
    t[4] = FramePhaseProfile::Clock::now();
    // Frames since the last one handled, so a step from 100 to 103 waits for three.
    const uint64_t advanced = frame - previous;
    const uint64_t last = replay.frame_after_input(frame);
    // After a load, last_frame already holds the value the load set, and overwriting it would hide
    // the loaded picture.
    if (!loaded) s.last_frame = last;
    if (rendered) {
      ++s.presented;
      // A negative count means no limit. Only drawn frames count towards it.
      if (o.frames >= 0 && s.presented >= static_cast<uint64_t>(o.frames)) s.quit = true;
      if (loop.pacer_active) pacer_wait(loop.pacer, advanced);
    }
    t[5] = FramePhaseProfile::Clock::now();
    if (phases.enabled()) phases.record(frame, t);
    wram_watch_tick(s.wram_watch);
  };
  if (present_in_place) {
    std::fprintf(stderr,
                 "[tessel:runtime] present-in-place ON (frame-boundary resume misses eliminated structurally; "
                 "TESSEL_PRESENT_IN_PLACE=0 to disable)\n");
    runtime_set_present_callback([&s, &frame_work]() {
      const uint64_t frame = s.machine->ppu.frame_counter();
      // Several calls can fall within one frame; only the first does the work.
      if (frame != s.last_frame) frame_work(frame, true);
      return s.quit;
    });
  }

  uint64_t idle_steps = 0;
  for (int64_t iteration = 0; iteration < step_limit; ++iteration) {
    if (s.quit) break;
    // The frame's input is already recorded: a recording keeps it through the pause.
    loop.state_unchanged = true;
    loop.paused_loop();
    loop.state_unchanged = false;
    if (s.quit) break;
    if (!frame_step(s)) break;
    const uint64_t frame = s.machine->ppu.frame_counter();
    if (loop.inputs.replay_on && !replay.recording()) apply_step_input(loop.inputs, s.machine->bus.io, frame);
    widescreen_sidecar_step(s);
    // Also the usual case with present-in-place, where the callback has already handled the frame
    // by the time frame_step returns.
    if (frame == s.last_frame) {
      // A busy or halted guest still has its window served.
      if (++idle_steps >= 512) {
        // No new frame: a recording keeps the keys of the frame it recorded.
        loop.state_unchanged = true;
        loop.frame_service();
        loop.state_unchanged = false;
        idle_steps = 0;
      }
    } else {
      idle_steps = 0;
      frame_work(frame, false);
    }
    states.save_tick(frame);
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // The closure handed over stops the observer before its pointer is dropped and the window
  // destroyed, then clears the session's link, so that later steps find no window.
  LoopEnd end{states, replay, "bounded_window", seconds, &phases, [&] {
                observe.stop();
                loop.observe = nullptr;
                loop.window.destroy();
                s.window = nullptr;
              }};
  return finish_loop_session(s, end);
}

}  // namespace tessel
