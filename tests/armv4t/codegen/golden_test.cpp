// Golden C text of small generated functions and windows. The expected text lives
// in tests/armv4t/codegen/golden/<name>.c; TESSEL_UPDATE_GOLDEN=1 rewrites it. Each case
// also names the lines that matter most, so a rewrite cannot silently drop them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "armv4t/codegen/arm_codegen.h"

namespace {

// A sparse guest image: words and halfwords placed at addresses.
class Image {
 public:
  explicit Image(uint32_t base) : base_(base), bytes_(0x1000, 0) {}
  void arm(uint32_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      for (int i = 0; i < 4; ++i) bytes_[at - base_ + i] = static_cast<uint8_t>(w >> (8 * i));
      at += 4;
    }
  }
  void thumb(uint32_t at, std::initializer_list<uint16_t> halves) {
    for (uint16_t h : halves) {
      bytes_[at - base_] = static_cast<uint8_t>(h);
      bytes_[at - base_ + 1] = static_cast<uint8_t>(h >> 8);
      at += 2;
    }
  }
  armv4t::CodegenContext context(std::set<std::pair<uint32_t, bool>> known) const {
    armv4t::CodegenContext ctx;
    ctx.image = armv4t::CodeImage{bytes_.data(), bytes_.size(), base_};
    ctx.known_entry = [known](uint32_t pc, bool thumb) { return known.count({pc, thumb}) != 0; };
    return ctx;
  }

 private:
  uint32_t base_;
  std::vector<uint8_t> bytes_;
};

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> must_contain;
};

std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void check_golden(const Case& c) {
  SCOPED_TRACE(c.name);
  for (const std::string& line : c.must_contain) {
    EXPECT_NE(c.text.find(line), std::string::npos) << "missing: " << line << "\n" << c.text;
  }
  const std::string path = std::string(TESSEL_SOURCE_DIR) + "/tests/armv4t/codegen/golden/" + c.name + ".c";
  const char* update = std::getenv("TESSEL_UPDATE_GOLDEN");
  if (update != nullptr && update[0] != '\0' && update[0] != '0') {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    return;
  }
  const std::string expected = read(path);
  ASSERT_FALSE(expected.empty()) << "no golden file " << path;
  EXPECT_EQ(c.text, expected);
}

