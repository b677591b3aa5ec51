// Differential lock-step of generated code against the reference interpreter.
// A lock-step build of a cartridge's units (compiled with lockstep_shim.h) calls
// the recorders below for every bus access, tick and instruction start; the
// interpreter runs the same program on a fresh machine through an adapter that
// records the same events. The two logs must agree at every observation point:
// registers and CPSR at the start of each instruction the generated code reports
// (every instruction, except that a run of straight-line instructions merged into
// one tick reports its first), every read and write (address, width, value) and the
// cycles ticked between them; and at the end both machines must hold the same guest
// time, memory and I/O registers.
// Include this header in exactly one file of a test program.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "armv4t/decoder.h"
#include "armv4t/disassembler.h"
#include "armv4t/interpreter.h"
#include "codegen_machine.h"

namespace lockstep {

enum Kind : uint8_t { kInsn, kRead, kWrite, kTick };

struct Event {
  uint8_t kind = 0;
  uint8_t width = 0;
  uint32_t a = 0;  // address, or the PC of an instruction start, or the ticked cycles
  uint32_t v = 0;  // value, or CPSR
  uint32_t r[15] = {};
};

struct Recorder {
  std::vector<Event> events;
  uint64_t insns = 0;
  uint64_t budget = 0;
  bool on = false;

  void access(uint8_t kind, uint32_t a, uint8_t width, uint32_t v) {
    if (!on) return;
    Event e;
    e.kind = kind;
    e.width = width;
    e.a = a;
    e.v = v;
    events.push_back(e);
  }
  void tick(uint32_t n) {
    if (!on || n == 0) return;  // a call's closing tick(0) charges nothing
    Event e;
    e.kind = kTick;
    e.a = n;
    events.push_back(e);
  }
  void insn(uint32_t pc, uint32_t cpsr, const uint32_t* r) {
    if (!on) return;
    Event e;
    e.kind = kInsn;
    e.a = pc;
    e.v = cpsr;
    std::memcpy(e.r, r, sizeof e.r);
    events.push_back(e);
    ++insns;
  }
};

inline Recorder g_rec;

}  // namespace lockstep

extern "C" {
uint32_t lockstep_bus_read_u8(uint32_t a) {
  const uint32_t v = bus_read_u8(a);
  lockstep::g_rec.access(lockstep::kRead, a, 1, v);
  return v;
}
uint32_t lockstep_bus_read_u16(uint32_t a) {
  const uint32_t v = bus_read_u16(a);
  lockstep::g_rec.access(lockstep::kRead, a, 2, v);
  return v;
}
uint32_t lockstep_bus_read_u32(uint32_t a) {
  const uint32_t v = bus_read_u32(a);
  lockstep::g_rec.access(lockstep::kRead, a, 4, v);
  return v;
}
void lockstep_bus_write_u8(uint32_t a, uint8_t v) {
  lockstep::g_rec.access(lockstep::kWrite, a, 1, v);
  bus_write_u8(a, v);
}
void lockstep_bus_write_u16(uint32_t a, uint16_t v) {
  lockstep::g_rec.access(lockstep::kWrite, a, 2, v);
  bus_write_u16(a, v);
}
void lockstep_bus_write_u32(uint32_t a, uint32_t v) {
  lockstep::g_rec.access(lockstep::kWrite, a, 4, v);
  bus_write_u32(a, v);
}
void lockstep_tick(uint32_t n) {
  lockstep::g_rec.tick(n);
  runtime_tick(n);
}
void lockstep_insn_fp(void) { lockstep::g_rec.insn(g_cpu.R[15], g_cpu.cpsr, g_cpu.R); }
uint8_t lockstep_should_yield(void) {
  // The budget ends a run only outside interrupt handlers, which must run to their return, and
  // outside IRQ mode: a handler nested in another is entered at the vector from the run loop,
  // and the interpreter's run runs the BIOS, and so that handler, as generated code.
  if (lockstep::g_rec.on && lockstep::g_rec.insns >= lockstep::g_rec.budget && g_runtime_irq_depth == 0 &&
      (g_cpu.cpsr & 0x1Fu) != 0x12u) {
    return 1;
  }
  return runtime_should_yield();
}
}

