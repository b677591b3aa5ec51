// Jump-table shapes the function walk recognises.
#pragma once

#include <cstdint>

namespace tessel {

// How a loaded table word becomes the new PC.
enum class JumpKind : uint8_t {
  BX,     // bit 0 of the word selects the instruction set
  MOVpc,  // the word is used in the walking function's own mode
};

// A word loaded from a table that may be used as a branch target.
struct PendingWordLoad {
  bool active = false;
  uint32_t base = 0;
  uint32_t stride = 0;  // 4 for word tables, the record size for record tables
  uint8_t loaded = 0;
  bool bounded = false;
  uint32_t count = 0;
  bool record = false;
};

// ldrb/ldrh of an offset, then lsl #1, then add pc: a Thumb offset table.
struct PendingThumbTable {
  bool active = false;
  uint8_t loaded = 0;
  uint32_t base = 0;
  uint32_t entry_size = 0;  // 1 or 2
  uint32_t count = 0;
  bool shifted = false;
  uint32_t expected = 0;  // address of the next instruction of the pattern
};

// False when TESSEL_NO_JT is present in the environment (read once).
bool jump_tables_enabled();
// True when TESSEL_JT_REPORT is present (read once): one stderr line per
// examined word table.
bool jump_table_report_enabled();

}  // namespace tessel