TEST(Golden, GeneratedFunctions) {
  Image bios(0);
  bios.arm(0x00, {0xEA000018});                  // b 0x68
  bios.arm(0x138, {0xE8BD500F, 0xE25EF004});     // ldmia sp!, {r0-r3, r12, lr}; subs pc, lr, #4
  const armv4t::CodegenContext bctx = bios.context({{0x68, false}});

  Image cart(0x08000000);
  cart.arm(0x08000100, {0xE3A00001, 0x03A01002, 0xF3A01003, 0xE12FFF1E});  // mov; moveq; (NV); bx lr
  cart.arm(0x08000200, {0xEB00003E, 0xE12FFF1E});                          // bl 0x08000300; bx lr
  cart.thumb(0x08000400, {0xB500, 0x2001, 0xBD00});                        // push {lr}; movs r0,#1; pop {pc}
  cart.thumb(0x08000500, {0xF000, 0xF802});                                // bl 0x08000508
  cart.arm(0x08000600, {0xE59F0004, 0xE5810000, 0xE1A0F00E});              // ldr r0,=..; str r0,[r1]; mov pc,lr
  cart.arm(0x08000700, {0xE0110312, 0xE12FFF1E});                          // ands r0,r1,r2,lsl r3; bx lr
  cart.thumb(0x08000800, {0x6808, 0x2800, 0xD0FC, 0x4770});                // ldr; cmp; beq back; bx lr
  cart.arm(0x08000900, {0xE0312394, 0xE12FFF1E});                          // mlas r1,r4,r3,r2; bx lr
  cart.thumb(0x08000A00, {0xBC01, 0x4700});                                // pop {r0}; bx r0
  cart.thumb(0x08000A10, {0x4718});                                        // bx r3 (call-via stub)
  cart.thumb(0x08000B00, {0x435B, 0x18C9, 0x3A01, 0xD1FB, 0x4770});        // muls; adds; subs; bne back; bx lr
  cart.thumb(0x08000C00, {0x3001, 0x4288, 0xD1FC});                        // adds; cmp; bne back; (a known entry)
  cart.arm(0x08000E00, {0xEBFFFD3E, 0xE3A00001, 0xE2800002, 0xE12FFF1E});  // bl 0x08000300; mov; add; bx lr
  const armv4t::CodegenContext ctx =
      cart.context({{0x08000300, false}, {0x08000508, true}, {0x08000C06, true}});

  using armv4t::emit_function;
  const std::vector<Case> cases = {
      {"bios_reset", emit_function(bctx, {0x00, 0x04, false, false, {}}),
       {"    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x00000000u);",
        "    uint32_t _cyc = 3u;", "    TESSEL_TAIL_CALL(afunc_00000068);"}},
      {"bios_irq_return", emit_function(bctx, {0x138, 0x140, false, false, {}}),
       {"        case 0x0000013Cu: goto L_0000013C;", "    uint32_t _cyc = 3u;",
        "runtime_exception_return_refill(", "runtime_exception_return(_r);\n        runtime_tick(_cyc);"}},
      {"cond_nv_resume", emit_function(ctx, {0x08000100, 0x08000110, false, false, {}}),
       {"    if (g_runtime_resume_pc) {", "        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;",
        "        switch (_resume) {", "        case 0x08000104u: goto L_08000104;", "        default: break;",
        "        if (_resume - 0x08000104u < 0xCu && ((_resume - 0x08000104u) & 3u) == 0u) TS_INSN(_resume);",
        "    TS_INSN(0x08000100u);\n    /* 08000100", "    if (runtime_run_fast(2u + 2u * TS_S32(8))) {",
        "        TS_RUN_END(_rc);\n        goto L_08000108;", "    TS_RUN_STEP(0x08000104u, _cyc);",
        "    if (arm_cond_passes(0x0u)) {", "    /* cond NV: never executes */",
        "if (runtime_call_should_return(g_cpu.R[15])) return;"}},
      {"arm_bl_bracket", emit_function(ctx, {0x08000200, 0x08000208, false, false, {}}),
       {"runtime_call_push_return(0x08000204u);", "afunc_08000300();",
        "if (g_cpu.R[15] != 0x08000204u) { runtime_call_cancel_return(0x08000204u); return; }",
        "    runtime_tick(_cyc);"}},
      // A call that comes back at the start of a run goes straight into the run's fast copy.
      {"arm_bl_into_run", emit_function(ctx, {0x08000E00, 0x08000E10, false, false, {}}),
       {"    TS_CALLED_INTO(0x08000E04u, 2u + 2u * TS_S32(8), E_08000E04);",
        "L_08000E04: {\n    if (runtime_run_fast(2u + 2u * TS_S32(8))) {\n        E_08000E04: ;"}},
      {"thumb_hooked", emit_function(ctx, {0x08000400, 0x08000406, true, true, {}}),
       {"    if (gba_mod_function_entry(0x08000400u, 1u, &g_cpu)) return;",
        "if (runtime_call_should_return(g_cpu.R[15])) return;"}},
      {"thumb_bl_pair", emit_function(ctx, {0x08000500, 0x08000504, true, false, {}}),
       {"TESSEL_CALL_DISPATCH(_t);", "g_cpu.R[14] = 0x08000504u | 1u;",
        "    /* fall-through to 0x08000504 */", "    TESSEL_TAIL_DISPATCH(0x08000504u);"}},
      {"arm_literal_store", emit_function(ctx, {0x08000600, 0x0800060C, false, false, {}}),
       {"bus_read_u32(0x0800060Cu);", "RUNTIME_TRACE_MEM_WRITE", "TS_PREFETCH(_cyc, _mc, _a",
        "TESSEL_TAIL_DISPATCH(g_cpu.R[15]);"}},
      {"arm_register_shift", emit_function(ctx, {0x08000700, 0x08000708, false, false, {}}),
       {"    uint32_t _cyc = 2u + TS_S32(8);", "arm_set_nzc_logic(_r, _sc);"}},
      {"thumb_idle_loop", emit_function(ctx, {0x08000800, 0x08000808, true, false, {}}),
       {"runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000804u, 0x08000800u, 0u, 0u);",
        "            const uint8_t* _p = runtime_fast_read_mc(_a & ~3u, 4u, &_mc);",
        "                runtime_run_tick(_rc);\n                goto S_08000800;", "    S_08000800: ;",
        "TS_IDLE(0x08000800u);\n        TS_POLL();\n        goto L_08000800;", "goto L_08000800;"}},
      {"arm_mlas", emit_function(ctx, {0x08000900, 0x08000908, false, false, {}}),
       {"runtime_mul_cycles(_s, 1u, 1u);", "TS_PREFETCH(_cyc, _mw, 0u, 0x08000900u, 0u);",
        "arm_set_nz(_r);"}},
      {"thumb_pop_bx", emit_function(ctx, {0x08000A00, 0x08000A04, true, false, {}}),
       {"if (runtime_call_should_return(g_cpu.R[15])) return;", "TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);"}},
      {"thumb_mul_loop", emit_function(ctx, {0x08000B00, 0x08000B0A, true, false, {}}),
       {"    if (runtime_run_fast(10u + 2u * TS_N16(8) + 5u * TS_S16(8))) {",
        "            uint32_t _mw = runtime_mul_cycles(_m, 1u, 0u);",
        "        TS_FLAGS_IN();\n        TS_TURN_MEMO(_pm0);\n        uint32_t _rc = 0u;\n        uint32_t _da = 0u, _db = 0u;\n"
        "        F_08000B00: ;",
        // The SUBS the back-edge alone reads: its operands stand for its flags in the turn.
        "            TS_FLAGS_DEFER_SUB(_rn, _op2, _r);", "        if (TS_DEFER_SUB_COND(0x1u)) {\n            _rc += _tk;",
        "            TS_PREFETCH_TURN(_cyc, _mw, 0u, 0x08000B00u, 1u, _pm0);", "        _rc += _st;",
        "F_08000B00, T_08000B00, L_08000B00, TS_FLAGS_SETTLE_SUB(), (g_cpu.R[15] = 0x08000B00u, TS_FLAGS_OUT()));",
        "        _rc += 1u + TS_S16(8);\n        TS_FLAGS_SETTLE_SUB();\n        X_08000B00: ;",
        "        TS_FLAGS_OUT();\n        g_cpu.R[15] = 0x08000B08u;",
        // The turn the countdown does not cover whole: the stop tested after each instruction.
        "        T_08000B00: ;", "            _rc += 1u + TS_N16(8) + _cyc;\n        }\n        TS_RUN_STOP(_rc, L_08000B02, "
        "(g_cpu.R[15] = 0x08000B02u, TS_FLAGS_OUT()), (TS_FLAGS_RELOAD(), ",
        "TS_RUN_STOP_BACK(_rc, L_08000B00, (g_cpu.R[15] = 0x08000B00u, TS_FLAGS_OUT()), TS_IDLE(0x08000B00u));",
        "        goto X_08000B00;",
        "        TS_RUN_HANDOFF(_rc);\n        {\n            uint32_t _cyc = 3u + TS_S16(8) + TS_RUN_CARRIED(_rc);"}},
      {"thumb_call_via", emit_function(ctx, {0x08000A10, 0x08000A12, true, false, {}}),
       {"TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(_v);"}},
      // Falling through into a known entry dispatches, from the fast copy and from the
      // per-instruction form alike.
      {"thumb_fall_through_known", emit_function(ctx, {0x08000C00, 0x08000C06, true, false, {}}),
       {"        TS_RUN_LEAVE(_rc);\n        TESSEL_TAIL_DISPATCH(0x08000C06u);",
        "    /* fall-through to 0x08000C06 */\n    g_cpu.R[15] = 0x08000C06u;\n    TESSEL_TAIL_DISPATCH(0x08000C06u);"}},
  };
  for (const Case& c : cases) check_golden(c);
  EXPECT_EQ(cases.back().text.find("TESSEL_TAIL_CALL"), std::string::npos);
  // The call-via stub asks nothing of the call-return stack.
  EXPECT_EQ(cases[cases.size() - 2].text.find("runtime_call_should_return"), std::string::npos);
}