namespace lockstep {

inline armv4t::Cpu to_cpu(const CpuState& s) {
  armv4t::Cpu c{};
  std::memcpy(c.r, s.R, sizeof c.r);
  const uint32_t p = s.cpsr;
  c.flags = static_cast<uint8_t>(((p >> 31) & 1) * armv4t::kFlagN | ((p >> 30) & 1) * armv4t::kFlagZ |
                                 ((p >> 29) & 1) * armv4t::kFlagC | ((p >> 28) & 1) * armv4t::kFlagV |
                                 ((p >> 7) & 1) * armv4t::kFlagI | ((p >> 6) & 1) * armv4t::kFlagF |
                                 ((p >> 5) & 1) * armv4t::kFlagT);
  c.mode = static_cast<uint8_t>(p & 0x1F);
  c.thumb = (p >> 5) & 1;
  std::memcpy(c.r13_bank, s.r13_bank, sizeof c.r13_bank);
  std::memcpy(c.r14_bank, s.r14_bank, sizeof c.r14_bank);
  std::memcpy(c.spsr_bank, s.spsr_bank, sizeof c.spsr_bank);
  std::memcpy(c.r8_r12_usr, s.r8_r12_usr, sizeof c.r8_r12_usr);
  std::memcpy(c.r8_r12_fiq, s.r8_r12_fiq, sizeof c.r8_r12_fiq);
  return c;
}

inline void from_cpu(const armv4t::Cpu& c, CpuState& s) {
  std::memcpy(s.R, c.r, sizeof s.R);
  s.cpsr = c.cpsr();
  std::memcpy(s.r13_bank, c.r13_bank, sizeof s.r13_bank);
  std::memcpy(s.r14_bank, c.r14_bank, sizeof s.r14_bank);
  std::memcpy(s.spsr_bank, c.spsr_bank, sizeof s.spsr_bank);
  std::memcpy(s.r8_r12_usr, c.r8_r12_usr, sizeof s.r8_r12_usr);
  std::memcpy(s.r8_r12_fiq, c.r8_r12_fiq, sizeof s.r8_r12_fiq);
}

// The interpreter's view of the runtime's bus, recording as the shim does.
class RuntimeBus : public armv4t::Bus {
 public:
  uint8_t read_u8(uint32_t a) override { return static_cast<uint8_t>(lockstep_bus_read_u8(a)); }
  uint16_t read_u16(uint32_t a) override { return static_cast<uint16_t>(lockstep_bus_read_u16(a)); }
  uint32_t read_u32(uint32_t a) override { return lockstep_bus_read_u32(a); }
  void write_u8(uint32_t a, uint8_t v) override { lockstep_bus_write_u8(a, v); }
  void write_u16(uint32_t a, uint16_t v) override { lockstep_bus_write_u16(a, v); }
  void write_u32(uint32_t a, uint32_t v) override { lockstep_bus_write_u32(a, v); }
  uint32_t mem_cycles(uint32_t a, uint8_t width, bool seq) override { return runtime_mem_cycles(a, width, seq); }
  uint32_t fetch_waits(uint32_t pc, bool thumb, bool seq) override {
    return g_runtime_bus->fetch_waits(pc, thumb, seq);
  }
  uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) override {
    return cycles + runtime_prefetch_adjust_slow(cycles, pc, thumb ? 1u : 0u);
  }
};

// Runs the generated code for n instructions (or until entries dispatches).
inline void run_generated(codegen_test::Machine& m, uint64_t n, uint64_t entries = 50000000) {
  g_rec = Recorder{};
  g_rec.events.reserve(n * 3);
  g_rec.budget = n;
  g_rec.on = true;
  for (uint64_t i = 0; i < entries && g_rec.insns < n; ++i) m.step();
  g_rec.on = false;
}

