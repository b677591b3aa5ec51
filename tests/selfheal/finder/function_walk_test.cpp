/*
 * Tests single walks first, then what whole runs discover from data, and finally the predicates
 * and bounds checks that walking relies on. Calling walk_function directly shows a record before
 * run() clips its end or walks its callees. The discovery tests seed entries, call run() and check
 * which address and mode pairs turned up or stayed away. Expected addresses are written as text
 * for img.at, which takes labels, labels with an offset and plain hexadecimal numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "selfheal/finder/finder_test_support.h"
#include "selfheal/finder/function_finder.h"

namespace {

using finder_test::entry_at;
using finder_test::find_record;
using finder_test::Fn;
using tessel::FunctionFinder;

struct WalkCase {
  const char* what;
  const char* fixture;
  const char* entry;
  bool thumb;
  const char* end;
  // Compared in order and with repeats: a bne and a b to the same place give the target twice.
  std::vector<std::string> calls;
};

// One walk, before the run clips anything.
TEST(FunctionWalk, RecordOfOneWalk) {
  // A call or swi also lists the address after it, so push_bl_pop notes 0x08000206 behind f and
  // yet walks on through the pop to 0x08000208. The long run is cut at 4096 ARM instructions of 4
  // bytes, which is 0x4000.
  const WalkCase cases[] = {
      {"thumb push, bl, pop", "push_bl_pop", "main", true, "0x08000208", {"f", "0x08000206"}},
      {"bne goes on, b ends the run", "arm_branches", "cond_branch", false, "cond_branch+8",
       {"target400", "target400"}},
      {"b ends the run", "arm_branches", "plain_branch", false, "plain_branch+4", {"target400"}},
      {"swi notes the next instruction", "thumb_swi", "with_swi", true, "0x08000504", {"0x08000502"}},
      {"bxeq lr notes the next instruction and ends", "arm_branches", "cond_return", false,
       "0x08000604", {"0x08000604"}},
      {"a straight run stops after 4096 instructions", "long_run", "long_run", false,
       "long_run+0x4000", {}},
      {"undefined first instruction", "finder_run", "undefined_entry", false, "undefined_entry", {}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    LOAD_ASM_OR_SKIP(img, c.fixture);
    FunctionFinder f = img.finder();
    f.walk_function(entry_at(img.at(c.entry), c.thumb));
    // Targets are only noted in calls at this stage, so a single walk leaves a single record.
    ASSERT_EQ(f.records().size(), 1u);
    const tessel::FunctionRecord& r = f.records()[0];
    EXPECT_EQ(r.entry, img.at(c.entry));
    EXPECT_EQ(r.load_address, r.entry);
    EXPECT_EQ(r.mode, c.thumb ? 1 : 0);
    EXPECT_EQ(r.end, img.at(c.end));
    EXPECT_EQ(r.calls, img.at(c.calls));
    EXPECT_TRUE(r.ranges.empty());
  }
}

// A key is the address together with the mode, so the repeated Thumb walk adds nothing while the
// ARM walk of the same address does.
TEST(FunctionWalk, SameKeyIsWalkedOnce) {
  LOAD_ASM_OR_SKIP(img, "push_bl_pop");
  FunctionFinder f = img.finder();
  f.walk_function(entry_at(img.at("main"), true));
  f.walk_function(entry_at(img.at("main"), true));
  f.walk_function(entry_at(img.at("main"), false));
  ASSERT_EQ(f.records().size(), 2u);
  // Without run() the records stay in walk order; the sort would have put the ARM one first.
  EXPECT_EQ(f.records()[1].mode, 0);
}

TEST(FunctionWalk, EntryOutsideTheImageGivesNoRecord) {
  LOAD_ASM_OR_SKIP(img, "push_bl_pop");
  FunctionFinder f = img.finder();
  // Two bytes below the base, then the first address past the end: both edges of the image.
  f.walk_function(entry_at(0x07FFFFFE, true));
  f.walk_function(entry_at(img.base + static_cast<uint32_t>(img.bytes.size()), true));
  EXPECT_TRUE(f.records().empty());
}

// Entries in found and absent are pairs of label and mode, so one label can be expected in one
// mode and ruled out in the other, as arm_push is.
struct DiscoveryCase {
  const char* what;
  const char* fixture;
  std::vector<Fn> entries;
  std::vector<Fn> found;
  std::vector<Fn> absent;
};

// What a whole run discovers from data values and stores.
TEST(FunctionWalk, EntriesFromDataValues) {
  // A pointer value alone is not enough: arm_plain must turn up in neither mode. In the
  // speculative case both spec and the function it queued have to vanish, while the cases of the
  // table reached from main remain.
  const DiscoveryCase cases[] = {
      {"literal-pool code pointers", "literal_pointers", {{"entry", false}},
       {{"thumb_code", true}, {"arm_push", false}, {"thumb_push", true}},
       {{"arm_plain", false}, {"arm_plain", true}, {"arm_push", true}}},
      {"bx through a literal names Thumb code", "computed_targets", {{"ldr_bx_thumb", false}},
       {{"thumb_fn", true}}, {}},
      {"a speculative function reaching a jump table is dropped with its callees",
       "speculative_discard", {{"main", false}},
       {{"out", false}, {"case0", false}, {"case1", false}},
       {{"spec", true}, {"queued", true}}},
      {"store of a Thumb address to the interrupt vector", "vector_store", {{"install", false}},
       {{"handler", true}}, {}},
      {"store next to the interrupt vector", "vector_store", {{"install_elsewhere", false}}, {},
       {{"other", true}, {"other", false}}},
  };
  for (const DiscoveryCase& c : cases) {
    SCOPED_TRACE(c.what);
    LOAD_ASM_OR_SKIP(img, c.fixture);
    FunctionFinder f = img.finder();
    for (const Fn& e : c.entries) f.add_discovery_entry(entry_at(img.at(e.label), e.thumb));
    f.run();
    for (const Fn& e : c.found) {
      EXPECT_NE(find_record(f, img.at(e.label), e.thumb), nullptr) << "missing " << e.label;
    }
    for (const Fn& e : c.absent) {
      EXPECT_EQ(find_record(f, img.at(e.label), e.thumb), nullptr) << "unexpected " << e.label;
    }
  }
}

TEST(FunctionWalk, VectorStoreOfAnIwramAddressQueuesNothing) {
  LOAD_ASM_OR_SKIP(img, "vector_store");
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(img.at("install_iwram"), false));
  f.run();
  // The installing function is the only record, so the stored RAM address was not taken as an
  // entry.
  ASSERT_EQ(f.records().size(), 1u);
  EXPECT_EQ(f.records()[0].entry, img.at("install_iwram"));
}

// Raw little-endian code for the predicate tests.
std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
  std::vector<uint8_t> out;
  for (uint32_t w : list) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

constexpr uint32_t kNop = 0xE1A00000;        // mov r0, r0
constexpr uint32_t kUndefined = 0xE7F000F0;  // register-offset ldr with bit 4 set
constexpr uint32_t kPushR4Lr = 0xE92D4010;   // stmdb sp!, {r4, lr}
constexpr uint32_t kPushR4 = 0xE92D0010;     // stmdb sp!, {r4}
constexpr uint32_t kStmiaLr = 0xE8AD4000;    // stmia sp!, {lr}
constexpr uint32_t kBase = 0x08000000;

TEST(FunctionWalk, CodeTests) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint32_t address;
    uint8_t mode;
    // Passed as the third argument of is_plausible_code. When true, an undefined fifth word is
    // enough to reject the address; when false, only the first instruction has to decode.
    bool six;
    bool plausible;
    bool arm_push;
  };
  // Running out of image after a valid start does not count against the code, but an unreadable
  // first instruction does. For the push test, lr must be stored by a decrement-before push in the
  // first or second word; the third is too late. The Thumb image starts at its second halfword,
  // 0x2001, to show that two-byte alignment is enough in mode 1.
  const Case cases[] = {
      {"six decodable words", words({kNop, kNop, kNop, kNop, kNop, kNop}), kBase, 0, true, true, false},
      {"undefined fifth word", words({kNop, kNop, kNop, kNop, kUndefined, kNop}), kBase, 0, true, false,
       false},
      {"undefined fifth word, one instruction", words({kNop, kNop, kNop, kNop, kUndefined}), kBase, 0,
       false, true, false},
      {"image ends after two words", words({kNop, kNop}), kBase, 0, true, true, false},
      {"misaligned ARM", words({kNop, kNop}), kBase + 2, 0, false, false, false},
      {"first instruction unreadable", words({kNop}), kBase + 4, 0, false, false, false},
      {"push with lr first", words({kPushR4Lr, kNop}), kBase, 0, true, true, true},
      {"push with lr second", words({kNop, kPushR4Lr}), kBase, 0, true, true, true},
      {"push with lr third", words({kNop, kNop, kPushR4Lr}), kBase, 0, true, true, false},
      {"push without lr", words({kPushR4, kNop}), kBase, 0, true, true, false},
      {"increment-after store of lr", words({kStmiaLr, kNop}), kBase, 0, true, true, false},
      {"thumb code", words({0x20012000, 0x47702002}), kBase + 2, 1, true, true, false},
      {"thumb undefined halfword", words({0xE8002000}), kBase, 1, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionFinder f(c.image.data(), c.image.size(), kBase);
    EXPECT_EQ(f.is_plausible_code(c.address, c.mode, c.six), c.plausible);
    // Asked whatever the mode of the case, so the misaligned and Thumb rows also check that the
    // ARM prologue test answers false there.
    EXPECT_EQ(f.has_arm_push_prologue(c.address), c.arm_push);
  }
}

TEST(FunctionWalk, ThumbPushPrologue) {
  const std::vector<uint8_t> image = {0x10, 0xB5, 0x10, 0xB4, 0x00, 0xBD};  // push {r4,lr}; push {r4}; pop {pc}
  FunctionFinder f(image.data(), image.size(), kBase);
  EXPECT_TRUE(f.has_thumb_push_prologue(kBase));
  EXPECT_FALSE(f.has_thumb_push_prologue(kBase + 2));
  EXPECT_FALSE(f.has_thumb_push_prologue(kBase + 4));
  // Offset 6 is the size of the image, so there is nothing to read and the answer must be false.
  EXPECT_FALSE(f.has_thumb_push_prologue(kBase + 6));
}

TEST(FunctionWalk, ImageAccessNeverWrapsTheAddressSpace) {
  const std::vector<uint8_t> image = words({kNop, kNop, kNop, kNop});
  // Sixteen bytes from here end exactly at 2^32, a sum that would wrap to 0 in 32 bits.
  FunctionFinder f(image.data(), image.size(), 0xFFFFFFF0u);
  EXPECT_TRUE(f.readable(0xFFFFFFF8u, 4));
  // The last word is in the buffer but counts as unreadable, because its end would be 0x100000000.
  EXPECT_FALSE(f.readable(0xFFFFFFFCu, 4));
  // A 64-bit address must not be cut to 32 bits, where it would become 0.
  EXPECT_FALSE(f.readable(0x100000000ull, 1));
  f.walk_function(entry_at(0xFFFFFFF0u, false));
  ASSERT_EQ(f.records().size(), 1u);
  // The walk takes the words at F0, F4 and F8 and stops before FC, which keeps the exclusive end
  // representable in 32 bits.
  EXPECT_EQ(f.records()[0].end, 0xFFFFFFFCu);
}

TEST(FunctionWalk, NullImageReadsNothing) {
  // The size is nonzero on purpose: a null pointer must make the image empty whatever size comes
  // with it.
  FunctionFinder f(nullptr, 64, kBase);
  EXPECT_FALSE(f.in_image(kBase));
  f.walk_function(entry_at(kBase, false));
  EXPECT_TRUE(f.records().empty());
}

}  // namespace
