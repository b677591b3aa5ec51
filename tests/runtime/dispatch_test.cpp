/*
 * Checks how a guest PC and CPU state are turned into a native function and run.
 * runtime_dispatch_lookup goes through the hooks, the code windows matched against memory and the
 * BIOS or cartridge table, which is searched through a cache; computed jumps also keep a cache at
 * the jump site. The functions it finds append their PCs to g_contract_log and count in R0 or R1,
 * which is how the tests see what ran and where it started. A mid-function entry also needs
 * g_runtime_resume_pc, set by the lookup and consumed by the function. A PC without code ends the
 * process, hence the death tests.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <vector>

#include "machine/state_registry.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"

#include "runtime_fixture.h"

namespace {

using tessel::test::MachineTest;

// Returns a copy, so a mismatch prints the whole PC sequence and the result stays valid after
// contract_log_reset. The count must not pass the 256 words of the log.
std::vector<uint32_t> logged() {
  return std::vector<uint32_t>(g_contract_log, g_contract_log + g_contract_log_count);
}

TEST(DispatchTableFind, FindsEveryEntryThroughSearchAndCache) {
  tessel::test::reset_runtime_state();
  for (int pass = 0; pass < 2; ++pass) {  // pass 0 searches, pass 1 hits the cache
    for (uint32_t i = 0; i < g_contract_cart_count; ++i) {
      // Pointers are compared and not fields, because the ARM and Thumb entries at 0x08000100
      // share a guest_pc and must not be taken for each other.
      const NativeDispatchEntry& want = g_contract_cart_table[i];
      const NativeDispatchEntry* got =
          runtime_dispatch_table_find(g_contract_cart_table, g_contract_cart_count, want.guest_pc, want.thumb);
      EXPECT_EQ(got, &want) << "pc " << std::hex << want.guest_pc << " thumb " << int(want.thumb);
    }
  }
  // Both PCs exist in Thumb state only, so asking for ARM has to miss even though the Thumb
  // entries are cached by now.
  EXPECT_EQ(runtime_dispatch_table_find(g_contract_cart_table, g_contract_cart_count, 0x08000102u, 0), nullptr);
  EXPECT_EQ(runtime_dispatch_table_find(g_contract_cart_table, g_contract_cart_count, 0x08000300u, 0), nullptr);
  EXPECT_EQ(runtime_dispatch_table_find(nullptr, 0, 0x08000100u, 0), nullptr);
}

TEST(DispatchTableFind, CacheSlotIsCheckedAgainstItsTable) {
  tessel::test::reset_runtime_state();
  // Two tables with an entry at the same PC share a slot and evict each other.
  static const NativeDispatchEntry a[] = {{0x08000100u, 0, 0, 0, nullptr}};
  static const NativeDispatchEntry b[] = {{0x08000100u, 0, 0, 0, nullptr}};
  // Asking for a, b and a again shows that a cached pointer into one table is not returned for the
  // other.
  EXPECT_EQ(runtime_dispatch_table_find(a, 1, 0x08000100u, 0), &a[0]);
  EXPECT_EQ(runtime_dispatch_table_find(b, 1, 0x08000100u, 0), &b[0]);
  EXPECT_EQ(runtime_dispatch_table_find(a, 1, 0x08000100u, 0), &a[0]);
  // The same table with fewer entries: a slot past its count is not an answer.
  static const NativeDispatchEntry c[] = {{0x08000100u, 0, 0, 0, nullptr}, {0x08000200u, 0, 0, 0, nullptr}};
  // The first call caches c[1]. With a count of 1 that element lies outside the table, so the
  // cached pointer must be refused and the search must miss too.
  EXPECT_EQ(runtime_dispatch_table_find(c, 2, 0x08000200u, 0), &c[1]);
  EXPECT_EQ(runtime_dispatch_table_find(c, 1, 0x08000200u, 0), nullptr);
}

TEST(DispatchTableFind, DuplicatesResolveByTableOrderAndLastEntryIsFound) {
  tessel::test::reset_runtime_state();
  static const NativeDispatchEntry t[] = {
      {0x1A0u, 0, 0, 0, nullptr}, {0x1A8u, 0, 0, 0, nullptr}, {0x1A8u, 0, 1, 0, nullptr},
      {0x1ACu, 0, 1, 0, nullptr}, {0x1ACu, 0, 1, 0, nullptr}, {0x3FFEu, 1, 0, 0, nullptr},
  };
  // At 0x1A8 the plain entry comes before the resume entry and wins, so a normal jump starts at
  // the beginning. At 0x1AC both are resume entries and the first is taken. 0x3FFE checks that the
  // search reaches the last element.
  EXPECT_EQ(runtime_dispatch_table_find(t, 6, 0x1A8u, 0), &t[1]);
  EXPECT_EQ(runtime_dispatch_table_find(t, 6, 0x1ACu, 0), &t[3]);
  EXPECT_EQ(runtime_dispatch_table_find(t, 6, 0x3FFEu, 1), &t[5]);
}

TEST_F(MachineTest, ArmAndThumbAtOnePcFollowCpsrT) {
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // Bit 0 selects Thumb: three adds and the BX make four log lines and R0 = 3. R15 ends at the
  // sentinel without its Thumb bit, and the return stack is level again.
  call_guest(0x08000101u);
  EXPECT_EQ(logged(), (std::vector<uint32_t>{0x08000100u, 0x08000102u, 0x08000104u, 0x08000106u}));
  EXPECT_EQ(g_cpu.R[0], 3u);
  EXPECT_EQ(g_cpu.R[1], 0u);
  EXPECT_EQ(g_cpu.R[15], 0xF0000000u);
  EXPECT_EQ(runtime_call_return_depth(), 0u);

  contract_log_reset();
  // The even address selects the ARM function at the same PC, which adds to R1 and leaves R0 at 3.
  call_guest(0x08000100u);
  EXPECT_EQ(logged(), (std::vector<uint32_t>{0x08000100u, 0x08000104u}));
  EXPECT_EQ(g_cpu.R[1], 1u);
  EXPECT_NE(g_cpu.cpsr & CPSR_T_BIT, 0u);  // BX to the odd sentinel
}

TEST_F(MachineTest, BranchToAKnownEntryIsADirectTailCall) {
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // Sequential and non-sequential waits of the cartridge region get different values, so a fetch
  // charged as the wrong kind changes the sum. The total expected below is 8 + 6 + 4 = 18.
  g_runtime_waits.s16[8] = 1;
  g_runtime_waits.n16[8] = 3;
  const uint64_t c0 = g_runtime_cycles;
  call_guest(0x08000301u);
  EXPECT_EQ(logged(), (std::vector<uint32_t>{0x08000300u, 0x08000100u, 0x08000102u, 0x08000104u, 0x08000106u}));
  EXPECT_EQ(g_cpu.R[0], 3u);
  // Branch 3 + 2S + N, three ALU ops 1 + S, BX 3 + S plus the refill of the sentinel (region 15: 0).
  EXPECT_EQ(g_runtime_cycles - c0, uint64_t{(3 + 2 + 3) + 3 * 2 + (3 + 1)});
}

TEST_F(MachineTest, OddTargetWithoutExchangeLooksUpTheArmEntry) {
  g_cpu.cpsr = CPU_MODE_SYS;
  g_cpu.R[14] = 0xF0000000u;
  runtime_call_push_return(0xF0000000u);
  // runtime_dispatch takes the state from CPSR and not from bit 0 of the target. T is clear, so
  // 0x08000101 runs the ARM function and only R1 moves.
  runtime_dispatch(0x08000101u);
  EXPECT_EQ(g_cpu.R[1], 1u);
  EXPECT_EQ(g_cpu.R[0], 0u);
}

TEST_F(MachineTest, ResumeEntrySkipsEntryHooksAndStartsMidFunction) {
  g_runtime_fn_entry_hook = contract_entry_hook;
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  g_cpu.R[14] = 0xF0000001u;
  // The return has to be pushed by hand because e->fn is called directly below, without call_guest
  // to set it up.
  runtime_call_push_return(0xF0000001u);
  // The lookup runs nothing. It finds the slot at 0x08000104 and leaves that PC in
  // g_runtime_resume_pc, which the function reads to skip its first two adds and then clears.
  const NativeDispatchEntry* e = runtime_dispatch_lookup(0x08000104u);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resume, 1);
  EXPECT_EQ(g_runtime_resume_pc, 0x08000104u);
  e->fn();
  EXPECT_EQ(g_runtime_resume_pc, 0u);
  EXPECT_EQ(logged(), (std::vector<uint32_t>{0x08000104u, 0x08000106u}));
  EXPECT_EQ(g_contract_entry_hook_calls, 0u);

  contract_log_reset();
  // The same function entered from the top does call the hook, so the zero above is due to the
  // resume and not to a hook that was never wired up.
  call_guest(0x08000101u);
  EXPECT_EQ(g_contract_entry_hook_calls, 1u);
  EXPECT_EQ(g_contract_log_count, 4u);
}

// A function compares the resume word with its own slots. An unknown value must neither select a
// slot nor survive the call, or a later function could pick it up.
TEST_F(MachineTest, StaleResumeValueRunsFromTheEntry) {
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  const NativeDispatchEntry* e = runtime_dispatch_lookup(0x08000100u);
  ASSERT_NE(e, nullptr);
  g_runtime_resume_pc = 0x03000040u;  // names no slot of this function
  g_cpu.R[14] = 0xF0000001u;
  runtime_call_push_return(0xF0000001u);
  e->fn();
  EXPECT_EQ(g_runtime_resume_pc, 0u);
  EXPECT_EQ(g_contract_log_count, 4u);
}

TEST_F(MachineTest, YieldBeforeFirstInstructionLeavesPcAtEntry) {
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // Execution stops in front of the first slot. R15 must already name that slot, so the caller can
  // go on from there, and nothing may be charged or logged for an instruction that did not run.
  g_runtime_break_pc = 0x08000100u;
  const uint64_t before = g_runtime_cycles;
  call_guest(0x08000101u);
  g_runtime_break_pc = 0;
  EXPECT_EQ(g_cpu.R[15], 0x08000100u);
  EXPECT_EQ(g_runtime_cycles, before);
  EXPECT_EQ(g_contract_log_count, 0u);
}

TEST_F(MachineTest, PcHookRunsForListedPcsOnly) {
  // The hook is a plain function pointer, so its lambda cannot capture; the vector is static and
  // has to be emptied by hand.
  static std::vector<uint32_t> seen;
  seen.clear();
  g_runtime_pc_hook = [](uint32_t pc, uint32_t thumb) { seen.push_back(pc | thumb); };
  g_runtime_pc_hook_list[0] = 0x08000200u;
  g_runtime_pc_hook_list[1] = 0x08000100u;
  g_runtime_pc_hook_count = 2;
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // The lookup alone triggers the hook. 0x08000101 matches the second list element, which shows
  // that the whole list is scanned, while 0x08000102 is a valid slot but not listed.
  runtime_dispatch_lookup(0x08000101u);
  runtime_dispatch_lookup(0x08000102u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x08000101u}));
}

// Native-RAM windows seen through the real bus's host view (mirror-aware).
class NativeRamTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    runtime_register_native_ram_functions(g_contract_ram_functions, g_contract_ram_function_count,
                                          g_contract_ram_keys, g_contract_ram_key_count);
  }
  // Writes through the bus, byte by byte, so the bytes land where the guest would see them, even
  // when the range runs over a mirror boundary.
  void put(uint32_t addr, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) bus_write_u8(addr + static_cast<uint32_t>(i), bytes[i]);
  }
};

TEST_F(NativeRamTest, WindowInIwramRunsWithBaseAndResumeValues) {
  put(0x03000200u, g_contract_thumb_window, sizeof(g_contract_thumb_window));
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  uint32_t base = 0;
  // The PC points at the second instruction. Its key has offset 2, so the window starts at
  // 0x03000202 - 2.
  const NativeRamKey* key = runtime_native_ram_lookup(0x03000202u, 1, &base);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(base, 0x03000200u);
  EXPECT_EQ(key->offset, 2u);

  // A RAM function has no fixed address and so no table entry of its own; the lookup fills the
  // scratch entry and returns that. It holds one result, and the next such lookup overwrites it.
  const NativeDispatchEntry* e = runtime_dispatch_lookup(0x03000202u);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, &g_runtime_dispatch_scratch);
  EXPECT_EQ(e->resume, 1);
  // The resume word carries offset 2 and not the live address 0x03000202; where the window really
  // lies is kept in g_runtime_native_ram_base.
  EXPECT_EQ(g_runtime_resume_pc, 0x03000002u);
  EXPECT_EQ(g_runtime_native_ram_base, 0x03000200u);

  // The lookup above left a resume value that no function consumed. Clear it so that the call
  // starts at the first slot.
  g_runtime_resume_pc = 0;
  call_guest(0x03000201u);
  EXPECT_EQ(logged(), (std::vector<uint32_t>{0x03000200u, 0x03000202u, 0x03000204u}));
  EXPECT_EQ(g_cpu.R[0], 2u);
  EXPECT_EQ(runtime_has_native_entry(0x03000201u, 1), 1u);
  EXPECT_EQ(runtime_has_native_entry(0x03000200u, 0), 0u);  // viewable RAM, no ARM window

  // What the lookup left in this thread's words is gone when a thread begins anew.
  tessel::state_reset_thread();
  EXPECT_EQ(g_runtime_native_ram_base, 0u);
  EXPECT_EQ(g_runtime_dispatch_scratch.guest_pc, 0u);
  EXPECT_EQ(g_runtime_dispatch_scratch.resume, 0u);
  EXPECT_EQ(g_runtime_dispatch_scratch.fn, nullptr);
}

TEST_F(NativeRamTest, LiveImmediateMatchesThroughTheMaskedKey) {
  uint8_t window[8];
  std::memcpy(window, g_contract_arm_window, 8);
  // Little-endian order puts the immediate in the first byte, so this turns the word into
  // 0xE2800005.
  window[0] = 0x05;  // ADD R0, R0, #5
  put(0x02000100u, window, 8);
  g_cpu.cpsr = CPU_MODE_SYS;
  uint32_t base = 0;
  const NativeRamKey* key = runtime_native_ram_lookup(0x02000100u, 0, &base);
  ASSERT_NE(key, nullptr);
  // The key is the instruction with its immediate bits cleared, shifted left by one, with the
  // Thumb state in bit 0. That is why 0xE2800005 matches although the key says 0xE2800000.
  EXPECT_EQ(key->key, uint64_t{0xE2800000u} << 1);
  call_guest(0x02000100u);
  EXPECT_EQ(g_cpu.R[0], 5u);
  // The match holds and the function reads the immediate from memory again. R0 is not reset
  // between the calls, so it goes from 5 to 5 + 7 = 12.
  bus_write_u8(0x02000100u, 0x07);  // the guest rewrites the immediate
  call_guest(0x02000100u);
  EXPECT_EQ(g_cpu.R[0], 12u);
}

TEST_F(NativeRamTest, MutatedByteMissesAndGoesToTheMissPath) {
  put(0x03000300u, g_contract_thumb_window, sizeof(g_contract_thumb_window));
  uint32_t base = 0;
  ASSERT_NE(runtime_native_ram_lookup(0x03000300u, 1, &base), nullptr);  // now cached
  // Changes the third instruction only. The words at both looked-up PCs still match, so the lookup
  // must compare the whole window again even after a hit.
  bus_write_u8(0x03000304u, 0x71);  // BX LR becomes something else
  EXPECT_EQ(runtime_native_ram_lookup(0x03000300u, 1, &base), nullptr);
  EXPECT_EQ(runtime_native_ram_lookup(0x03000302u, 1, &base), nullptr);
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // The message names the PC without its Thumb bit.
  EXPECT_DEATH(runtime_dispatch_lookup(0x03000301u), "no generated code for pc=0x03000300");
}

TEST_F(NativeRamTest, WindowAcrossTheEwramMirrorEnd) {
  // The last 2 bytes of EWRAM, then its mirror start: 0x0203FFFE..0x02040003.
  put(0x0203FFFEu, g_contract_thumb_window, sizeof(g_contract_thumb_window));
  // The second ADD R0, #1 of the window has wrapped to the start of EWRAM, which proves that the
  // bytes really lie across the boundary.
  EXPECT_EQ(bus_read_u16(0x02000000u), 0x3001u);
  uint32_t base = 0;
  const NativeRamKey* key = runtime_native_ram_lookup(0x02040000u, 1, &base);
  ASSERT_NE(key, nullptr);
  // The base is the PC minus the offset in the address range the guest used, 0x02040000 - 2, and
  // is not folded back into the first mirror.
  EXPECT_EQ(base, 0x0203FFFEu);
  EXPECT_EQ(key->offset, 2u);
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  call_guest(0x0203FFFFu);
  EXPECT_EQ(g_cpu.R[0], 2u);
}

TEST_F(NativeRamTest, KeyRulesAlignmentRegionAndSingleKeyWords) {
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // ADD R0, #1 occurs at offsets 0 and 2 of the window, so one word leads to more than one
  // candidate base. Here offset 2 would give 0x02FFFFFE, outside the region of the PC.
  put(0x03000000u, g_contract_thumb_window, sizeof(g_contract_thumb_window));
  uint32_t base = 0;
  // The keys at offsets 2 and 4 would start the window in another region; offset 0 matches.
  ASSERT_NE(runtime_native_ram_lookup(0x03000000u, 1, &base), nullptr);
  EXPECT_EQ(base, 0x03000000u);
  EXPECT_EQ(runtime_native_ram_lookup(0x03000001u, 1, &base), nullptr);  // misaligned
  EXPECT_EQ(runtime_native_ram_lookup(0x05000000u, 1, &base), nullptr);  // not RAM or cartridge
  // A cartridge PC with only ram_fn never matches.
  EXPECT_EQ(runtime_native_ram_lookup(0x08000000u, 1, &base), nullptr);
}

TEST_F(NativeRamTest, RamPcNeverReachesStaticTablesButUnviewableCartDoes) {
  static const NativeDispatchEntry cart[] = {{0x03000400u, 1, 0, 0, nullptr},
                                             {0x03000402u, 0, 0, 0, nullptr},
                                             {0x08100000u, 1, 0, 0, nullptr}};
  // The table deliberately lists two RAM addresses. RAM contents can change, so a fixed entry must
  // not be used for them: 0x03000400 dies although it is listed. The null functions do no harm,
  // since only lookups are made.
  g_runtime_cart_dispatch_table = cart;
  g_runtime_cart_dispatch_count = 3;
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // No window matches this cartridge PC and its code cannot be viewed, so the lookup falls through
  // to the table.
  EXPECT_EQ(runtime_dispatch_lookup(0x08100000u), &cart[2]);
  EXPECT_DEATH(runtime_dispatch_lookup(0x03000400u), "no generated code for pc=0x03000400");
  // A misaligned ARM PC has no native-RAM key but is still viewable RAM.
  g_cpu.cpsr = CPU_MODE_SYS;
  EXPECT_DEATH(runtime_dispatch_lookup(0x03000402u), "no generated code for pc=0x03000402");
  EXPECT_EQ(runtime_has_native_entry(0x03000402u, 0), 0u);
}

TEST_F(NativeRamTest, Guards) {
  // Places the ARM window: ADD R0, R0, #1 at +0 and BX LR (0xE12FFF1E) at +4.
  put(0x03000500u, g_contract_arm_window, 8);
  EXPECT_EQ(runtime_native_ram_instruction_matches(0x03000504u, 0xE12FFF1Eu, 4), 1u);
  EXPECT_EQ(runtime_native_ram_instruction_matches(0x03000504u, 0xE12FFF1Fu, 4), 0u);
  // The mask drops the low 12 bits, so the 0x001 in memory and the 0x0FF asked for do not count
  // and the rest agrees.
  EXPECT_EQ(runtime_native_ram_instruction_matches_masked(0x03000500u, 0xE28000FFu, 4, 0xFFFFF000u), 1u);
  // The value is the one in memory and the mask is full, so the 0 comes from the width: 3 is not
  // an instruction size.
  EXPECT_EQ(runtime_native_ram_instruction_matches_masked(0x03000500u, 0xE2800001u, 3, 0xFFFFFFFFu), 0u);
  // Width 2 compares just the halfword at the address, the low half of BX LR.
  EXPECT_EQ(runtime_native_ram_instruction_matches(0x03000504u, 0xFF1Eu, 2), 1u);
  // 0xE3A004FF: MOV R0, #0xFF rotated right by 8.
  const uint8_t mov[4] = {0xFF, 0x04, 0xA0, 0xE3};
  put(0x03000600u, mov, 4);
  EXPECT_EQ(runtime_native_arm_immediate(0x03000600u), 0xFF000000u);
  EXPECT_EQ(runtime_native_arm_immediate(0x03000500u), 1u);
  EXPECT_DEATH(runtime_native_arm_immediate(0x05000000u), "native immediate view");
}

TEST_F(MachineTest, ForceInterpretHookClaimsThePc) {
  // Returning true claims the PC for the interpreter. Nothing takes it over in this test, so the
  // lookup ends the process and names the PC in its message.
  g_runtime_force_interp_hook = [](uint32_t pc, uint32_t thumb) { return pc == 0x08000100u && thumb == 1; };
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  EXPECT_DEATH(runtime_dispatch_lookup(0x08000101u), "interpreter bridge requested for pc=0x08000100");
  g_runtime_force_interp_hook = nullptr;
  // With the hook gone, the same PC is found in the cartridge table again.
  EXPECT_NE(runtime_dispatch_lookup(0x08000101u), nullptr);
}

TEST_F(NativeRamTest, ScratchEntryIsPerThreadOnADeepStack) {
  put(0x03000200u, g_contract_thumb_window, sizeof(g_contract_thumb_window));
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  // Both threads look up code in the same window. If the scratch entry were shared, the second
  // lookup would turn this one into a resume entry at 0x03000202 behind the first thread's back.
  const NativeDispatchEntry* mine = runtime_dispatch_lookup(0x03000200u);
  ASSERT_NE(mine, nullptr);
  const NativeDispatchEntry* theirs = nullptr;
  size_t stack = 0;
  ASSERT_TRUE(tessel::run_on_guest_thread([&] {
    theirs = runtime_dispatch_lookup(0x03000202u);
    // Asks the system for the stack the thread really got instead of trusting the requested size.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }, 1 << 20));
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(mine->guest_pc, 0x03000200u);  // untouched by the other thread's lookup
  EXPECT_EQ(mine->resume, 0);
  EXPECT_GE(stack, tessel::kGuestThreadStackBytes);
}

TEST_F(NativeRamTest, RuntimeTraceEvents) {
  put(0x03000200u, g_contract_thumb_window, sizeof(g_contract_thumb_window));
  // Reset after the window is written and before tracing starts, so the record begins with the
  // call below.
  runtime_trace_reset();
  g_runtime_trace_enabled = 1;
  g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
  g_cpu.R[15] = 0x08000000u;
  call_guest(0x08000101u);                           // push, exchange, dispatch, return
  bus_read_u8(0x0E000010u);                          // kind 8
  bus_write_u8(0x03000204u, 0x00);                   // window no longer matches
  uint32_t base = 0;
  runtime_native_ram_lookup(0x03000200u, 1, &base);  // kind 9
  RuntimeTraceEntry e[64];
  // Entries come back oldest first, so the indexes below follow the order of the actions above.
  const uint32_t n = runtime_trace_copy_recent(e, 64);
  g_runtime_trace_enabled = 0;
  std::vector<uint32_t> kinds;
  for (uint32_t i = 0; i < n; ++i) kinds.push_back(e[i].kind);
  ASSERT_EQ(n, 7u);  // the second mismatch is the key at offset 2 tried at base - 2
  EXPECT_EQ(kinds[0], RUNTIME_TRACE_CALL);
  EXPECT_EQ(e[0].aux, 1u);
  EXPECT_EQ(kinds[1], RUNTIME_TRACE_EXCHANGE);
  EXPECT_EQ(kinds[2], RUNTIME_TRACE_DISPATCH);
  // pc holds the address without its Thumb bit, while a keeps the target exactly as it was passed.
  EXPECT_EQ(e[2].pc, 0x08000100u);
  EXPECT_EQ(e[2].a, 0x08000101u);
  EXPECT_EQ(kinds[3], RUNTIME_TRACE_CALL);
  EXPECT_EQ(e[3].aux, 2u);
  EXPECT_EQ(kinds[4], RUNTIME_TRACE_MEM_READ);
  EXPECT_EQ(e[4].a, 0x0E000010u);
  EXPECT_EQ(kinds[5], RUNTIME_TRACE_CODE_MISMATCH);
  // A mismatch record names the window's PC, the first differing address, the byte found there
  // (0x00) and the byte expected (0x70, the low byte of BX LR).
  EXPECT_EQ(e[5].pc, 0x03000200u);
  EXPECT_EQ(e[5].a, 0x03000204u);
  EXPECT_EQ(e[5].v, 0x00u);
  EXPECT_EQ(e[5].aux, 0x70u);
  EXPECT_EQ(kinds[6], RUNTIME_TRACE_CODE_MISMATCH);
}

// Computed jumps through the site caches of tfunc_08000400 (BX R2) and
// afunc_08000410 (MOV PC, R2). A jump that consults the cartridge table
// refills its slot of the table cache; a cached site leaves it empty.
class DispatchSiteTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    g_runtime_ram_dispatch_hook = nullptr;
    g_runtime_trace_enabled = 0;
    // calls and seen are static so that plain function pointers can reach them. They outlive a
    // test and must be cleared here.
    calls = 0;
    seen.clear();
  }
  void TearDown() override {
    g_runtime_ram_dispatch_hook = nullptr;
    g_runtime_trace_enabled = 0;
    MachineTest::TearDown();
  }

  // The jump to pc from the Thumb site (target pc | 1) or the ARM one.
  static void jump(uint32_t pc, bool thumb) {
    // ran_entry judges by R0 and R1, so both start at zero for each jump.
    g_cpu.R[0] = g_cpu.R[1] = 0;
    g_cpu.R[2] = pc | (thumb ? 1u : 0u);
    // The T bit must fit the function holding the jump: the site at 0x08000400 is Thumb and the
    // one at 0x08000410 is ARM.
    g_cpu.cpsr = CPU_MODE_SYS | (thumb ? CPSR_T_BIT : 0u);
    g_cpu.R[14] = 0xF0000001u;
    runtime_call_push_return(0xF0000001u);
    runtime_dispatch_with_exchange(thumb ? 0x08000401u : 0x08000410u);
    // Entries such as counted come back without a guest BX LR, which would leave the pushed return
    // on the stack. Cancelling it keeps the depth level for the next jump.
    runtime_call_cancel_return(0xF0000001u);
  }
  // Empties the table cache but not the caches at the jump sites. A slot filled afterwards
  // therefore shows that a table was consulted.
  static void forget() { std::memset(g_runtime_dispatch_cache, 0, sizeof g_runtime_dispatch_cache); }
  static bool searched(uint32_t pc, uint32_t thumb) {
    // Repeats the runtime's slot formula and has to change with it. For 0x08000100 it gives 0x080
    // in ARM state and 0x081 in Thumb state, so the two entries do not evict each other.
    return g_runtime_dispatch_cache[(((pc >> 1) ^ (pc >> 12)) & 0xFFFu) ^ thumb].entry != nullptr;
  }
  // What the entry at 0x08000100 did: Thumb three adds to R0, ARM one to R1.
  static bool ran_entry(bool thumb) { return thumb ? g_cpu.R[0] == 3u : g_cpu.R[1] == 1u; }

  static inline uint32_t calls = 0;
  static inline std::vector<uint32_t> seen;
  static void counted() { ++calls; }

  // Cartridge code the memory view shows at 0x08000100..0x08000103.
  static inline uint8_t image[4];
  static void show_image(bool thumb) {
    // 0x3001 and 0xE2800001 in little-endian order. The Thumb instruction fills two bytes and the
    // rest is padding.
    const uint8_t thumb_add[4] = {0x01, 0x30, 0x00, 0x00}, arm_add[4] = {0x01, 0x00, 0x80, 0xE2};
    std::memcpy(image, thumb ? thumb_add : arm_add, 4);
    // Shows just these four bytes. A request that reaches beyond them gets null, so other code
    // counts as not viewable.
    g_runtime_memory_view = [](uint32_t a, uint32_t n) -> const uint8_t* {
      return a >= 0x08000100u && a + n <= 0x08000104u ? image + (a - 0x08000100u) : nullptr;
    };
  }
  // Thumb ADD R0, #1 and ARM ADD R0, R0, #1 run from the cartridge.
  static inline const NativeRamFunction windows[] = {{image, 2, 1, nullptr, counted, nullptr},
                                                     {image, 4, 0, nullptr, counted, nullptr}};
  // The first field is the instruction shifted left by one with the Thumb state in bit 0; the
  // second is the index into windows.
  static inline const NativeRamKey keys[] = {{(0x3001ull << 1) | 1u, 0, 0}, {0xE2800001ull << 1, 1, 0}};
  static inline const NativeDispatchEntry redirect = {0x08000100u, 0, 0, 0, counted};
  // The contract table and, at 0x08000500, a counted entry in both states.
  static inline NativeDispatchEntry table[32];
  static void copy_table() {
    // The contract table is const, so cases that alter entries work on this copy. The two extra
    // entries go at the end, ARM before Thumb, because 0x08000500 is the highest PC and the table
    // must stay sorted.
    std::memcpy(table, g_contract_cart_table, g_contract_cart_count * sizeof table[0]);
    table[g_contract_cart_count] = {0x08000500u, 0, 0, 0, counted};
    table[g_contract_cart_count + 1] = {0x08000500u, 1, 0, 0, counted};
    g_runtime_cart_dispatch_table = table;
    g_runtime_cart_dispatch_count = g_contract_cart_count + 2;
  }
  // BIOS entries at 0x100: the contract functions of 0x08000100.
  static inline NativeDispatchEntry bios[2];
  static void use_bios_table() {
    // Elements 0 and 1 of the contract table are the ARM and Thumb functions of 0x08000100, so
    // ran_entry works for BIOS jumps as well.
    bios[0] = {0x00000100u, 0, 0, 0, g_contract_cart_table[0].fn};
    bios[1] = {0x00000100u, 1, 0, 0, g_contract_cart_table[1].fn};
    g_runtime_bios_dispatch_table = bios;
    g_runtime_bios_dispatch_count = 2;
  }
};

TEST_F(DispatchSiteTest, RepeatedJumpTakesTheCachedEntry) {
  for (bool thumb : {true, false}) {
    SCOPED_TRACE(thumb ? "BX site" : "MOV PC site");
    // The first jump fills the site's cache. After forget, the second can leave the table slot
    // empty only if it did not search.
    jump(0x08000100u, thumb);
    forget();
    contract_log_reset();
    jump(0x08000100u, thumb);
    EXPECT_FALSE(searched(0x08000100u, thumb));
    EXPECT_TRUE(ran_entry(thumb));
    EXPECT_EQ(g_cpu.cpsr & CPSR_T_BIT, CPSR_T_BIT);  // the entry's BX to the odd sentinel
    EXPECT_EQ(runtime_call_return_depth(), 0u);
    // A resume entry: the cached resume PC starts the function at its slot.
    jump(0x08000104u, thumb);
    forget();
    contract_log_reset();
    jump(0x08000104u, thumb);
    EXPECT_FALSE(searched(0x08000104u, thumb));
    EXPECT_EQ(g_runtime_resume_pc, 0u);
    // From 0x08000104 the Thumb function still has one add and its BX to run, so R0 = 1. The ARM
    // function has only its BX, so R1 stays 0. The first log line is the jump site itself.
    if (thumb) {
      EXPECT_EQ(logged(), (std::vector<uint32_t>{0x08000400u, 0x08000104u, 0x08000106u}));
      EXPECT_EQ(g_cpu.R[0], 1u);
    } else {
      EXPECT_EQ(logged(), (std::vector<uint32_t>{0x08000410u, 0x08000104u}));
      EXPECT_EQ(g_cpu.R[1], 0u);
    }
  }
}

// Every condition runtime_dispatch_lookup tests before the cartridge table, and a
// changed table: the second jump to a target the first one cached takes the
// full dispatch and does what it says.
TEST_F(DispatchSiteTest, EveryLookupConditionTakesTheFullDispatch) {
  struct Case {
    const char* name;
    uint32_t pc;
    void (*before)(bool thumb);  // in force for both jumps, or null
    void (*set)(bool thumb);     // before the second jump
    void (*check)(bool thumb);   // after it; null: the jump dies as a miss
  };
  const Case cases[] = {
      {"trace on", 0x08000100u, nullptr,
       [](bool) {
         // Emptying the trace after the first jump makes sure that the dispatch record found below
         // belongs to the second.
         runtime_trace_reset();
         g_runtime_trace_enabled = 1;
       },
       [](bool thumb) {
         RuntimeTraceEntry e[16];
         const uint32_t n = runtime_trace_copy_recent(e, 16);
         g_runtime_trace_enabled = 0;
         bool dispatched = false;
         for (uint32_t i = 0; i < n; ++i) {
           dispatched |= e[i].kind == RUNTIME_TRACE_DISPATCH && e[i].pc == 0x08000100u;
         }
         EXPECT_TRUE(dispatched);
         EXPECT_TRUE(searched(0x08000100u, thumb));
         EXPECT_TRUE(ran_entry(thumb));
       }},
      {"PC hook at the target", 0x08000100u, nullptr,
       [](bool) {
         g_runtime_pc_hook = [](uint32_t pc, uint32_t thumb) { seen.push_back(pc | thumb); };
         g_runtime_pc_hook_list[0] = 0x08000200u;
         // The target is second in the list, so checking only the first element would miss it.
         g_runtime_pc_hook_list[1] = 0x08000100u;
         g_runtime_pc_hook_count = 2;
       },
       [](bool thumb) {
         EXPECT_EQ(seen, (std::vector<uint32_t>{0x08000100u | (thumb ? 1u : 0u)}));
         EXPECT_TRUE(searched(0x08000100u, thumb));
         EXPECT_TRUE(ran_entry(thumb));
       }},
      {"forced interpretation hook", 0x08000100u, nullptr,
       [](bool) { g_runtime_force_interp_hook = [](uint32_t, uint32_t) { return false; }; },
       [](bool thumb) {
         // The hook declines the PC, so the normal entry still runs. Its mere presence must send
         // the jump through the full lookup, or it would not be asked at all.
         EXPECT_TRUE(searched(0x08000100u, thumb));
         EXPECT_TRUE(ran_entry(thumb));
       }},
      {"native-RAM key for the cartridge PC", 0x08000100u, nullptr,
       [](bool thumb) {
         // Both parts are needed: the view supplies the bytes and the registered key has to match
         // them.
         show_image(thumb);
         runtime_register_native_ram_functions(windows, 2, keys, 2);
       },
       [](bool thumb) {
         EXPECT_EQ(calls, 1u);  // the window's ROM function, not the table's entry
         EXPECT_FALSE(ran_entry(thumb));
         EXPECT_EQ(g_runtime_native_ram_base, 0x08000100u);
       }},
      {"RAM dispatch hook", 0x08000100u, nullptr,
       [](bool) {
         g_runtime_ram_dispatch_hook = [](uint32_t pc, uint32_t) { return pc == 0x08000100u ? &redirect : nullptr; };
       },
       [](bool thumb) {
         // The hook's entry replaces the table's. It runs counted, which leaves R0 and R1
         // untouched.
         EXPECT_EQ(calls, 1u);
         EXPECT_FALSE(ran_entry(thumb));
       }},
      {"native-RAM functions over viewable code", 0x08000100u, nullptr,
       [](bool thumb) {
         // Functions without keys can match nothing. As the code at the target is viewable, the
         // lookup must not fall back to the table, and the jump dies.
         show_image(thumb);
         runtime_register_native_ram_functions(windows, 2, nullptr, 0);
       },
       nullptr},
      {"BIOS target", 0x00000100u,
       [](bool) { use_bios_table(); },
       [](bool) { g_runtime_poll_flags &= ~tessel::detail::kPollBios; },
       [](bool thumb) {
         // The filled slot shows that a repeated jump into the BIOS searches again instead of
         // using the site's cache.
         EXPECT_TRUE(searched(0x00000100u, thumb));
         EXPECT_TRUE(ran_entry(thumb));
       }},
      {"table replaced", 0x08000100u, nullptr,
       [](bool) {
         copy_table();
         // Back to the original count, so that the table pointer is the only thing that differs
         // from what the site remembered.
         g_runtime_cart_dispatch_count = g_contract_cart_count;
         table[0].fn = table[1].fn = counted;
       },
       [](bool thumb) {
         EXPECT_EQ(calls, 1u);
         EXPECT_FALSE(ran_entry(thumb));
       }},
      {"table count lowered", 0x08000500u, [](bool) { copy_table(); },
       [](bool) { g_runtime_cart_dispatch_count -= 2; }, nullptr},
  };
  // Still cached: a PC hook elsewhere, a trace of instructions only.
  for (bool thumb : {true, false}) {
    // The counter-check for the cases below: a hook list that does not name the target must not
    // turn the site's cache off.
    g_runtime_pc_hook_list[0] = 0x08000200u;
    g_runtime_pc_hook_count = 1;
    g_runtime_insn_trace = 0;
    jump(0x08000100u, thumb);
    forget();
    jump(0x08000100u, thumb);
    EXPECT_FALSE(searched(0x08000100u, thumb));
    EXPECT_TRUE(ran_entry(thumb));
  }
  for (const Case& c : cases) {
    for (bool thumb : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (thumb ? ", BX site" : ", MOV PC site"));
      // Hooks, tables and views left by the previous case would spoil this one. Taking down first
      // keeps the pairs balanced, since the framework has already set up once.
      TearDown();
      SetUp();
      if (c.before != nullptr) c.before(thumb);
      jump(c.pc, thumb);
      // Make sure that the first jump reached its target, by the registers or by the counter, as
      // otherwise there would be nothing cached to test against.
      ASSERT_TRUE(c.pc == 0x00000100u || ran_entry(thumb) || calls == 1u);
      calls = 0;
      forget();
      c.set(thumb);
      // A null check stands for a miss. In the lowered-count case the entries at 0x08000500 now
      // lie past the end of the table, and using the remembered one would hide that.
      if (c.check == nullptr) {
        // The death test runs the jump in a child process, so this process carries on unchanged
        // with the next case.
        EXPECT_DEATH(jump(c.pc, thumb), "no generated code for pc=");
        continue;
      }
      jump(c.pc, thumb);
      c.check(thumb);
    }
  }
}

TEST_F(DispatchSiteTest, SamePcInTheOtherStateIsLookedUp) {
  jump(0x08000100u, true);
  forget();
  // BX to the even PC: the ARM entry at the PC the site cached for Thumb.
  g_cpu.R[0] = g_cpu.R[1] = 0;
  // jump would pair an even target with the ARM site. Here the Thumb site has to get it, since
  // that is the site that cached this PC, so the steps are written out.
  g_cpu.R[2] = 0x08000100u;
  g_cpu.R[14] = 0xF0000001u;
  runtime_call_push_return(0xF0000001u);
  runtime_dispatch_with_exchange(0x08000401u);
  runtime_call_cancel_return(0xF0000001u);
  // The site must compare the state as well as the PC. Had it reused its Thumb entry, R0 would be
  // 3 and the ARM slot of the table cache would still be empty.
  EXPECT_TRUE(searched(0x08000100u, 0));
  EXPECT_TRUE(ran_entry(false));
  EXPECT_EQ(g_cpu.R[0], 0u);
}

}  // namespace