// Runs the interpreter for limit instructions, or until it reaches the guest time
// stop_cycles at PC stop_pc (where a generated run stopped).
inline void run_interpreter(codegen_test::Machine& m, uint64_t limit, uint32_t stop_pc = 0,
                            uint64_t stop_cycles = ~uint64_t{0}, size_t expected_events = 0) {
  g_rec = Recorder{};
  g_rec.events.reserve(expected_events != 0 ? expected_events * 2 : limit * 3);
  g_rec.budget = limit;
  g_rec.on = true;
  armv4t::Cpu cpu = to_cpu(g_cpu);
  RuntimeBus bus;
  for (uint64_t i = 0; g_rec.insns < limit && i < 50 * limit + 1000000; ++i) {
    if (g_runtime_cycles == stop_cycles && cpu.r[15] == stop_pc && g_runtime_irq_depth == 0) break;
    if (m.bus().io.halted) {
      m.step();
      cpu = to_cpu(g_cpu);
      continue;
    }
    const uint32_t pc = cpu.r[15];
    if (pc < 0x4000u) {
      // Without a BIOS unit the run has left the program: the logs tell where.
      if (runtime_has_native_entry(pc, cpu.thumb ? 1u : 0u) == 0) break;
      // BIOS code runs in its (unrecorded) generated unit in both runs.
      from_cpu(cpu, g_cpu);
      m.step();
      cpu = to_cpu(g_cpu);
      continue;
    }
    from_cpu(cpu, g_cpu);
    runtime_should_yield();  // the poll's upkeep, as generated code makes it before each instruction
    g_rec.insn(pc, cpu.cpsr(), cpu.r);
    armv4t::DecodedInsn d{};
    if (cpu.thumb) {
      armv4t::decode_thumb(d, m.bus().read_u16(pc), pc);
    } else {
      armv4t::decode_arm(d, m.bus().read_u32(pc), pc);
    }
    uint32_t cycles = 0;
    const armv4t::ExecStatus st = cpu.execute(bus, d, &cycles);
    if (st == armv4t::ExecStatus::Swi) {
      // As generated code does: the next PC, then the runtime's SWI entry (which charges it).
      g_cpu.R[15] = pc + (cpu.thumb ? 2 : 4);
      runtime_tail_swi(d.imm24);
      cpu = to_cpu(g_cpu);
      continue;
    }
    if (st == armv4t::ExecStatus::Undefined || st == armv4t::ExecStatus::NotImplemented) {
      ADD_FAILURE() << "interpreter stopped at " << armv4t::disassemble(d);
      break;
    }
    from_cpu(cpu, g_cpu);
    lockstep_tick(cycles);
    runtime_irq_settle();  // a handler that left its level: the guest goes on where it is
    cpu = to_cpu(g_cpu);   // the tick may have changed state (interrupt entry)
  }
  g_rec.on = false;
}

// After run_interpreter on m to where the generated run on g stopped (gen_cpu at
// gen_cycles): the same guest time, registers, flags, IWRAM and I/O registers.
inline void expect_same_state(codegen_test::Machine& g, codegen_test::Machine& m, const CpuState& gen_cpu,
                              uint64_t gen_cycles, const char* iwram = "IWRAM") {
  EXPECT_EQ(g_runtime_cycles, gen_cycles) << "guest time";
  EXPECT_EQ(std::memcmp(g_cpu.R, gen_cpu.R, sizeof g_cpu.R), 0) << "registers";
  EXPECT_EQ(g_cpu.cpsr, gen_cpu.cpsr);
  gba::GbaBus& a = g.bus();
  gba::GbaBus& b = m.bus();
  EXPECT_EQ(std::memcmp(a.iwram, b.iwram, sizeof a.iwram), 0) << iwram;
  EXPECT_EQ(std::memcmp(a.io.regs, b.io.regs, sizeof a.io.regs), 0) << "I/O registers";
}

