/*
 * Runs whole discoveries and checks what they leave behind. A test seeds a FunctionFinder through
 * add_discovery_entry, calls run() once, and then reads the records, the walk order, the excluded
 * ranges or the text on stderr. Records are looked up by address and mode together, since one
 * address can hold both an ARM (mode 0) and a Thumb (mode 1) function. Most images are assembled
 * fixtures addressed by label, while the last two tests build their bytes in memory to reach sizes
 * and contents a fixture would not.
 */
#include "selfheal/finder/function_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "selfheal/finder/finder_test_support.h"

namespace {

using finder_test::entry_at;
using finder_test::find_record;
using tessel::function_key;
using tessel::FunctionFinder;

// The walk is depth first: D must come out ahead of C, so what B leads to is finished before the
// walk moves on to C. The order is a list of function_key values, hence the conversion of each
// label with the same ARM flag as the seed.
TEST(FunctionFinder, ChildrenAreWalkedBeforeLaterSiblings) {
  LOAD_ASM_OR_SKIP(img, "walk_order");
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(img.at("A"), false));
  f.run();
  std::vector<uint64_t> expected;
  for (const char* name : {"A", "B", "D", "C"}) expected.push_back(function_key(img.at(name), false));
  EXPECT_EQ(f.walk_order(), expected);
}

TEST(FunctionFinder, RecursionIsWalkedOnce) {
  LOAD_ASM_OR_SKIP(img, "finder_run");
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(img.at("recursive"), false));
  f.run();
  // Two records alone would not show a repeated walk of the self-call, so the walk order is
  // counted as well.
  ASSERT_EQ(f.records().size(), 2u);
  EXPECT_EQ(f.records()[0].entry, img.at("recursive"));
  EXPECT_EQ(f.records()[1].entry, img.at("helper"));
  EXPECT_EQ(f.walk_order().size(), 2u);
}

TEST(FunctionFinder, EndsAreClippedByTheNextEntryOfTheSameMode) {
  LOAD_ASM_OR_SKIP(img, "finder_run");
  const uint32_t start = img.at("thumb_100");
  // The literal addresses below hold only while this label sits at 0x08000100, so a moved fixture
  // stops the test here.
  ASSERT_EQ(start, 0x08000100u);
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(start, true));
  f.add_discovery_entry(entry_at(0x08000140, true));
  // This ARM entry lies inside the Thumb function but must not cut it short; the Thumb entry at
  // 0x08000140 does.
  f.add_discovery_entry(entry_at(0x08000120, false));
  f.run();
  const tessel::FunctionRecord* r = find_record(f, start, true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->end, 0x08000140u);
  // From 0x100 to 0x140 there are 0x40 bytes, or 32 Thumb halfwords; the entry itself is left out,
  // which leaves 31 points from 0x102 to 0x13E.
  ASSERT_EQ(r->resume_points.size(), 31u);
  EXPECT_EQ(r->resume_points.front(), 0x08000102u);
  EXPECT_EQ(r->resume_points.back(), 0x0800013Eu);
  const tessel::FunctionRecord* later = find_record(f, 0x08000140, true);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->end, 0x08000180u);
  EXPECT_NE(find_record(f, 0x08000120, false), nullptr);
}

TEST(FunctionFinder, ThumbCallReturnPointClipsTheCaller) {
  LOAD_ASM_OR_SKIP(img, "push_bl_pop");
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(0x08000200, true));
  f.run();
  const tessel::FunctionRecord* main = find_record(f, 0x08000200, true);
  ASSERT_NE(main, nullptr);
  // A lone walk of this function ends at 0x08000208, after the pop. In a full run the return point
  // of the bl, 0x08000206, becomes an entry of its own and cuts the caller there. The four-byte bl
  // counts as two halfwords, so both 0x202 and 0x204 are resume points.
  EXPECT_EQ(main->end, 0x08000206u);
  EXPECT_EQ(main->resume_points, (std::vector<uint32_t>{0x08000202, 0x08000204}));
  EXPECT_NE(find_record(f, 0x08000206, true), nullptr);
  EXPECT_NE(find_record(f, img.at("f"), true), nullptr);
}

