// Bus entry points, cycle helpers, guest time and lazy device catch-up.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "armv4t/decoded_insn.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/state_registry.h"
#include "runtime/callback_slot.h"
#include "runtime/profiler.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"

namespace {

using tessel::detail::poll_set;

// Bits of the tick's slow-path gate, g_runtime_tick_gate (the inline tick reads it
// too). A periodic callback keeps the tick inline: it is checked for at
// device events.
enum : uint32_t {
  // While this bit is set, runtime_tick goes through tick_slow; its short path dereferences
  // g_runtime_bus without a null test and relies on that.
  kTickDetached = 1u << 0,  // no bus or no picture unit
  // The short path of runtime_tick logs nothing, so an active cycle probe has to send each tick
  // through tick_slow, which does.
  kTickProbe = 1u << 1,     // TESSEL_CYC_HI is set
};

}  // namespace

namespace tessel::detail {
AccountingRecord g_accounting{0, false, false, {}, {}};
}  // namespace tessel::detail

namespace {

using tessel::detail::g_accounting;

void set_tick_gate(uint32_t gate) { g_runtime_tick_gate = gate; }

// Stand-ins for the attached bus's IE/IF bytes and stolen DMA cycles.
const uint8_t g_no_irq_regs[4] = {0, 0, 0, 0};
// The tick pointers aim at these zeros while no bus is attached. They can be dereferenced without
// a null test and then show no interrupt and no stolen cycles.
const uint32_t g_no_dma_cycles = 0;
RuntimeWaits* const g_no_bus_waits = nullptr;

tessel::detail::CallbackSlot<void> g_runtime_vblank_callback;
tessel::detail::CallbackSlot<void> g_runtime_frame_start_callback;
tessel::detail::CallbackSlot<void> g_runtime_periodic_callback;
TESSEL_STATE_OBJECT(g_runtime_vblank_callback);
TESSEL_STATE_OBJECT(g_runtime_frame_start_callback);
TESSEL_STATE_OBJECT(g_runtime_periodic_callback);

// A window of guest cycles, read as decimal numbers. An upper end of zero, which is also what text
// without digits gives, switches the probe off; the lower end defaults to zero.
struct CycleProbe {
  uint64_t lo = 0;
  uint64_t hi = 0;
  CycleProbe() {
    if (const char* v = std::getenv("TESSEL_CYC_LO")) lo = std::strtoull(v, nullptr, 10);
    if (const char* v = std::getenv("TESSEL_CYC_HI")) hi = std::strtoull(v, nullptr, 10);
  }
};

// The function-local static is built on first use, so the initializer below can call this before
// main. Later changes to the environment have no effect.
const CycleProbe& cycle_probe() {
  static const CycleProbe probe;
  TESSEL_PROCESS_LIFETIME(probe, "TESSEL_CYC_LO and TESSEL_CYC_HI, read once");
  return probe;
}

// Reads the probe switches before main so the tick gate knows about them.
const bool g_probe_gate_init = [] {
  // The gate is defined further down with a constant initializer, so it already holds
  // kTickDetached when this dynamic initializer runs, and the added bit is not overwritten.
  if (cycle_probe().hi != 0) set_tick_gate(g_runtime_tick_gate | kTickProbe);
  return true;
}();

// The gate with no machine attached.
uint32_t tick_gate_start() { return kTickDetached | (cycle_probe().hi != 0 ? kTickProbe : 0u); }

tessel::detail::AccountingRecord accounting_start() { return {0, false, false, {}, {}}; }

}  // namespace

namespace tessel::detail {

// The members before the clock by their bytes, the clock by whether it was read (two runs
// never read the same): a member added before it is described with the rest.
static_assert(offsetof(AccountingRecord, periodic_last) + sizeof(AccountingRecord::periodic_last) ==
                  sizeof(AccountingRecord),
              "the clock is the last member");
static_assert(offsetof(AccountingRecord, periodic_last) ==
                  sizeof(AccountingRecord::last_io_side_effects) +
                      sizeof(AccountingRecord::periodic_installed) + sizeof(AccountingRecord::periodic_started) +
                      sizeof(AccountingRecord::unused),
              "no padding before the clock: its bytes are described");
void describe_state_value(StateOut& out, const AccountingRecord& r) {
  out.bytes(&r, offsetof(AccountingRecord, periodic_last));
  out.text(" ");
  tessel::describe_state_value(out, r.periodic_last);
}

TESSEL_STATE_START(g_accounting, accounting_start);

}  // namespace tessel::detail