inline std::string describe(const Event& e) {
  char buf[160];
  switch (e.kind) {
    case kInsn: std::snprintf(buf, sizeof buf, "insn pc=%08X cpsr=%08X", e.a, e.v); break;
    case kRead: std::snprintf(buf, sizeof buf, "read%u [%08X] = %08X", e.width * 8u, e.a, e.v); break;
    case kWrite: std::snprintf(buf, sizeof buf, "write%u [%08X] = %08X", e.width * 8u, e.a, e.v); break;
    default: std::snprintf(buf, sizeof buf, "tick %u", e.a); break;
  }
  return buf;
}

// Address of the instruction the last reported difference belongs to.
inline uint32_t g_difference_pc = 0;

// Longest run of instructions generated code merges into one observation point.
inline constexpr size_t kMaxMergedRun = 256;

// Brings both logs to the generated code's observation points: consecutive ticks of the
// generated log summed; in the interpreter's, the instructions after a merged run's first
// dropped, their accesses kept in order and their ticks summed after them. An instruction
// is dropped only while the interpreter's next instruction is not the generated log's
// next, for at most kMaxMergedRun instructions; anything else is left for the comparison.
inline void align_runs(const std::vector<Event>& gen, const std::vector<Event>& ref, std::vector<Event>* gen_out,
                       std::vector<Event>* ref_out) {
  auto merge_ticks = [](const std::vector<Event>& in, std::vector<Event>* out) {
    for (const Event& e : in) {
      if (e.kind == kTick && !out->empty() && out->back().kind == kTick) {
        out->back().a += e.a;
      } else {
        out->push_back(e);
      }
    }
  };
  std::vector<Event> r;
  gen_out->clear();
  ref_out->clear();
  merge_ticks(gen, gen_out);
  merge_ticks(ref, &r);
  const std::vector<Event>& g = *gen_out;
  // End of the segment (an instruction and what follows it up to the next) starting at i,
  // and whether it holds an access.
  auto segment = [](const std::vector<Event>& v, size_t i, bool* access) {
    *access = false;
    size_t k = i + 1;
    for (; k < v.size() && v[k].kind != kInsn; ++k) *access |= v[k].kind != kTick;
    return k;
  };
  size_t gi = 0, ri = 0;
  while (gi < g.size() && ri < r.size() && g[gi].kind == kInsn && r[ri].kind == kInsn && g[gi].a == r[ri].a) {
    bool gen_access = false, ref_access = false;
    const size_t gend = segment(g, gi, &gen_access);
    size_t rend = segment(r, ri, &ref_access);
    // The interpreter's instructions up to the one the generated log names next, for at most
    // kMaxMergedRun of them: a merged run. The last segment runs to the end of the
    // interpreter's log, which stopped where the generated run did.
    size_t merged_end = rend;
    for (size_t dropped = 0; merged_end < r.size() && (gend >= g.size() || r[merged_end].a != g[gend].a) &&
                             dropped < kMaxMergedRun;
         ++dropped) {
      bool access = false;
      merged_end = segment(r, merged_end, &access);
    }
    const bool merged = merged_end != rend && (gend >= g.size() || merged_end < r.size());
    if (!merged && (gen_access || ref_access)) {
      // One instruction each: its events as they came.
      ref_out->insert(ref_out->end(), r.begin() + static_cast<std::ptrdiff_t>(ri),
                      r.begin() + static_cast<std::ptrdiff_t>(rend));
    } else {
      // Its first instruction, every access in order, then one tick of all their cycles, as a
      // merged run reports them.
      if (merged) rend = merged_end;
      ref_out->push_back(r[ri]);
      uint64_t ticks = 0;
      bool any = false;
      for (size_t k = ri + 1; k < rend; ++k) {
        if (r[k].kind == kTick) {
          ticks += r[k].a;
          any = true;
        } else if (r[k].kind != kInsn) {
          ref_out->push_back(r[k]);
        }
      }
      if (any) {
        Event t;
        t.kind = kTick;
        t.a = static_cast<uint32_t>(ticks);
        ref_out->push_back(t);
      }
    }
    gi = gend;
    ri = rend;
  }
  ref_out->insert(ref_out->end(), r.begin() + static_cast<std::ptrdiff_t>(ri), r.end());
}

