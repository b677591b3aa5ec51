#include "selfheal/interpreter_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "armv4t/decoder.h"
#include "machine/gba_bus.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"
#include "selfheal/miss_log.h"
#include "selfheal/self_heal_controller.h"

namespace tessel {

uint64_t g_bridge_runaway_steps_override = 0;
TESSEL_PROCESS_LIFETIME(g_bridge_runaway_steps_override, "set once by a program that runs untrusted guests");

void cpu_to_interpreter(const CpuState& s, armv4t::Cpu& c) {
  std::memcpy(c.r, s.R, sizeof c.r);
  const uint32_t p = s.cpsr;
  c.flags = static_cast<uint8_t>(((p >> 31) & 1u) << 0 | ((p >> 30) & 1u) << 1 | ((p >> 29) & 1u) << 2 |
                                 ((p >> 28) & 1u) << 3 | ((p >> 7) & 1u) << 4 | ((p >> 6) & 1u) << 5 |
                                 ((p >> 5) & 1u) << 6);
  c.mode = static_cast<uint8_t>(p & 0x1Fu);
  c.thumb = (p & CPSR_T_BIT) != 0;
  std::memcpy(c.r13_bank, s.r13_bank, sizeof c.r13_bank);
  std::memcpy(c.r14_bank, s.r14_bank, sizeof c.r14_bank);
  std::memcpy(c.spsr_bank, s.spsr_bank, sizeof c.spsr_bank);
  std::memcpy(c.r8_r12_usr, s.r8_r12_usr, sizeof c.r8_r12_usr);
  std::memcpy(c.r8_r12_fiq, s.r8_r12_fiq, sizeof c.r8_r12_fiq);
}

void cpu_from_interpreter(const armv4t::Cpu& c, CpuState& s) {
  std::memcpy(s.R, c.r, sizeof s.R);
  const uint32_t f = c.flags;
  s.cpsr = (f & 1u) << 31 | ((f >> 1) & 1u) << 30 | ((f >> 2) & 1u) << 29 | ((f >> 3) & 1u) << 28 |
           ((f >> 4) & 1u) << 7 | ((f >> 5) & 1u) << 6 | ((f >> 6) & 1u) << 5 | (c.mode & 0x1Fu);
  std::memcpy(s.r13_bank, c.r13_bank, sizeof s.r13_bank);
  std::memcpy(s.r14_bank, c.r14_bank, sizeof s.r14_bank);
  std::memcpy(s.spsr_bank, c.spsr_bank, sizeof s.spsr_bank);
  std::memcpy(s.r8_r12_usr, c.r8_r12_usr, sizeof s.r8_r12_usr);
  std::memcpy(s.r8_r12_fiq, c.r8_r12_fiq, sizeof s.r8_r12_fiq);
}

namespace {

constexpr uint32_t kCallStackCapacity = 1024;
constexpr uint32_t kRingSize = 32;

enum class BridgeMode { top_level, call, irq_continuation };

const char* bridge_mode_name(BridgeMode m) {
  switch (m) {
    case BridgeMode::top_level: return "top-level";
    case BridgeMode::call: return "call";
    default: return "irq-continuation";
  }
}

const char* env_path(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// One bridge call's own records.
struct BridgeRun {
  uint32_t entry_pc = 0;
  BridgeMode mode = BridgeMode::top_level;
  uint32_t entry_depth = 0;
  uint32_t stop_pc = 0;
  uint64_t vblanks_at_entry = 0;
  uint64_t cycles_at_entry = 0;
  BridgeTransfer ring[kRingSize];
  uint32_t head = 0;
  uint32_t count = 0;
  uint64_t swis = 0;
  uint64_t irqs = 0;
  uint64_t insns = 0;
  bool insns_counted = false;

  void remember(uint32_t from, uint32_t to, char kind) {
    ring[head] = BridgeTransfer{from, to, insns, kind};
    head = (head + 1) % kRingSize;
    if (count < kRingSize) ++count;
  }

  void count_insns() {
    if (insns_counted) return;
    insns_counted = true;
    self_heal_add_interpreted(insns);
  }
};

void print_state_report(BridgeRun& run) {
  run.count_insns();
  gba::GbaBus* bus = runtime_bus();
  std::fprintf(stderr,
               "runtime_arm: bridge state for 0x%08X: mode=%s entry_depth=%u floor=%u irq_nest=%u cpsr=0x%08X "
               "halted=%d insns=%llu vblanks=+%llu cycles=+%llu swis=%llu irqs=%llu\n",
               run.entry_pc, bridge_mode_name(run.mode), run.entry_depth, runtime_call_return_floor(),
               g_runtime_irq_depth, g_cpu.cpsr, bus != nullptr ? static_cast<int>(bus->io.halted) : 0,
               static_cast<unsigned long long>(run.insns),
               static_cast<unsigned long long>(g_runtime_vblank_count - run.vblanks_at_entry),
               static_cast<unsigned long long>(g_runtime_cycles - run.cycles_at_entry),
               static_cast<unsigned long long>(run.swis), static_cast<unsigned long long>(run.irqs));
  std::fprintf(stderr, "  last %u bridged control transfers (oldest first):\n", run.count);
  for (uint32_t i = 0; i < run.count; ++i) {
    const BridgeTransfer& t = run.ring[(run.head + kRingSize - run.count + i) % kRingSize];
    std::fprintf(stderr, "    #%llu %c 0x%08X -> 0x%08X\n", static_cast<unsigned long long>(t.step), t.kind,
                 t.from_pc, t.to_pc);
  }
  IrqLogRecord irqs[8];
  const uint32_t n = runtime_irq_log_copy_recent(irqs, 8);
  std::fprintf(stderr, "  last %u IRQ vectors:\n", n);
  for (uint32_t i = 0; i < n; ++i) {
    std::fprintf(stderr, "    cyc=%llu src=0x%04X ret=0x%08X cpsr=0x%08X from_halt=%u\n",
                 static_cast<unsigned long long>(irqs[i].cycles), irqs[i].src, irqs[i].ret, irqs[i].cpsr,
                 irqs[i].from_halt);
  }
  std::fflush(stderr);
}

// Return addresses pushed by the calls the bridge itself executes. Fixed
// storage keeps the instruction loop free of allocation; past its capacity
// the oldest entry is dropped.
class LocalReturnStack {
 public:
  bool contains(uint32_t pc) const {
    for (uint32_t i = 0; i < count_; ++i) {
      if ((entries_[i] & ~1u) == pc) return true;
    }
    return false;
  }
  void pop_while_top_is(uint32_t pc) {
    while (count_ > 0 && (entries_[count_ - 1] & ~1u) == pc) --count_;
  }
  void push(uint32_t ret) {
    if (count_ == kCapacity) {
      std::memmove(entries_, entries_ + 1, (kCapacity - 1) * sizeof(uint32_t));
      --count_;
    }
    entries_[count_++] = ret;
  }

 private:
  static constexpr uint32_t kCapacity = 1024;
  uint32_t entries_[kCapacity];
  uint32_t count_ = 0;
};

struct RamCapture {
  const char* variable;
  const char* region;
  uint32_t start;
  uint32_t size;
  bool done;
};

RamCapture g_ewram_capture{"TESSEL_MISS_EWRAM_DUMP", "EWRAM", 0x02000000u, gba::GbaBus::kEwramSize, false};
TESSEL_PROCESS_LIFETIME(g_ewram_capture, "RAM-capture marks: at most one capture per process");
RamCapture g_iwram_capture{"TESSEL_MISS_IWRAM_DUMP", "IWRAM", 0x03000000u, gba::GbaBus::kIwramSize, false};
TESSEL_PROCESS_LIFETIME(g_iwram_capture, "RAM-capture marks: at most one capture per process");

void maybe_capture(RamCapture& c, uint32_t pc, const uint8_t* bytes) {
  if (c.done || pc < c.start || pc - c.start >= c.size) return;
  const char* path = env_path(c.variable);
  if (path == nullptr || bytes == nullptr) return;
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  const bool written = std::fwrite(bytes, 1, c.size, f) == c.size;
  if (std::fclose(f) != 0 || !written) return;  // a capture that failed stays armed
  c.done = true;
  std::fprintf(stderr, "runtime_arm: captured live %s at RAM dispatch miss pc=0x%08X path=\"%s\"\n", c.region, pc,
               path);
}

// The machine's bus for the bridge's data accesses. They skip the entry points
// of generated code and their hooks, but an I/O access sees the devices caught
// up to its own cycle first, an I/O write reschedules them, and a read leaves
// the bus the context bus_read_* would: the reading instruction (at()) and its
// state, which decide BIOS protection and open-bus values.
class BridgeBus final : public armv4t::Bus {
 public:
  explicit BridgeBus(gba::GbaBus& inner) : inner_(inner) {}
  BridgeBus(const BridgeBus&) = delete;
  BridgeBus& operator=(const BridgeBus&) = delete;

  // The instruction whose accesses follow.
  void at(uint32_t pc, bool thumb) {
    pc_ = pc;
    thumb_ = thumb;
  }

  uint8_t read_u8(uint32_t a) override {
    before_read(a);
    return inner_.read_u8(a);
  }
  uint16_t read_u16(uint32_t a) override {
    before_read(a);
    return inner_.read_u16(a);
  }
  uint32_t read_u32(uint32_t a) override {
    before_read(a);
    return inner_.read_u32(a);
  }
  void write_u8(uint32_t a, uint8_t v) override {
    runtime_io_catch_up(a);
    inner_.write_u8(a, v);
    written(a);
  }
  void write_u16(uint32_t a, uint16_t v) override {
    runtime_io_catch_up(a);
    inner_.write_u16(a, v);
    written(a);
  }
  void write_u32(uint32_t a, uint32_t v) override {
    runtime_io_catch_up(a);
    inner_.write_u32(a, v);
    written(a);
  }
  uint32_t mem_cycles(uint32_t a, uint8_t width, bool seq) override { return inner_.mem_cycles(a, width, seq); }
  uint32_t fetch_waits(uint32_t a, bool thumb, bool seq) override { return inner_.fetch_waits(a, thumb, seq); }
  uint32_t prefetch_adjust(uint32_t c, uint32_t pc, bool thumb) override {
    return inner_.prefetch_adjust(c, pc, thumb);
  }

 private:
  void before_read(uint32_t a) {
    runtime_io_catch_up(a);
    inner_.bios_readable = pc_ < 0x4000u ? 1 : 0;
    inner_.access_pc = pc_;
    inner_.access_thumb = thumb_ ? 1 : 0;
  }
  static void written(uint32_t a) {
    if ((a >> 24) == 0x04) runtime_io_write_resync();
  }
  gba::GbaBus& inner_;
  uint32_t pc_ = 0;
  bool thumb_ = false;
};

// Where a bridge stopped short of a stop rule (a yield, an interrupt level left
// behind): generated code has no entry there, so the next dispatch of that PC
// bridges it again without recording a miss.
struct Continuation {
  uint32_t pc = 0;
  bool thumb = false;
  bool valid = false;
};
Continuation g_continuation;
TESSEL_STATE(g_continuation);

void remember_continuation(uint32_t pc, bool thumb) { g_continuation = Continuation{pc, thumb, true}; }

// Back to generated code, with no dispatch: the poll keeps the BIOS latch
// current there, and a halt that the bridge's own machine writes caused is seen
// by the next poll.
void leave_bridge(gba::GbaBus* bus) {
  if (g_cpu.R[15] < 0x4000u) detail::poll_set(detail::kPollBios);
  if (bus->io.halted != 0) detail::poll_set(detail::kPollHalted);
}

}  // namespace

// The bridge; a continuation creates no miss-log record.
void bridge_interpret(uint32_t pc, bool thumb, bool continuation);

}  // namespace tessel

extern "C" {

void runtime_dispatch_miss(uint32_t target) {
  using namespace tessel;
  const uint32_t pc = target & ~1u;
  const bool thumb = (g_cpu.cpsr & CPSR_T_BIT) != 0;
  gba::GbaBus* bus = runtime_bus();
  if (bus != nullptr && g_runtime_trial == 0) {
    maybe_capture(g_ewram_capture, pc, bus->ewram);
    maybe_capture(g_iwram_capture, pc, bus->iwram);
  }
  if (self_heal_strict_static()) {
    runtime_fatal(
        "runtime_arm: STRICT_STATIC dispatch miss for pc=0x%08X (%s) \xE2\x80\x94 interpreter and overlay fallback "
        "are disabled. Add reviewed static discovery/code-copy metadata and regenerate.\n",
        pc, thumb ? "thumb" : "arm");
  }
  const bool continues = g_continuation.valid && g_continuation.pc == pc && g_continuation.thumb == thumb;
  g_continuation.valid = false;
  // A state on trial is bridged as a continuation: it leaves no miss and heals nothing.
  if (continues || g_runtime_trial != 0) {
    bridge_interpret(pc, thumb, true);
    return;
  }
  self_heal_record_miss(pc, thumb);
  if (self_heal_try_heal(pc, thumb) && self_heal_run_overlay(pc, thumb ? 1u : 0u)) return;
  bridge_interpret(pc, thumb, false);
}

void runtime_bridge_interpret(uint32_t pc, uint32_t thumb, uint32_t, uint32_t) {
  tessel::bridge_interpret(pc, thumb != 0, false);
}

}  // extern "C"

namespace tessel {

void bridge_interpret(uint32_t pc, bool thumb, bool continuation) {
  self_heal_check_strict(pc, "bridge");
  gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr) {
    runtime_fatal("runtime_arm: bridge interpret for pc=0x%08X with no active bus \xE2\x80\x94 cannot bridge.\n", pc);
  }

