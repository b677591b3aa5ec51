// A Thumb function recursing 10,000 deep through BL: every guest call is a host call
// bracketed by the call-return stack; the SWIs it makes every 256 levels unwind the
// host frames above them (each cancelling its entry), so the stack never fills, and
// the returns whose frames are gone come back by dispatch.
#include <gtest/gtest.h>

#include "codegen_machine.h"

namespace {

TEST(Recursion, TenThousandDeepCompletes) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("cg_recursion.gba"), true)) GTEST_SKIP() << "fixtures not built";
  bool ran = tessel::run_on_guest_thread(
      [&] {
        m.start(false);
        m.run_frames(30);
      },
      size_t{1} << 30);
  ASSERT_TRUE(ran);
  EXPECT_EQ(m.word(0x02000000), 0x0000600Du);
  EXPECT_EQ(g_runtime_call_evictions, 0u);
}

}  // namespace