// A loop that the function boundaries cut, joined into the function of its head: each
// part reads as the function entered at its start, except that the transfers between the
// parts jump to the entry labels where the parts would call or dispatch.
TEST(Golden, JoinedLoop) {
  Image cart(0x08000000);
  // D04 adds r0,#1; cmp r0,r1; bhi D0C; adds r0,#1; D0C subs r2,#1; bne D04; bx lr
  cart.thumb(0x08000D04, {0x3001, 0x4288, 0xD800, 0x3001, 0x3A01, 0xD1F9, 0x4770});
  const armv4t::CodegenContext ctx = cart.context({{0x08000D04, true}, {0x08000D0C, true}});
  armv4t::FunctionSpec joined{0x08000D04, 0x08000D12, true, false, {}, {0x08000D0C}};
  const std::string text = armv4t::emit_function(ctx, joined);
  check_golden({"thumb_joined_loop", text,
                {"        case 0x08000D0Au: goto L_08000D0A;\n        default: break;",
                 "P_08000D04: ;\n    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000D04u);",
                 "    g_cpu.R[15] = 0x08000D0Cu;\n    TESSEL_FALL_INTO(0x08000D0Cu, tfunc_08000D0C, P_08000D0C);",
                 "P_08000D0C: ;\n    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x08000D0Cu);",
                 "            TS_RUN_LEAVE(_rc);\n            TS_RUN_ENTER(4u + TS_N16(8) + 3u * TS_S16(8), E_08000D0C);\n"
                 "            goto P_08000D0C;",
                 "            TS_RUN_ENTER(5u + TS_N16(8) + 4u * TS_S16(8), E_08000D04);\n            goto P_08000D04;",
                 "        goto P_08000D04;"}});
  EXPECT_EQ(text.find("case 0x08000D0Cu"), std::string::npos);
  EXPECT_EQ(text.find("TESSEL_TAIL_CALL"), std::string::npos);

  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
    return s;
  };
  // From the entry hook of pc to the end of text's part (the next entry comment or the end).
  auto part = [](const std::string& s, uint32_t pc) {
    char hook[96];
    std::snprintf(hook, sizeof hook, "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x%08Xu);", pc);
    const size_t from = s.find(hook);
    const size_t to = s.find("    /* entry 0x", from);
    return from == std::string::npos ? std::string() : s.substr(from, to == std::string::npos ? s.size() - from - 2 : to - from);
  };
  const std::string head = armv4t::emit_function(ctx, {0x08000D04, 0x08000D0C, true, false, {}});
  const std::string tail = armv4t::emit_function(ctx, {0x08000D0C, 0x08000D12, true, false, {}});
  ASSERT_NE(part(text, 0x08000D0C).find("L_08000D0E: {"), std::string::npos);
  // A fast run's exit into the other part also tries that part's fast copy at once.
  const std::string enter_tail = "TS_RUN_ENTER(4u + TS_N16(8) + 3u * TS_S16(8), E_08000D0C);\n            ";
  const std::string enter_head = "TS_RUN_ENTER(5u + TS_N16(8) + 4u * TS_S16(8), E_08000D04);\n            ";
  EXPECT_EQ(part(text, 0x08000D04),
            replace(replace(replace(part(head, 0x08000D04), "TS_RUN_LEAVE(_rc);\n            TESSEL_TAIL_CALL",
                                    "TS_RUN_LEAVE(_rc);\n            " + enter_tail + "TESSEL_TAIL_CALL"),
                            "TESSEL_TAIL_CALL(tfunc_08000D0C);", "goto P_08000D0C;"),
                    "    TESSEL_TAIL_DISPATCH(0x08000D0Cu);",
                    "    TESSEL_FALL_INTO(0x08000D0Cu, tfunc_08000D0C, P_08000D0C);"));
  EXPECT_EQ(part(text, 0x08000D0C),
            replace(replace(part(tail, 0x08000D0C), "TS_RUN_LEAVE(_rc);\n            TESSEL_TAIL_CALL",
                            "TS_RUN_LEAVE(_rc);\n            " + enter_head + "TESSEL_TAIL_CALL"),
                    "TESSEL_TAIL_CALL(tfunc_08000D04);", "goto P_08000D04;"));
}