  BridgeRun run;
  run.entry_pc = pc;
  const uint32_t depth = runtime_call_return_depth();
  run.entry_depth = depth;
  run.mode = g_runtime_irq_depth != 0 ? BridgeMode::irq_continuation
             : depth == 0             ? BridgeMode::top_level
                                      : BridgeMode::call;
  const bool verbose = self_heal_verbose();
  if (depth > 0) {
    run.stop_pc = runtime_call_return_stack()[depth - 1] & ~1u;
  } else {
    run.stop_pc = g_cpu.R[14] & ~1u;
    if (!continuation && self_heal_mark_top_level(pc, thumb) && verbose) {
      std::fprintf(stderr,
                   "runtime_arm: SELF-HEAL bridge entered at top level (empty call-return stack) for pc=0x%08X; "
                   "LR=0x%08X (fallback stop) - will heal to the next static entry. [logged once/PC; see exit "
                   "miss-report for counts]\n",
                   pc, g_cpu.R[14]);
    }
  }
  if (verbose) {
    std::fprintf(stderr,
                 "runtime_arm: bridge entry pc=0x%08X thumb=%u stop=0x%08X lr=0x%08X sp=0x%08X cpsr=0x%08X depth=%u "
                 "top_level=%u\n",
                 pc, thumb ? 1u : 0u, run.stop_pc, g_cpu.R[14], g_cpu.R[13], g_cpu.cpsr, depth, depth == 0 ? 1u : 0u);
  }
  static const char* const entry_fp_path = env_path("TESSEL_BRIDGE_ENTRY_FP");
  TESSEL_PROCESS_LIFETIME(entry_fp_path, "environment switch, read once and cached for the process");
  if (entry_fp_path != nullptr) {
    const uint32_t records = runtime_insn_fp_save(entry_fp_path);
    std::fprintf(stderr, "runtime_arm: bridge entry \xE2\x80\x94 instruction ring dumped to %s (%u records)\n",
                 entry_fp_path, records);
  }