TEST(FunctionFinder, UndefinedEntryStillGivesARecord) {
  LOAD_ASM_OR_SKIP(img, "finder_run");
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(img.at("undefined_entry"), false));
  f.run();
  ASSERT_EQ(f.records().size(), 1u);
  const tessel::FunctionRecord& r = f.records()[0];
  // Nothing could be decoded, so the record covers zero bytes instead of being dropped.
  EXPECT_EQ(r.end, r.entry);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(r.resume_points.empty());
}

TEST(FunctionFinder, RecordsAreSortedArmFirst) {
  LOAD_ASM_OR_SKIP(img, "finder_run");
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(0x08000140, true));
  f.add_discovery_entry(entry_at(0x08000100, true));
  f.add_discovery_entry(entry_at(0x08000100, false));
  f.run();
  ASSERT_GE(f.records().size(), 3u);
  for (size_t i = 1; i < f.records().size(); ++i) {
    const auto& a = f.records()[i - 1];
    const auto& b = f.records()[i];
    EXPECT_TRUE(a.entry < b.entry || (a.entry == b.entry && a.mode == 0 && b.mode == 1));
  }
  // Seeds were added in the reverse of this order, so insertion order would fail here.
  EXPECT_EQ(f.records()[0].entry, 0x08000100u);
  EXPECT_EQ(f.records()[0].mode, 0);
  EXPECT_EQ(f.records()[1].mode, 1);
}

TEST(FunctionFinder, ResumePointsCoverTheOffsetTableBlocks) {
  LOAD_ASM_OR_SKIP(img, "thumb_offset");
  FunctionFinder f = img.finder();
  f.add_discovery_entry(entry_at(img.at("switch"), true));
  f.run();
  const tessel::FunctionRecord* r = find_record(f, img.at("switch"), true);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->ranges.size(), 5u);
  const auto& points = r->resume_points;
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  EXPECT_EQ(std::adjacent_find(points.begin(), points.end()), points.end());
  // Blocks are entered by the computed jump, so each block's first address has to be a resume
  // point.
  for (const tessel::CodeRange& range : r->ranges) {
    EXPECT_NE(std::find(points.begin(), points.end(), range.start), points.end());
  }
  for (uint32_t p : points) {
    // A point may lie in the main extent or in one of the table's blocks, which are kept apart
    // from it in ranges.
    bool inside = p >= r->entry && p < r->end;
    for (const tessel::CodeRange& range : r->ranges) inside = inside || (p >= range.start && p < range.end);
    EXPECT_TRUE(inside) << std::hex << p;
  }
  // The entry itself never needs a resume point.
  EXPECT_EQ(std::find(points.begin(), points.end(), r->entry), points.end());
}