// The same loop with the function of its tail run by the head's body: the head resumes
// the tail's slots and enters it afresh at its entry, and the tail's function only hands
// its entry on.
TEST(Golden, HostedLoopPart) {
  Image cart(0x08000000);
  cart.thumb(0x08000D04, {0x3001, 0x4288, 0xD800, 0x3001, 0x3A01, 0xD1F9, 0x4770});
  const armv4t::CodegenContext ctx = cart.context({{0x08000D04, true}, {0x08000D0C, true}});
  armv4t::FunctionSpec host{0x08000D04, 0x08000D12, true, false, {}, {0x08000D0C}, {0x08000D0C}};
  armv4t::FunctionSpec part{0x08000D0C, 0x08000D12, true, false, {}, {}, {}, 0x08000D04};
  const std::string text = armv4t::emit_function(ctx, host) + armv4t::emit_function(ctx, part);
  check_golden({"thumb_hosted_loop_part", text,
                {"        if (_resume - 0x08000D06u < 0xCu && ((_resume - 0x08000D06u) & 1u) == 0u && "
                 "_resume != 0x08000D0Cu) TS_INSN(_resume);",
                 "        case 0x08000D0Cu: goto P_08000D0C;",
                 "        case 0x08000D0Au: goto L_08000D0A;\n        case 0x08000D0Eu: goto L_08000D0E;",
                 "void tfunc_08000D0C(void) {\n    /* a part of tfunc_08000D04 */\n"
                 "    if (g_runtime_resume_pc == 0u) g_runtime_resume_pc = 0x08000D0Cu;\n"
                 "    TESSEL_TAIL_CALL(tfunc_08000D04);\n}\n"}});
  // Apart from its resume switch, the host's body is the joined one.
  const std::string joined =
      armv4t::emit_function(ctx, armv4t::FunctionSpec{0x08000D04, 0x08000D12, true, false, {}, {0x08000D0C}});
  EXPECT_EQ(text.substr(text.find("P_08000D04: ;")), joined.substr(joined.find("P_08000D04: ;")) +
                                                           armv4t::emit_function(ctx, part));
}

