// The inline fast paths of generated.h against the out-of-line functions they
// stand in for; a parenthesised name calls the out-of-line function.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "runtime/attached_machine.h"
#include "runtime/generated.h"

namespace {

// The values sit on both sides of byte, halfword and sign edges. Those edges decide carry and
// overflow, and also ARM multiply timing, which depends on how many leading bytes are all zeros or
// all ones.
const uint32_t kValues[] = {0u,          1u,          2u,          5u,          0x7Fu,       0x80u,
                            0xFFu,       0x100u,      0xFFFFu,     0x10000u,    0x7FFFFFFFu, 0x80000000u,
                            0x80000001u, 0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
// Different flags over different low bits, such as 0x50000010 with Z and V set. Since whole status
// words are compared, a setter that disturbs a flag or control bit it should keep shows up.
const uint32_t kCpsrs[] = {0x0000001Fu, 0xF00000DFu, 0x50000010u, 0xA000003Fu, 0x20000013u};

TEST(GeneratedInline, ConditionTestMatchesForEveryFlagSet) {
  for (uint32_t flags = 0; flags < 16; ++flags) {
    for (uint32_t cond = 0; cond < 16; ++cond) {
      g_cpu.cpsr = flags << 28 | 0x1Fu;
      // A function-like macro expands only when its name is directly followed by an opening
      // parenthesis. Writing (arm_cond_passes)(cond) puts a closing one there instead, so the real
      // function is called. The same spelling separates the two forms in the tests below.
      EXPECT_EQ(arm_cond_passes(cond), (arm_cond_passes)(cond)) << "flags " << flags << " cond " << cond;
    }
  }
}

TEST(GeneratedInline, FlagSettersMatch) {
  // One signature for all setters lets a single loop drive them; each entry ignores the arguments
  // its setter does not take. The lambdas capture nothing, which is what lets them convert to
  // plain function pointers.
  struct Setter {
    const char* name;
    void (*run)(uint32_t a, uint32_t b, uint32_t carry, uint32_t result);
    void (*reference)(uint32_t a, uint32_t b, uint32_t carry, uint32_t result);
  };
  const Setter setters[] = {
      {"nz", [](uint32_t, uint32_t, uint32_t, uint32_t r) { arm_set_nz(r); },
       [](uint32_t, uint32_t, uint32_t, uint32_t r) { (arm_set_nz)(r); }},
      {"nzc_logic", [](uint32_t, uint32_t, uint32_t c, uint32_t r) { arm_set_nzc_logic(r, c); },
       [](uint32_t, uint32_t, uint32_t c, uint32_t r) { (arm_set_nzc_logic)(r, c); }},
      {"add", [](uint32_t a, uint32_t b, uint32_t, uint32_t r) { arm_set_nzcv_add(a, b, r); },
       [](uint32_t a, uint32_t b, uint32_t, uint32_t r) { (arm_set_nzcv_add)(a, b, r); }},
      {"adc", [](uint32_t a, uint32_t b, uint32_t c, uint32_t r) { arm_set_nzcv_adc(a, b, c, r); },
       [](uint32_t a, uint32_t b, uint32_t c, uint32_t r) { (arm_set_nzcv_adc)(a, b, c, r); }},
      {"sub", [](uint32_t a, uint32_t b, uint32_t, uint32_t r) { arm_set_nzcv_sub(a, b, r); },
       [](uint32_t a, uint32_t b, uint32_t, uint32_t r) { (arm_set_nzcv_sub)(a, b, r); }},
      {"sbc", [](uint32_t a, uint32_t b, uint32_t c, uint32_t r) { arm_set_nzcv_sbc(a, b, c, r); },
       [](uint32_t a, uint32_t b, uint32_t c, uint32_t r) { (arm_set_nzcv_sbc)(a, b, c, r); }},
  };
  // 2 and 0xFFFFFFFF are not proper carries. They check that both forms reduce a carry the same
  // way: 2 is nonzero but has bit 0 clear, so testing for nonzero and masking bit 0 would disagree
  // on it.
  const uint32_t carries[] = {0u, 1u, 2u, 0xFFFFFFFFu};
  for (const Setter& s : setters) {
    for (uint32_t cpsr : kCpsrs) {
      for (uint32_t a : kValues) {
        for (uint32_t b : kValues) {
          for (uint32_t c : carries) {
            // Every setter gets all five results, including those of other operations, so a form
            // that recomputed the result instead of using its argument would be noticed. The mask
            // keeps the borrow at 0 or 1: c = 2 gives 1 - 0 = 1.
            const uint32_t results[] = {a + b, a - b, a + b + c, a - b - (1u - (c & 1u)), a ^ b};
            for (uint32_t r : results) {
              // Both forms must start from the same status word, because each writes its answer
              // into g_cpu.cpsr.
              g_cpu.cpsr = cpsr;
              s.reference(a, b, c, r);
              const uint32_t want = g_cpu.cpsr;
              g_cpu.cpsr = cpsr;
              s.run(a, b, c, r);
              // ASSERT ends the test at the first mismatch. The loops make 194,400 comparisons,
              // and one wrong setter would otherwise flood the log.
              ASSERT_EQ(g_cpu.cpsr, want) << s.name << " a " << a << " b " << b << " c " << c << " r " << r;
            }
          }
        }
      }
    }
  }
}

TEST(GeneratedInline, MultiplyCyclesMatch) {
  // 7 stands beside 1 to show that both forms treat any nonzero sign argument alike.
  const uint32_t signs[] = {0u, 1u, 7u};
  for (uint32_t v : kValues) {
    for (uint32_t s : signs) {
      for (uint32_t extra = 0; extra < 3; ++extra) {
        EXPECT_EQ(runtime_mul_cycles(v, s, extra), (runtime_mul_cycles)(v, s, extra)) << v << " " << s;
        // The complement adds patterns the table lacks, such as ~0x7F = 0xFFFFFF80.
        EXPECT_EQ(runtime_mul_cycles(~v, s, extra), (runtime_mul_cycles)(~v, s, extra)) << ~v << " " << s;
      }
    }
  }
}

// Gives each test a newly attached machine on reset globals. The reset comes before the attach,
// and the tick test repeats that order when it rebuilds the machine between runs.
class GeneratedInlineMachine : public tessel::test::AttachedMachine {
 protected:
  void SetUp() override {
    tessel::test::reset_runtime_globals(nullptr, 0, nullptr, 0);
    attach_machine();
  }
  void TearDown() override { detach_machine(); }
};

TEST_F(GeneratedInlineMachine, MemoryCyclesMatchUnderEveryWaitSetting) {
  // Mostly starts of memory regions, with a few addresses near the end of one. The last two have a
  // top byte above 0x0F, past the sixteen regions of the memory map, so a table lookup by region
  // needs a bound there.
  const uint32_t addresses[] = {0x00000000u, 0x02000000u, 0x03007FFCu, 0x04000000u, 0x05000000u,
                                0x06000000u, 0x07000000u, 0x08000000u, 0x09FFFFFEu, 0x0A000000u,
                                0x0C000000u, 0x0D000000u, 0x0E000000u, 0x0F000000u, 0x10000000u,
                                0xFFFFFFFFu};
  const uint32_t waitcnts[] = {0x0000u, 0x4317u, 0x45B4u, 0x7FFFu, 0x0014u};
  for (uint32_t waitcnt : waitcnts) {
    // 0x04000204 is WAITCNT. Writing it through the bus changes the wait states the way a running
    // program does.
    bus_write_u16(0x04000204u, static_cast<uint16_t>(waitcnt));
    for (uint32_t a : addresses) {
      for (uint32_t size : {1u, 2u, 4u}) {
        for (uint32_t seq : {0u, 1u}) {
          EXPECT_EQ(runtime_mem_cycles(a, size, seq), (runtime_mem_cycles)(a, size, seq))
              << "waitcnt " << waitcnt << " addr " << a << " size " << size << " seq " << seq;
        }
      }
    }
  }
  // With no bus attached both forms fall back to one cycle, even for a 32-bit non-sequential
  // cartridge access.
  runtime_attach_bus(nullptr);
  EXPECT_EQ(runtime_mem_cycles(0x08000000u, 4u, 0u), 1u);
  EXPECT_EQ((runtime_mem_cycles)(0x08000000u, 4u, 0u), 1u);
}

// The prefetch correction of an access site through its memo (TS_PREFETCH in a unit,
// TS_PREFETCH_TURN in a looping fast copy) against the out-of-line correction, step by
// step: the result and the buffer head it leaves. Each step repeats the last one's cycles
// and head or changes exactly one input (cycles, head, either fetch wait, the buffer
// switch or the probe mode), so a memo that kept an answer past a change of what decides
// it gives the old one.
struct PrefetchStep {
  const char* name;
  uint32_t cycles;
  uint32_t head;  // prefetch_head before, or kKeepHead: what the step before left
  // Sequential and non-sequential halfword waits, stored in entry 8, the region that holds
  // kSitePc.
  uint8_t s16, n16;
  uint32_t enabled, probe;
};
constexpr uint32_t kKeepHead = 1u;  // heads are even
constexpr uint32_t kSitePc = 0x08000100u;
constexpr uint32_t kFetch = kSitePc + 4u;  // Thumb

// For each step, runs the out-of-line correction first, notes its result and head, rewinds the
// waits and runs the memo form from the same state. The head that the memo form leaves carries
// into the next step when that step asks for kKeepHead, so the order of the steps matters.
void expect_steps_match(const std::vector<PrefetchStep>& steps,
                        const std::function<uint32_t(uint32_t cycles)>& memo_form) {
  for (const PrefetchStep& st : steps) {
    SCOPED_TRACE(st.name);
    g_runtime_waits.s16[8] = st.s16;
    g_runtime_waits.n16[8] = st.n16;
    g_runtime_waits.prefetch_enabled = st.enabled;
    if (st.head != kKeepHead) g_runtime_waits.prefetch_head = st.head;
    g_runtime_probe_mode = st.probe;
    const RuntimeWaits before = g_runtime_waits;
    // The slow function is asked only while the buffer is on. With the buffer off the expected
    // correction is 0 and the head stays put.
    const uint32_t want = st.enabled != 0u ? (runtime_prefetch_adjust_slow)(st.cycles, kSitePc, 1u) : 0u;
    const uint32_t want_head = g_runtime_waits.prefetch_head;
    // The slow call may have moved prefetch_head. Without this the memo form would start from the
    // moved head and be compared against the wrong step.
    g_runtime_waits = before;
    EXPECT_EQ(memo_form(st.cycles), want);
    EXPECT_EQ(g_runtime_waits.prefetch_head, want_head);
    g_runtime_probe_mode = 0u;
  }
}

TEST_F(GeneratedInlineMachine, PrefetchMemosGiveTheOutOfLineCorrection) {
  // The steps overwrite the waits, the buffer switch and the head, so the whole struct is put back
  // at the end.
  const RuntimeWaits saved = g_runtime_waits;
  // Every input of the correction, one changed at a time.
  const std::vector<PrefetchStep> site = {
      {"first access", 2u, kFetch, 1u, 3u, 1u, 0u},
      {"the same again, from the head it left", 2u, kKeepHead, 1u, 3u, 1u, 0u},
      {"once more (a fixed point)", 2u, kKeepHead, 1u, 3u, 1u, 0u},
      {"more cycles", 5u, kKeepHead, 1u, 3u, 1u, 0u},
      {"back to two cycles", 2u, kKeepHead, 1u, 3u, 1u, 0u},
      {"an emptied buffer", 2u, kFetch + 64u, 1u, 3u, 1u, 0u},
      {"a buffer two halfwords ahead", 2u, kFetch + 4u, 1u, 3u, 1u, 0u},
      {"the same head again", 2u, kFetch + 4u, 1u, 3u, 1u, 0u},
      {"another sequential wait", 2u, kFetch + 4u, 2u, 3u, 1u, 0u},
      {"another non-sequential wait", 2u, kFetch + 4u, 2u, 1u, 1u, 0u},
      {"the buffer off", 2u, kFetch + 4u, 2u, 1u, 0u, 0u},
      {"the buffer on again", 2u, kFetch + 4u, 2u, 1u, 1u, 0u},
      {"probe mode leaves the head", 9u, kFetch + 4u, 2u, 1u, 1u, 1u},
      {"after the probe", 9u, kFetch + 4u, 2u, 1u, 1u, 0u},
      {"no waits", 3u, kFetch, 0u, 0u, 1u, 0u},
      {"no waits again", 3u, kKeepHead, 0u, 0u, 1u, 0u},
  };
  // The lambda holds a single expansion of TS_PREFETCH, so every call goes through the same site
  // memo; a second expansion would be a second site. The data address is in work RAM, since an
  // access to cartridge data gets no correction. cyc starts at 0, so what comes back is the
  // correction alone.
  const auto one_site = [](uint32_t c) {
    uint32_t cyc = 0u;
    TS_PREFETCH(cyc, c, 0x03000000u, 0x08000100u, 1u);
    return cyc;
  };
  expect_steps_match(site, one_site);
  // A second pass finds the site's memo filled by the first.
  expect_steps_match(site, one_site);
  // In a looping copy the waits, the buffer switch and the probe mode hold; the cycles
  // and the head still change from turn to turn.
  const std::vector<PrefetchStep> turns = {
      {"turn 1", 2u, kFetch + 6u, 1u, 3u, 1u, 0u},
      {"turn 2", 2u, kKeepHead, 1u, 3u, 1u, 0u},
      {"turn 3", 2u, kKeepHead, 1u, 3u, 1u, 0u},
      {"turn 4, more cycles", 4u, kKeepHead, 1u, 3u, 1u, 0u},
      {"turn 5", 4u, kKeepHead, 1u, 3u, 1u, 0u},
      {"turn 6, a head another site left", 4u, kFetch + 12u, 1u, 3u, 1u, 0u},
      {"turn 7, one cycle", 1u, kKeepHead, 1u, 3u, 1u, 0u},
  };
  // Declared outside the lambda and captured by reference so that it lasts from turn to turn.
  // Declared inside, it would start afresh at each step and the reuse would go untested.
  TS_TURN_MEMO(memo);
  expect_steps_match(turns, [&memo](uint32_t c) {
    uint32_t cyc = 0u;
    TS_PREFETCH_TURN(cyc, c, 0x03000000u, 0x08000100u, 1u, memo);
    return cyc;
  });
  g_runtime_waits = saved;
}

// Guest time, device state and IF after a run of ticks through one form.
struct TickRun {
  uint64_t cycles, pending, vblanks, probe_cycles;
  int64_t countdown;
  uint16_t if_bits;
  // Compares every field, so the forms must agree on the time left to the next event as well as on
  // the totals.
  bool operator==(const TickRun&) const = default;
};

TEST_F(GeneratedInlineMachine, TicksMatchTheOutOfLineTick) {
  struct Case {
    const char* name;
    bool irq_pending;  // vblank IRQ enabled in DISPSTAT and IE with IME off: IE AND IF stays set
    bool periodic;
    bool probe;
  };
  const Case cases[] = {
      {"plain", false, false, false},
      {"ie_and_if", true, false, false},
      {"periodic", false, true, false},
      {"probe", false, false, true},
  };
  // Six costs add up to 25, so 200,000 ticks pass 833,329 cycles, nearly three GBA frames of
  // 280,896. The 0 covers a tick that adds no time.
  const uint32_t costs[] = {1u, 3u, 0u, 7u, 2u, 12u};
  for (const Case& c : cases) {
    TickRun runs[2];
    for (int form = 0; form < 2; ++form) {
      // SetUp or the previous run has left a machine attached. Each form needs the same fresh
      // start, or the second would go on from the first one's time.
      detach_machine();
      tessel::test::reset_runtime_globals(nullptr, 0, nullptr, 0);
      attach_machine();
      g_runtime_vblank_count = 0;
      g_runtime_last_presented_vblank = 0;
      g_runtime_probe_cycles = 0;
      if (c.irq_pending) {
        // Bit 3 of DISPSTAT enables the vblank interrupt and bit 0 of IE lets it through. IME is
        // not switched on here.
        bus_write_u16(0x04000004u, 0x0008u);
        bus_write_u16(0x04000200u, 0x0001u);
      }
      // The callback does nothing, so the case compares only how the two forms tick with one
      // installed.
      if (c.periodic) runtime_set_periodic_callback([] {});
      g_runtime_probe_mode = c.probe ? 1u : 0u;
      for (int i = 0; i < 200000; ++i) {
        const uint32_t n = costs[i % 6];
        if (form == 0) {
          runtime_tick(n);
        } else {
          (runtime_tick)(n);
        }
      }
      // Both switches are global and would carry over into the next run.
      g_runtime_probe_mode = 0;
      runtime_set_periodic_callback(nullptr);
      runs[form] = TickRun{g_runtime_cycles, g_runtime_pending_cycles, g_runtime_vblank_count,
                           g_runtime_probe_cycles, g_runtime_event_countdown, bus_->io.stored_u16(0x202)};
    }
    EXPECT_TRUE(runs[0] == runs[1]) << c.name;
    // Two runs in which nothing happened would also be equal. This shows that the ticks did reach
    // a vblank; the probe case is left out of the check.
    if (!c.probe) {
      EXPECT_GT(runs[0].vblanks, 0u) << c.name;
    }
    if (c.irq_pending) {
      // Bit 0 of IF is the vblank request, which has to be still standing for the case to have
      // covered a pending interrupt.
      EXPECT_NE(runs[0].if_bits & 1u, 0u) << c.name;
    }
  }
}

// Raises one reason to yield at a time (break address, interpreter hook, halt), expects 1, then
// clears it. The answer has to return to 0 once the reason is gone, so a poll that stuck at 1
// would fail.
TEST_F(GeneratedInlineMachine, YieldPollAnswersLikeTheOutOfLinePoll) {
  // The break address and the hook below are both matched against this PC.
  g_cpu.R[15] = 0x08000100u;
  (runtime_should_yield)();  // settles the flags attach left
  EXPECT_EQ(runtime_should_yield(), 0u);
  g_runtime_break_pc = 0x08000100u;
  EXPECT_EQ(runtime_should_yield(), 1u);
  EXPECT_EQ((runtime_should_yield)(), 1u);
  g_runtime_break_pc = 0;
  // Compares the PC itself, so the poll has to hand over the current R15 to get a 1.
  g_runtime_force_interp_hook = [](uint32_t pc, uint32_t) { return pc == 0x08000100u; };
  EXPECT_EQ(runtime_should_yield(), 1u);
  g_runtime_force_interp_hook = nullptr;
  EXPECT_EQ(runtime_should_yield(), 0u);
  bus_write_u8(0x04000301u, 0x00u);  // HALTCNT: halt
  EXPECT_EQ(runtime_should_yield(), 1u);
  // Cleared directly, since no interrupt arrives in this test to wake the CPU.
  bus_->io.halted = 0;
  EXPECT_EQ(runtime_should_yield(), 0u);
}

// A fast copy runs without ticks, so it must not start while a requested
// interrupt would act at the next tick: IME on with the CPSR I bit clear, or a
// halted CPU. A masked request lets it start.
TEST_F(GeneratedInlineMachine, FastRunsStartUnlessARequestActs) {
  struct Case {
    const char* name;
    uint8_t ie, if_bits, ime;
    uint32_t cpsr;
    uint8_t halted;
    // The expected return of runtime_run_fast: 1 when the run may start, 0 when it may not.
    int fast;
  };
  const Case cases[] = {
      {"nothing requested", 0x00, 0x00, 1, 0x1F, 0, 1},
      {"enabled, not requested", 0x01, 0x00, 1, 0x1F, 0, 1},
      {"requested, not enabled", 0x00, 0x01, 1, 0x1F, 0, 1},
      {"open", 0x01, 0x01, 1, 0x1F, 0, 0},
      {"IME off", 0x01, 0x01, 0, 0x1F, 0, 1},
      {"CPSR I set", 0x08, 0x09, 1, 0x9F, 0, 1},
      {"IME off, halted", 0x01, 0x01, 0, 0x1F, 1, 0},
      {"CPSR I set, halted", 0x01, 0x01, 1, 0x9F, 1, 0},
      {"halted, nothing requested", 0x01, 0x00, 1, 0x1F, 1, 1},
  };
  g_cpu.R[15] = 0x08000100u;
  for (const Case& c : cases) {
    // The poll is settled with interrupts open in the CPSR; the case's own status word goes in
    // only after the registers are set.
    g_cpu.cpsr = 0x1F;
    (runtime_should_yield)();  // settles the poll flags attach left
    // Leaves ample room before the next event for a run of 4, so a refusal comes from the
    // interrupt state and not from the deadline.
    g_runtime_event_countdown = 1000;
    // IE, IF and IME are stored straight into the register array. A bus write to IF would
    // acknowledge requests, clearing the very bits the case wants set.
    bus_->io.regs[0x200] = c.ie;
    bus_->io.regs[0x202] = c.if_bits;
    bus_->io.regs[0x208] = c.ime;
    bus_->io.halted = c.halted;
    g_cpu.cpsr = c.cpsr;
    EXPECT_EQ(runtime_run_fast(4), c.fast) << c.name;
    bus_->io.halted = 0;
  }
  // Ten bytes from 0x200 cover IE, IF, WAITCNT and IME, so no request outlives the cases.
  std::memset(&bus_->io.regs[0x200], 0, 10);
}

// A function entry that opens a fast run skips its entry poll only while no
// instruction trace wants the entry instruction; units built without lock-step
// tracing leave that to the run's own test.
TEST_F(GeneratedInlineMachine, EntryPollIsSkippedOnlyWithoutAnInstructionTrace) {
  g_cpu.R[15] = 0x08000100u;
  g_cpu.cpsr = 0x1F;
  (runtime_should_yield)();
  // Far enough off that the deadline does not decide whether the fast run opens.
  g_runtime_event_countdown = 1000;
  for (int trace : {0, 1}) {
    g_runtime_insn_trace = trace;
    // Both sides are brought to 0 or 1, because only the truth of the macro's value matters.
    EXPECT_EQ(TS_ENTRY_FAST(4) ? 1 : 0, trace == 0 ? 1 : 0) << "insn trace " << trace;
  }
  g_runtime_insn_trace = 0;
}

}  // namespace

namespace {

// What a read leaves behind besides its value: the bus state of the reading instruction,
// side effects counted and unmapped accesses.
struct ReadTrace {
  // The value read and the PC recorded for the access.
  uint32_t value, access_pc;
  uint8_t access_thumb, bios_readable;
  // Increases during this one read, not running totals.
  uint64_t side_effects, unmapped;
  bool operator==(const ReadTrace&) const = default;
};

TEST_F(GeneratedInlineMachine, BusAccessesMatchTheRuntimePaths) {
  // 24 KB, so 0x08005FFC is the last word inside the cartridge and 0x08006000 the first address
  // past it.
  std::vector<uint8_t> rom(0x6000);
  // Neighbouring bytes differ by 7, so a read at a wrong offset or width gives another value.
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 7 + 3);
  machine_->insert_cartridge(rom.data(), rom.size());
  for (size_t i = 0; i < 0x100; ++i) {
    // Fills the last 256 bytes of each work RAM. The internal one gets the complement, so data
    // from the wrong RAM is recognisable: offset 0xF0 holds 0xF0 in one and 0x0F in the other.
    bus_->ewram[0x3FF00 + i] = static_cast<uint8_t>(i);
    bus_->iwram[0x7F00 + i] = static_cast<uint8_t>(~i);
  }
  // Besides the plain regions, the list has mirrors (0x02FFFFFC lands on the same word as
  // 0x0203FFFC), the cartridge GPIO addresses 0x080000C4 to 0x080000C8 with their neighbours, and
  // the edge of the ROM.
  const uint32_t addresses[] = {0x02000000u, 0x0203FFFCu, 0x02FFFFFCu, 0x03007FFCu, 0x03FFFFF0u, 0x00000100u,
                                0x04000004u, 0x05000000u, 0x06000000u, 0x07000000u, 0x08000000u, 0x080000BCu,
                                0x080000C0u, 0x080000C4u, 0x080000C8u, 0x080000CCu, 0x08001FFCu, 0x08002000u,
                                0x08005FFCu, 0x08006000u, 0x0A000100u, 0x0C002000u, 0x0D002000u, 0x0E000000u,
                                0x10000000u};
  struct Reader {
    uint32_t width;
    uint32_t (*inline_read)(uint32_t);
    uint32_t (*runtime_read)(uint32_t);
  };
  const Reader readers[] = {
      {1, [](uint32_t a) { return bus_read_u8(a); }, [](uint32_t a) { return (bus_read_u8)(a); }},
      {2, [](uint32_t a) { return bus_read_u16(a); }, [](uint32_t a) { return (bus_read_u16)(a); }},
      {4, [](uint32_t a) { return bus_read_u32(a); }, [](uint32_t a) { return (bus_read_u32)(a); }},
  };
  // Each pair is a PC and a Thumb flag. The third PC lies inside the BIOS, because on the GBA the
  // BIOS can be read only by code running in it, and 0x00000100 is among the addresses.
  const uint32_t pcs[][2] = {{0x08000100u, 0u}, {0x08000102u, 1u}, {0x00000200u, 0u}};
  for (uint8_t mapper_active : {0, 1}) {
    bus_->mapper.active = mapper_active;
    for (const auto& pc : pcs) {
      for (const Reader& r : readers) {
        for (uint32_t base : addresses) {
          // Rounds down to the access width. The addresses listed are all word aligned already;
          // the mask keeps that true for one added later.
          const uint32_t a = base & ~(r.width - 1);
          ReadTrace t[2];
          for (int form = 0; form < 2; ++form) {
            g_cpu.R[15] = pc[0];
            g_cpu.cpsr = pc[1] != 0 ? 0x3Fu : 0x1Fu;
            // Marker values no normal access would record. If only one form updates a field, the
            // other keeps the marker and the traces differ.
            bus_->access_pc = 0xDEADu;
            bus_->access_thumb = 7;
            bus_->bios_readable = 7;
            // The counters keep growing through the test, so each read is measured by difference.
            const uint64_t side = g_runtime_side_effect_count, unmapped = bus_->unmapped_count;
            const uint32_t v = form == 0 ? r.inline_read(a) : r.runtime_read(a);
            t[form] = ReadTrace{v, bus_->access_pc, bus_->access_thumb, bus_->bios_readable,
                                g_runtime_side_effect_count - side, bus_->unmapped_count - unmapped};
          }
          EXPECT_TRUE(t[0] == t[1]) << "read" << r.width * 8 << " 0x" << std::hex << a << " pc 0x" << pc[0]
                                    << " mapper " << int{mapper_active} << ": 0x" << t[0].value << " vs 0x"
                                    << t[1].value;
        }
      }
    }
  }
  bus_->mapper.active = 0;
  // Work-RAM writes: the same bytes and the same side-effect count.
  const uint32_t ram[] = {0x02000010u, 0x0203FFFCu, 0x02FFFFF8u, 0x03000020u, 0x03007FFCu, 0x03FFFFF4u};
  for (uint32_t a : ram) {
    for (uint32_t width : {1u, 2u, 4u}) {
      std::vector<uint8_t> after[2];
      uint64_t effects[2];
      for (int form = 0; form < 2; ++form) {
        // Both RAMs are wiped before each write, so the snapshot holds nothing but what this write
        // stored.
        std::memset(bus_->ewram, 0, sizeof bus_->ewram);
        std::memset(bus_->iwram, 0, sizeof bus_->iwram);
        const uint64_t side = g_runtime_side_effect_count;
        // Four different bytes, so the width shows in memory: a byte write stores C1 and a
        // halfword write stores A3C1, low byte first.
        const uint32_t v = 0x8765A3C1u;
        if (width == 1 && form == 0) bus_write_u8(a, static_cast<uint8_t>(v));
        if (width == 1 && form == 1) (bus_write_u8)(a, static_cast<uint8_t>(v));
        if (width == 2 && form == 0) bus_write_u16(a, static_cast<uint16_t>(v));
        if (width == 2 && form == 1) (bus_write_u16)(a, static_cast<uint16_t>(v));
        if (width == 4 && form == 0) bus_write_u32(a, v);
        if (width == 4 && form == 1) (bus_write_u32)(a, v);
        effects[form] = g_runtime_side_effect_count - side;
        // Takes the full contents of both RAMs, so a stray write anywhere in them is caught too,
        // not only a wrong value at the target.
        after[form].assign(bus_->ewram, bus_->ewram + sizeof bus_->ewram);
        after[form].insert(after[form].end(), bus_->iwram, bus_->iwram + sizeof bus_->iwram);
      }
      EXPECT_EQ(after[0], after[1]) << "write" << width * 8 << " 0x" << std::hex << a;
      EXPECT_EQ(effects[0], effects[1]) << "write" << width * 8 << " 0x" << std::hex << a;
    }
  }
  // The local rom vector is destroyed when this body ends, before TearDown runs. Clearing the
  // pointer and the size keeps the bus from referring to it after that.
  bus_->rom = nullptr;
  bus_->rom_size = 0;
}

}  // namespace
