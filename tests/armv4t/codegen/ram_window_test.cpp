// Native-RAM windows: a Thumb loop copied to IWRAM and EWRAM and an ARM routine with a
// live immediate run natively from RAM; overwriting an instruction of the loop makes
// its guard fail and the address misses exactly once. Also walks the cartridge tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "codegen_machine.h"
#include "lockstep.h"

namespace {

std::vector<uint32_t> g_misses;
std::set<uint32_t> g_bases;

const uint8_t* view(uint32_t addr, uint32_t size) { return g_runtime_bus->host_span(addr, size); }
void note_entry(uint32_t pc) { g_bases.insert(pc); }

}  // namespace

// The test's own miss path: interpret until the guest is back in cartridge code.
extern "C" void runtime_dispatch_miss(uint32_t target) {
  g_misses.push_back(target & ~1u);
  armv4t::Cpu cpu = lockstep::to_cpu(g_cpu);
  lockstep::RuntimeBus bus;
  for (int i = 0; i < 100000 && cpu.r[15] < 0x08000000u; ++i) {
    armv4t::DecodedInsn d{};
    const uint32_t pc = cpu.r[15];
    if (cpu.thumb) {
      armv4t::decode_thumb(d, static_cast<uint16_t>(bus_read_u16(pc)), pc);
    } else {
      armv4t::decode_arm(d, bus_read_u32(pc), pc);
    }
    uint32_t cycles = 0;
    cpu.execute(bus, d, &cycles);
    lockstep::from_cpu(cpu, g_cpu);
    runtime_tick(cycles);
  }
  lockstep::from_cpu(cpu, g_cpu);
}

namespace {

TEST(RamWindows, RunNativelyUntilTheGuestOverwritesAnInstruction) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("cg_ramwin.gba"), false)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  g_runtime_memory_view = view;
  g_misses.clear();
  g_bases.clear();
  g_runtime_fn_entry_hook = note_entry;
  m.run_frames(3);
  g_runtime_fn_entry_hook = nullptr;
  g_runtime_memory_view = nullptr;
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du);
  EXPECT_EQ(m.word(0x02000010), 100u);  // loop in IWRAM
  EXPECT_EQ(m.word(0x02000014), 100u);  // the same window at an EWRAM base
  EXPECT_EQ(m.word(0x02000018), 6u);    // add r0, r0, #1
  EXPECT_EQ(m.word(0x0200001C), 12u);   // rewritten to #7, still native
  EXPECT_EQ(m.word(0x02000020), 100u);  // overwritten loop, interpreted
  ASSERT_EQ(g_misses.size(), 1u);
  EXPECT_EQ(g_misses[0], 0x03000100u);
  for (uint32_t base : {0x03000100u, 0x02000100u, 0x03000200u}) {
    EXPECT_TRUE(g_bases.count(base)) << std::hex << base;
  }
}

TEST(RamWindows, TablesKeepTheirInvariants) {
  size_t starts = 0;
  codegen_test::check_dispatch_table(g_cart_dispatch_table, g_cart_dispatch_count, 0x08000000u, 0x0DFFFFFEu,
                                     &starts);
  EXPECT_GT(starts, 0u);
  // afunc_08000000 is the entry branch alone; the header after it is not code.
  const NativeDispatchEntry* e = runtime_dispatch_table_find(g_cart_dispatch_table, g_cart_dispatch_count, 0x08000000u, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->guest_pc, 0x08000000u);
  const NativeDispatchEntry* h = runtime_dispatch_table_find(g_cart_dispatch_table, g_cart_dispatch_count, 0x08000004u, 0);
  EXPECT_TRUE(h == nullptr || h->guest_pc != 0x08000004u);

  ASSERT_EQ(g_native_ram_function_count, 2u);
  uint32_t slots = 0;
  for (uint32_t i = 0; i < g_native_ram_function_count; ++i) {
    const NativeRamFunction& f = g_native_ram_functions[i];
    EXPECT_GE(f.length, 2u);
    EXPECT_LE(f.length, 64u);
    EXPECT_EQ(f.length % (f.flags ? 2u : 4u), 0u);
    EXPECT_LE(f.flags, 1u);
    EXPECT_NE(f.ram_fn, nullptr);
    EXPECT_EQ(f.rom_fn, nullptr);
    if (f.mask != nullptr) {
      EXPECT_EQ(f.flags, 0u) << "Thumb windows never carry masks";
      for (uint32_t b = 0; b < f.length; ++b) {
        const uint8_t want[4] = {0x00, 0xF0, 0xFF, 0xFF};
        EXPECT_TRUE(f.mask[b] == 0xFF || f.mask[b] == want[b % 4]) << b;
      }
    }
    slots += f.length / (f.flags ? 2u : 4u);
  }
  EXPECT_TRUE(g_native_ram_functions[1].mask != nullptr);
  ASSERT_EQ(g_native_ram_key_count, slots);
  for (uint32_t i = 0; i < g_native_ram_key_count; ++i) {
    const NativeRamKey& k = g_native_ram_keys[i];
    ASSERT_LT(k.function_index, g_native_ram_function_count);
    const NativeRamFunction& f = g_native_ram_functions[k.function_index];
    ASSERT_LT(k.offset, f.length);
    uint32_t insn = f.code[k.offset] | f.code[k.offset + 1] << 8;
    if (!f.flags) insn |= uint32_t{f.code[k.offset + 2]} << 16 | uint32_t{f.code[k.offset + 3]} << 24;
    const bool live = f.mask != nullptr && f.mask[k.offset] == 0x00;
    EXPECT_EQ(k.key, (uint64_t{live ? insn & 0xFFFFF000u : insn} << 1) | f.flags);
    if (i == 0) continue;
    const NativeRamKey& p = g_native_ram_keys[i - 1];
    const uint32_t pl = g_native_ram_functions[p.function_index].length;
    const bool ordered = p.key < k.key ||
                         (p.key == k.key && (pl > f.length || (pl == f.length && (p.function_index < k.function_index ||
                                                                                   (p.function_index == k.function_index &&
                                                                                    p.offset < k.offset)))));
    EXPECT_TRUE(ordered) << "key " << i;
  }
}

}  // namespace