// Compares two logs; reports the first difference with the instruction it belongs to.
inline void expect_same(const std::vector<Event>& gen_log, const std::vector<Event>& ref_log, codegen_test::Machine& m) {
  std::vector<Event> gen, ref;
  align_runs(gen_log, ref_log, &gen, &ref);
  const size_t n = std::min(gen.size(), ref.size());
  size_t last_insn = 0, prev_insn = 0;
  for (size_t i = 0; i < n; ++i) {
    const Event& g = gen[i];
    const Event& r = ref[i];
    if (g.kind == kInsn) {
      prev_insn = last_insn;
      last_insn = i;
    }
    bool same = g.kind == r.kind && g.width == r.width && g.a == r.a && g.v == r.v;
    if (same && g.kind == kInsn) same = std::memcmp(g.r, r.r, sizeof g.r) == 0;
    if (same) continue;
    // State at an instruction start is what the instruction before it left.
    const Event& at = ref[g.kind == kInsn && r.kind == kInsn ? prev_insn : last_insn];
    armv4t::DecodedInsn d{};
    if (at.v & 0x20) {
      armv4t::decode_thumb(d, m.bus().read_u16(at.a), at.a);
    } else {
      armv4t::decode_arm(d, m.bus().read_u32(at.a), at.a);
    }
    std::string regs;
    if (g.kind == kInsn && r.kind == kInsn) {
      for (int k = 0; k < 15; ++k) {
        if (g.r[k] != r.r[k]) {
          char buf[64];
          std::snprintf(buf, sizeof buf, " r%d gen=%08X ref=%08X", k, g.r[k], r.r[k]);
          regs += buf;
        }
      }
    }
    g_difference_pc = at.a;
    // LOCKSTEP_DUMP=1: the aligned logs around the difference, for debugging.
    if (std::getenv("LOCKSTEP_DUMP")) {
      for (size_t k = i > 8 ? i - 8 : 0; k < i + 4 && k < n; ++k) {
        std::fprintf(stderr, "%zu: gen %s | ref %s\n", k, describe(gen[k]).c_str(), describe(ref[k]).c_str());
      }
    }
    ADD_FAILURE() << "event " << i << " in " << armv4t::disassemble(d) << ": generated " << describe(g)
                  << ", interpreter " << describe(r) << regs;
    return;
  }
  if (gen.size() != ref.size() && std::getenv("LOCKSTEP_DUMP")) {
    for (size_t k = n > 6 ? n - 6 : 0; k < n + 8; ++k) {
      std::fprintf(stderr, "%zu: gen %s | ref %s\n", k, k < gen.size() ? describe(gen[k]).c_str() : "-",
                   k < ref.size() ? describe(ref[k]).c_str() : "-");
    }
  }
  EXPECT_EQ(gen.size(), ref.size()) << "logs differ in length";
}

// The WAITCNT settings every program runs under: defaults, prefetch alone, the usual
// 3,1 game-pak timing with and without prefetch, and slow waits with prefetch.
inline constexpr uint16_t kWaitcnts[] = {0x0000, 0x4000, 0x4317, 0x0317, 0x45B4};