  uint32_t snapshot[kCallStackCapacity];
  const uint32_t snap_count = depth < kCallStackCapacity ? depth : kCallStackCapacity;
  if (snap_count != 0) std::memcpy(snapshot, runtime_call_return_stack(), snap_count * sizeof(uint32_t));
  const uint32_t snap_floor = runtime_call_return_floor();
  LocalReturnStack local_returns;
  run.vblanks_at_entry = g_runtime_vblank_count;
  run.cycles_at_entry = g_runtime_cycles;

  armv4t::Cpu cpu{};
  cpu_to_interpreter(g_cpu, cpu);
  cpu.r[15] = pc;
  cpu.thumb = thumb;
  cpu.flags = static_cast<uint8_t>(thumb ? (cpu.flags | armv4t::kFlagT) : (cpu.flags & ~armv4t::kFlagT));
  cpu_from_interpreter(cpu, g_cpu);

  BridgeBus data_bus(*bus);
  const uint64_t runaway = g_bridge_runaway_steps_override != 0 ? g_bridge_runaway_steps_override : kBridgeRunawaySteps;
  const bool call_mode = run.mode == BridgeMode::call;
  armv4t::DecodedInsn insn{};
  uint64_t steps = 0;
  for (;;) {
    const uint32_t cur = cpu.r[15];
    const bool t = cpu.thumb;
    const uint32_t mode_before = cpu.mode & 0x1Fu;
    g_cpu.R[15] = cur;
    if (gba_mod_function_entry(cur, t ? 1u : 0u, &g_cpu) != 0) {
      run.count_insns();
      leave_bridge(bus);
      if (call_mode) runtime_call_return_restore(snapshot, depth - 1);
      return;
    }
    // Outside interrupt handlers the bridge answers the yield poll as generated code does: the
    // run loop serves the frame, the halt or the stop and comes back to R15. A caller waiting in
    // call mode finds R15 is not its return address and unwinds as it does when its generated
    // callee yields. Without this a program that stays in bridged code (RAM code reached by BX,
    // say) runs past the session's end into the runaway abort.
    // The poll skips its own question to the forced-interpretation hook, which may
    // be what sent this PC here. Inside a handler only a handler that left IRQ mode
    // and levels being left behind end the bridge. An interpreted branch into the BIOS
    // passes no dispatch: the poll's BIOS latch upkeep is armed here, and inside a
    // handler, where the poll is not asked, made here.
    bool yield = false;
    if (run.mode != BridgeMode::irq_continuation) {
      if (bus->io.halted != 0) detail::poll_set(detail::kPollHalted);
      if (cur < 0x4000u) detail::poll_set(detail::kPollBios);
      const uint32_t marker = g_runtime_force_interp_marker;
      g_runtime_force_interp_marker = 1;
      yield = runtime_should_yield() != 0;
      g_runtime_force_interp_marker = marker;
    } else {
      yield = (g_runtime_poll_flags & detail::kPollIrqLeave) != 0 && detail::irq_leave_poll();
      if (!yield && cur < 0x4000u) detail::bios_latch_update(cur, t);
    }
    if (yield) {
      run.count_insns();
      leave_bridge(bus);
      if (call_mode) runtime_call_return_restore(snapshot, snap_count);
      // R15 is where the guest goes on: here, or where the poll put back the guest's
      // own state after interrupt levels were left behind.
      remember_continuation(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) != 0);
      return;
    }
    if (g_runtime_insn_trace) runtime_insn_fp();
    if (t) {
      armv4t::decode_thumb(insn, bus->fetch_u16(cur), cur);
    } else {
      armv4t::decode_arm(insn, bus->fetch_u32(cur), cur);
    }
    data_bus.at(cur, t);
    uint32_t cycles = 1;
    const armv4t::ExecStatus status = cpu.execute(data_bus, insn, &cycles);
    ++run.insns;

