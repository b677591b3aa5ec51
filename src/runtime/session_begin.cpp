#include "runtime/session_begin.h"

#include "machine/state_registry.h"

namespace tessel {

namespace {

constexpr char kEnvOnce[] = "environment switch, read once and cached for the process";

constexpr ProcessLifetimeState kProcessLifetime[] = {
    // Runtime.
    {"runtime", "g_runtime_irq_log", "interrupt log, grows until the process ends"},
    {"runtime", "g_runtime_swi_log", "SWI log, grows until the process ends"},
    {"runtime", "g_runtime_insn_fp_ring", "the fingerprint ring's allocation (a session empties the ring)"},
    {"runtime", "g_abort", "abort switches, read once at first use"},
    {"runtime", "g_runtime_idle_elision", "TESSEL_IDLE_ELISION, read once at start-up"},
    {"runtime", "vcount_spin_switch()::on", kEnvOnce},
    {"runtime", "switches()::s", "yield switches and the hang watchdog, for the process"},
    {"runtime", "g_depth_unwinds", "unwind counters, for the process"},
    {"runtime", "g_stack_unwinds", "unwind counters, for the process"},
    {"runtime", "cycle_probe()::probe", "TESSEL_CYC_LO and TESSEL_CYC_HI, read once"},
    {"runtime", "abort_irq_depth()::depth", "TESSEL_ABORT_ON_IRQ_DEPTH, read once"},
    {"runtime", "swi_log_on()::on", "TESSEL_SWI_LOG, read once"},
    {"runtime", "g_runtime_samples", "sampling profiler: runs from the first attach until exit, never reset"},
    {"runtime", "g_runtime_sampler_running", "sampling profiler"},
    {"runtime", "g_sampler_thread", "sampling profiler"},
    {"runtime", "g_sample_switch_read", "sampling profiler: TESSEL_SAMPLE, read once"},
    {"runtime", "g_sample_requested", "sampling profiler: TESSEL_SAMPLE, read once"},
    {"runtime", "g_runtime_phase_prof", "TESSEL_PHASE_PROF, read before main"},
    {"runtime", "g_runtime_phase_render_ns", "phase totals, reported at exit and never reset"},
    {"runtime", "g_runtime_phase_render_calls", "phase totals, reported at exit and never reset"},
    {"runtime", "g_gba_mod_hooks", "named guest hooks: registered at start-up, never removed"},
    {"runtime", "g_gba_mod_hook_count", "named guest hooks"},
    {"runtime", "g_gba_mod_active_hooks", "named guest hooks: enabled by the product around sessions"},
    {"runtime", "g_gba_mod_handled", "named guest hooks"},
    {"runtime", "g_runtime_native_ram_functions", "native-RAM tables, registered before main by the units"},
    {"runtime", "g_runtime_native_ram_function_count", "native-RAM tables"},
    {"runtime", "g_runtime_native_ram_keys", "native-RAM tables"},
    {"runtime", "g_runtime_native_ram_key_count", "native-RAM tables"},
    {"runtime", "g_runtime_fatal_hook", "set once by a program that runs untrusted guests"},
    // Machine.
    {"machine", "tessel::g_load_image", "the start values of the state registry, taken at load"},
    {"machine", "gba::log_unmapped()::on", kEnvOnce},
    {"machine", "gba::GbaApu::arm_mp2k_shadow()::env", kEnvOnce},
    {"machine", "gba::fifo_trace_enabled()::on", kEnvOnce},
    {"machine", "gba::immediate_watch()::w", kEnvOnce},
    {"machine", "gba::timed_watch()::w", kEnvOnce},
    {"machine", "gba::gyro_test()::t", kEnvOnce},
    {"machine", "gba::capture_switch()::on", kEnvOnce},
    {"machine", "gba::verbose_io_warnings()::on", kEnvOnce},
    {"machine", "gba::rtc_env()::env", kEnvOnce},
    {"machine", "gba::solar_env()::env", kEnvOnce},
    {"machine", "gba::capture_ring()::ring", "I/O write capture ring, process-wide"},
    {"machine", "gba::GbaIo::unhandled()::printed", "unhandled-access warnings, each printed once per process"},
    {"machine", "gba::GbaIo::unhandled()::suppressed", "unhandled-access warnings, each printed once per process"},
    {"machine", "gba::WindowCrc::get()::tables", "CRC table, built once on first use"},
    {"machine", "gba::overlay_mixer()::mixer", "host overlay mixer: one for the process, destroyed at exit"},
    {"machine", "gba::overlay_stream()::s", "host overlay mixer's stream, beside the mixer"},
    {"machine", "gba::kNoSupport", "a constant, built before main"},
    // Self-heal.
    {"selfheal", "tessel::g_table", "overlay libraries stay loaded for the process and keep its address"},
    {"selfheal", "tessel::g_ewram_capture", "RAM-capture marks: at most one capture per process"},
    {"selfheal", "tessel::g_iwram_capture", "RAM-capture marks: at most one capture per process"},
    {"selfheal", "tessel::bridge_interpret()::entry_fp_path", kEnvOnce},
    {"selfheal", "tessel::g_bridge_runaway_steps_override", "set once by a program that runs untrusted guests"},
    {"selfheal", "tessel::g_load_hook", "set once by a test program for its whole run"},
    {"selfheal", "tessel::unique_suffix()::counter", "temporary-name counter, process-wide"},
    {"selfheal", "tessel::overlay_choose_backend()::once", "compiler back-end, fixed for the process"},
    {"selfheal", "tessel::overlay_choose_backend()::probed", "compiler back-end, fixed for the process"},
    {"selfheal", "tessel::switches()::s", "miss-log switches, read again by self_heal_reset_misses"},
    {"selfheal", "tessel::g_tmp_counter", "temporary-name counter, process-wide"},
    {"selfheal", "tessel::g_not_static_printed", "the NOT_STATIC notice, printed once per process"},
    {"selfheal", "tessel::g_abort_written", "abort reports, written once per process"},
    {"selfheal", "tessel::g_handler_installed", "the SIGABRT handler, installed once"},
    {"selfheal", "tessel::g_previous_abort", "the SIGABRT handler, installed once"},
    {"selfheal", "tessel::g_previous_valid", "the SIGABRT handler, installed once"},
    {"selfheal", "tessel::g_abort_block", "the abort handler's reports, read by the signal handler"},
    {"selfheal", "tessel::g_retired_block", "the abort handler's reports, read by the signal handler"},
    {"selfheal", "runtime_fatal::in_fatal", "the fatal report, written once"},
    {"finder", "tessel::jump_tables_enabled()::enabled", kEnvOnce},
    {"finder", "tessel::jump_table_report_enabled()::report", kEnvOnce},
    // Host.
    {"host", "tessel::g_host_output_enabled", "set by the caller of run_game (the combat module's presentation)"},
    {"host", "tessel::g_borrowed_slot", "filled by the caller of run_game (the combat module's borrowed window)"},
    {"host", "tessel::g_extensions", "set by the product at start-up"},
    {"host", "tessel::g_bridge_pushes", "audio probe counters, process-wide"},
    {"host", "tessel::g_bridge_samples", "audio probe counters, process-wide"},
    {"host", "tessel::g_put_failure_reported", "reported once per process"},
    {"host", "tessel::probe_on()::on", kEnvOnce},
    {"host", "tessel::forced_drawable()::forced", "TESSEL_FORCE_DRAWABLE, read once for the process"},
    {"host", "tessel::touch_state()::state", "the touch model: from first use to exit, never reset"},
    {"host", "tessel::touch_clock_ms()::epoch", "the touch model's clock"},
    {"host", "ImGui_ImplSDL2_NewFrame()::frequency", "the performance-counter frequency, read once"},
};

}  // namespace

std::span<const ProcessLifetimeState> process_lifetime_state() { return kProcessLifetime; }

}  // namespace tessel

extern "C" void runtime_begin_session(void) { tessel::state_reset(); }
