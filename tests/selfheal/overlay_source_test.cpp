// The overlay source writer and the overlay mode of the lowering, through
// their public entry points: the frame around the body, the parts of each
// slot (cost, condition wrapper, undefined and NV forms), and one text that
// compiles as C with tcc and gcc and as C++ with g++ into a library exporting
// overlay_abi, overlay_init and func_%08X under their plain names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "armv4t/codegen/arm_codegen.h"
#include "platform/process_runner.h"
#include "selfheal/overlay_build.h"
#include "selfheal/overlay_source_writer.h"
#include "session/session_test_support.h"

namespace {

constexpr uint32_t kBase = 0x08000000u;

std::vector<uint8_t> arm_image(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

std::vector<uint8_t> thumb_image(std::initializer_list<uint16_t> halves) {
  std::vector<uint8_t> bytes;
  for (uint16_t h : halves) {
    bytes.push_back(static_cast<uint8_t>(h));
    bytes.push_back(static_cast<uint8_t>(h >> 8));
  }
  return bytes;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(OverlaySource, FrameOfAThumbFunction) {
  // movs r0, #1; adds r0, #2; bx lr
  const std::vector<uint8_t> image = thumb_image({0x2001, 0x3002, 0x4770});
  uint32_t end = 0;
  const std::string text = tessel::overlay_write_source(kBase, true, image.data(), image.size(), kBase, &end);
  EXPECT_EQ(end, kBase + 6);
  const char* lines[] = {
      "// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n// function 0x08000000 mode=thumb end=0x08000006\n"
      "#include \"overlay_runtime_arm.h\"\n\n",
      "const GbaOverlayCallbacks* g_ovl = 0;\nOVL_EXPORT uint32_t overlay_abi(void) { return 6u; }\n"
      "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n\n"
      "OVL_EXPORT void func_08000000(void) {\n",
      "#ifdef __cplusplus\n#define OVL_EXPORT extern \"C\" OVL_DLLEXPORT\n",
      // The resume switch of the finder's points, then the hook poll of the own entry.
      "        case 0x08000002u: goto L_08000002;\n        case 0x08000004u: goto L_08000004;\n",
      "    }\n    if (gba_mod_function_entry(0x08000000u, 1u, &g_cpu)) return;\n"
      "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000000u);\n",
      // Each slot is its own block, so no goto crosses an initialisation in C++.
      "L_08000002: {\n",
      "if (runtime_call_should_return(g_cpu.R[15])) return;",
  };
  for (const char* line : lines) EXPECT_TRUE(has(text, line)) << line << "\n---\n" << text;
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_FALSE(has(text, "tfunc_")) << "an overlay names no generated function";
}

TEST(OverlaySource, NoFunctionGivesEmptyTextAndKeepsEnd) {
  const std::vector<uint8_t> image = arm_image({0xE7F000F0u});  // undefined
  uint32_t end = 0x1234;
  EXPECT_EQ(tessel::overlay_write_source(kBase + 0x100, false, image.data(), image.size(), kBase, &end), "");
  EXPECT_EQ(end, 0x1234u);
  // An undefined first instruction is a function that ends at its entry: nothing to build.
  EXPECT_NE(tessel::overlay_write_source(kBase, false, image.data(), image.size(), kBase, &end), "");
  EXPECT_EQ(end, kBase);
  tessel::HealJob job;
  job.pc = kBase;
  job.image = image.data();
  job.image_size = image.size();
  job.image_base = kBase;
  tessel::OverlayResult result;
  std::string error;
  EXPECT_FALSE(job.build_overlay("/nonexistent", nullptr, true, tessel::kBackendTcc, &result, &error));
  EXPECT_EQ(error, "function finder found no entry at the miss PC");
}

// The slot forms of the shared lowering in overlay mode.
TEST(OverlaySource, SlotForms) {
  armv4t::CodegenContext ctx;
  const std::vector<uint8_t> image = arm_image({
      0x12800001u,  // addne r0, r0, #1
      0xF2800001u,  // NV
      0xE1A00000u,  // mov r0, r0
      0xEAFFFFFDu,  // b 0x08000004 (back to the mov)
      0xE7F000F0u,  // undefined
  });
  ctx.image = armv4t::CodeImage{image.data(), image.size(), kBase};
  armv4t::OverlayFunctionSpec spec;
  spec.entry = kBase;
  spec.end = kBase + 20;
  const std::string body = armv4t::emit_overlay_body(ctx, spec);
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"not-executed cost", "    uint32_t _cyc = 1u + TS_S32(8);\n    if (arm_cond_passes(0x1u)) {"},
      {"condition wrapper", "if (arm_cond_passes(0x1u)) {"},
      {"executed cost inside", "        _cyc = 1u + TS_S32(8);"},
      {"NV form", "/* cond NV: never executes */"},
      {"yield poll at each instruction", "L_08000008: {\n    TS_INSN(0x08000008u);"},
      {"local back-edge", "goto L_08000008;"},
      {"idle back-edge", "runtime_idle_backedge(0x08000008u);"},
      {"undefined form", "runtime_unimplemented_op(\"undefined\", 0x08000010u);"},
      {"no resume switch without points", ""},
  };
  for (const Case& c : cases) EXPECT_TRUE(has(body, c.text)) << c.what << "\n---\n" << body;
  EXPECT_FALSE(has(body, "g_runtime_resume_pc"));
  EXPECT_TRUE(body.rfind("    if (gba_mod_function_entry(0x08000000u, 0u, &g_cpu)) return;\n", 0) == 0) << body;
}

// A BX through a register that holds the return address checks the call-return stack first.
TEST(OverlaySource, ReturnBxThroughCopiesAndPops) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    bool returns;
  };
  const Case cases[] = {
      {"bx lr", arm_image({0xE12FFF1Eu}), true},
      {"mov r3, lr; bx r3", arm_image({0xE1A0300Eu, 0xE12FFF13u}), true},
      {"mov r3, lr; mov r3, #0; bx r3", arm_image({0xE1A0300Eu, 0xE3A03000u, 0xE12FFF13u}), false},
      {"ldmia sp!, {r1}; bx r1", arm_image({0xE8BD0002u, 0xE12FFF11u}), true},
      {"ldmia r0!, {r1}; bx r1", arm_image({0xE8B00002u, 0xE12FFF11u}), false},
      {"bx r0", arm_image({0xE12FFF10u}), false},
  };
  for (const Case& c : cases) {
    armv4t::CodegenContext ctx;
    ctx.image = armv4t::CodeImage{c.image.data(), c.image.size(), kBase};
    armv4t::OverlayFunctionSpec spec;
    spec.entry = kBase;
    spec.end = kBase + static_cast<uint32_t>(c.image.size());
    const std::string body = armv4t::emit_overlay_body(ctx, spec);
    EXPECT_EQ(has(body, "if (runtime_call_should_return(g_cpu.R[15])) return;"), c.returns) << c.what << "\n" << body;
  }
}