// Generated run and interpreter run of a cartridge under each WAITCNT setting.
// setup, when given, finishes the machine before it starts (save media and the like).
// Interrupts entered and the deepest host nesting over the runs of lockstep_cartridge, each
// of which starts its counts from zero.
inline uint64_t g_irq_entries = 0;
inline uint64_t g_irq_max_depth = 0;
inline void count_interrupts() {
  g_irq_entries += g_runtime_irq_entries;
  g_irq_max_depth = std::max(g_irq_max_depth, g_runtime_irq_max_depth);
}

inline void lockstep_cartridge(const std::string& path, uint64_t insns, bool with_bios = false,
                               void (*setup)(codegen_test::Machine&) = nullptr) {
  for (uint16_t waitcnt : kWaitcnts) {
    SCOPED_TRACE(testing::Message() << "WAITCNT 0x" << std::hex << waitcnt);
    std::vector<Event> gen;
    codegen_test::Machine g;
    ASSERT_TRUE(g.load(path, with_bios));
    if (setup) setup(g);
    g.start(false);
    bus_write_u16(0x04000204, waitcnt);
    g_runtime_insn_trace = 1;
    run_generated(g, insns);
    g_runtime_insn_trace = 0;
    count_interrupts();
    ASSERT_GE(g_rec.insns, insns) << "the generated run stopped early";
    gen = std::move(g_rec.events);
    g.detach();
    const uint64_t gen_cycles = g.runtime_state().value(g_runtime_cycles);
    const uint32_t gen_pc = g.runtime_state().value(g_cpu).R[15];
    codegen_test::Machine m;
    ASSERT_TRUE(m.load(path, with_bios));
    if (setup) setup(m);
    m.start(false);
    bus_write_u16(0x04000204, waitcnt);
    g_runtime_insn_trace = 1;  // generated code the interpreter hands over to (IRQ handlers) records too
    // Merged runs record their first instruction only, loops closed by their branch one
    // event a turn: the interpreter runs to the generated run's end, within a wide bound.
    run_interpreter(m, 64 * insns, gen_pc, gen_cycles, gen.size());
    g_runtime_insn_trace = 0;
    count_interrupts();
    expect_same(gen, g_rec.events, m);
    if (testing::Test::HasFailure()) return;
    // Both machines end in the same state: time, memory and I/O registers.
    EXPECT_EQ(g_runtime_cycles, gen_cycles);
    gba::GbaBus& a = g.bus();
    gba::GbaBus& b = m.bus();
    EXPECT_EQ(std::memcmp(a.ewram, b.ewram, sizeof a.ewram), 0) << "EWRAM";
    EXPECT_EQ(std::memcmp(a.iwram, b.iwram, sizeof a.iwram), 0) << "IWRAM";
    EXPECT_EQ(std::memcmp(a.palette, b.palette, sizeof a.palette), 0) << "palette";
    EXPECT_EQ(std::memcmp(a.vram, b.vram, sizeof a.vram), 0) << "VRAM";
    EXPECT_EQ(std::memcmp(a.oam, b.oam, sizeof a.oam), 0) << "OAM";
    EXPECT_EQ(std::memcmp(a.io.regs, b.io.regs, sizeof a.io.regs), 0) << "I/O registers";
    // What the last read left on the bus (inline bus paths included), its latches and counters.
    EXPECT_EQ(a.access_pc, b.access_pc) << "access PC";
    EXPECT_EQ(a.access_thumb, b.access_thumb) << "access state";
    EXPECT_EQ(a.bios_readable, b.bios_readable) << "BIOS readable";
    EXPECT_EQ(a.last_bios_word, b.last_bios_word) << "last BIOS word";
    EXPECT_EQ(a.bios_latch, b.bios_latch) << "BIOS latch";
    EXPECT_EQ(a.memory_control, b.memory_control) << "memory control";
    EXPECT_EQ(a.waits->prefetch_head, b.waits->prefetch_head) << "prefetch head";
    EXPECT_EQ(a.unmapped_count, b.unmapped_count) << "unmapped accesses";
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace lockstep
