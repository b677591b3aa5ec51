// The finder with TESSEL_NO_JT present: no table of any shape is recognised.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "selfheal/finder/finder_test_support.h"
#include "selfheal/finder/function_finder.h"
#include "selfheal/finder/jump_table.h"

namespace {

using finder_test::entry_at;
using finder_test::find_record;
using finder_test::Fn;
using tessel::FunctionFinder;

// The switches are read once, so they are set before any test runs.
const bool kDisabledSet = [] {
  // The jump table tests unset this variable in their own initializer. As the switches are read
  // once, the two sets of tests cannot share a process.
  setenv("TESSEL_NO_JT", "", 1);
  // Reporting is on so that the empty stderr checked below means no table was examined, not that
  // the report was silent.
  setenv("TESSEL_JT_REPORT", "1", 1);
  return true;
}();

TEST(JumpTableDisabled, NoTableIsRegistered) {
  ASSERT_TRUE(kDisabledSet);
  EXPECT_FALSE(tessel::jump_tables_enabled());
  struct Case {
    const char* what;
    const char* fixture;
    Fn entry;
    // Functions reachable through the table alone. With tables enabled a run finds c0, c3,
    // thumb_target and arm_target.
    std::vector<Fn> absent;
  };
  const Case cases[] = {
      {"thumb offset table", "thumb_offset", {"switch", true}, {}},
      {"thumb halfword offset table", "thumb_offset16", {"switch16", true}, {}},
      {"mov pc word table", "word_tables", {"movpc", false}, {}},
      {"bounded word table", "word_tables", {"bounded", false}, {{"c0", false}, {"c3", false}}},
      {"unbounded word table", "word_tables", {"unbounded", false}, {{"u0", false}}},
      {"record table", "record_table", {"dispatch", false}, {{"thumb_target", true}, {"arm_target", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LOAD_ASM_OR_SKIP(img, c.fixture);
    FunctionFinder f = img.finder();
    f.add_discovery_entry(entry_at(img.at(c.entry.label), c.entry.thumb));
    testing::internal::CaptureStderr();
    f.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(f.excluded_ranges().empty());
    const tessel::FunctionRecord* r = find_record(f, img.at(c.entry.label), c.entry.thumb);
    // The dispatching function is still recorded; it only lacks the blocks that an offset table
    // would have added.
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->ranges.empty());
    for (const Fn& e : c.absent) {
      EXPECT_EQ(find_record(f, img.at(e.label), e.thumb), nullptr) << "unexpected " << e.label;
    }
  }
}

}  // namespace