// A call whose callee overwrites r14 on every path before reading it is a jump: a goto when
// the callee is a slot of the call's range, else a dispatch.
TEST(OverlaySource, CallsThatNeverReturnBecomeJumps) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;  // the call at the entry and its callee at +0x10, or the callee at +w
    bool thumb;
    uint32_t end;      // of the range, from the entry
    bool jump;
    const char* jump_text;
  };
  const char* const kOut = "TESSEL_TAIL_DISPATCH(0x08000010u);";
  const Case cases[] = {
      {"callee loops forever",
       arm_image({0xEB000002u, 0xE12FFF1Eu, 0, 0, 0xEAFFFFFEu /* b . */}), false, 8, true, kOut},
      {"callee overwrites lr first",
       arm_image({0xEB000002u, 0xE12FFF1Eu, 0, 0, 0xE3A0E000u /* mov lr, #0 */, 0xE12FFF1Eu}), false, 8, true, kOut},
      {"callee pushes lr", arm_image({0xEB000002u, 0xE12FFF1Eu, 0, 0, 0xE92D4000u, 0xE8BD8000u}), false, 8, false, kOut},
      {"callee returns through lr", arm_image({0xEB000002u, 0xE12FFF1Eu, 0, 0, 0xE12FFF1Eu}), false, 8, false, kOut},
      {"thumb pair to a loop", thumb_image({0xF000, 0xF806, 0x4770, 0, 0, 0, 0, 0, 0xE7FE}), true, 6, true, kOut},
      {"thumb pair to a return", thumb_image({0xF000, 0xF806, 0x4770, 0, 0, 0, 0, 0, 0x4770}), true, 6, false, kOut},
      // mov r0, #1; mov lr, #0 (the callee); bx lr; bl 0x08000004
      {"callee in the range", arm_image({0xE3A00001u, 0xE3A0E000u, 0xE12FFF1Eu, 0xEBFFFFFCu}), false, 16, true,
       "goto L_08000004;"},
      // movs r0, #1; mov lr, r0 (the callee); bx lr; bl 0x08000002
      {"thumb pair to a callee in the range", thumb_image({0x2001, 0x4686, 0x4770, 0xF7FF, 0xFFFC}), true, 10, true,
       "goto L_08000002;"},
  };
  for (const Case& c : cases) {
    armv4t::CodegenContext ctx;
    ctx.image = armv4t::CodeImage{c.image.data(), c.image.size(), kBase};
    armv4t::OverlayFunctionSpec spec;
    spec.entry = kBase;
    spec.end = kBase + c.end;
    spec.thumb = c.thumb;
    const std::string body = armv4t::emit_overlay_body(ctx, spec);
    EXPECT_EQ(has(body, "runtime_call_push_return("), !c.jump) << c.what << "\n" << body;
    EXPECT_EQ(has(body, c.jump_text), c.jump) << c.what << "\n" << body;
  }
}