    if (status == armv4t::ExecStatus::Undefined || status == armv4t::ExecStatus::NotImplemented) {
      cpu_from_interpreter(cpu, g_cpu);
      if (g_runtime_trial == 0) print_state_report(run);
      runtime_trace_dump(96);
      runtime_fatal(
          "runtime_arm: SELF-HEAL bridge hit interpreter %s at pc=0x%08X while bridging dispatch miss 0x%08X. The "
          "reference interpreter cannot execute this op; add its lowering in src/armv4t/interpreter.\n",
          status == armv4t::ExecStatus::Undefined ? "Undefined" : "NotImplemented", cur, pc);
    }
    if (status == armv4t::ExecStatus::Swi) {
      cpu_from_interpreter(cpu, g_cpu);
      g_cpu.R[15] = cur + (t ? 2u : 4u);
      runtime_tail_swi(insn.imm24);
      ++run.swis;
      run.remember(cur, g_cpu.R[15], 'S');
    } else {
      cpu_from_interpreter(cpu, g_cpu);
      if ((g_cpu.cpsr & 0x1Fu) != mode_before) detail::note_mode_entered(g_cpu.cpsr);
      if (status == armv4t::ExecStatus::ModeChanged) runtime_note_exception_return(mode_before);
      const uint64_t irqs_before = g_runtime_irq_entries;
      g_runtime_cycle_probe_source = "bridge";
      runtime_tick(cycles);
      g_runtime_cycle_probe_source = "gen";
      if (g_runtime_irq_entries > irqs_before) {
        run.irqs += g_runtime_irq_entries - irqs_before;
        run.remember(cur, g_cpu.R[15], 'I');
      }
    }
    cpu_to_interpreter(g_cpu, cpu);

