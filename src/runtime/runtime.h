// Host-side runtime interface: machine attachment, timing records, session
// callbacks, logs and hooks that only C++ code uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/runtime_abi.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

// The five counters saved with native frame snapshots, in this order.
struct RuntimeTiming {
  uint64_t cycles;
  uint64_t vblank_count;
  uint64_t last_presented_vblank;
  uint64_t pending_cycles;
  int64_t event_countdown;
};

// The last guest read of the I/O region.
struct RuntimeLastIo {
  uint32_t addr;
  uint32_t width;
  uint32_t pc;
};

struct IrqLogRecord {
  uint64_t cycles;
  uint32_t src;  // IE AND IF at entry
  uint32_t ret;
  uint32_t cpsr;  // before entry
  uint32_t from_halt;
};

struct SwiLogRecord {
  uint64_t cycles;
  uint32_t imm;
  uint32_t ret;
  uint32_t r0, r1, r2;
  uint32_t lr;
  uint32_t iwflags;  // word at 0x03007FF8
};

extern "C" {

// ---- Machine attachment and timing ----
extern gba::GbaBus* g_runtime_bus;
extern gba::GbaPpu* g_runtime_ppu;
extern uint64_t g_runtime_last_presented_vblank;
extern uint64_t g_runtime_pending_cycles;
extern int64_t g_runtime_event_countdown;
// Tests: nonzero makes every picture-unit boundary a scheduler stop, as a reference
// for the stops GbaPpu::cycles_to_stop leaves out.
extern uint8_t g_runtime_stop_at_every_boundary;
extern uint8_t g_runtime_in_catchup;
extern uint64_t g_runtime_side_effect_count;
extern RuntimeLastIo g_runtime_last_io;
extern uint64_t g_runtime_state_epoch;
extern uint64_t g_runtime_restore_count;
// Debug counters: SWIs entered (recompiled or high-level BIOS) and vblank
// interrupt requests raised (IF bit 0 set with DISPSTAT's vblank IRQ enabled).
extern uint64_t g_runtime_swi_entries;
extern uint64_t g_runtime_vblank_irqs_raised;
extern uint32_t g_runtime_periodic_tick_count;

void runtime_attach_bus(gba::GbaBus* bus);
void runtime_attach_ppu(gba::GbaPpu* ppu);
gba::GbaBus* runtime_bus(void);
void runtime_advance_devices(gba::GbaBus* bus, gba::GbaPpu* ppu, uint64_t n);
void runtime_schedule_next_event(gba::GbaBus* bus, gba::GbaPpu* ppu);
void runtime_account_dma_cycles(gba::GbaBus* bus, gba::GbaPpu* ppu);
// For an I/O address: the devices caught up to the current cycle, as the bus entry
// points do before every I/O access (a data access of the interpreter bridge).
void runtime_io_catch_up(uint32_t addr);
void runtime_save_timing(RuntimeTiming* out);
void runtime_restore_timing(const RuntimeTiming* timing);
void runtime_restore_timing_counters(const RuntimeTiming* timing);
// While the CPU is halted, ticks from scheduler stop to scheduler stop (the event
// countdown, which counts the pending cycles too), so it wakes exactly at the stop
// that raises its interrupt; at most `budget` cycles. The sound unit has no stops:
// it closes every batch a tick crosses, in order. Returns the cycles ticked.
uint32_t runtime_advance_halted(uint32_t budget);

// ---- Static dispatch tables ----
// Bound by name to the generated builds' g_bios_dispatch_table / g_cart_dispatch_table
// and their counts (weak: a program without generated code has none).
extern const NativeDispatchEntry* g_runtime_bios_dispatch_table;
extern uint32_t g_runtime_bios_dispatch_count;
extern const NativeDispatchEntry* g_runtime_cart_dispatch_table;
extern uint32_t g_runtime_cart_dispatch_count;
// The BIOS units stand for the image they were generated from (its SHA-1 is in the units):
// with another BIOS on the attached bus their table is set aside, so that BIOS runs through
// the interpreter bridge. Run by runtime_attach_bus; a table put in place by hand is kept.
void runtime_check_bios_units(void);

struct DispatchCacheSlot {
  const NativeDispatchEntry* table;
  const NativeDispatchEntry* entry;
};
struct NativeRamCacheSlot {
  uint32_t pc;
  uint32_t base;
  const NativeRamKey* key;
};
struct NativeRamMatchContext {
  uint8_t thumb;
  uint8_t in_cart;
  uint32_t pc;  // the looked-up PC, for the trace
};
extern DispatchCacheSlot g_runtime_dispatch_cache[4096];
extern NativeRamCacheSlot g_runtime_native_ram_cache[256];
extern const NativeRamFunction* g_runtime_native_ram_functions;
extern uint32_t g_runtime_native_ram_function_count;
extern const NativeRamKey* g_runtime_native_ram_keys;
extern uint32_t g_runtime_native_ram_key_count;
bool runtime_native_ram_function_matches(const NativeRamMatchContext* context,
                                         const NativeRamKey* key, uint32_t base);

// ---- Execution hooks ----
// Claims (pc with bit 0 clear, thumb) for the reference interpreter; null by default.
extern bool (*g_runtime_force_interp_hook)(uint32_t pc, uint32_t thumb);
// Consulted after the native-RAM functions; null: no such hook is installed.
extern const NativeDispatchEntry* (*g_runtime_ram_dispatch_hook)(uint32_t pc, uint32_t thumb);
bool runtime_multiplayer_active(void);
const char* runtime_code_symbol_at(uint32_t addr, unsigned* offset);
const char* runtime_data_symbol_at(uint32_t addr, unsigned* offset);

// ---- Call-return stack ----
extern uint64_t g_runtime_call_evictions;
uint32_t runtime_call_return_low_water(void);

// ---- Yield and callbacks ----
extern uint8_t g_runtime_stop_requested;
extern uint8_t g_runtime_deferred_unwind;
extern uint8_t g_runtime_in_present_callback;
extern uintptr_t g_runtime_host_stack_mark;
bool runtime_should_yield_bool(void);
void runtime_set_present_callback(std::function<bool()> callback);
void runtime_set_vblank_callback(std::function<void()> callback);
void runtime_set_frame_start_callback(std::function<void()> callback);
void runtime_set_periodic_callback(std::function<void()> callback);
void runtime_mark_host_stack(void);
void runtime_request_present_unwind(void);
size_t runtime_present_stack_budget(void);
uint32_t runtime_present_call_depth_limit(void);

// ---- Interrupts and SWIs ----
void runtime_swi_ledger_save(std::vector<uint64_t>* out);
// Throws std::invalid_argument("invalid SWI continuation depth") above 64 entries.
void runtime_swi_ledger_restore(const std::vector<uint64_t>& entries);
uint32_t runtime_swi_ledger_count(void);
// After a run step, with no guest code on the host stack: the guest's own state
// when interrupt levels were left behind during the step (see interrupts.cpp).
void runtime_irq_settle(void);
uint32_t runtime_irq_log_count(void);
uint32_t runtime_irq_log_copy_recent(IrqLogRecord* out, uint32_t n);
uint32_t runtime_swi_log_count(void);
uint32_t runtime_swi_log_copy_recent(SwiLogRecord* out, uint32_t n);
bool runtime_swi_log_enabled(void);

// ---- Idle-loop elision ----
extern uint8_t g_runtime_idle_elision;
extern uint64_t g_runtime_idle_iterations;
extern uint64_t g_runtime_idle_cycles;
extern uint64_t g_runtime_idle_skips;
extern uint64_t g_runtime_vcount_spin_elisions;
size_t runtime_idle_site_count(void);
void runtime_idle_reset_sites(void);

// ---- Self-heal path (fallbacks report and abort) ----
bool self_heal_run_overlay(uint32_t pc, uint32_t thumb);
void runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t stop_a, uint32_t stop_b);
[[noreturn]] void runtime_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Null in the products. A program that runs untrusted guests in-process (a fuzz
// target) takes the fatal report's message here, before anything is written;
// the hook must not return to the guest (it unwinds to its own driver).
extern void (*g_runtime_fatal_hook)(const char* message);
// Nonzero while a loaded state runs on trial on a machine of its own: named
// guest hooks, the miss log, self-heal and the dumps before a fatal report
// stay out of it.
extern int g_runtime_trial;

}  // extern "C"

namespace tessel {

// Guest threads need deep host stacks: generated code nests host frames.
constexpr size_t kGuestThreadStackBytes = size_t{16} << 20;

// Runs fn on a new thread with a stack of at least stack_bytes (never less
// than kGuestThreadStackBytes) and waits for it. False when the thread could
// not be started (fn did not run).
bool run_on_guest_thread(const std::function<void()>& fn,
                         size_t stack_bytes = kGuestThreadStackBytes);

}  // namespace tessel
