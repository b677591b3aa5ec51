/*
 * Takes a command line and the product's options to a finished emulator session and its exit code.
 * run_game settles the settings, finds and checks the BIOS and ROM, and then either hands over to
 * netplay or builds the machine, attaches it to the runtime and picks one way to drive the guest:
 * native main, TCP server, window or headless loop. The steps share one Session, which holds the
 * options, images, machine and frame counters. Order matters throughout: images are verified
 * before a machine exists, devices are set up before the battery save is loaded, and the CPU is
 * reset before boot chooses an entry point. Scope objects undo the runtime's global state on the
 * way out.
 */
#include "session/run_game.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "diagnostics/tcp_debug_server.h"
#include "host/touch_state.h"
#include "diagnostics/ws_probe.h"
#include "diagnostics/ws_sidecar.h"
#include "machine/gba_hires_renderer.h"
#include "machine/view_hooks.h"
#include "machine/gba_bus.h"
#include "machine/gba_io.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/hle_bios.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "runtime/session_begin.h"
#include "selfheal/miss_log.h"
#include "selfheal/self_heal_controller.h"
#include "session/battery_save.h"
#include "session/command_line.h"
#include "session/core_thread.h"
#include "session/debug_services.h"
#include "session/env_flags.h"
#include "session/exit_dumps.h"
#include "session/file_io.h"
#include "session/frame_loop.h"
#include "session/image_resolution.h"
#include "session/native_frame_control.h"
#include "session/savestate_slots.h"
#include "session/session_diagnostics.h"
#include "session/session_replay.h"
#include "session/dev_switches.h"
#include "session/input_trace.h"
#include "session/loop_shutdown.h"
#include "session/session_state.h"
#include "session/view_layout.h"
#include "session/windowed_loop.h"