// Every ARM instruction of the image is a "bne" to a distinct address beyond
// it, except the last of each 4096, which branches to the next chunk.
TEST(FunctionFinder, WorklistBrakeKeepsWhatWasFound) {
  constexpr uint32_t kBase = 0x08000000;
  constexpr uint32_t kChunk = 4096;
  // More chunks than the 489 that trip the brake, so that the brake and not the end of the image
  // stops the run.
  constexpr uint32_t kChunks = 500;
  std::vector<uint8_t> image(size_t{kChunk} * kChunks * 4);
  for (uint32_t i = 0; i < kChunk * kChunks; ++i) {
    const uint32_t address = kBase + 4 * i;
    uint32_t word = 0;
    if (i % kChunk == kChunk - 1) {
      // ARM reads pc as the address plus 8, so a branch to address + 4 has offset -4, stored as
      // 0xFFFFFF words. The mask also drops the upper bits left wrong by the unsigned division.
      word = 0xEA000000u | (((address + 4) - (address + 8)) / 4 & 0xFFFFFF);  // b next chunk
    } else {
      // Target and address advance together, so the stored offset is the constant 0x7FFFFE, still
      // a forward branch in 24 signed bits, while each target stays distinct.
      const uint32_t target = 0x0A000000u + 4 * i;
      word = 0x1A000000u | (((target - (address + 8)) / 4) & 0xFFFFFF);  // bne outside the image
    }
    for (int b = 0; b < 4; ++b) image[size_t{4} * i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  FunctionFinder f(image.data(), image.size(), kBase);
  f.add_discovery_entry(entry_at(kBase, false));
  testing::internal::CaptureStderr();
  f.run();
  // The counts follow from the layout: 489 * 4096 + 1 seed = 2002945 queued, and 488 * 4096 + 1 =
  // 1998849 for pos. Changing kChunk changes both.
  const std::string err = testing::internal::GetCapturedStderr();
  // Each chunk queues 4096 entries; the 489th pushes the worklist past the brake.
  EXPECT_EQ(err,
            "[finder] WORKLIST BRAKE at 2002945 (pos=1998849 functions=489) \xE2\x80\x94 halting; "
            "discovery is not converging\n");
  ASSERT_EQ(f.records().size(), 489u);
  for (size_t i = 0; i < f.records().size(); ++i) {
    EXPECT_EQ(f.records()[i].entry, kBase + 4 * kChunk * i);
    EXPECT_EQ(f.records()[i].end, kBase + 4 * kChunk * (i + 1));
  }
}

// Random bytes, many of them words that look like cartridge addresses, walked
// from several entries in both modes: the run must stay inside the image and
// leave consistent records.
TEST(FunctionFinder, ArbitraryImagesGiveConsistentRecords) {
  constexpr uint32_t kBase = 0x08000000;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The size is odd, so the image ends in the middle of a halfword; the one or three bytes after
    // the last full word stay zero.
    std::vector<uint8_t> image(0x4000 + seed * 2 + 1);
    for (size_t i = 0; i + 4 <= image.size(); i += 4) {
      uint32_t w = rng();
      if (rng() % 3 == 0) w = kBase | (w & 0x3FFF);  // a pointer into the image
      for (int b = 0; b < 4; ++b) image[i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    FunctionFinder f(image.data(), image.size(), kBase);
    // The offsets are even but not always multiples of four, so some ARM entries are misaligned on
    // purpose.
    for (uint32_t i = 0; i < 16; ++i) f.add_discovery_entry(entry_at(kBase + (rng() & 0x3FFE), (i & 1) != 0, i % 3 == 0));
    // With an odd size the last byte has an even address: a well-aligned Thumb entry with only
    // half an instruction behind it.
    f.add_discovery_entry(entry_at(kBase + static_cast<uint32_t>(image.size()) - 1, true));
    f.run();
    const uint64_t image_end = uint64_t{kBase} + image.size();
    for (size_t i = 0; i < f.records().size(); ++i) {
      const tessel::FunctionRecord& r = f.records()[i];
      if (i > 0) {
        const tessel::FunctionRecord& p = f.records()[i - 1];
        ASSERT_TRUE(p.entry < r.entry || (p.entry == r.entry && p.mode == 0 && r.mode == 1));
      }
      ASSERT_GE(r.entry, kBase);
      ASSERT_GE(r.end, r.entry);
      ASSERT_LE(r.end, image_end);
      for (const tessel::CodeRange& c : r.ranges) {
        ASSERT_LT(c.start, c.end);
        ASSERT_LE(c.end, image_end);
      }
      ASSERT_TRUE(std::is_sorted(r.resume_points.begin(), r.resume_points.end()));
      // Points at or below the entry are acceptable only when the function has table blocks, which
      // may lie before it.
      for (uint32_t a : r.resume_points) ASSERT_TRUE(a > r.entry || !r.ranges.empty());
    }
    for (const tessel::CodeRange& c : f.excluded_ranges()) {
      ASSERT_GE(c.start, kBase);
      ASSERT_LE(c.end, image_end);
    }
  }
}

}  // namespace