TEST(Golden, RamWindows) {
  armv4t::CodegenContext ctx;
  armv4t::RamWindowSpec loop;
  loop.thumb = true;
  loop.code = {0x01, 0x30, 0x88, 0x42, 0xFC, 0xD1, 0x70, 0x47};  // adds r0,#1; cmp r0,r1; bne 0; bx lr
  loop.name = "nram_0000";
  armv4t::RamWindowSpec live;
  live.code = {0x01, 0x00, 0x80, 0xE2, 0x1E, 0xFF, 0x2F, 0xE1};  // add r0,r0,#1 (live); bx lr
  live.live_offsets = {0};
  live.name = "nram_0001";
  const std::vector<Case> cases = {
      {"ram_thumb_loop", armv4t::emit_ram_window(ctx, loop),
       {"    const uint32_t _ram_base = g_runtime_native_ram_base;",
        "    if (!runtime_native_ram_instruction_matches(_ram_base + 2u, 0x00004288u, 2u)) {",
        "        g_cpu.R[15] = _ram_base + 2u;", "        case 0x03000002u: goto L_03000002;",
        "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);", "goto L_03000000;",
        "(uint32_t)g_runtime_waits.s16[(_ram_base >> 24) & 15u]"}},
      {"ram_arm_live", armv4t::emit_ram_window(ctx, live),
       {"    if (!runtime_native_ram_instruction_matches_masked(_ram_base + 0u, 0xE2800001u, 4u, 0xFFFFF000u)) {",
        "runtime_native_arm_immediate(_ram_base);", "if (runtime_call_should_return(g_cpu.R[15])) return;"}},
  };
  for (const Case& c : cases) check_golden(c);
  EXPECT_EQ(cases[0].text.find("runtime_idle_backedge"), std::string::npos);
}

}  // namespace
