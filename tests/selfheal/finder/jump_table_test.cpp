/*
 * Checks which jump tables are recognised, how they are sized and what becomes of their targets.
 * Recognition is tested with walk_function alone, comparing the excluded ranges and the exact
 * report lines on stderr. Offset tables turn into blocks of the function that uses them, whereas
 * word and record tables lead to separate functions, so the last test needs a full run() to get
 * those targets walked. The report has to be switched on before the finder first reads its
 * switches, which is why the environment is set during static initialization.
 */
#include "selfheal/finder/jump_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "selfheal/finder/finder_test_support.h"
#include "selfheal/finder/function_finder.h"

namespace {

using finder_test::entry_at;
using finder_test::find_record;
using finder_test::Fn;
using tessel::FunctionFinder;

// The switches are read once, so they are set before any test runs.
const bool kReportSet = [] {
  setenv("TESSEL_JT_REPORT", "", 1);
  // A value inherited from the calling shell would otherwise turn recognition off and fail the
  // tests.
  unsetenv("TESSEL_NO_JT");
  return true;
}();

// The result is compared byte for byte with the finder's output, so the padding matters: BX is
// filled to six characters, and yes or no to four.
std::string report_line(uint32_t base, uint32_t site, const char* kind, bool bounded, unsigned want,
                        unsigned got, const char* outcome) {
  char line[160];
  std::snprintf(line, sizeof line, "[jt] base=0x%08X site=0x%08X %-6s bound=%-4s want=%u got=%u -> %s\n",
                base, site, kind, bounded ? "yes" : "no", want, got, outcome);
  return line;
}

TEST(JumpTable, SwitchesAreRead) {
  ASSERT_TRUE(kReportSet);
  EXPECT_TRUE(tessel::jump_tables_enabled());
  EXPECT_TRUE(tessel::jump_table_report_enabled());
}

// Labels of a half-open range; end is the first byte after the table.
struct Range {
  const char* start;
  const char* end;
};

struct TableCase {
  const char* what;
  const char* fixture;
  std::vector<Fn> walks;  // walked in order on one finder
  std::vector<Range> excluded;
  // base, site, kind, bounded, want, got, outcome
  struct Line {
    const char* base;
    const char* site;
    const char* kind;
    bool bounded;
    // Number of entries the compare allows, one more than its constant: cmp #3 gives 4. It is 0
    // when there is no bound.
    unsigned want;
    // Number of entries accepted, 0 for a table refused because it overlaps another.
    unsigned got;
    const char* outcome;
  };
  // Empty means that nothing may be printed. Offset tables are excluded without a report line, so
  // they have a range but no report.
  std::vector<Line> report;
};

TEST(JumpTable, RecognitionAndSizing) {
  // Sizes follow the entry width: cmp #4 over bytes gives 5 bytes, three halfwords give 6, four
  // words give 16. The inferred table excludes 16 bytes although only 3 entries were accepted,
  // since its range reaches up to the function behind it. The repeated base is refused at its
  // first, unbounded use and stays silent at the second, even though that use alone is accepted.
  const TableCase cases[] = {
      {"thumb byte offsets after cmp #4; bhi", "thumb_offset", {{"switch", true}}, {{"table", "table+5"}}, {}},
      {"a call between the compare and the load loses the bound", "thumb_offset_call",
       {{"switch", true}}, {}, {}},
      {"ldrls pc, [pc, r0, lsl #2] loads r15 directly", "word_tables", {{"ldrls_pc", false}}, {}, {}},
      {"bounded by cmp #3: exactly four words", "word_tables", {{"bounded", false}},
       {{"table4", "table4+16"}}, {{"table4", "bounded_site", "BX", true, 4, 4, "EMIT"}}},
      {"unbounded: stops at the word naming undefined code", "word_tables", {{"unbounded", false}},
       {{"table_undef", "table_undef+12"}},
       {{"table_undef", "unbounded_site", "BX", false, 0, 3, "EMIT"}}},
      {"a base already examined is not examined again", "word_table_repeat",
       {{"rejects", false}, {"accepts_alone", false}}, {},
       {{"table", "rejects_site", "BX", false, 0, 1, "reject"}}},
      {"the same bounded table alone is accepted", "word_table_repeat", {{"accepts_alone", false}},
       {{"table", "table+4"}}, {{"table", "accepts_site", "BX", true, 1, 1, "EMIT"}}},
      {"record tables are scanned, not excluded", "record_table", {{"dispatch", false}}, {}, {}},
      {"thumb halfword offsets", "thumb_offset16", {{"switch16", true}}, {{"table", "table+6"}}, {}},
      {"mov pc takes the word in the function's mode", "word_tables", {{"movpc", false}},
       {{"table_movpc", "table_movpc+8"}}, {{"table_movpc", "movpc_site", "MOVpc", true, 2, 2, "EMIT"}}},
      {"table address formed by add, lsl #2", "word_tables", {{"via_add", false}},
       {{"table4", "table4+12"}}, {{"table4", "via_add_site", "BX", true, 3, 3, "EMIT"}}},
      {"a base inside an accepted table overlaps", "word_tables", {{"bounded", false}, {"overlap", false}},
       {{"table4", "table4+16"}},
       {{"table4", "bounded_site", "BX", true, 4, 4, "EMIT"},
        {"table4+4", "overlap_site", "BX", true, 2, 0, "overlap"}}},
      {"the target of cmp; bls starts with the bound", "word_tables",
       {{"bls_entry", false}, {"bls_cases", false}}, {{"table_bls", "table_bls+8"}},
       {{"table_bls", "bls_site", "BX", true, 2, 2, "EMIT"}}},
      {"an unbounded table right below a pushing ARM function is sized up to it", "word_tables",
       {{"inferred", false}}, {{"inferred_table", "inferred_table+16"}},
       {{"inferred_table", "inferred_site", "BX", false, 0, 3, "EMIT"}}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    LOAD_ASM_OR_SKIP(img, c.fixture);
    FunctionFinder f = img.finder();
    testing::internal::CaptureStderr();
    // The walks share one finder because some cases depend on what an earlier walk left: a base
    // already examined, a range already excluded, or the bound that bls_entry gives to bls_cases.
    for (const Fn& e : c.walks) f.walk_function(entry_at(img.at(e.label), e.thumb));
    // Ended before the first ASSERT can return, because gtest allows only one stderr capture at a
    // time.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(f.excluded_ranges().size(), c.excluded.size());
    for (size_t i = 0; i < c.excluded.size(); ++i) {
      EXPECT_EQ(f.excluded_ranges()[i].start, img.at(c.excluded[i].start));
      EXPECT_EQ(f.excluded_ranges()[i].end, img.at(c.excluded[i].end));
    }
    std::string expected;
    for (const auto& l : c.report) {
      expected += report_line(img.at(l.base), img.at(l.site), l.kind, l.bounded, l.want, l.got, l.outcome);
    }
    EXPECT_EQ(err, expected);
  }
}

TEST(JumpTable, ThumbOffsetTargetsBecomeBlocksOfTheFunction) {
  struct Case {
    const char* fixture;
    const char* entry;
    std::vector<std::string> cases;  // each "mov r0, #n; b done"
    // One default from the range check, then one done for the closing branch of each case.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"thumb_offset", "switch", {"case0", "case1", "case2", "case3", "case4"},
       {"default", "done", "done", "done", "done", "done"}},
      {"thumb_offset16", "switch16", {"case0", "case1", "case2"}, {"default", "done", "done", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    LOAD_ASM_OR_SKIP(img, c.fixture);
    FunctionFinder f = img.finder();
    f.walk_function(entry_at(img.at(c.entry), true));
    ASSERT_EQ(f.records().size(), 1u);
    const tessel::FunctionRecord& r = f.records()[0];
    // The main extent stops right after the two-byte jump; the case code is held in ranges
    // instead.
    EXPECT_EQ(r.end, img.at("site+2"));
    // After a lone walk the resume points are exactly the case starts, in table order.
    EXPECT_EQ(r.resume_points, img.at(c.cases));
    ASSERT_EQ(r.ranges.size(), c.cases.size());
    for (size_t i = 0; i < c.cases.size(); ++i) {
      EXPECT_EQ(r.ranges[i].start, img.at(c.cases[i]));
      // Each case is two Thumb instructions, so 4 bytes.
      EXPECT_EQ(r.ranges[i].end, img.at(c.cases[i]) + 4);
    }
    EXPECT_EQ(r.calls, img.at(c.calls));
  }
}

TEST(JumpTable, TargetsBecomeFunctions) {
  struct Case {
    const char* what;
    const char* fixture;
    Fn entry;
    std::vector<Fn> found;
    std::vector<Fn> absent;
  };
  // c4 lies beyond the four entries that the bound allows. In the record table a pointer is taken
  // up only if a push prologue stands at its target, which leaves plain_target out.
  const Case cases[] = {
      {"bounded word table", "word_tables", {"bounded", false},
       {{"c0", false}, {"c1", false}, {"c2", false}, {"c3", false}}, {{"c4", false}}},
      {"record table pointers with a push prologue", "record_table", {"dispatch", false},
       {{"thumb_target", true}, {"arm_target", false}}, {{"plain_target", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LOAD_ASM_OR_SKIP(img, c.fixture);
    FunctionFinder f = img.finder();
    f.add_discovery_entry(entry_at(img.at(c.entry.label), c.entry.thumb));
    testing::internal::CaptureStderr();
    f.run();
    // Reporting is on in this process; the capture merely keeps those lines out of the test log.
    testing::internal::GetCapturedStderr();
    for (const Fn& e : c.found) {
      EXPECT_NE(find_record(f, img.at(e.label), e.thumb), nullptr) << "missing " << e.label;
    }
    for (const Fn& e : c.absent) {
      EXPECT_EQ(find_record(f, img.at(e.label), e.thumb), nullptr) << "unexpected " << e.label;
    }
  }
}

}  // namespace
