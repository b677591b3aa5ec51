// The baseline of the generated-code benchmarks: the reference interpreter stepping a
// machine attached to the runtime instruction by instruction, ticking the runtime after each;
// and the frames both back-ends run for callgrind. Include it in one file of a program.
#pragma once

#include <cstdint>
#include <cstring>

#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"
#include "armv4t/codegen/codegen_machine.h"
#include "selfheal/interpreter_bridge.h"

namespace bench_interp {

// The interpreter's view of the runtime's bus.
class RuntimeBus : public armv4t::Bus {
 public:
  uint8_t read_u8(uint32_t a) override { return static_cast<uint8_t>(bus_read_u8(a)); }
  uint16_t read_u16(uint32_t a) override { return static_cast<uint16_t>(bus_read_u16(a)); }
  uint32_t read_u32(uint32_t a) override { return bus_read_u32(a); }
  void write_u8(uint32_t a, uint8_t v) override { bus_write_u8(a, v); }
  void write_u16(uint32_t a, uint16_t v) override { bus_write_u16(a, v); }
  void write_u32(uint32_t a, uint32_t v) override { bus_write_u32(a, v); }
  uint32_t mem_cycles(uint32_t a, uint8_t w, bool seq) override { return runtime_mem_cycles(a, w, seq); }
  uint32_t fetch_waits(uint32_t pc, bool thumb, bool seq) override { return g_runtime_bus->fetch_waits(pc, thumb, seq); }
  uint32_t prefetch_adjust(uint32_t c, uint32_t pc, bool thumb) override {
    return c + runtime_prefetch_adjust_slow(c, pc, thumb ? 1u : 0u);
  }
};

// The interpreter's CPU from the runtime's, as the bridge converts it.
inline armv4t::Cpu to_cpu(const CpuState& s) {
  armv4t::Cpu c{};
  tessel::cpu_to_interpreter(s, c);
  return c;
}

// Steps cpu on m until n more vblanks have passed; with kCount, also stops where the guest
// time has reached stop_cycles at PC stop_pc, and returns the guest instructions it ran.
// kCount false is the plain loop the callgrind baselines count, with neither.
template <bool kCount>
inline uint64_t interpret_frames(codegen_test::Machine& m, armv4t::Cpu& cpu, uint64_t n,
                                 uint64_t stop_cycles = ~uint64_t{0}, uint32_t stop_pc = 0) {
  RuntimeBus bus;
  gba::GbaBus& gb = m.bus();
  const uint64_t end = g_runtime_vblank_count + n;
  uint64_t insns = 0;
  while (g_runtime_vblank_count < end) {
    const uint32_t pc = cpu.r[15];
    if (kCount && g_runtime_cycles >= stop_cycles && pc == stop_pc) break;
    g_cpu.R[15] = pc;
    armv4t::DecodedInsn d{};
    if (cpu.thumb) {
      armv4t::decode_thumb(d, gb.read_u16(pc), pc);
    } else {
      armv4t::decode_arm(d, gb.read_u32(pc), pc);
    }
    uint32_t cycles = 0;
    cpu.execute(bus, d, &cycles);
    g_cpu.R[15] = cpu.r[15];
    runtime_tick(cycles);
    if (kCount) ++insns;
  }
  return insns;
}

}  // namespace bench_interp

// Out of line and unmangled so callgrind can count them alone, for example
//   valgrind --tool=callgrind --toggle-collect=counted_generated_frames ./codegen_frames_bench ...
// (counted_interpreter_frames for the baseline); Ir / frames is the host cost of a frame and
// Ir / guest instructions that of a guest instruction.
extern "C" __attribute__((noinline)) void counted_generated_frames(codegen_test::Machine* m, uint64_t n) {
  m->run_frames(n);
}

extern "C" __attribute__((noinline)) void counted_interpreter_frames(codegen_test::Machine* m, armv4t::Cpu* cpu,
                                                                     uint64_t n) {
  bench_interp::interpret_frames<false>(*m, *cpu, n);
}
