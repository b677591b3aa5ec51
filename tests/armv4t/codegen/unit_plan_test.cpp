// tessel_gen's spreading of a cartridge over its units: how many units, which
// functions and RAM windows each holds, and the windows cut from ROM ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "unit_plan.h"

namespace {

using Units = std::vector<std::vector<size_t>>;

TEST(UnitPlan, SpreadsFunctionsOverUnits) {
  // A units value of 0 lets the planner derive the count from the slots and unit_slots, while any
  // other value fixes it. A unit_files value of 0 sets no file count, and the plan then has as
  // many files as units.
  struct Case {
    const char* name;
    std::vector<uint64_t> slots;
    unsigned units, unit_slots, unit_files;
    unsigned want_units, want_files;
    bool want_capped;
    Units want;
  };
  // In the second row 180 slots at 100 a unit need 2 units: 60 and 50 open them, 40 joins the 50
  // and 30 joins the 60, so both end at 90. The third row starts from 200 / 100 = 2 units, where
  // one would hold 120, so a third is added. The fourth may not pass its 2 files, so both units
  // stay at 120 and capped is set.
  const Case cases[] = {
      {"one unit holds all", {10, 20, 30}, 0, 100, 0, 1, 1, false, {{0, 1, 2}}},
      {"count from the bound, largest first onto the lightest", {60, 50, 40, 30}, 0, 100, 0, 2, 2, false,
       {{0, 3}, {1, 2}}},
      {"one more unit while the heaviest exceeds the bound", {60, 60, 60, 20}, 0, 100, 0, 3, 3, false,
       {{0, 3}, {1}, {2}}},
      {"the build's files cap the units", {60, 60, 60, 60}, 0, 100, 2, 2, 2, true, {{0, 2}, {1, 3}}},
      {"files past the units stay empty", {10}, 0, 100, 4, 1, 4, false, {{0}}},
      {"a fixed count ignores the bound", {5, 4, 3, 2, 1}, 2, 1, 0, 2, 2, false, {{0, 3, 4}, {1, 2}}},
      {"equal sizes keep their order", {7, 7, 7}, 3, 4096, 0, 3, 3, false, {{0}, {1}, {2}}},
      {"no functions", {}, 0, 100, 16, 1, 16, false, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0 is the number of RAM windows, so these rows exercise the placing of functions alone.
    const tessel_gen::UnitPlan plan = tessel_gen::plan_units(c.slots, 0, c.units, c.unit_slots, c.unit_files);
    EXPECT_EQ(plan.units, c.want_units);
    EXPECT_EQ(plan.files, c.want_files);
    EXPECT_EQ(plan.capped, c.want_capped);
    EXPECT_EQ(plan.functions, c.want);
    // Every function in exactly one unit.
    std::vector<int> seen(c.slots.size(), 0);
    // A function left out would count 0 and one placed twice would count 2, so comparing with all
    // ones catches both.
    for (const auto& unit : plan.functions) {
      for (size_t i : unit) ++seen[i];
    }
    EXPECT_EQ(seen, std::vector<int>(c.slots.size(), 1));
  }
}

TEST(UnitPlan, SpreadsWindowsOverTheUnitsWithCode) {
  // Four files, three units with code: window i in unit i mod 3, none in the empty file.
  const tessel_gen::UnitPlan plan = tessel_gen::plan_units({60, 60, 60, 20}, 7, 0, 100, 4);
  // The window lists below depend on this count, so a wrong one ends the test here.
  ASSERT_EQ(plan.units, 3u);
  EXPECT_EQ(plan.files, 4u);
  EXPECT_EQ(plan.windows, (Units{{0, 3, 6}, {1, 4}, {2, 5}}));
  // With a single unit both windows land in unit 0, since i mod 1 is 0.
  EXPECT_EQ(tessel_gen::plan_units({1}, 2, 0, 100, 0).windows, (Units{{0, 1}}));
}

// ARM words from 0x08000000: a candidate MOV at every fourth word.
std::vector<uint8_t> image_of_words(size_t words) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < words; ++i) {
    // The MOV without S is the one kind that may be named live here. MOVS and LDR fill the other
    // three words of each group, so live addresses must be multiples of 16 from the image start.
    const uint32_t w = i % 4 == 0 ? 0xE3A00001u : i % 4 == 1 ? 0xE3B00001u : 0xE59F0000u;  // mov; movs; ldr
    // Bytes go out low first, as the guest reads them: 0xE3A00001 becomes 01 00 A0 E3.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(w >> (8 * b)));
  }
  return bytes;
}