// Bytes the image lacks end the range: it falls through to the first missing slot, which the
// dispatch then serves; nothing stops the machine.
TEST(OverlaySource, MissingBytesEndTheRange) {
  armv4t::CodegenContext ctx;
  const std::vector<uint8_t> image = thumb_image({0x2001, 0x3001});  // movs r0, #1; adds r0, #1
  ctx.image = armv4t::CodeImage{image.data(), image.size(), kBase};
  armv4t::OverlayFunctionSpec spec;
  spec.entry = kBase;
  spec.end = kBase + 8;
  spec.thumb = true;
  const std::string body = armv4t::emit_overlay_body(ctx, spec);
  EXPECT_TRUE(has(body, "    /* fall-through to 0x08000004 */\n    g_cpu.R[15] = 0x08000004u;\n"
                        "    TESSEL_TAIL_DISPATCH(0x08000004u);\n"))
      << body;
  EXPECT_FALSE(has(body, "runtime_unimplemented_op")) << body;
  EXPECT_FALSE(has(body, "L_08000004:")) << body;
}

// Ranges after the first run are lowered too; a branch stays local only inside its range.
TEST(OverlaySource, RangesLowerEachBlock) {
  armv4t::CodegenContext ctx;
  const std::vector<uint8_t> image = thumb_image({0x2001, 0x3001, 0x46C0, 0x46C0, 0x2002, 0xE7FC});
  ctx.image = armv4t::CodeImage{image.data(), image.size(), kBase};
  armv4t::OverlayFunctionSpec spec;
  spec.entry = kBase;
  spec.end = kBase + 4;
  spec.thumb = true;
  spec.ranges = {{kBase + 8, kBase + 12}};
  spec.resume_points = {kBase + 2, kBase + 8, kBase + 10};
  const std::string body = armv4t::emit_overlay_body(ctx, spec);
  EXPECT_TRUE(has(body, "L_08000008:")) << body;
  EXPECT_TRUE(has(body, "/* fall-through to 0x08000004 */")) << body;
  EXPECT_FALSE(has(body, "L_08000004:")) << "the gap between the ranges is not lowered\n" << body;
  // b 0x08000006 from the range at 0x08000008 leaves the range: a dispatch.
  EXPECT_TRUE(has(body, "TESSEL_TAIL_DISPATCH(0x08000006u);")) << body;
}

// One text, three compilers, the same three plain exports.
TEST(OverlaySource, CompilesAsCAndCxxWithPlainExports) {
  const std::vector<uint8_t> image = arm_image({0xE3A00005u, 0xE2800001u, 0xE12FFF1Eu});
  uint32_t end = 0;
  const std::string text = tessel::overlay_write_source(kBase, false, image.data(), image.size(), kBase, &end);
  ASSERT_FALSE(text.empty());
  tessel::test::ScratchDir dir;
  const std::string source = dir.file("func.c");
  tessel::test::write_file(source, text);
  const std::vector<std::string> includes = tessel::overlay_include_flags();
  struct Compiler {
    const char* path;
    std::vector<std::string> flags;
  };
  const Compiler compilers[] = {
      {"/usr/bin/tcc", {"-shared", "-fPIC"}},
      {"/usr/bin/gcc", {"-O2", "-std=c11", "-Wall", "-Werror", "-Wno-unused-label", "-Wno-unused-variable",
                        "-Wno-unused-function", "-shared", "-fPIC"}},
      {"/usr/bin/g++", {"-O2", "-std=gnu++17", "-fno-exceptions", "-fno-rtti", "-shared", "-fPIC", "-x", "c++"}},
  };
  int tried = 0;
  for (const Compiler& c : compilers) {
    if (::access(c.path, X_OK) != 0) continue;
    ++tried;
    SCOPED_TRACE(c.path);
    const std::string lib = dir.file(std::string("lib") + std::to_string(tried) + ".so");
    std::vector<std::string> argv = {c.path};
    argv.insert(argv.end(), includes.begin(), includes.end());
    const bool cxx = c.flags.back() == "c++";
    argv.insert(argv.end(), c.flags.begin(), c.flags.end() - (cxx ? 2 : 0));
    argv.insert(argv.end(), {"-o", lib});
    if (cxx) argv.insert(argv.end(), {"-x", "c++"});
    argv.push_back(source);
    const tessel::platform::ProcessRun build = tessel::platform::run_process(argv, nullptr, dir.file("build.log"), 60000);
    ASSERT_TRUE(build.started) << build.error;
    ASSERT_EQ(build.exit_code, 0) << tessel::test::read_file(dir.file("build.log"));
    const tessel::platform::ProcessRun nm =
        tessel::platform::run_process({"nm", "-D", "--defined-only", lib}, nullptr, dir.file("nm.txt"), 20000);
    ASSERT_EQ(nm.exit_code, 0);
    const std::string symbols = tessel::test::read_file(dir.file("nm.txt"));
    for (const char* name : {" T overlay_abi\n", " T overlay_init\n", " T func_08000000\n"}) {
      EXPECT_TRUE(has(symbols, name)) << name << symbols;
    }
  }
  if (tried == 0) GTEST_SKIP() << "no compiler installed";
}

}  // namespace