namespace tessel {
namespace fs = std::filesystem;

Session::~Session() = default;

// The whole register file is zeroed first, so the program counter is 0, where the BIOS reset
// vector lies. Only the stack pointers and the status register then need values. Call it before
// boot(), whose intro skip works on top of this state.
void reset_cpu_for_bios_boot() {
  runtime_trace_reset();
  std::memset(&g_cpu, 0, sizeof(g_cpu));
  // The live stack pointer must agree with bank 3 below, which gets the same value.
  g_cpu.R[13] = 0x03007FE0u;
  // 0xD3 is supervisor mode (0x13) in ARM state with IRQ (0x80) and FIQ (0x40) masked, as an ARM
  // CPU comes out of reset.
  g_cpu.cpsr = 0xD3u;
  g_cpu.r13_bank[0] = 0x03007F00u;
  g_cpu.r13_bank[2] = 0x03007FA0u;
  g_cpu.r13_bank[3] = 0x03007FE0u;
}

namespace {

// 192 bytes is the size of a GBA cartridge header, so a ROM that passes this bound can have its
// header parsed. The upper bound is 64 MiB.
constexpr uint64_t kMinRomSize = 192;
constexpr uint64_t kMaxRomSize = 0x4000000;

// From the moment the machine is attached: however the call ends (a return
// or an exception), callbacks and hooks are cleared, the runtime session is
// ended and the runtime lets go of the machine before it is destroyed.
// Run-time recompilation for the session's life; the worker is joined on every way out.
class SelfHealScope {
 public:
  SelfHealScope(const std::string& sha1, const gba::GbaBios& bios) {
    // Without a loaded BIOS the data pointer is null instead of pointing at an unfilled image.
    self_heal_start("korrel_cache", sha1, bios.loaded ? bios.data : nullptr);
  }
  // run_game declares this scope after the RuntimeAttachment, so the worker is stopped while the
  // bus and PPU are still attached.
  ~SelfHealScope() { self_heal_stop(); }
  // A copy would stop the worker a second time, while the first scope still counts on it.
  SelfHealScope(const SelfHealScope&) = delete;
  SelfHealScope& operator=(const SelfHealScope&) = delete;
};

// Owns the runtime's global pointers and hooks between attach and detach. It must be declared
// after the Session so that it is destroyed first, while the bus and PPU still exist.
class RuntimeAttachment {
 public:
  // Both devices are attached before the runtime session begins; the destructor undoes this in
  // reverse, ending the session before it detaches the PPU and then the bus.
  RuntimeAttachment(gba::GbaBus* bus, gba::GbaPpu* ppu) {
    runtime_attach_bus(bus);
    runtime_attach_ppu(ppu);
    runtime_arm_begin();
  }
  ~RuntimeAttachment() {
    // Callbacks and hooks reach the session's objects: none may run once it is gone.
    runtime_set_present_callback({});
    runtime_set_periodic_callback({});
    runtime_set_vblank_callback({});
    runtime_set_frame_start_callback({});
    // These are process-wide globals, so a value left here would carry over into the next session
    // of the same process.
    g_runtime_force_interp_hook = nullptr;
    g_runtime_pc_hook = nullptr;
    g_runtime_pc_hook_count = 0;
    g_runtime_fn_entry_hook = nullptr;
    g_force_interp_all = 0;
    runtime_arm_end();
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
  }
  // A second owner would clear the hooks and detach the machine while the first is still in use.
  RuntimeAttachment(const RuntimeAttachment&) = delete;
  RuntimeAttachment& operator=(const RuntimeAttachment&) = delete;
};

// The message is passed as an argument, not as the format, so a percent sign in a file path prints
// as it stands.
void err(const std::string& message) {
  std::fprintf(stderr, "[tessel:runtime] %s\n", message.c_str());
  std::fflush(stderr);
}

// Settles the view width in steps: the option, then TESSEL_VIEW_WIDTH, then TESSEL_WIDESCREEN,
// each later valid value replacing the earlier one. The result is limited to what the game allows,
// offered to the product's layout hook, and given to the PPU as margins around the 240x160
// picture.
void view_setup(Session& s, bool unlimited) {
  HostOptions& o = s.options;
  const RunOptions& r = *s.run;
  // Following the window size takes a request, a game that opted in with a maximum above 240, and
  // a host window. If one is missing, the fixed view is used and the reason is printed unless the
  // run is quiet.
  const bool resize_enabled = o.resize_view && r.resize_view_capable && r.max_resize_view_width > 240 && o.window;
  s.resize_view_enabled = resize_enabled;
  s.density_view = o.view_density != 0 || r.view_density_default == 1;
  if (o.resize_view && !o.quiet) {
    std::fprintf(stderr, "[tessel:runtime] resize-driven request: capability=%s window=%s max=%u enabled=%s\n",
                 r.resize_view_capable ? "yes" : "no", o.window ? "yes" : "no", unsigned{r.max_resize_view_width},
                 resize_enabled ? "yes" : "no");
    if (!resize_enabled) {
      if (!r.resize_view_capable || r.max_resize_view_width <= 240) {
        std::fprintf(stderr,
                     "[tessel:runtime] resize-driven view requested, but this game has not opted in; rendering "
                     "faithful/fixed view\n");
      } else {
        std::fprintf(stderr,
                     "[tessel:runtime] resize-driven view requires a host window; rendering the configured fixed "
                     "view\n");
      }
    }
  }
  // A fullscreen resize view starts from the plain 240 width instead of the configured one. The
  // value is 64 bits wide so that the widescreen sum below cannot overflow.
  int64_t requested = (resize_enabled && o.fullscreen != 0) ? 240 : static_cast<int64_t>(o.view_width);
  if (const char* w = std::getenv("TESSEL_VIEW_WIDTH")) {
    int32_t n = 0;
    if (parse_int_text(w, n) && n >= 240) {
      requested = n;
    } else if (!o.quiet) {
      std::fprintf(stderr, "[tessel:runtime] ignoring invalid TESSEL_VIEW_WIDTH='%s' (expected >= 240)\n", w);
    }
  }
  if (const char* w = std::getenv("TESSEL_WIDESCREEN")) {
    int32_t n = 0;
    // The variable gives extra columns per side: 40 asks for 240 + 2 * 40 = 320. The upper bound
    // yields 240 + 2 * 0x3FFFFF87 = 0x7FFFFFFE, the largest even width that still fits the int
    // casts in the messages below.
    if (parse_int_text(w, n) && n >= 0 && n <= 0x3FFFFF87) requested = 240 + 2 * static_cast<int64_t>(n);
  }
  ViewLayout layout = compute_view_layout(requested, r.max_view_width, unlimited, kViewWidthCap);
  if (!o.quiet) {
    // A game that never opted in gets its own message; a game that did, but with a smaller
    // maximum, gets the clamping one. Both compare against the layout before the hook has changed
    // it.
    if (layout.width == 240 && requested != 240 && !unlimited && r.max_view_width <= 240) {
      std::fprintf(stderr,
                   "[tessel:runtime] extended view requested at %dx160, but this game has not opted in; rendering "
                   "faithful 240x160\n",
                   static_cast<int>(requested));
    } else if (static_cast<int64_t>(layout.width) < requested) {
      std::fprintf(stderr,
                   "[tessel:runtime] requested view %dx160 exceeds this game's validated maximum; clamping to "
                   "%ux160\n",
                   static_cast<int>(requested), layout.width);
    }
  }
  // The hook edits the layout in place, so it has to run before the margins go to the PPU.
  // Drawable width and height are passed as 0 here.
  if (r.view_layout_hook != nullptr) r.view_layout_hook(layout, 0, 0);
  s.machine->ppu.set_expanded_view(layout.left, layout.right, layout.top, layout.bottom);
  report_hires_fallback(s);
  publish_view(s);
  const ViewLayout& l = s.layout;
  if ((l.left != 0 || l.right != 0 || l.top != 0 || l.bottom != 0) && !o.quiet) {
    std::fprintf(stderr, "[tessel:runtime] extended view ON: requested=%dx160 effective=%ux%u margins=%u/%u; %s\n",
                 static_cast<int>(requested), l.width, l.height, l.left, l.right,
                 "set --view-width 240 for the faithful view");
  }
  // Three bytes per pixel, starting black: 240x160 needs 115200 bytes. The width is widened to
  // size_t first, so the product is not computed in 32 bits.
  s.frame.assign(static_cast<size_t>(l.width) * l.height * 3, 0);
}

// Puts the cartridge and its extra hardware into the machine. The clock, gyro and light sensor are
// configured before the GPIO devices are attached, so the attach step sees which of them are in
// use.
void configure_devices(Session& s) {
  gba::GbaBus& bus = s.machine->bus;
  const bool solar_wanted = s.run->has_solar_sensor != 0 || env_on("TESSEL_SOLAR");
  s.machine->insert_cartridge(s.rom.data(), s.rom.size());
  bus.rtc.configure(s.rom.data(), s.rom.size());
  bus.gyro.configure(s.rom.data(), s.rom.size());
  bus.solar.configure(solar_wanted);
  s.machine->attach_gpio_devices();
  // The cartridge's sound driver: its entry points tick the shadow mixer.
  bus.apu.arm_mp2k_shadow(gba::mp2k_find_drivers(s.rom.data(), s.rom.size()), s.rom.data(), s.rom.size(),
                          bus.ewram, sizeof bus.ewram, bus.iwram, sizeof bus.iwram, s.options.audio_shadow != 0);
  // The hook list is filled first and the hook is installed only when it holds an entry; with no
  // sound driver found, the pointer stays null.
  g_runtime_pc_hook_count = static_cast<uint32_t>(bus.apu.mp2k_shadow_drivers(g_runtime_pc_hook_list, 4));
  g_runtime_pc_hook = g_runtime_pc_hook_count != 0 ? runtime_mp2k_pc_hook : nullptr;
  if (!s.options.quiet && bus.mapper.active) {
    std::printf("matrix_mapper=active physical_size=%zu aperture=%zu page_size=%zu\n", s.rom.size(), size_t{8192},
                size_t{512});
    std::fflush(stdout);
  }
  // -1 lies outside the table's 0 to 8 and so means no override.
  s.solar_override = -1;
  if (bus.solar.enabled()) {
    Session* session = &s;
    // The level is worked out at each call, so a changed override takes effect on the next read.
    // An override of 0 to 8 picks from the table (4 gives 31), otherwise the product's provider
    // answers, and without one the level is 0.
    bus.solar.level_source = [session]() -> int {
      static constexpr int kLevels[9] = {0, 8, 16, 24, 31, 63, 95, 127, 159};
      if (session->solar_override >= 0 && session->solar_override <= 8) return kLevels[session->solar_override];
      if (session->run->solar_level_provider != nullptr) return session->run->solar_level_provider();
      return 0;
    };
  }
}

void boot(Session& s) {
  HostOptions& o = s.options;
  if (!o.load_state.empty()) return;  // the loaded state decides where the guest is
  // A negative skip_intro means no explicit choice: the intro is then skipped only under HLE
  // without the keep-intro option. An explicit 1 skips it under either backend, and an explicit 0
  // plays it.
  const bool skip = o.skip_intro >= 0 ? o.skip_intro == 1 : (o.bios_hle && !o.hle_keep_intro);
  // 0x08000000 is where cartridge ROM is mapped. When the intro is not skipped, the CPU keeps the
  // reset state and starts in the BIOS.
  if (skip) runtime_boot_skip_bios(0x08000000u);
  if (!o.quiet) {
    std::printf("bios_boot=%s (%s)\n", o.bios_hle ? "HLE" : "LLE", skip ? "intro skipped" : "real intro");
    std::fflush(stdout);
  }
}


// Once per new PPU frame of a headless run, from the present callback or
// after a step: the frame counts as seen and the write watch ticks.
bool headless_new_frame(Session& s) {
  // The present callback and the step loop can both report the same frame. Comparing with
  // last_frame makes the second report do nothing, so the write watch ticks once per frame.
  const uint64_t frame = s.machine->ppu.frame_counter();
  if (frame == s.last_frame) return false;
  s.last_frame = frame;
  wram_watch_tick(s.wram_watch);
  return true;
}

// Headless bounded or step-limited run, then its shutdown.
int run_headless(Session& s, bool present_in_place) {
  HostOptions& o = s.options;
  // A negative step count becomes 0 and the loop body never runs; without a step option, the limit
  // is too large to matter.
  const int64_t step_limit = o.steps_given ? std::max<int64_t>(o.steps, 0) : std::numeric_limits<int64_t>::max();
  const int64_t frame_limit = o.frames;
  const bool bounded = o.frames_given && o.frames >= 0;
  InputSources inputs;
  if (!setup_input_sources(inputs, o.quiet != 0)) return 1;
  SavestateService states(s, false, inputs.replay_on);
  SessionReplay replay(s, states);
  // A nonzero code is handed back as the exit code before the guest has run a step.
  if (const int code = replay.start(false, present_in_place)) return code;
  // A resumed suspend state sets the last frame back by one: kept below.
  s.last_frame = s.machine->ppu.frame_counter();
  if (!states.resume_at_startup()) return 1;
  setup_demo_input(inputs, true);
  // Taken after the resume, so the frame limit counts frames of this run: resuming at frame 5000
  // with a limit of 60 ends at 5060.
  s.start_frame = s.machine->ppu.frame_counter();

  // Verification takes the callback for itself and goes first, whether or not presenting in place
  // was asked for. Its result tells the runtime whether to quit.
  if (replay.verifying()) {
    Session* session = &s;
    runtime_set_present_callback([session, &replay, frame_limit]() {
      const bool quit = replay.headless_step('h', frame_limit);
      headless_new_frame(*session);
      return quit;
    });
  } else if (bounded && present_in_place && !inputs.demo.active && !inputs.replay_on) {
    // Scripted and replayed input is applied between steps, so the guest must unwind each frame.
    std::fprintf(stderr,
                 "[tessel:runtime] headless present-in-place ON (unwind at final frame only; "
                 "TESSEL_PRESENT_IN_PLACE=0 to disable)\n");
    Session* session = &s;
    runtime_set_present_callback([session, frame_limit]() {
      const uint64_t frame = session->machine->ppu.frame_counter();
      // The callback can fire without a new frame; the save tick runs only when the counter has
      // moved.
      if (headless_new_frame(*session)) save_tick(*session, frame);
      // With start frame 100 and a limit of 3, quit is set once the counter reads 103. It is
      // stored in the session as well as returned, so the step loop stops too.
      if (frame - session->start_frame >= static_cast<uint64_t>(frame_limit)) session->quit = true;
      return session->quit;
    });
  }
  runtime_mark_host_stack();
  // The loop applies input only after a step, so the first replayed input has to be in place
  // before the guest starts.
  if (inputs.replay_on) apply_step_input(inputs, s.machine->bus.io, s.machine->ppu.frame_counter());
  const auto wall_start = std::chrono::steady_clock::now();

  for (int64_t iteration = 0; iteration < step_limit; ++iteration) {
    if (s.quit) break;
    if (!frame_step(s)) break;
    const uint64_t frame = s.machine->ppu.frame_counter();
    apply_step_input(inputs, s.machine->bus.io, frame);
    widescreen_sidecar_step(s);
    if (replay.verifying()) replay.headless_step('l', frame_limit);
    // Does nothing when the present callback has already counted this frame.
    headless_new_frame(s);
    save_tick(s, frame);
    // Ends bounded runs that have no callback of their own, such as scripted input. When both a
    // step and a frame limit are given, whichever is reached first ends the run.
    if (bounded && frame - s.start_frame >= static_cast<uint64_t>(frame_limit)) break;
  }

  // Covers the loop alone, not start-up or shutdown, on a clock that system time changes do not
  // move.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return finish_loop_session(s, LoopEnd{states, replay, "bounded_run", seconds, nullptr, {}});
}

// TCP-driven: the core thread runs the guest, this thread serves the debug server.
int run_tcp_driven(Session& s) {
  // The savestate service lives only in this block, so it is gone before the core thread takes
  // over the guest.
  if (!s.options.load_state.empty()) {
    // --load-state is the starting state here too; the suspend state is not resumed in this mode.
    SavestateService states(s, false, false);
    if (!states.resume_at_startup()) return 1;
  }
  CoreThread core(s);
  // Set before start(), so the thread has the callback from its first frame.
  if (s.wram_watch.file != nullptr) core.control().after_vblank = [&s] { wram_watch_tick(s.wram_watch); };
  // Even when the thread does not start, the battery save is flushed and the dumps are written
  // before the failure is returned.
  if (!core.start()) {
    err("could not start the core thread");
    final_flush(s);
    write_exit_dumps(s);
    return 1;
  }
  // The callbacks refer to the local core by reference, so they must not be used after this
  // function returns.
  DrivenCore driven;
  driven.step_frame = [&core] { return core.step_frame(); };
  driven.step_instruction = [&core](std::string& error) { return core.step_instruction(error); };
  driven.resume = [&core] { core.resume(); };
  driven.park = [&core](int timeout_ms) { return core.park(timeout_ms); };
  driven.request = [&core] { return core.request(); };
  driven.run_status = [&core] { return core.run_status(); };
  TcpDebugServerControl control;
  const TcpDebugServerContext ctx = make_driven_context(s, driven);
  const bool served = tcp_debug_server(control, static_cast<uint16_t>(s.options.tcp_port), ctx);
  // The guest has to be stopped before the flush and the dumps, which read state that the core
  // thread would otherwise still be changing.
  core.stop();
  final_flush(s);
  write_session_diagnostics(*s.run, "exit", s.machine->ppu.frame_counter());
  write_exit_dumps(s);
  return (served && !s.flush_failed) ? 0 : 1;
}

// Fills a launch configuration from the verified images and options and returns the launcher's
// result. It runs before a machine is created or the runtime attached. Refusals are thrown, and
// run_game does not catch them, so its caller has to.
int run_netplay(Session& s, const HostOptions& o) {
  const RunOptions& r = *s.run;
  NetplayHandoff& handoff = *r.netplay;
  // Netplay checks against the product's own hash, not one from the config file, and a product
  // without a hash is refused. The BIOS must be the retail one even if the options expect another.
  const bool rom_ok = r.expected_rom_sha1 != nullptr && lowercase_copy(r.expected_rom_sha1) == s.rom_sha1;
  if (!handoff.launch || !rom_ok || s.bios.digest_text != kRetailBiosSha1) {
    throw std::runtime_error("netplay requires this build's original ROM and retail BIOS");
  }
  // Since a given limit must be at least 1, the 0 stored in frame_limit below can stand for no
  // limit.
  if (o.frames_given && o.frames < 1) throw std::invalid_argument("invalid netplay frame limit");
  SaveConfig save;
  std::string error;
  if (!resolve_save_config(s.header.save_type, o.save_type, o.save_type_given != 0, o.save_size,
                           std::getenv("TESSEL_SAVE_TYPE"), save, &error)) {
    throw std::runtime_error(error);
  }
  auto wide = [](const std::string& text) { return fs::path(text).wstring(); };
  NetplayLaunchConfig c;
  // The BIOS and ROM are lent by pointer, not copied. They belong to the Session, which lives
  // until run_game returns.
  c.bios = &s.bios;
  c.rom = &s.rom;
  c.expected_rom_sha1 = r.expected_rom_sha1;
  c.title = r.title != nullptr ? r.title : "GBA";
  c.screen = o.screen;
  c.save_type = save.type;
  c.save_size = save.size;
  c.save_source = save.source;
  c.save_path = wide(o.save_path.empty() ? default_save_path(o.rom_path) : o.save_path);
  c.exe_dir = wide(program_directory(s.argv0));
  c.rom_path = wide(o.rom_path);
  c.bios_path = wide(o.bios_path);
  c.scale = 3;
  c.fullscreen = o.fullscreen;
  c.volume = 100;
  c.internal_resolution = 1;
  c.frame_limit = o.frames_given ? static_cast<uint32_t>(o.frames) : 0;
  c.linear_filter = o.linear_filter;
  c.sharp_filter = o.sharp_filter;
  c.fps_in_title = r.fps_in_title;
  c.affine_filter = o.affine_filter;
  return handoff.launch(handoff, c);
}

}  // namespace

// Settings are layered: the product's values, then the config file, then the command line, then
// the environment flags. Each stage returns 1 on failure; by then the scope objects built so far
// clean up after themselves. Keep the locals in their order, because they are destroyed in
// reverse.
int run_game(int argc, char** argv, const RunOptions& run) {
  // Whatever an earlier session of this process left, this one starts as a fresh process would.
  runtime_begin_session();
  // Declared before the attachment and the self-heal scope, so it is destroyed after them, while
  // they still point into its machine and BIOS.
  auto session = std::make_unique<Session>();
  Session& s = *session;
  s.run = &run;
  s.argv0 = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
  for (int i = 0; argv != nullptr && i < argc; ++i) s.arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  HostOptions& o = s.options;

  if (run.title != nullptr && run.title[0] != '\0') o.title = run.title;
  if (run.expected_rom_sha1 != nullptr && run.expected_rom_sha1[0] != '\0') {
    o.expected_rom_sha1 = lowercase_copy(run.expected_rom_sha1);
  }
  if (run.expected_rom_crc32 != 0) o.expected_rom_crc32 = run.expected_rom_crc32;

  // The config path is picked out of the arguments ahead of the full parse, because the file must
  // be read first for the command line to override it.
  scan_config_path(argc, argv, o);
  std::string error;
  std::vector<std::string> config_warnings;
  const bool config_read = load_game_config(o, &error, &config_warnings);
  for (const std::string& warning : config_warnings) err(warning);
  if (!config_read) {
    // A config file that does not exist is no error and the run goes on with what it has. One that
    // exists but cannot be loaded ends the start. The error_code overload keeps the check from
    // throwing.
    std::error_code ec;
    if (fs::exists(fs::status(o.config_path, ec))) {
      err(error);
      return 1;
    }
  }
  if (!parse_command_line(argc, argv, o, &error)) {
    err(error);
    return 1;
  }

  // NaN, infinity, zero and negative factors fall back to 1, which leaves the user's sensitivity
  // unchanged.
  s.gyro_calibration =
      (std::isfinite(run.gyro_calibration) && run.gyro_calibration > 0) ? run.gyro_calibration : 1.0f;
  if (run.report_gyro_sensitivity && s.gyro_calibration != 1.0f) {
    std::fprintf(stderr, "gyro_sensitivity: user=%.2fx calibration=%.2f effective=%.2fx\n", o.gyro_sensitivity,
                 s.gyro_calibration, o.gyro_sensitivity * s.gyro_calibration);
  }
  const bool netplay = run.netplay != nullptr && run.netplay->enabled;

  ImageSpec bios_spec;
  bios_spec.label = "GBA BIOS";
  bios_spec.filters = {{"GBA BIOS (*.bin;*.BIN)", "*.bin;*.BIN"}, {"All Files (*.*)", "*"}};
  bios_spec.dialog_title = "Select your GBA BIOS dump (gba_bios.bin)";
  bios_spec.config_name = "bios.cfg";
  bios_spec.expected_size = gba::GbaBios::kSize;
  bios_spec.expected_sha1 = o.expected_bios_sha1.empty() ? kRetailBiosSha1 : o.expected_bios_sha1;
  bios_spec.expected_crc32 = o.expected_bios_crc32;
  bios_spec.remember = run.remember_images != 0;
  bios_spec.option = "--bios";
  ImageLoad bios_image = resolve_image(o.bios_path, bios_spec, s.argv0);
  if (!bios_image.ok) {
    err("BIOS resolution failed: " + bios_image.error);
    return 1;
  }
  o.bios_path = bios_image.path;
  // The resolver's bytes are released here, since load_bios below reads the file from the resolved
  // path.
  bios_image.bytes = {};

  // Checked before the ROM is looked for, so the user is not asked to pick a file that could not
  // be verified.
  if (o.expected_rom_sha1.empty()) {
    err("missing expected ROM SHA-1; refusing to launch (per-game TOML must set [rom].sha1)");
    return 1;
  }
  ImageSpec rom_spec;
  rom_spec.label = o.title.empty() ? "game ROM" : o.title;
  rom_spec.filters = {{"GBA ROM (*.gba;*.GBA)", "*.gba;*.GBA"}, {"All Files (*.*)", "*"}};
  rom_spec.dialog_title = "Select the game ROM (.gba)";
  rom_spec.config_name = "rom.cfg";
  rom_spec.max_size = kMaxRomSize;
  rom_spec.expected_sha1 = o.expected_rom_sha1;
  rom_spec.expected_crc32 = o.expected_rom_crc32;
  // The session runs no other cartridge: a mismatch is refused here, before it is remembered.
  rom_spec.strict = true;
  rom_spec.remember = run.remember_images != 0;
  rom_spec.option = "--rom";
  ImageLoad rom_image = resolve_image(o.rom_path, rom_spec, s.argv0);
  if (!rom_image.ok) {
    err("ROM resolution failed: " + rom_image.error);
    return 1;
  }
  o.rom_path = rom_image.path;
  if (run.images_resolved != nullptr) run.images_resolved(o.bios_path, o.rom_path);

  // Chooses a mode when no limit, TCP port or netplay does. With no window choice either, a quiet
  // windowed session opens; with the window explicitly off, one frame is run headless, unless a
  // replay diagnostic sets its own length.
  if (!netplay && !o.steps_given && !o.frames_given && o.tcp_port < 1) {
    if (!o.window_choice_given) {
      o.window = 1;
      o.quiet = 1;
    } else if (!o.window && o.replay_diagnostic.empty()) {
      o.frames = 1;
      o.frames_given = 1;
    }
  }

  if (!gba::load_bios(s.bios, o.bios_path, "", &error)) {
    err(error);
    return 1;
  }
  // The resolver's copy is the file as verified; reading it again would race a change on disk.
  s.rom = std::move(rom_image.bytes);
  if (s.rom.size() < kMinRomSize || s.rom.size() > kMaxRomSize) {
    std::fprintf(stderr, "[tessel:runtime] invalid ROM size: %zu bytes\n", s.rom.size());
    return 1;
  }
  // The hash is taken over the very bytes that will run, and the comparison and netplay both use
  // it.
  s.rom_sha1 = gba::sha1_hex(gba::sha1(s.rom.data(), s.rom.size()));
  if (s.rom_sha1 != lowercase_copy(o.expected_rom_sha1)) {
    err("ROM SHA-1 mismatch: got " + s.rom_sha1 + " expected " + o.expected_rom_sha1);
    return 1;
  }
  s.header = gba::parse_rom_header(s.rom.data(), s.rom.size());
  if (!s.header.header_ok) {
    err("invalid ROM header: " + s.header.error);
    return 1;
  }
  // Netplay leaves here with checked images, before this session creates a machine or attaches the
  // runtime.
  if (netplay) return run_netplay(s, o);

  if (!o.quiet) {
    std::printf("bios_loaded sha1=%s size=%zu\n", s.bios.digest_text.c_str(), size_t{gba::GbaBios::kSize});
    std::printf("rom_loaded sha1=%s size=%zu title=\"%s\" code=%s entry=0x%08x save=%s signature=%s\n",
                s.rom_sha1.c_str(), s.rom.size(), s.header.title.c_str(), s.header.game_code.c_str(),
                s.header.entry_word, gba::save_type_name(s.header.save_type), s.header.signature.c_str());
    std::fflush(stdout);
  }

  s.machine = std::make_unique<gba::Machine>();
  gba::affine_filter_enabled = o.affine_filter != 0 ? 1 : 0;
  // A resolution above 1 without the game's support function is refused outright, not lowered to
  // 1.
  if (o.internal_resolution > 1 && run.hires_support == nullptr) {
    std::fprintf(stderr, "This game has not enabled higher internal resolution.\n");
    return 1;
  }
  s.machine->ppu.set_internal_resolution(o.internal_resolution, run.hires_support);
  report_hires_fallback(s);
  s.machine->bus.bios = &s.bios;

  // The BIOS flags must be settled before the backend is chosen just below and before boot()
  // decides about the intro.
  apply_env_flag("TESSEL_BIOS_HLE", o.bios_hle);
  apply_env_flag("TESSEL_BIOS_HLE_KEEP_INTRO", o.hle_keep_intro);
  apply_env_flag("TESSEL_BIOS_SKIP_INTRO", o.skip_intro);
  runtime_set_bios_backend(o.bios_hle ? RUNTIME_BIOS_BACKEND_HLE : RUNTIME_BIOS_BACKEND_LLE);
  if (!o.quiet) std::printf("bios_backend=%s\n", runtime_bios_backend_name(runtime_bios_backend()));
  std::printf("scanline_backend=HLE (tile-span native-color composition)\n");
  if (!o.quiet) std::printf("dma_ram_backend=%s\n", gba::dma_ram_backend_name());
  std::printf("hd_sampler_backend=%s\n", gba::hd_sampler_backend_name());
  std::fflush(stdout);

  bool force = false;
  apply_env_flag("TESSEL_FORCE_INTERP", force);
  s.force_interp = force;
  std::fprintf(stderr, "cpu_backend=%s\n", force ? "interpreter (TESSEL_FORCE_INTERP)" : "static-recompiled");
  // Strict static mode and a forced interpreter contradict each other, so the start is refused
  // instead of one silently winning.
  if (env_on("TESSEL_STRICT_STATIC") && force) {
    std::fprintf(stderr, "force_interp=REJECTED strict static mode requires the generated native backend\n");
    return 1;
  }
  std::printf("scanline_backend=HLE (tile-span native-color composition)\n");
  if (!o.quiet) {
    std::printf("force_interp=%s\n", force ? "ENABLED" : "DISABLED");
    if (force) std::printf("force-interp: main-thread instructions interpreted (korrel backend disabled)\n");
  }
  std::fflush(stdout);

  bool unlimited = false;
  apply_env_flag("TESSEL_WS_WIP", unlimited);
  apply_env_flag("TESSEL_RESIZE_VIEW", o.resize_view);
  apply_env_flag("TESSEL_TOUCH_EMULATION", o.touch_emulation);
  apply_env_flag("TESSEL_VIEW_DENSITY", o.view_density);
  if (const char* v = run.observe_port_from_environment ? std::getenv("TESSEL_TCP_OBSERVE") : nullptr) {
    int32_t port = 0;
    if (parse_int_text(v, port) && port >= 1 && port <= 65535) o.tcp_observe_port = static_cast<uint32_t>(port);
  }
  if (const char* v = std::getenv("TESSEL_VIEW_ZOOM")) {
    float zoom = 0;
    // NaN fails both comparisons, so it is ignored like a value outside 0.25 to 4 and the
    // configured zoom stays.
    if (parse_float_text(v, zoom) && zoom >= 0.25f && zoom <= 4.0f) o.view_zoom = zoom;
  }
  view_setup(s, unlimited);
  configure_devices(s);

  // The cartridge is already in the bus and the guest has not run yet, so the game sees its save
  // from the first instruction. The product is told of a refusal only when there is a reason to
  // pass on.
  SaveFileRefusal refused;
  if (!load_battery_save(s.machine->bus, s.header, o, std::getenv("TESSEL_SAVE_TYPE"), &s.save_config, &refused)) {
    if (run.save_file_refused != nullptr && !refused.what.empty()) run.save_file_refused(refused.path, refused.what);
    return 1;
  }

  RuntimeAttachment attachment(&s.machine->bus, &s.machine->ppu);
  // Must come before boot(): clearing the CPU afterwards would wipe the entry point that an intro
  // skip has set.
  reset_cpu_for_bios_boot();
  self_heal_reset_misses();
  // After the entry hook was cleared.
  ws_probe_arm();
  if (unlimited) ws_sidecar_arm();
  runtime_schedule_next_event(&s.machine->bus, &s.machine->ppu);
  // Set after the attachment is built; its destructor puts the flag back to 0.
  g_force_interp_all = s.force_interp ? 1 : 0;
  boot(s);
  start_self_heal_reports(s);
  SelfHealScope self_heal(s.rom_sha1, s.bios);

  // Cheats are written at every frame start, before the game's frame hook.
  const std::vector<CheatPatch> cheats = cheats_from_env(s.machine->bus);
  s.cheats_active = !cheats.empty();
  if (!cheats.empty() || run.frame_hook != nullptr) {
    Session* session = &s;
    const std::vector<CheatPatch>* patches = &cheats;
    runtime_set_frame_start_callback([session, patches]() {
      apply_cheats(*patches);
      emit_frame_view(*session);
    });
    // The first view goes out at once, before the guest has run; the later ones come from the
    // frame-start callback.
    emit_frame_view(s);
  }
  if (run.keyinput_provider != nullptr) {
    // Read once here and captured by value, so the replay state stays the same for the whole
    // session.
    const bool replaying = gba::env_text("TESSEL_INPUT_REPLAY") != nullptr;
    if (!o.quiet) {
      std::printf("touch_policy=ENABLED claims=0x%x%s\n", run.touch_claims, replaying ? " (suspended: input replay)" : "");
      std::fflush(stdout);
    }
    touch_state().set_claims(run.touch_claims);
    set_headless_touch_layout(s);
    Session* session = &s;
    runtime_set_vblank_callback([session, replaying]() { run_key_input_provider(*session, replaying); });
  }

  wram_watch_setup(s.wram_watch, s.machine->bus);

  // The modes are tried in a fixed order: a native main wins over the TCP server, which wins over
  // the window, and headless is what remains.
  if (run.native_main != nullptr) {
    // The inner block ends the native frame session before the final flush and the dumps.
    int result = 1;
    {
      NativeFrameSession native(s);
      result = native.run(run.native_main);
    }
    final_flush(s);
    write_session_diagnostics(run, "exit", s.machine->ppu.frame_counter());
    write_exit_dumps(s);
    // A failed battery flush overrides the native main's own result.
    return s.flush_failed ? 1 : result;
  }
  if (o.tcp_port >= 1) {
    return run_tcp_driven(s);
  }
  if (o.window) return run_windowed(s);
  const char* pip = std::getenv("TESSEL_PRESENT_IN_PLACE");
  // Only a value beginning with 0 turns this off; unset, empty or 1 leaves it on. An armed sidecar
  // also turns it off, because its step runs in the headless loop after frame_step returns, and so
  // needs the guest to come back each time.
  const bool present_in_place = !(pip != nullptr && pip[0] == '0') && !ws_sidecar_armed();
  return run_headless(s, present_in_place);
}

}  // namespace tessel
