// One line of text for a decoded instruction, as written into the comments
// of generated overlay sources. For people; no program parses it.
#pragma once

#include <cstdint>
#include <string>

#include "armv4t/decoded_insn.h"

namespace armv4t {

// "%08x %c <mnemonic><cond><s> <operands>", e.g. "08000000 A mov r0,#0x1".
std::string disassemble(const DecodedInsn& insn);

// Appends "#0x.." or "r<n>[,<shift> #<n>|r<n>]".
void format_operand2(std::string& text, const Operand2& op2);

// Appends "{r0,r4,r15}" ("{}" when empty).
void format_register_list(std::string& text, uint16_t list);

}  // namespace armv4t
