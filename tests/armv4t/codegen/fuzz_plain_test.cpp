// The random programs of the lock-step fuzz (the cg_fuzz cartridge, or its first
// TESSEL_PLAIN_FUZZ_PROGRAMS programs alone) through their plain generated units, the form the
// products run: fast copies, carried BX ticks, calls straight into fast copies, prefetch memos
// and inline bus paths. Wherever the plain run hands back to the run loop, the interpreter runs
// to the same guest time and PC and both machines must hold the same state: registers, time,
// memory, I/O registers, what the last read left on the bus, the prefetch head and the side
// effects counted, under every WAITCNT setting. A difference names the programs run since the
// last stop that agreed and how to rebuild them.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_map.h"
#include "lockstep.h"

namespace {

uint64_t hash_bytes(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// What a stop of the run loop leaves; memory as hashes (a run stops many times).
struct Stop {
  CpuState cpu{};
  uint64_t cycles = 0, side_effects = 0;
  uint64_t ewram = 0, iwram = 0, palette = 0, vram = 0, oam = 0;
  uint8_t io[gba::GbaIo::kSize] = {};
  uint32_t access_pc = 0;
  uint8_t access_thumb = 0, bios_readable = 0;
  uint32_t prefetch_head = 0;
  uint32_t last_bios_word = 0, bios_latch = 0;
  uint64_t unmapped = 0;

  static Stop take(codegen_test::Machine& m, uint64_t side_effects) {
    Stop s;
    s.cpu = g_cpu;
    s.cycles = g_runtime_cycles;
    s.side_effects = side_effects;
    gba::GbaBus& b = m.bus();
    s.ewram = hash_bytes(b.ewram, sizeof b.ewram);
    s.iwram = hash_bytes(b.iwram, sizeof b.iwram);
    s.palette = hash_bytes(b.palette, sizeof b.palette);
    s.vram = hash_bytes(b.vram, sizeof b.vram);
    s.oam = hash_bytes(b.oam, sizeof b.oam);
    std::memcpy(s.io, b.io.regs, sizeof s.io);
    s.access_pc = b.access_pc;
    s.access_thumb = b.access_thumb;
    s.bios_readable = b.bios_readable;
    s.prefetch_head = static_cast<uint32_t>(b.waits->prefetch_head);
    s.last_bios_word = b.last_bios_word;
    s.bios_latch = b.bios_latch;
    s.unmapped = b.unmapped_count;
    return s;
  }
};

// The parts of two stops that differ, empty when none does.
std::string differences(const Stop& gen, const Stop& ref) {
  std::ostringstream s;
  s << std::hex;
  for (int k = 0; k < 16; ++k) {
    if (gen.cpu.R[k] != ref.cpu.R[k]) {
      s << " r" << std::dec << k << std::hex << " gen=" << gen.cpu.R[k] << " ref=" << ref.cpu.R[k];
    }
  }
  if (gen.cpu.cpsr != ref.cpu.cpsr) s << " cpsr gen=" << gen.cpu.cpsr << " ref=" << ref.cpu.cpsr;
  if (std::memcmp(gen.cpu.r13_bank, ref.cpu.r13_bank, sizeof gen.cpu.r13_bank) != 0 ||
      std::memcmp(gen.cpu.r14_bank, ref.cpu.r14_bank, sizeof gen.cpu.r14_bank) != 0 ||
      std::memcmp(gen.cpu.spsr_bank, ref.cpu.spsr_bank, sizeof gen.cpu.spsr_bank) != 0) {
    s << " banked registers";
  }
  if (gen.cycles != ref.cycles) s << std::dec << " cycles gen=" << gen.cycles << " ref=" << ref.cycles << std::hex;
  if (gen.side_effects != ref.side_effects) {
    s << std::dec << " side effects gen=" << gen.side_effects << " ref=" << ref.side_effects << std::hex;
  }
  if (gen.ewram != ref.ewram) s << " EWRAM";
  if (gen.iwram != ref.iwram) s << " IWRAM";
  if (gen.palette != ref.palette) s << " palette";
  if (gen.vram != ref.vram) s << " VRAM";
  if (gen.oam != ref.oam) s << " OAM";
  for (uint32_t k = 0; k < gba::GbaIo::kSize; ++k) {
    if (gen.io[k] != ref.io[k]) {
      s << " I/O 0x" << 0x04000000u + k << " gen=" << unsigned{gen.io[k]} << " ref=" << unsigned{ref.io[k]};
      break;
    }
  }
  if (gen.access_pc != ref.access_pc) s << " access PC gen=" << gen.access_pc << " ref=" << ref.access_pc;
  if (gen.access_thumb != ref.access_thumb) s << " access state";
  if (gen.bios_readable != ref.bios_readable) s << " BIOS readable";
  if (gen.prefetch_head != ref.prefetch_head) {
    s << " prefetch head gen=" << gen.prefetch_head << " ref=" << ref.prefetch_head;
  }
  if (gen.last_bios_word != ref.last_bios_word) {
    s << " last BIOS word gen=" << gen.last_bios_word << " ref=" << ref.last_bios_word;
  }
  if (gen.bios_latch != ref.bios_latch) s << " BIOS latch gen=" << gen.bios_latch << " ref=" << ref.bios_latch;
  if (gen.unmapped != ref.unmapped) {
    s << std::dec << " unmapped accesses gen=" << gen.unmapped << " ref=" << ref.unmapped << std::hex;
  }
  return s.str();
}

#ifdef TESSEL_NO_FUZZ_UNITS
TEST(FuzzPlain, PlainUnitsStopWhereTheInterpreterDoes) { GTEST_SKIP() << "no fuzz units built"; }
#else
TEST(FuzzPlain, PlainUnitsStopWhereTheInterpreterDoes) {
  const std::string path = codegen_test::fixture(TESSEL_FUZZ_CART ".gba");
  std::vector<fuzz_map::MapLine> programs;
  uint32_t idle = 0;
  if (codegen_test::read_file(path).empty() || !fuzz_map::read_map(TESSEL_FUZZ_CART, programs, idle)) {
    GTEST_SKIP() << "fuzz cartridge not built";
  }
  constexpr uint64_t kMaxStops = 100000;
  for (uint16_t waitcnt : lockstep::kWaitcnts) {
    SCOPED_TRACE(testing::Message() << "WAITCNT 0x" << std::hex << waitcnt);
    // The plain run to the driver's idle loop, a stop at every return to the run loop.
    std::vector<Stop> stops;
    {
      codegen_test::Machine g;
      ASSERT_TRUE(g.load(path, true));
      g.start(false);
      bus_write_u16(0x04000204, waitcnt);
      const uint64_t side = g_runtime_side_effect_count;
      while (stops.size() < kMaxStops && (stops.empty() || stops.back().cpu.R[15] != idle)) {
        g.step();
        stops.push_back(Stop::take(g, g_runtime_side_effect_count - side));
      }
      ASSERT_EQ(g_cpu.R[15], idle) << "the plain run did not reach the driver's idle loop";
    }
    // The interpreter from stop to stop.
    codegen_test::Machine m;
    ASSERT_TRUE(m.load(path, true));
    m.start(false);
    bus_write_u16(0x04000204, waitcnt);
    const uint64_t side = g_runtime_side_effect_count;
    uint64_t cycles = g_runtime_cycles;
    for (size_t k = 0; k < stops.size(); ++k) {
      const Stop& gen = stops[k];
      const uint64_t from = cycles;
      // Every instruction takes a cycle at least: past that many the interpreter missed the stop.
      lockstep::run_interpreter(m, gen.cycles - from + 1000, gen.cpu.R[15], gen.cycles, 1 << 16);
      cycles = gen.cycles;
      const std::string diff = differences(gen, Stop::take(m, g_runtime_side_effect_count - side));
      if (diff.empty()) continue;
      // The programs the interpreter ran since the last stop that agreed, up to the stop's time,
      // and where it was then.
      std::string ran;
      const fuzz_map::MapLine* last = nullptr;
      uint64_t at = from;
      uint32_t pc_then = 0;
      uint64_t cycle_then = 0;
      for (const lockstep::Event& e : lockstep::g_rec.events) {
        if (e.kind == lockstep::kTick) at += e.a;
        if (e.kind != lockstep::kInsn) continue;
        if (at > gen.cycles) break;
        pc_then = e.a;
        cycle_then = at;
        const fuzz_map::MapLine* p = fuzz_map::program_at(programs, e.a);
        if (p != nullptr && p != last) ran += "\n  " + fuzz_map::describe(*p);
        if (p != nullptr) last = p;
      }
      std::ostringstream missed;
      if (g_runtime_cycles != gen.cycles || g_cpu.R[15] != gen.cpu.R[15]) {
        missed << "\nthe interpreter did not stop there: its last instruction by then began at cycle " << cycle_then
               << ", pc 0x" << std::hex << pc_then;
      }
      const fuzz_map::MapLine* in = fuzz_map::program_at(programs, gen.cpu.R[15]);
      ADD_FAILURE() << "stop " << k << " of " << stops.size() << " at pc 0x" << std::hex << gen.cpu.R[15] << std::dec
                    << " (" << (in != nullptr ? in->mode + " program " + std::to_string(in->index) : "the driver")
                    << "), cycle " << gen.cycles << " differs:" << diff << missed.str()
                    << "\nprograms run since the last stop:" << ran
                    << "\nrerun them alone with scripts/fuzz_lockstep.sh --plain --seed " << programs[0].seed
                    << " --seeds 1 --first K --programs N";
      return;
    }
    std::printf("WAITCNT 0x%04X: %zu programs, %zu stops of the plain run, %llu cycles\n", waitcnt, programs.size(),
                stops.size(), static_cast<unsigned long long>(stops.back().cycles));
  }
}
#endif

}  // namespace
