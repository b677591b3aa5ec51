// Text the lowering writes: a formatted line is never cut, whatever its length.
#include <gtest/gtest.h>

#include <string>

#include "armv4t/codegen/arm_codegen.h"
#include "armv4t/codegen/lowering.h"

namespace {

TEST(LoweringText, LongLinesStayWhole) {
  const std::string name(700, 'f');
  EXPECT_EQ(armv4t::lowering::format("<%s>", name.c_str()), "<" + name + ">");
  EXPECT_EQ(armv4t::lowering::format("%s", ""), "");

  // A function whose slots another body holds, under a long host name: the stub's one
  // format call keeps every line.
  armv4t::CodegenContext ctx;
  armv4t::FunctionSpec fn;
  fn.entry = 0x08000100u;
  fn.end = 0x08000104u;
  fn.host = 0x08000000u;
  fn.name = name;
  const std::string text = armv4t::emit_function(ctx, fn);
  EXPECT_EQ(text.rfind("void " + name + "(void) {\n", 0), 0u) << text.substr(0, 80);
  const std::string tail = "    TESSEL_TAIL_CALL(afunc_08000000);\n}\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