namespace {

// Serves both as the initializer of g_runtime_waits and as its registered start value, so the two
// cannot drift apart.
RuntimeWaits waits_start() {
  RuntimeWaits w{};
  gba::reset_waits(w);
  return w;
}

// Called after either pointer changes, so bus and picture unit can be attached in either order.
// Only the detached bit is touched; the probe bit must survive.
void refresh_attach_gate() {
  if (g_runtime_bus != nullptr && g_runtime_ppu != nullptr) {
    set_tick_gate(g_runtime_tick_gate & ~kTickDetached);
  } else {
    set_tick_gate(g_runtime_tick_gate | kTickDetached);
  }
}

// Looks the bus up on each call, so it can stay installed after a detach. It then returns null,
// which the dispatcher treats as memory it cannot view.
const uint8_t* bus_memory_view(uint32_t addr, uint32_t size) {
  return g_runtime_bus != nullptr ? g_runtime_bus->host_span(addr, size) : nullptr;
}

inline uint32_t min_event(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Some enabled interrupt is requested (IE AND IF), whatever IME and CPSR say.
inline bool irq_requested(const gba::GbaIo& io) { return (io.stored_u16(0x200) & io.stored_u16(0x202)) != 0; }

// Whether irq_check acts on a request: IME and CPSR let it through, or the CPU
// is halted. A masked request waits for an I/O write, a PSR write or an exception.
inline bool irq_open(const gba::GbaIo& io) {
  // A halted CPU counts as open even with IME clear, because irq_check wakes it on a bare request
  // and tests IME and CPSR separately before taking the interrupt.
  return ((io.regs[0x208] & 1u) != 0 && (g_cpu.cpsr & CPSR_I_BIT) == 0) || io.halted != 0;
}

// The next moment something must happen at its own time. The sound unit is no
// such moment: nothing outside it sees its batches close, and it closes every
// batch a step crosses in order. Nor are the picture unit's boundaries that only
// move its counters (GbaPpu::cycles_to_stop). Whatever reads or writes those
// devices (I/O access, timer overflow, DMA, the frame callbacks) comes after the
// pending cycles are given. The catch-up steps from stop to stop as well: the
// boundaries between them only move the picture unit's counters.
inline uint32_t next_event(gba::GbaBus* bus, gba::GbaPpu* ppu) {
  // The nearest distance wins: with the picture unit 960 cycles away, a timer 300 and the serial
  // port 5000, the result is 300.
  uint32_t e = g_runtime_stop_at_every_boundary != 0 ? ppu->cycles_to_event()
                                                     : ppu->cycles_to_stop(bus->io.dispstat());
  e = min_event(e, bus->io.cycles_to_timer_event());
  e = min_event(e, bus->io.serial_cycles_to_event());
  // Zero is raised to one so that the countdown is always set to a positive value; the next tick
  // of one cycle or more then brings it to zero or below and runs the events.
  return e == 0 ? 1u : e;
}

inline void give_pending(gba::GbaBus* bus, gba::GbaPpu* ppu) {
  if (g_runtime_pending_cycles != 0) {
    const uint64_t n = g_runtime_pending_cycles;
    // The counter is cleared before the devices run, because a DMA accounted during the catch-up
    // adds new pending cycles, and clearing afterwards would drop them. The countdown needs no
    // change here: the ticks already subtracted these cycles from it.
    g_runtime_pending_cycles = 0;
    runtime_advance_devices(bus, ppu, n);
  }
}

// Cartridge space outside the GPIO port, the BIOS and work RAM read without side effects.
inline bool read_has_side_effect(uint32_t addr) {
  // The answer feeds the side-effect count in bus_read. Regions not singled out here, such as I/O
  // and video memory, are counted as having an effect.
  const uint32_t region = addr >> 24;
  if (region == 0x02 || region == 0x03 || addr < 0x4000u) return false;
  if (region >= 0x08 && region <= 0x0D) {
    // The mask folds the cartridge mirrors onto one 32 MB image: 0x0A0000C4 becomes offset 0xC4
    // and counts, while 0x08000100 becomes 0x100 and does not.
    const uint32_t off = addr & 0x1FFFFFFu;
    return off >= 0xC0u && off <= 0xCBu;
  }
  return true;
}

inline void io_catch_up(uint32_t addr) {
  // Only addresses with top byte 0x04 need the devices brought up to the present. In probe mode
  // ticks are counted apart from guest time, so an access must not move the devices either.
  if ((addr & 0xFF000000u) == 0x04000000u && g_runtime_probe_mode == 0 && g_runtime_bus != nullptr &&
      g_runtime_ppu != nullptr && g_runtime_pending_cycles != 0) {
    give_pending(g_runtime_bus, g_runtime_ppu);
  }
}

template <uint32_t W>
inline uint32_t bus_read(uint32_t addr) {
  // Taken before the catch-up, so that the difference stored below covers it too. An I/O read with
  // nothing pending records 1; if a catch-up raises the count once, it records 2.
  const uint64_t side_before = g_runtime_side_effect_count;
  io_catch_up(addr);
  if (read_has_side_effect(addr)) ++g_runtime_side_effect_count;
  const uint32_t pc = g_cpu.R[15];
  if ((addr >> 24) == 0x04) {
    g_runtime_last_io = RuntimeLastIo{addr, W, pc};
    g_accounting.last_io_side_effects = static_cast<uint32_t>(g_runtime_side_effect_count - side_before);
  }
  uint32_t value = 0;
  if (gba::GbaBus* bus = g_runtime_bus) {
    // The bus is told who is reading before each access. R15 below 0x4000 means that BIOS code is
    // running, which on the GBA is the condition for reading the BIOS itself.
    bus->bios_readable = pc < 0x4000u ? 1 : 0;
    bus->access_pc = pc;
    bus->access_thumb = (g_cpu.cpsr & CPSR_T_BIT) ? 1 : 0;
    if constexpr (W == 1) {
      value = bus->read_u8(addr);
    } else if constexpr (W == 2) {
      value = bus->read_u16(addr);
    } else {
      value = bus->read_u32(addr);
    }
  }
  if (g_runtime_trace_enabled && (addr >> 24) >= 0x0E) {
    runtime_trace_event(RUNTIME_TRACE_MEM_READ, pc, addr, value, W);
  }
  return value;
}

template <uint32_t W>
inline void bus_write(uint32_t addr, uint32_t value) {
  // The devices must reach the present before the write lands, or cycles that ran under the old
  // register value would be replayed under the new one.
  io_catch_up(addr);
  if (gba::GbaBus* bus = g_runtime_bus) {
    if constexpr (W == 1) {
      bus->write_u8(addr, static_cast<uint8_t>(value));
    } else if constexpr (W == 2) {
      bus->write_u16(addr, static_cast<uint16_t>(value));
    } else {
      bus->write_u32(addr, value);
    }
  }
  ++g_runtime_side_effect_count;
  // An I/O write can start a DMA, halt the CPU or move the next timer or picture event, so the
  // countdown computed before it no longer holds.
  if ((addr >> 24) == 0x04) runtime_io_write_resync();
}

void run_periodic() {
  const auto now = std::chrono::steady_clock::now();
  // The first call only starts the clock, so a callback does not run until at least 8 ms after it.
  if (!g_accounting.periodic_started) {
    g_accounting.periodic_started = true;
    g_accounting.periodic_last = now;
    return;
  }
  if (now - g_accounting.periodic_last >= std::chrono::nanoseconds(8000000)) {
    // Stored before the callback runs, so the callback's own duration counts towards the next
    // interval. The interval starts at the actual call: one made at 11 ms makes the next due at 19
    // ms, not 16 ms.
    g_accounting.periodic_last = now;
    g_runtime_periodic_callback();
  }
}

// IE AND IF is nonzero: wake a halted CPU, then take the IRQ when IME and CPSR allow.
__attribute__((noinline)) void irq_check(gba::GbaBus* bus, gba::GbaPpu* ppu) {
  gba::GbaIo& io = bus->io;
  bool woke = false;
  // Waking does not depend on IME or CPSR. The older pending cycles go to the devices first, then
  // the seven wake cycles, so events keep their order in guest time. Those seven bypass the
  // countdown, hence the new schedule.
  if (io.halted) {
    io.halted = 0;
    woke = true;
    give_pending(bus, ppu);
    runtime_cycle_probe("irq_wake", 7);
    g_runtime_cycles += 7;
    runtime_advance_devices(bus, ppu, 7);
    runtime_schedule_next_event(bus, ppu);
  }
  // The request is tested again because the wake cycles may have run devices and callbacks since
  // the caller looked.
  if ((io.regs[0x208] & 1u) != 0 && (g_cpu.cpsr & CPSR_I_BIT) == 0 && irq_requested(io)) {
    g_runtime_irq_from_halt = woke ? 1 : 0;
    runtime_irq(g_cpu.R[15]);
  }
}

// The rest of a tick once something is due: device events, stolen DMA
// cycles, a pending interrupt; every 32nd also the periodic callback's clock.
__attribute__((noinline)) void tick_events() {
  // The count moves only while a callback is installed and counts calls of this function, not
  // guest cycles: calls 32, 64 and so on read the host clock. Wrapping at 2^32 keeps the spacing,
  // since that is a multiple of 32.
  if (g_accounting.periodic_installed && (++g_runtime_periodic_tick_count & 0x1Fu) == 0) run_periodic();
  // The bus must be attached here, as it is used without a test below; tick_slow turns detached
  // ticks away before they get this far.
  gba::GbaBus* bus = g_runtime_bus;
  gba::GbaPpu* ppu = g_runtime_ppu;
  if (g_runtime_event_countdown <= 0) {
    runtime_advance_devices(bus, ppu, g_runtime_pending_cycles);
    g_runtime_pending_cycles = 0;
    runtime_schedule_next_event(bus, ppu);
  }
  // Follows the device events because those can trigger a DMA. The interrupt test comes last so
  // that it sees requests raised by either step. A masked request passes through irq_check without
  // effect unless the CPU is halted.
  if (bus->io.dma_pending_cycles != 0) runtime_account_dma_cycles(bus, ppu);
  const gba::GbaIo& io = bus->io;
  if (irq_requested(io)) irq_check(bus, ppu);
}

// Probe mode, a detached machine, n = 0 or the cycle probe: false when the tick ends here.
__attribute__((noinline)) bool tick_slow(uint32_t n) {
  // Probe mode collects its cycles in a counter of its own; guest time, pending cycles and the
  // countdown stay as they are.
  if (g_runtime_probe_mode != 0) {
    g_runtime_probe_cycles += n;
    return false;
  }
  if (g_runtime_bus == nullptr || g_runtime_ppu == nullptr || n == 0) return false;
  // Logged before the clock moves, because the probe prints the current clock and that clock plus
  // n.
  runtime_cycle_probe("tick", n);
  g_runtime_pending_cycles += n;
  g_runtime_cycles += n;
  g_runtime_event_countdown -= n;
  return true;
}

}  // namespace

namespace tessel::detail {

void bios_latch_update(uint32_t pc, bool thumb) {
  if (gba::GbaBus* bus = g_runtime_bus) bus->bios_latch = bus->open_bus_value(pc, thumb);
}

bool cpu_halted() { return g_runtime_bus != nullptr && g_runtime_bus->io.halted != 0; }

}  // namespace tessel::detail

extern "C" {

uint32_t g_runtime_tick_gate = kTickDetached;
const uint8_t* g_runtime_tick_irq_regs = g_no_irq_regs;
const uint32_t* g_runtime_tick_dma_cycles = &g_no_dma_cycles;
RuntimeWaits* const* g_runtime_bus_waits = &g_no_bus_waits;
RuntimeBusView g_runtime_bus_view = {};
gba::GbaBus* g_runtime_bus = nullptr;
gba::GbaPpu* g_runtime_ppu = nullptr;
uint64_t g_runtime_cycles = 0;
uint64_t g_runtime_vblank_count = 0;
uint64_t g_runtime_vblank_irqs_raised = 0;
uint64_t g_runtime_last_presented_vblank = 0;
uint64_t g_runtime_pending_cycles = 0;
// Signed, because a tick can overshoot the event. Starting at zero makes the first tick of an
// attached machine run tick_events, which sets the first real countdown.
int64_t g_runtime_event_countdown = 0;
uint8_t g_runtime_stop_at_every_boundary = 0;
uint8_t g_runtime_in_catchup = 0;
uint64_t g_runtime_side_effect_count = 0;
RuntimeLastIo g_runtime_last_io = {0, 0, 0};
uint64_t g_runtime_state_epoch = 0;
uint64_t g_runtime_restore_count = 0;
uint32_t g_runtime_probe_mode = 0;
uint64_t g_runtime_probe_cycles = 0;
uint32_t g_runtime_periodic_tick_count = 0;
const char* g_runtime_cycle_probe_source = "gen";
void (*g_runtime_fn_entry_hook)(uint32_t entry_pc) = nullptr;
RuntimeWaits g_runtime_waits = waits_start();

TESSEL_STATE_START(g_runtime_tick_gate, tick_gate_start);
TESSEL_STATE_POINTERS(g_runtime_tick_irq_regs);
TESSEL_STATE_POINTERS(g_runtime_tick_dma_cycles);
TESSEL_STATE_POINTERS(g_runtime_bus_waits);
TESSEL_STATE_POINTERS(g_runtime_bus_view);
TESSEL_STATE_POINTERS(g_runtime_bus);
TESSEL_STATE_POINTERS(g_runtime_ppu);
TESSEL_STATE(g_runtime_cycles);
TESSEL_STATE(g_runtime_vblank_count);
TESSEL_STATE(g_runtime_vblank_irqs_raised);
TESSEL_STATE(g_runtime_last_presented_vblank);
TESSEL_STATE(g_runtime_pending_cycles);
TESSEL_STATE(g_runtime_event_countdown);
TESSEL_STATE(g_runtime_stop_at_every_boundary);
TESSEL_STATE(g_runtime_in_catchup);
TESSEL_STATE(g_runtime_side_effect_count);
TESSEL_STATE(g_runtime_last_io);
TESSEL_STATE(g_runtime_state_epoch);
TESSEL_STATE(g_runtime_restore_count);
TESSEL_STATE(g_runtime_probe_mode);
TESSEL_STATE(g_runtime_probe_cycles);
TESSEL_STATE(g_runtime_periodic_tick_count);
TESSEL_STATE_POINTERS(g_runtime_cycle_probe_source);
TESSEL_STATE_POINTERS(g_runtime_fn_entry_hook);
TESSEL_STATE_START(g_runtime_waits, waits_start);

uint32_t bus_read_u8(uint32_t addr) { return bus_read<1>(addr); }
uint32_t bus_read_u16(uint32_t addr) { return bus_read<2>(addr); }
uint32_t bus_read_u32(uint32_t addr) { return bus_read<4>(addr); }
void bus_write_u8(uint32_t addr, uint8_t value) { bus_write<1>(addr, value); }
void bus_write_u16(uint32_t addr, uint16_t value) { bus_write<2>(addr, value); }
void bus_write_u32(uint32_t addr, uint32_t value) { bus_write<4>(addr, value); }

// Without a bus each access costs one cycle.
uint32_t runtime_mem_cycles(uint32_t addr, uint32_t size, uint32_t seq) {
  gba::GbaBus* bus = g_runtime_bus;
  return bus != nullptr ? bus->mem_cycles(addr, static_cast<uint8_t>(size), seq != 0) : 1u;
}

uint32_t runtime_mul_cycles(uint32_t rs, uint32_t is_signed, uint32_t extra) {
  return armv4t::multiply_cycles(rs, is_signed != 0, extra);
}

// The result is a difference modulo 2^32, to be added to cycles: if 5 cycles become 3, it is
// 0xFFFFFFFE, and 5 plus that wraps to 3.
uint32_t runtime_prefetch_adjust_slow(uint32_t cycles, uint32_t pc, uint32_t thumb) {
  if (g_runtime_probe_mode != 0) {
    // A probe works on a copy, so the real prefetch state stays as it was.
    RuntimeWaits copy = g_runtime_waits;
    return RuntimeWaits::prefetch_cycles(copy, cycles, pc, thumb != 0) - cycles;
  }
  return RuntimeWaits::prefetch_cycles(g_runtime_waits, cycles, pc, thumb != 0) - cycles;
}

void runtime_tick(uint32_t n) {
  // One combined test keeps the usual tick short. A tick of zero cycles also ends in tick_slow,
  // without running events.
  if (__builtin_expect((g_runtime_tick_gate | g_runtime_probe_mode) != 0 || n == 0, 0)) {
    if (tick_slow(n)) tick_events();
    return;
  }
  g_runtime_pending_cycles += n;
  g_runtime_cycles += n;
  // With 5 cycles left, a tick of 8 leaves -3. The overshoot is not lost: the pending count holds
  // all 8, and the device catch-up stops at the boundary inside them.
  const int64_t countdown = g_runtime_event_countdown - n;
  g_runtime_event_countdown = countdown;
  const gba::GbaIo& io = g_runtime_bus->io;
  // Including irq_open keeps a request that IME or CPSR masks from forcing the slow call on each
  // tick while it stays pending.
  if (__builtin_expect(countdown <= 0 || io.dma_pending_cycles != 0 || (irq_requested(io) && irq_open(io)), 0))
    tick_events();
}

void runtime_tick_events(void) { tick_events(); }

uint32_t runtime_irq_open(void) { return g_runtime_bus != nullptr && irq_open(g_runtime_bus->io) ? 1u : 0u; }

void runtime_io_catch_up(uint32_t addr) { io_catch_up(addr); }

uint32_t runtime_advance_halted(uint32_t budget) {
  uint32_t used = 0;
  while (budget > 0 && tessel::detail::cpu_halted()) {
    const int64_t countdown = g_runtime_event_countdown;
    // Steps end at the next event, so a wake-up is noticed there: with a countdown of 300 and a
    // budget of 1000, the first step is 300. A countdown at or below zero gives a step of one, so
    // the budget shrinks on each pass and the loop ends.
    const uint32_t n = countdown <= 0 ? 1u : countdown < budget ? static_cast<uint32_t>(countdown) : budget;
    runtime_tick(n);
    used += n;
    budget -= n;
  }
  // Less than the budget if the CPU woke early. The seven wake cycles and stolen DMA cycles are
  // not included.
  return used;
}

void runtime_advance_devices(gba::GbaBus* bus, gba::GbaPpu* ppu, uint64_t n) {
  if (bus == nullptr || ppu == nullptr) return;
  // Saved and restored rather than cleared, because a callback below can cause a nested catch-up,
  // and the outer one must still be marked as running when that returns.
  const uint8_t saved = g_runtime_in_catchup;
  g_runtime_in_catchup = 1;
  ++g_runtime_side_effect_count;
  gba::GbaIo& io = bus->io;
  gba::PpuEvents events;
  while (n > 0) {
    // The devices take 32-bit steps; a longer stretch is worked off over several passes.
    uint32_t step = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
    // A step never runs past a timer or serial event, so each takes effect at its own cycle: with
    // 1000 cycles to give and a timer due in 300, the first step is at most 300.
    step = min_event(step, io.cycles_to_timer_event());
    step = min_event(step, io.serial_cycles_to_event());
    // A step short of the next boundary is short of the next stop.
    if (step >= ppu->cycles_to_event()) step = min_event(step, ppu->cycles_to_stop(io.dispstat()));
    // A distance of zero would otherwise leave n unchanged and the loop without end.
    if (step == 0) step = 1;
    bus->apu.advance(step);
    io.advance_timers(step);
    io.advance_serial(step);
    // The high byte of DISPSTAT is the scanline number that the picture unit compares its line
    // counter with for the vcount match.
    ppu->advance(events, step, static_cast<uint16_t>(io.dispstat() >> 8));
    const uint16_t dispstat = io.dispstat();
    // Lines in vertical blank have an H-blank too, but they draw nothing and start no H-blank DMA.
    if (events.hblank_start && ppu->vcount() < gba::GbaPpu::kVisibleLines) {
      if (g_runtime_phase_prof) {
        const auto t0 = std::chrono::steady_clock::now();
        ppu->render_scanline(ppu->vcount(), io.stored_u16(0x000), io.regs, bus->vram, bus->oam, bus->palette);
        g_runtime_phase_render_ns += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
        ++g_runtime_phase_render_calls;
      } else {
        ppu->render_scanline(ppu->vcount(), io.stored_u16(0x000), io.regs, bus->vram, bus->oam, bus->palette);
      }
      // Triggered after the line is drawn, so what the DMA writes affects the following line, not
      // this one.
      io.dma_trigger(2);
    }
    if (events.vblank_start) {
      // The frame is ended and counted before the callback, which therefore sees the new count.
      ppu->frame_end();
      ++g_runtime_vblank_count;
      if (tessel::detail::presenting_enabled()) poll_set(tessel::detail::kPollVblank);
      io.dma_trigger(1);
      g_runtime_vblank_callback();
    }
    if (events.frame_wrap) g_runtime_frame_start_callback();
    // The enable bits come from the DISPSTAT value read before the callbacks, so a callback's
    // write does not alter this step's requests. V-blank, H-blank and vcount match set IF bits 0,
    // 1 and 2. This only requests the interrupts; irq_check takes them later.
    if (events.vblank_start && (dispstat & 0x0008u)) {
      io.request_irq(0x0001);
      ++g_runtime_vblank_irqs_raised;
    }
    if (events.hblank_start && (dispstat & 0x0010u)) io.request_irq(0x0002);
    if (events.vcount_match && (dispstat & 0x0020u)) io.request_irq(0x0004);
    n -= step;
  }
  g_runtime_in_catchup = saved;
}

void runtime_schedule_next_event(gba::GbaBus* bus, gba::GbaPpu* ppu) {
  if (bus == nullptr || ppu == nullptr) return;
  // The distance is measured from where the devices stand, so cycles still pending at this point
  // are not reflected in the countdown.
  g_runtime_event_countdown = static_cast<int64_t>(next_event(bus, ppu));
}

void runtime_account_dma_cycles(gba::GbaBus* bus, gba::GbaPpu* ppu) {
  if (bus == nullptr || ppu == nullptr) return;
  const uint32_t k = bus->io.dma_pending_cycles;
  // Taken and cleared before the devices advance, because that can trigger another DMA, whose
  // cycles must remain for the next tick to find.
  bus->io.dma_pending_cycles = 0;
  if (k == 0) return;
  runtime_cycle_probe("dma_steal", k);
  g_runtime_cycles += k;
  // Within a catch-up the devices are in the middle of a step, so the cycles are booked as pending
  // instead of starting another advance here.
  if (g_runtime_in_catchup) {
    g_runtime_pending_cycles += k;
    g_runtime_event_countdown -= k;
    return;
  }
  // The cycles that elapsed before the DMA go first, then the stolen ones, which keeps device
  // events in order.
  give_pending(bus, ppu);
  runtime_advance_devices(bus, ppu, k);
  runtime_schedule_next_event(bus, ppu);
}

void runtime_io_write_resync(void) {
  if (g_runtime_probe_mode != 0 || g_runtime_bus == nullptr || g_runtime_ppu == nullptr) return;
  runtime_cycle_probe("resync", 0);
  runtime_account_dma_cycles(g_runtime_bus, g_runtime_ppu);
  // Needed even after the DMA accounting, which returns without scheduling when no cycles were
  // stolen.
  runtime_schedule_next_event(g_runtime_bus, g_runtime_ppu);
  // The write may have halted the CPU; the poll flag makes the running code notice.
  if (g_runtime_bus->io.halted) poll_set(tessel::detail::kPollHalted);
}

void runtime_cycle_probe(const char* name, uint32_t n) {
  const CycleProbe& p = cycle_probe();
  if (p.hi == 0) return;
  const uint64_t before = g_runtime_cycles;
  // Both ends belong to the window: with 100 and 200, an event at clock 200 is printed and one at
  // 201 is not. Callers must log before they add n to the clock.
  if (before < p.lo || before > p.hi) return;
  std::fprintf(stderr, "[cycprobe] %-12s [%s] +%u  clk=%llu->%llu  pc=%08x cpsr=%08x\n", name,
               g_runtime_cycle_probe_source, n, static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(before + n), g_cpu.R[15], g_cpu.cpsr);
}

void runtime_attach_bus(gba::GbaBus* bus) {
  g_runtime_bus = bus;
  // These pointers and the view below lead into the bus object itself, so it must stay alive until
  // another bus, or null, is attached.
  g_runtime_bus_waits = bus != nullptr ? &bus->waits : &g_no_bus_waits;
  g_runtime_tick_irq_regs = bus != nullptr ? &bus->io.regs[0x200] : g_no_irq_regs;
  g_runtime_tick_dma_cycles = bus != nullptr ? &bus->io.dma_pending_cycles : &g_no_dma_cycles;
  g_runtime_bus_view = bus != nullptr ? RuntimeBusView{bus->ewram, bus->iwram, &bus->rom, &bus->mapper.rom_size,
                                                       &bus->mapper.active, &bus->bios_readable, &bus->access_pc,
                                                       &bus->access_thumb}
                                      : RuntimeBusView{};
  g_runtime_memory_view = bus_memory_view;
  if (bus != nullptr) {
    bus->bind_waits(&g_runtime_waits);
    gba::set_guest_context(&g_runtime_cycles, &g_cpu.R[15]);
    tessel::detail::poll_refresh_watchdog();
    poll_set(tessel::detail::kPollVblank | tessel::detail::kPollHalted);
  }
  // Runs after g_runtime_bus is set, because it compares the BIOS held by that bus with the one
  // the generated units came from.
  runtime_check_bios_units();
  refresh_attach_gate();
  runtime_sampler_start_if_requested();
}

void runtime_attach_ppu(gba::GbaPpu* ppu) {
  g_runtime_ppu = ppu;
  refresh_attach_gate();
}

gba::GbaBus* runtime_bus(void) { return g_runtime_bus; }

void runtime_mp2k_pc_hook(uint32_t pc, uint32_t thumb) {
  if (g_runtime_bus != nullptr) g_runtime_bus->apu.mp2k_shadow_tick(pc, thumb != 0);
}

// Pending cycles and countdown are saved as they stand, without a catch-up, so they only fit a
// device state taken at the same moment.
void runtime_save_timing(RuntimeTiming* out) {
  if (out == nullptr) return;
  *out = RuntimeTiming{g_runtime_cycles, g_runtime_vblank_count, g_runtime_last_presented_vblank,
                       g_runtime_pending_cycles, g_runtime_event_countdown};
}

void runtime_restore_timing_counters(const RuntimeTiming* t) {
  if (t == nullptr) return;
  g_runtime_cycles = t->cycles;
  g_runtime_vblank_count = t->vblank_count;
  g_runtime_last_presented_vblank = t->last_presented_vblank;
  g_runtime_pending_cycles = t->pending_cycles;
  g_runtime_event_countdown = t->event_countdown;
  // The restored machine may be halted, in the BIOS or at another frame, so these conditions are
  // all raised for checking again.
  poll_set(tessel::detail::kPollVblank | tessel::detail::kPollHalted | tessel::detail::kPollBios);
}

void runtime_restore_timing(const RuntimeTiming* t) {
  if (t == nullptr) return;
  runtime_restore_timing_counters(t);
  runtime_idle_reset_sites();
  // These counters are raised, not restored, so that a comparison with a value remembered from
  // before the restore shows a change.
  ++g_runtime_side_effect_count;
  ++g_runtime_state_epoch;
  ++g_runtime_restore_count;
  g_runtime_last_io = RuntimeLastIo{0, 0, 0};
  g_runtime_vcount_spin_elisions = 0;
}

void runtime_set_vblank_callback(std::function<void()> callback) { g_runtime_vblank_callback.set(std::move(callback)); }
void runtime_set_frame_start_callback(std::function<void()> callback) {
  g_runtime_frame_start_callback.set(std::move(callback));
}
void runtime_set_periodic_callback(std::function<void()> callback) {
  g_runtime_periodic_callback.set(std::move(callback));
  // Cached so that tick_events tests a plain flag. The clock is not restarted, so a replacement
  // callback continues the interval of the one before it.
  g_accounting.periodic_installed = g_runtime_periodic_callback.installed();
}

}  // extern "C"
