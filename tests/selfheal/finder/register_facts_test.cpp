/*
 * Tests what the finder knows about register contents, from single instructions up to whole walks.
 * The first tests ask which registers an instruction writes and where a block transfer places a
 * register, and the next one exercises the small cache of stored words. The remaining tests walk
 * fixtures and look at the results of that knowledge: computed branch targets in calls, and
 * compare bounds in entry_bounds.
 */
#include "selfheal/finder/register_facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "armv4t/decoder.h"
#include "selfheal/finder/finder_test_support.h"
#include "selfheal/finder/function_finder.h"

namespace {

using armv4t::DecodedInsn;
using finder_test::entry_at;
using tessel::FunctionFinder;

// Both helpers decode at one fixed address, since the tests look at registers and slot offsets,
// not at branch targets.
DecodedInsn arm(uint32_t word) { return armv4t::decode_arm(word, 0x08000000); }
DecodedInsn thumb(uint16_t halfword) { return armv4t::decode_thumb(halfword, 0x08000000); }

TEST(RegisterFacts, WritesRegister) {
  struct Case {
    const char* what;
    DecodedInsn insn;
    uint32_t written;  // bit r set when register r is written
  };
  // Writeback counts as a write: the post-indexed ldr changes r0 and r1, the pre-indexed str only
  // r1. Calls, swi and undefined words report all sixteen registers, and bx reports none, although
  // pop {r4, pc} does include r15.
  const Case cases[] = {
      {"ldr r0, [r1], #4", arm(0xE4910004), 0b11},
      {"str r0, [r1, #4]!", arm(0xE5A10004), 0b10},
      {"ldmia r1!, {r2, r3}", arm(0xE8B1000C), 0b1110},
      {"umull r0, r1, r2, r3", arm(0xE0810392), 0b11},
      {"cmp r0, #1", arm(0xE3500001), 0},
      {"bl", arm(0xEBFFFFFE), 0xFFFF},
      {"bx r0", arm(0xE12FFF10), 0},
      {"mov r5, #1", arm(0xE3A05001), 1u << 5},
      {"stmdb sp!, {r4, lr}", arm(0xE92D4010), 1u << 13},
      {"strh r2, [r6, #2]", arm(0xE1C620B2), 0},
      {"swi 5", arm(0xEF000005), 0xFFFF},
      {"msr cpsr_fc, r0", arm(0xE129F000), 0},
      {"undefined", arm(0xE7F000F0), 0xFFFF},
      {"thumb pop {r4, pc}", thumb(0xBD10), (1u << 4) | (1u << 13) | (1u << 15)},
      {"thumb bl prefix", thumb(0xF7FF), 0xFFFF},
      {"thumb add r0, r1", thumb(0x1840), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t written = 0;
    for (unsigned r = 0; r < 16; ++r) {
      if (tessel::writes_register(c.insn, r)) written |= 1u << r;
    }
    EXPECT_EQ(written, c.written);
  }
}

TEST(RegisterFacts, TransferSlotOffset) {
  struct Case {
    const char* what;
    DecodedInsn insn;
    unsigned k;
    bool store;
    // For stmdb with writeback the offset counts from the updated base, for ldmia from the base
    // before the load. A push and its matching pop therefore name the same slot: lr goes to sp+4
    // and pc is read from sp+4.
    std::optional<int32_t> offset;
  };
  // The lowest register takes the lowest address, so stmda of r1 and r2 puts r1 at -4 and r2 at 0.
  // An empty list transfers r15 alone, at offset 0. A base of pc gives no slot.
  const Case cases[] = {
      {"stmdb sp!, {r4, lr}: lr", arm(0xE92D4010), 14, true, 4},
      {"stmdb sp!, {r4, lr}: r4", arm(0xE92D4010), 4, true, 0},
      {"ldmia sp!, {r4, pc}: pc", arm(0xE8BD8010), 15, false, 4},
      {"ldmia sp!, {r4, pc}: r4", arm(0xE8BD8010), 4, false, 0},
      {"ldmia sp!, {r4, pc}: r5 not listed", arm(0xE8BD8010), 5, false, std::nullopt},
      {"thumb push {r4, lr}: lr", thumb(0xB510), 14, true, 4},
      {"thumb pop {r4, pc}: pc", thumb(0xBD10), 15, false, 4},
      {"ldmia r0, {}: pc", arm(0xE8900000), 15, false, 0},
      {"ldmia r0, {}: lr", arm(0xE8900000), 14, false, std::nullopt},
      {"stmia r0, {r1, r2}: r2", arm(0xE8800006), 2, true, 4},
      {"stmib r0, {r1, r2}: r1", arm(0xE9800006), 1, true, 4},
      {"stmda r0, {r1, r2}: r1", arm(0xE8000006), 1, true, -4},
      {"stmda r0, {r1, r2}: r2", arm(0xE8000006), 2, true, 0},
      {"stmia pc, {r1, r2}", arm(0xE88F0006), 1, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tessel::transfer_slot_offset(c.insn, c.k, c.store), c.offset);
  }
}

TEST(RegisterFacts, StackSlotCacheReplacesSlotZeroWhenFull) {
  tessel::RegisterFacts facts;
  // Offset 4 * i holds 100 + i. The checks below need offset 28 to be present and offset 64 to be
  // new, so kSlots has to stay between 8 and 16.
  for (int i = 0; i < tessel::RegisterFacts::kSlots; ++i) facts.set_slot(13, 4 * i, 100 + i);
  facts.set_slot(13, 4, 7);  // same key: overwritten in place
  EXPECT_EQ(facts.find_slot(13, 4), 7u);
  EXPECT_EQ(facts.find_slot(13, 0), 100u);
  // The cache is full and the key is new, so slot zero, which held offset 0, is given up and the
  // others remain.
  facts.set_slot(13, 64, 9);
  EXPECT_EQ(facts.find_slot(13, 64), 9u);
  EXPECT_EQ(facts.find_slot(13, 0), std::nullopt);
  EXPECT_EQ(facts.find_slot(13, 28), 107u);
  facts.drop_slot(13, 64);
  facts.set_slot(12, 0, 1);  // takes the freed slot
  EXPECT_EQ(facts.find_slot(13, 28), 107u);
  EXPECT_EQ(facts.find_slot(12, 0), 1u);
}

struct TargetCase {
  const char* what;
  const char* entry;
  std::vector<std::string> calls;
};

// Targets the walk computes from what it knows about the registers.
TEST(RegisterFacts, ComputedTargets) {
  // An empty list usually means the target stayed unknown. For ldr_bx_thumb it is known but is
  // Thumb code, so it is absent from this ARM caller's calls. The shift case matters because lsr
  // #32 is encoded with an amount of 0 and could pass for a plain move.
  const TargetCase cases[] = {
      {"mov, add, bx", "mov_add_bx", {"arm_at_100"}},
      {"lr pushed and popped into pc", "stacked_lr", {"after_pop"}},
      {"a conditional mov still sets the value", "movne_known", {"arm_at_180"}},
      {"r1 survives a call", "call_keeps_r1", {"callee", "arm_at_1c0"}},
      {"r0 does not survive a call", "call_clobbers_r0", {"callee"}},
      {"lsr #32 is no copy", "lsr32_is_no_copy", {}},
      {"umull writes its low register", "umull_writes_rdlo", {}},
      {"a Thumb target goes to the other list", "ldr_bx_thumb", {}},
      {"ldr pc from a stored word", "slot_ldr_pc", {"arm_at_100"}},
      {"a copy of sp names the same slot", "slot_through_copy", {"arm_at_180"}},
      {"a byte store forgets every slot", "slot_overwritten", {}},
  };
  LOAD_ASM_OR_SKIP(img, "computed_targets");
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The image is shared, but a new finder for each case keeps facts and records from carrying
    // over.
    FunctionFinder f = img.finder();
    f.walk_function(entry_at(img.at(c.entry), false));
    ASSERT_EQ(f.records().size(), 1u);
    EXPECT_EQ(f.records()[0].calls, img.at(c.calls));
  }
}

TEST(RegisterFacts, CompareBoundsForBranchTargets) {
  struct Case {
    const char* what;
    const char* entry;
    const char* target;
    std::optional<uint32_t> bound;
  };
  // The bound is the largest value the register can have when the branch is taken: bls after cmp
  // #7 allows 7, bcc after cmp #5 allows 4. After cmp #0, bcc is never taken, and 0 - 1 would wrap
  // to a huge bound, so none is stored.
  const Case cases[] = {
      {"cmp #7; bls", "bls_bound", "cases", 7},
      {"cmp #0; bcc gives no bound", "bcc_zero", "nothing", std::nullopt},
      {"cmp #5; bcc", "bcc_five", "below_five", 4},
      {"cmp #5; beq", "beq_none", "equal_five", std::nullopt},
  };
  LOAD_ASM_OR_SKIP(img, "compare_bounds");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f = img.finder();
    f.walk_function(entry_at(img.at(c.entry), false));
    // Bounds are keyed by the address of the branch target, not by that of the compare.
    auto it = f.entry_bounds().find(img.at(c.target));
    if (!c.bound) {
      EXPECT_EQ(it, f.entry_bounds().end());
      continue;
    }
    ASSERT_NE(it, f.entry_bounds().end());
    EXPECT_EQ(it->second.reg, 2);
    EXPECT_EQ(it->second.bound, *c.bound);
  }
}

}  // namespace
