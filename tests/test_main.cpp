// The main of every test program: GoogleTest's, plus the CI rule that a test
// may not pass by skipping over something the build itself should have made.
// Under CI=true a skip whose message names a missing build product (see
// ci_skip_rule.h) fails the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ci_skip_rule.h"

namespace {

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}


// Prints each skip of a build product; returns how many there were.
int build_product_skips() {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  int found = 0;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& info = *suite.GetTestInfo(j);
      const testing::TestResult& result = *info.result();
      for (int k = 0; k < result.total_part_count(); ++k) {
        const testing::TestPartResult& part = result.GetTestPartResult(k);
        if (!part.skipped() || !tessel::test::names_a_build_product(part.message())) continue;
        std::fprintf(stderr, "[  CI FAIL ] %s.%s skipped for a missing build product: %s\n", suite.name(),
                     info.name(), part.message());
        ++found;
      }
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (under_ci() && build_product_skips() != 0) return 1;
  return status;
}
