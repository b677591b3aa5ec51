#include "armv4t/decoded_insn.h"

namespace armv4t {

namespace {

struct OpInfo {
  const char* mnemonic;
  uint8_t timing_class;
  bool fetch_nonsequential;
};

constexpr OpInfo kOpInfo[kOpCount] = {
    {"UND", 1, false},   {"and", 1, false},   {"eor", 1, false},   {"sub", 1, false},
    {"rsb", 1, false},   {"add", 1, false},   {"adc", 1, false},   {"sbc", 1, false},
    {"rsc", 1, false},   {"tst", 1, false},   {"teq", 1, false},   {"cmp", 1, false},
    {"cmn", 1, false},   {"orr", 1, false},   {"mov", 1, false},   {"bic", 1, false},
    {"mvn", 1, false},   {"b", 3, false},     {"bl", 3, false},    {"bx", 3, false},
    {"blx", 3, false},   {"bl.hi", 1, false}, {"bl.lo", 3, false}, {"ldr", 2, true},
    {"str", 1, true},    {"ldrb", 2, true},   {"strb", 1, true},   {"ldrh", 2, true},
    {"strh", 1, true},   {"ldrsb", 2, true},  {"ldrsh", 2, true},  {"ldm", 2, true},
    {"stm", 1, true},    {"swp", 2, false},   {"swpb", 2, false},  {"mul", 1, true},
    {"mla", 1, true},    {"umull", 1, true},  {"umlal", 1, true},  {"smull", 1, true},
    {"smlal", 1, true},  {"swi", 3, false},   {"mrs", 1, false},   {"msr", 1, false},
};

static_assert(sizeof(kOpInfo) / sizeof(kOpInfo[0]) == op_code(Op::Msr) + 1);

}  // namespace

const char* op_mnemonic(uint16_t code) {
  return code < kOpCount ? kOpInfo[code].mnemonic : "?";
}

uint32_t op_timing_class(uint16_t code) {
  return code < kOpCount ? kOpInfo[code].timing_class : 1;
}

bool op_fetch_nonsequential(uint16_t code) {
  return code < kOpCount && kOpInfo[code].fetch_nonsequential;
}

uint32_t multiply_cycles(uint32_t value, bool is_signed, uint32_t extra) {
  uint32_t m;
  if (is_signed) {
    auto same = [value](uint32_t mask) {
      uint32_t bits = value & mask;
      return bits == 0 || bits == mask;
    };
    m = same(0xFFFFFF00u) ? 1 : same(0xFFFF0000u) ? 2 : same(0xFF000000u) ? 3 : 4;
  } else {
    m = (value & 0xFFFFFF00u) == 0   ? 1
        : (value & 0xFFFF0000u) == 0 ? 2
        : (value & 0xFF000000u) == 0 ? 3
                                     : 4;
  }
  return m + extra;
}

}  // namespace armv4t
