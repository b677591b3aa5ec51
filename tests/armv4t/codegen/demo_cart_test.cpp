// The demo cartridge (compiled C, Thumb) runs frame after frame through generated code.
#include <gtest/gtest.h>

#include "codegen_machine.h"

namespace {

TEST(DemoCart, RunsFramesThroughGeneratedCode) {
  codegen_test::Machine m;
  if (!m.load(codegen_test::fixture("demo.gba"), true)) GTEST_SKIP() << "fixtures not built";
  m.start(true);
  const uint64_t start = g_runtime_vblank_count;
  m.run_frames(30);
  EXPECT_EQ(g_runtime_vblank_count, start + 30);
  EXPECT_GE(g_cpu.R[15], 0x08000000u);  // in the cartridge, not stuck in the BIOS
  EXPECT_EQ(m.bus().read_u16(0x04000000) & 7, 3);  // mode 3
}

}  // namespace
