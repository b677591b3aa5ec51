/*
 * Checks the helpers, flag macros and dispatch macros that generated.h provides, with the
 * runtime's global state as both input and output. The flag test loads g_cpu.cpsr, splits it into
 * four locals, runs one setter macro on them and joins them back into a status word to compare
 * with the psr_* answer. The dispatch test installs a two-entry cartridge table and runs each site
 * twice. The globals outlive a test, so the wait settings and the table are saved first and put
 * back at the end.
 */
#include <gtest/gtest.h>

#include "runtime/generated.h"

namespace {

TEST(GeneratedHeader, InlineHelpers) {
  RuntimeWaits saved = g_runtime_waits;
  g_runtime_waits.n16[8] = 3;
  g_runtime_waits.s16[8] = 1;
  g_runtime_waits.n32[8] = 5;
  g_runtime_waits.s32[8] = 2;
  // The wait entry is picked by the top byte of the address, here 8. An address outside the
  // cartridge costs 0, a Thumb refill costs n16 + s16 = 3 + 1 = 4, and an ARM refill costs n32 +
  // s32 = 5 + 2 = 7.
  EXPECT_EQ(runtime_refill_cycles(0x10000000u, 0), 0u);
  EXPECT_EQ(runtime_refill_cycles(0x08000000u, 1), 4u);
  EXPECT_EQ(runtime_refill_cycles(0x08123456u, 0), 7u);
  g_runtime_waits.prefetch_enabled = 1;
  EXPECT_EQ(runtime_prefetch_adjust(5, 0x08000000u, 0x08000100u, 1), 0u);  // cartridge data
  g_runtime_waits.prefetch_enabled = 0;
  EXPECT_EQ(runtime_prefetch_adjust(5, 0x02000000u, 0x08000100u, 1), 0u);  // buffer off
  g_runtime_waits = saved;
  g_cpu.cpsr = CPSR_C_BIT;
  EXPECT_EQ(cpsr_c(), 1u);
  // Every bit but C is set, so a read that let a neighbouring bit through would not give 0.
  g_cpu.cpsr = ~CPSR_C_BIT;
  EXPECT_EQ(cpsr_c(), 0u);
  EXPECT_EQ(RUNTIME_TRACE_MEM_WRITE, 4u);
  EXPECT_EQ(RUNTIME_TRACE_BRANCH, 5u);
  EXPECT_EQ(CPSR_T_BIT, 0x20u);
  EXPECT_EQ(CPSR_Z_BIT, 0x40000000u);
  EXPECT_EQ(CPSR_N_BIT, 0x80000000u);
}

// The flag locals of a fast copy (TS_FLAGS_*) against the rules on the status word (psr_*):
// every setter on operands around the carry and overflow edges, every condition on all
// sixteen flag sets, and the read back from a status word and the write into one.
TEST(GeneratedHeader, FlagLocalsFollowTheStatusWordRules) {
  const uint32_t values[] = {0u,          1u,          2u,          0x7FFFFFFEu, 0x7FFFFFFFu,
                             0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x12345678u};
  const uint32_t before[] = {0x0000001Fu, 0xF000003Fu, 0x600000D3u, 0x90000010u};
  for (uint32_t p : before) {
    for (uint32_t a : values) {
      for (uint32_t b : values) {
        for (uint32_t cin = 0; cin < 2; ++cin) {
          SCOPED_TRACE(testing::Message() << std::hex << "psr " << p << " a " << a << " b " << b << " c " << cin);
          const uint64_t wide = (uint64_t)a * b;
          struct Row {
            const char* name;
            uint32_t want;
            uint32_t got;
          };
          // The setter lambdas name their parameters _fn, _fz, _fc and _fv because the macros
          // write to those names. A flag whose parameter is unnamed is out of the macro's reach
          // and must come through psr_join as p had it.
          auto run = [&](auto set) {
            g_cpu.cpsr = p;
            // Fills the locals from g_cpu.cpsr, so p has to be stored there first.
            TS_FLAGS_IN();
            set(_fn, _fz, _fc, _fv);
            return psr_join(p, _fn, _fz, _fc, _fv);
          };
          const Row rows[] = {
              {"nz", psr_nz(p, a + b), run([&](uint32_t& _fn, uint32_t& _fz, uint32_t&, uint32_t&) { TS_FLAGS_NZ(a + b); })},
              {"nz64", psr_nz64(p, wide),
               run([&](uint32_t& _fn, uint32_t& _fz, uint32_t&, uint32_t&) { TS_FLAGS_NZ64(wide); })},
              {"nzc_logic", psr_nzc_logic(p, a & b, cin),
               run([&](uint32_t& _fn, uint32_t& _fz, uint32_t& _fc, uint32_t&) { TS_FLAGS_NZC_LOGIC(a & b, cin); })},
              {"add", psr_nzcv_add(p, a, b, a + b),
               run([&](uint32_t& _fn, uint32_t& _fz, uint32_t& _fc, uint32_t& _fv) { TS_FLAGS_NZCV_ADD(a, b, a + b); })},
              {"adc", psr_nzcv_adc(p, a, b, cin, a + b + cin),
               run([&](uint32_t& _fn, uint32_t& _fz, uint32_t& _fc, uint32_t& _fv) {
                 TS_FLAGS_NZCV_ADC(a, b, cin, a + b + cin);
               })},
              {"sub", psr_nzcv_sub(p, a, b, a - b),
               run([&](uint32_t& _fn, uint32_t& _fz, uint32_t& _fc, uint32_t& _fv) { TS_FLAGS_NZCV_SUB(a, b, a - b); })},
              {"sbc", psr_nzcv_sbc(p, a, b, cin, a - b - (1u - cin)),
               run([&](uint32_t& _fn, uint32_t& _fz, uint32_t& _fc, uint32_t& _fv) {
                 // A clear carry borrows one more: a = 0, b = 0, cin = 0 gives 0 - 0 - 1 =
                 // 0xFFFFFFFF.
                 TS_FLAGS_NZCV_SBC(a, b, cin, a - b - (1u - cin));
               })},
          };
          for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
        }
      }
    }
  }
  // The carry a setter reads is the carry of the copy's locals.
  g_cpu.cpsr = CPSR_C_BIT;
  {
    TS_FLAGS_IN();
    EXPECT_EQ(_fc, 1u);
    // 0xFFFFFFFF + 0 + 1 wraps to 0 with a carry out and no signed overflow, which leaves just Z
    // and C set.
    TS_FLAGS_NZCV_ADC(0xFFFFFFFFu, 0u, _fc, 0u);
    EXPECT_EQ(psr_join(0u, _fn, _fz, _fc, _fv), CPSR_Z_BIT | CPSR_C_BIT);
  }
  for (uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
    // The flag set lands in bits 31 to 28 above fixed mode bits: nzcv = 6 gives 0x6000001F, Z and
    // C set.
    const uint32_t p = (nzcv << 28) | 0x1Fu;
    g_cpu.cpsr = p;
    TS_FLAGS_IN();
    EXPECT_EQ(psr_join(p, _fn, _fz, _fc, _fv), p);
    for (uint32_t cond = 0; cond < 16; ++cond) {
      EXPECT_EQ(TS_FLAGS_COND(cond), psr_cond(p, cond)) << "flags " << nzcv << " condition " << cond;
    }
  }
}

uint32_t g_site_calls = 0;
void site_target() { ++g_site_calls; }
void bx_r2() { TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(g_cpu.R[2]); }
void mov_pc_r3() { TESSEL_TAIL_DISPATCH(g_cpu.R[3]); }
// Counts returns from the call site; the two tail dispatches above have nothing after them to run.
uint32_t g_after_call = 0;
void bl_r4() {
  TESSEL_CALL_DISPATCH(g_cpu.R[4]);
  ++g_after_call;
}

// The dispatch macros in C++: each site jumps (or calls) through the cartridge table, then its
// cache.
TEST(GeneratedHeader, DispatchSitesInCxx) {
  // Both entries share one address and one target, so the call count cannot tell which was chosen.
  // The value left in g_runtime_resume_pc does.
  static const NativeDispatchEntry table[] = {{0x08000000u, 0, 0, 0, site_target},
                                              {0x08000000u, 1, 1, 0, site_target}};
  const NativeDispatchEntry* const saved_table = g_runtime_cart_dispatch_table;
  const uint32_t saved_count = g_runtime_cart_dispatch_count;
  g_runtime_cart_dispatch_table = table;
  g_runtime_cart_dispatch_count = 2;
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[2] = 0x08000001u;
  // Bit 0 of R2 asks for Thumb and is dropped from the address. The first turn goes through the
  // table, the second through the site's cache.
  for (uint32_t i = 1; i <= 2; ++i) {
    g_runtime_resume_pc = 0;
    bx_r2();
    EXPECT_EQ(g_site_calls, i);
    EXPECT_EQ(g_runtime_resume_pc, 0x08000000u);  // the Thumb entry resumes
    EXPECT_EQ(g_cpu.cpsr & CPSR_T_BIT, CPSR_T_BIT);
  }
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[3] = 0x08000000u;
  // g_site_calls runs on across the three loops, so this one starts at 3 and the next at 5.
  for (uint32_t i = 3; i <= 4; ++i) {
    g_runtime_resume_pc = 0x08000004u;  // stale: the entry starts at its top
    mov_pc_r3();
    EXPECT_EQ(g_site_calls, i);
    EXPECT_EQ(g_runtime_resume_pc, 0u);
  }
  // A call site comes back to its caller, the second time through its cache.
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // Bit 0 is clear, so the Thumb entry is chosen by the T bit set above and not by the address.
  g_cpu.R[4] = 0x08000000u;
  for (uint32_t i = 5; i <= 6; ++i) {
    g_runtime_resume_pc = 0;
    bl_r4();
    EXPECT_EQ(g_site_calls, i);
    EXPECT_EQ(g_after_call, i - 4);
    EXPECT_EQ(g_runtime_resume_pc, 0x08000000u);
  }
  // Otherwise later tests in the process would dispatch through this two-entry table.
  g_runtime_cart_dispatch_table = saved_table;
  g_runtime_cart_dispatch_count = saved_count;
}

}  // namespace