TEST(UnitPlan, CutsRamWindowsFromRomRanges) {
  const std::vector<uint8_t> image = image_of_words(64);
  constexpr uint32_t kBase = 0x08000000u;
  // The 150 bytes are cut into 64, 64 and 22, starting at 0x10, 0x50 and 0x90. A live address
  // becomes an offset in the window that holds it, so 0x60 turns into 0x60 - 0x50 = 0x10 in the
  // second one.
  tessel_gen::RamRange arm{kBase + 0x10, kBase + 0x10 + 150, false, {kBase + 0x10, kBase + 0x60, kBase + 0x90}};
  // A new range starts a new window even when the last one was short, and the number in the name
  // runs on across ranges, which makes this one nram_0003.
  tessel_gen::RamRange thumb{kBase + 0xC0, kBase + 0xC8, true, {}};
  std::vector<tessel_gen::Window> windows;
  std::string error;
  ASSERT_TRUE(tessel_gen::cut_windows(image.data(), image.size(), kBase, {arm, thumb}, &windows, &error)) << error;
  ASSERT_EQ(windows.size(), 4u);
  const struct {
    uint32_t rom;
    size_t size;
    bool thumb;
    const char* name;
    std::vector<uint32_t> live;
  } want[] = {
      {kBase + 0x10, 64, false, "nram_0000", {0}},
      {kBase + 0x50, 64, false, "nram_0001", {0x10}},
      {kBase + 0x90, 22, false, "nram_0002", {0}},
      {kBase + 0xC0, 8, true, "nram_0003", {}},
  };
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(windows[i].rom_address, want[i].rom);
    EXPECT_EQ(windows[i].spec.code.size(), want[i].size);
    EXPECT_EQ(windows[i].spec.thumb, want[i].thumb);
    EXPECT_EQ(windows[i].spec.name, want[i].name);
    // The window must carry the ROM bytes from its own start, not from the start of its range.
    EXPECT_EQ(windows[i].spec.code,
              std::vector<uint8_t>(image.begin() + (want[i].rom - kBase), image.begin() + (want[i].rom - kBase) + want[i].size));
    EXPECT_EQ(windows[i].spec.live_offsets, want[i].live);
  }
}

TEST(UnitPlan, RefusesWindowsItCannotCut) {
  const std::vector<uint8_t> image = image_of_words(16);
  constexpr uint32_t kBase = 0x08000000u;
  // The image is 16 words, so it ends at 0x40 and a range up to 0x48 runs over. In the last row
  // the word at 0x10 is a plain MOV, but the window ends at byte 18 and the word needs bytes 16 to
  // 19, so its place alone rules it out.
  const struct {
    const char* name;
    tessel_gen::RamRange range;
    const char* message;
  } cases[] = {
      {"past the image", {kBase + 0x30, kBase + 0x48, false, {}}, "ram_window outside the image"},
      {"before the image", {kBase - 4, kBase + 8, false, {}}, "ram_window outside the image"},
      {"live word that sets flags", {kBase, kBase + 16, false, {kBase + 4}}, "0x08000004 is not a live-immediate candidate"},
      {"live load", {kBase, kBase + 16, false, {kBase + 8}}, "0x08000008 is not a live-immediate candidate"},
      {"live halfword in Thumb code", {kBase, kBase + 16, true, {kBase}}, "0x08000000 is not a live-immediate candidate"},
      {"live word off the window's word grid", {kBase + 2, kBase + 18, false, {kBase + 4}},
       "0x08000004 is not a live-immediate candidate"},
      {"live word past the window's end", {kBase, kBase + 18, false, {kBase + 16}},
       "0x08000010 is not a live-immediate candidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tessel_gen::Window> windows;
    std::string error;
    // One bad range or live address fails the whole call, and the message carries the offending
    // address in eight hex digits.
    EXPECT_FALSE(tessel_gen::cut_windows(image.data(), image.size(), kBase, {c.range}, &windows, &error));
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