    const uint32_t next = cpu.r[15] & ~1u;
    const uint32_t fall_through = (cur + (t ? 2u : 4u)) & ~1u;
    const bool is_call = insn.op == armv4t::Op::Bl || insn.op == armv4t::Op::Blx || insn.op == armv4t::Op::BlLo;
    // Checked before the pop: a return to an address that a call inside the
    // bridge pushed never leaves the bridged frame.
    const bool local_return = next != fall_through && local_returns.contains(next);
    if (next != fall_through) {
      local_returns.pop_while_top_is(next);
      if (status != armv4t::ExecStatus::Swi) run.remember(cur, next, is_call ? 'C' : 'B');
      if (is_call) local_returns.push(cpu.r[14]);
    }

    bool stop = false;
    int64_t cut = -1;
    if (run.mode == BridgeMode::irq_continuation) {
      if (status == armv4t::ExecStatus::ModeChanged && mode_before == CPU_MODE_IRQ &&
          g_runtime_irq_return_marker == g_runtime_irq_depth && !runtime_multiplayer_active()) {
        stop = true;
      } else if (next != pc && runtime_has_native_entry(cpu.r[15], cpu.thumb ? 1u : 0u) != 0) {
        stop = true;
      }
    } else if (next == run.stop_pc) {
      stop = true;
    } else if (run.mode == BridgeMode::top_level) {
      stop = next != pc && runtime_has_native_entry(cpu.r[15], cpu.thumb ? 1u : 0u) != 0;
    } else if (depth >= 2 && next != fall_through && !is_call && !local_return) {
      for (int64_t j = static_cast<int64_t>(snap_count) - 2; j >= static_cast<int64_t>(snap_floor) && j >= 0; --j) {
        if ((snapshot[j] & ~1u) == next) {
          cut = j;
          break;
        }
      }
      if (cut >= 0) {
        stop = true;
        if (verbose) {
          std::fprintf(stderr,
                       "runtime_arm: SELF-HEAL bridge for 0x%08X returned past its frame from pc=0x%08X to 0x%08X "
                       "(outer frame %u of %u, stop_pc=0x%08X)\n",
                       pc, cur, next, static_cast<uint32_t>(cut), depth, run.stop_pc);
        }
      }
    }

    if (stop) {
      run.count_insns();
      cpu_from_interpreter(cpu, g_cpu);
      leave_bridge(bus);
      if (cut >= 0) {
        runtime_call_return_restore(snapshot, static_cast<uint32_t>(cut));
      } else if (call_mode) {
        runtime_call_return_restore(snapshot, depth - 1);
      }
      return;
    }

    ++steps;
    cpu_from_interpreter(cpu, g_cpu);
    if (steps > runaway) {
      if (const char* path = env_path("TESSEL_BRIDGE_ABORT_FP")) {
        const uint32_t records = runtime_insn_fp_save(path);
        std::fprintf(stderr, "runtime_arm: bridge runaway \xE2\x80\x94 instruction ring dumped to %s (%u records)\n",
                     path, records);
      }
      runtime_trace_dump(96);
      if (g_runtime_trial == 0) print_state_report(run);
      runtime_fatal(
          "runtime_arm: SELF-HEAL bridge for 0x%08X exceeded %llu instructions without returning to stop_pc=0x%08X "
          "(current pc=0x%08X). Aborting rather than spinning silently.\n",
          pc, static_cast<unsigned long long>(runaway), run.stop_pc, g_cpu.R[15]);
    }
  }
}

}  // namespace tessel
