// Guest instructions per second of the reference interpreter over the flat
// test bus, against decode-only runs of the same instruction stream.
#include <benchmark/benchmark.h>

#include <cstring>

#include "../tests/armv4t/flat_bus.h"
#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"

namespace {

constexpr uint32_t kRom = 0x08000000;

// ALU loop (ARM), at kRom.
constexpr uint32_t kAluLoop[] = {
    0xe0900001,  // adds r0, r0, r1
    0xe0222180,  // eor  r2, r2, r0, lsl #3
    0xe1844572,  // orr  r4, r4, r2, ror r5
    0xe1a063a0,  // mov  r6, r0, lsr #7
    0xe0067002,  // and  r7, r6, r2
    0xe0a88007,  // adc  r8, r8, r7
    0xe0090798,  // mul  r9, r8, r7
    0xe3190001,  // tst  r9, #1
    0x028aa001,  // addeq r10, r10, #1
    0xe2533001,  // subs r3, r3, #1
    0x1afffff4,  // bne  alu
};

// Memory loop (ARM), at kRom + 0x100; r1 walks EWRAM.
constexpr uint32_t kMemLoop[] = {
    0xe4912004,  // ldr   r2, [r1], #4
    0xe5812100,  // str   r2, [r1, #256]
    0xe1d130b0,  // ldrh  r3, [r1]
    0xe5c13001,  // strb  r3, [r1, #1]
    0xe89100f0,  // ldmia r1, {r4-r7}
    0xe92d00f0,  // push  {r4-r7}
    0xe8bd00f0,  // pop   {r4-r7}
    0xe3c1160f,  // bic   r1, r1, #0x00f00000
    0xe2500001,  // subs  r0, r0, #1
    0x1afffff5,  // bne   mem
};

// ALU loop (Thumb), at kRom + 0x200.
constexpr uint16_t kThumbAluLoop[] = {
    0x1840,  // adds r0, r0, r1
    0x00c2,  // lsls r2, r0, #3
    0x4042,  // eors r2, r0
    0x3b01,  // subs r3, #1
    0x4314,  // orrs r4, r2
    0x09c6,  // lsrs r6, r0, #7
    0x4037,  // ands r7, r6
    0x417d,  // adcs r5, r7
    0x2b00,  // cmp  r3, #0
    0xd1f5,  // bne  talu
};

struct Program {
  uint32_t entry;
  bool thumb;
  uint32_t length;  // bytes
};

constexpr Program kAlu{kRom, false, sizeof kAluLoop};
constexpr Program kMem{kRom + 0x100, false, sizeof kMemLoop};
constexpr Program kThumbAlu{kRom + 0x200, true, sizeof kThumbAluLoop};

class Bench {
 public:
  explicit Bench(const Program& p) : program_(p) {
    bus_.rom.assign(0x1000, 0);
    std::memcpy(&bus_.rom[0], kAluLoop, sizeof kAluLoop);
    std::memcpy(&bus_.rom[0x100], kMemLoop, sizeof kMemLoop);
    std::memcpy(&bus_.rom[0x200], kThumbAluLoop, sizeof kThumbAluLoop);
    std::memset(&cpu_, 0, sizeof cpu_);
    cpu_.mode = armv4t::kModeSystem;
    cpu_.thumb = p.thumb;
    cpu_.flags = p.thumb ? armv4t::kFlagT : 0;
    cpu_.r[0] = 0xFFFFFFFF;
    cpu_.r[1] = p.thumb || p.entry == kAlu.entry ? 0x9E3779B9 : 0x02000000;
    cpu_.r[3] = 0xFFFFFFFF;
    cpu_.r[5] = 7;
    cpu_.r[13] = 0x03007F00;
    cpu_.r[15] = p.entry;
  }

  // Fetch, decode and execute one instruction.
  void step() {
    const uint32_t pc = cpu_.r[15];
    if (cpu_.thumb) {
      armv4t::decode_thumb(insn_, bus_.read_u16(pc), pc);
    } else {
      armv4t::decode_arm(insn_, bus_.read_u32(pc), pc);
    }
    uint32_t cycles;
    cpu_.execute(bus_, insn_, &cycles);
    cycle_sum_ += cycles;
  }

  // Fetch and decode the next instruction of the loop body in order.
  void decode_next() {
    const uint32_t pc = program_.entry + offset_;
    if (program_.thumb) {
      armv4t::decode_thumb(insn_, bus_.read_u16(pc), pc);
      offset_ += 2;
    } else {
      armv4t::decode_arm(insn_, bus_.read_u32(pc), pc);
      offset_ += 4;
    }
    if (offset_ == program_.length) offset_ = 0;
    benchmark::DoNotOptimize(insn_);
  }

  uint64_t cycle_sum() const { return cycle_sum_; }

 private:
  Program program_;
  armv4t_test::FlatBus bus_;
  armv4t::Cpu cpu_;
  armv4t::DecodedInsn insn_{};
  uint32_t offset_ = 0;
  uint64_t cycle_sum_ = 0;
};

void run_decode(benchmark::State& state, const Program& p) {
  Bench b(p);
  for (auto _ : state) b.decode_next();
  state.SetItemsProcessed(state.iterations());
}

void run_execute(benchmark::State& state, const Program& p) {
  Bench b(p);
  for (auto _ : state) b.step();
  state.SetItemsProcessed(state.iterations());
  state.counters["guest_cycles_per_insn"] =
      benchmark::Counter(static_cast<double>(b.cycle_sum()) / static_cast<double>(state.iterations()));
}

void BM_ArmAluDecodeOnly(benchmark::State& s) { run_decode(s, kAlu); }
void BM_ArmAluExecute(benchmark::State& s) { run_execute(s, kAlu); }
void BM_ArmMemDecodeOnly(benchmark::State& s) { run_decode(s, kMem); }
void BM_ArmMemExecute(benchmark::State& s) { run_execute(s, kMem); }
void BM_ThumbAluDecodeOnly(benchmark::State& s) { run_decode(s, kThumbAlu); }
void BM_ThumbAluExecute(benchmark::State& s) { run_execute(s, kThumbAlu); }

BENCHMARK(BM_ArmAluDecodeOnly);
BENCHMARK(BM_ArmAluExecute);
BENCHMARK(BM_ArmMemDecodeOnly);
BENCHMARK(BM_ArmMemExecute);
BENCHMARK(BM_ThumbAluDecodeOnly);
BENCHMARK(BM_ThumbAluExecute);

}  // namespace

BENCHMARK_MAIN();
