// tessel_gen's joining of loops that function boundaries cut: which functions grow over
// the ones after them, and which keep their bodies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "loop_join.h"

namespace {

constexpr uint32_t kBase = 0x08000000u;

// Thumb B<cond> and ARM B<cond> at pc to target.
uint16_t thumb_b(uint32_t pc, uint32_t cond, uint32_t target) {
  return static_cast<uint16_t>(0xD000u | cond << 8 | (((target - pc - 4) / 2) & 0xFFu));
}
uint16_t thumb_b_always(uint32_t pc, uint32_t target) {
  return static_cast<uint16_t>(0xE000u | (((target - pc - 4) / 2) & 0x7FFu));
}
uint32_t arm_b(uint32_t pc, uint32_t cond, uint32_t target) {
  return cond << 28 | 0x0A000000u | (((target - pc - 8) / 4) & 0xFFFFFFu);
}

struct Code {
  uint32_t at;
  std::vector<uint16_t> thumb;  // halfwords, or
  std::vector<uint32_t> arm;    // words
};

struct Want {
  uint32_t entry, end;
  std::vector<uint32_t> inner;
  uint32_t host = 0;                  // the body that runs this function's slots
  std::vector<uint32_t> hosted = {};  // the inner entries whose functions this body runs
};

struct Case {
  const char* name;
  std::vector<Code> code;
  std::vector<armv4t::FunctionSpec> fns;
  uint32_t max_slots;
  std::vector<Want> want;
};

armv4t::FunctionSpec fn(uint32_t entry, uint32_t end, bool thumb, bool hook = false) {
  armv4t::FunctionSpec f;
  f.entry = entry;
  f.end = end;
  f.thumb = thumb;
  f.hook = hook;
  return f;
}

// The cost kernel's shape: a prologue, then a loop whose forward branch target (0x10C)
// starts a function that branches back to the loop head (0x104).
//   100 movs r0,#1   102 movs r1,#1   104 adds r0,#1   106 cmp r0,r1   108 bhi 10C
//   10A adds r0,#1   10C subs r2,#1   10E bne 104      110 bx lr
std::vector<uint16_t> cut_loop(uint32_t back_to) {
  return {0x2001, 0x2101, 0x3001, 0x4288, thumb_b(0x08000108, 8, 0x0800010C), 0x3001, 0x3A01,
          thumb_b(0x0800010E, 1, back_to), 0x4770};
}

TEST(LoopJoin, GrowsOverFunctionsThatBranchBack) {
  const uint32_t a = kBase + 0x100, b = kBase + 0x104, c = kBase + 0x10C, end = kBase + 0x112;
  const Case cases[] = {
      {"a loop cut by its forward target joins; the prologue and the tail keep their bodies",
       {{a, cut_loop(b), {}}},
       {fn(a, b, true), fn(b, c, true), fn(c, end, true)},
       256,
       {{a, b, {}}, {b, end, {c}, 0, {c}}, {c, end, {}, b}}},
      {"a branch back to the first function reaches over one that branches back nowhere",
       {{a, cut_loop(a), {}}},
       {fn(a, b, true), fn(b, c, true), fn(c, end, true)},
       256,
       {{a, end, {b, c}, 0, {b, c}}, {b, c, {}, a}, {c, end, {}, a}}},
      // 10C subs r2,#1   10E bne 102 (into the first body)   110 b 104 (into the second)
      {"a function that took in its own is run by no other body; the first that holds a part whole runs it",
       {{a, {0x2001, 0x2101, 0x3001, 0x4288, thumb_b(0x08000108, 8, 0x0800010C), 0x3001, 0x3A01,
             thumb_b(0x0800010E, 1, 0x08000102), thumb_b_always(0x08000110, 0x08000104)}, {}}},
       {fn(a, b, true), fn(b, c, true), fn(c, end, true)},
       256,
       {{a, end, {b, c}, 0, {c}}, {b, end, {c}}, {c, end, {}, a}}},
      {"no branch back: every body stays",
       {{a, {0x2001, 0x2101, 0x3001, 0x4288, thumb_b(0x08000108, 8, 0x0800010C), 0x3001, 0x3A01,
             thumb_b_always(0x0800010E, 0x08000110), 0x4770}, {}}},
       {fn(a, b, true), fn(b, c, true), fn(c, end, true)},
       256,
       {{a, b, {}}, {b, c, {}}, {c, end, {}}}},
      {"a function with a guest hook is never joined",
       {{a, cut_loop(b), {}}},
       {fn(a, b, true), fn(b, c, true), fn(c, end, true, true)},
       256,
       {{a, b, {}}, {b, c, {}}, {c, end, {}}}},
      {"a loop head with a guest hook takes no functions in",
       {{a, cut_loop(b), {}}},
       {fn(a, b, true), fn(b, c, true, true), fn(c, end, true)},
       256,
       {{a, b, {}}, {b, c, {}}, {c, end, {}}}},
      {"a function of the other instruction set at the end is not joined",
       {{a, cut_loop(b), {}}},
       {fn(a, b, true), fn(b, c, true), fn(c, end, false)},
       256,
       {{a, b, {}}, {b, c, {}}, {c, end, {}}}},
      {"a body stops growing at the slot bound",
       {{a, cut_loop(b), {}}},
       {fn(a, b, true), fn(b, c, true), fn(c, end, true)},
       6,  // the joined body would hold 7
       {{a, b, {}}, {b, c, {}}, {c, end, {}}}},
      {"a gap between the bodies stops the join",
       {{a, cut_loop(b), {}}},
       {fn(a, b, true), fn(b, c - 2, true), fn(c, end, true)},
       256,
       {{a, b, {}}, {b, c - 2, {}}, {c, end, {}}}},
      // 200 mov r0,#1   204 cmp r0,#2   208 bne 210   20C mov r0,#3   210 subs r1,r1,#1
      // 214 bge 204     218 bx lr
      {"ARM: a loop cut by a forward target joins",
       {{kBase + 0x200, {}, {0xE3A00001, 0xE3500002, arm_b(0x08000208, 1, 0x08000210), 0xE3A00003, 0xE2511001,
                              arm_b(0x08000214, 10, 0x08000204), 0xE12FFF1E}}},
       {fn(kBase + 0x200, kBase + 0x204, false), fn(kBase + 0x204, kBase + 0x210, false),
        fn(kBase + 0x210, kBase + 0x21C, false)},
       256,
       {{kBase + 0x200, kBase + 0x204, {}}, {kBase + 0x204, kBase + 0x21C, {kBase + 0x210}, 0, {kBase + 0x210}},
        {kBase + 0x210, kBase + 0x21C, {}, kBase + 0x204}}},
      // 300 adds r0,#1   302 bl 300 (a call back is no loop)   306 bx lr
      {"a call back into the body is no loop",
       {{kBase + 0x300, {0x3001, 0xF7FF, 0xFFFD, 0x4770}, {}}},
       {fn(kBase + 0x300, kBase + 0x306, true), fn(kBase + 0x306, kBase + 0x308, true)},
       256,
       {{kBase + 0x300, kBase + 0x306, {}}, {kBase + 0x306, kBase + 0x308, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(0x400, 0);
    for (const Code& code : c.code) {
      uint32_t at = code.at - kBase;
      for (uint16_t h : code.thumb) {
        bytes[at++] = static_cast<uint8_t>(h);
        bytes[at++] = static_cast<uint8_t>(h >> 8);
      }
      for (uint32_t w : code.arm) {
        for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<uint8_t>(w >> (8 * i));
      }
    }
    std::vector<armv4t::FunctionSpec> fns = c.fns;
    tessel_gen::join_loops(fns, armv4t::CodeImage{bytes.data(), bytes.size(), kBase}, c.max_slots);
    ASSERT_EQ(fns.size(), c.want.size());
    for (size_t i = 0; i < fns.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fns[i].entry, c.want[i].entry);
      EXPECT_EQ(fns[i].end, c.want[i].end);
      EXPECT_EQ(fns[i].inner_entries, c.want[i].inner);
      EXPECT_EQ(fns[i].host, c.want[i].host);
      EXPECT_EQ(fns[i].hosted_entries, c.want[i].hosted);
    }
  }
}

}  // namespace
