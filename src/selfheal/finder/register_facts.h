// What the function walk knows about the guest registers and stacked words
// while it steps through straight-line code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "armv4t/decoded_insn.h"

namespace tessel {

// Facts with a stamp (u64) are valid for table recognition only while the
// stamp equals the walk's current block generation; stamp 0 never does.
struct ConstantFact {
  bool known = false;
  uint32_t value = 0;
  uint64_t stamp = 0;
};

// The register was last set by a plain "mov" from source.
struct CopyFact {
  bool valid = false;
  uint8_t source = 0;
};

// The register's value is at most bound.
struct BoundFact {
  bool known = false;
  uint32_t bound = 0;
  uint64_t stamp = 0;
};

// The register holds source << shift; bounded/bound/stamp copy the source's
// bound at the time of the shift.
struct ShiftedIndexFact {
  bool valid = false;
  uint8_t shift = 0;
  bool bounded = false;
  uint32_t bound = 0;
  uint8_t source = 0;
  uint64_t stamp = 0;
  bool source_intact = false;
};

// The register holds base + index * stride (stride 0: unknown addend).
struct TableAddressFact {
  bool valid = false;
  uint32_t base = 0;
  uint32_t stride = 0;
  bool bounded = false;
  uint32_t bound = 0;
};

// The register holds the byte loaded at origin, times scale.
struct ScaledIndexFact {
  bool valid = false;
  uint32_t origin = 0;
  uint32_t scale = 0;
};

// The register holds base + byte index * stride.
struct RecordAddressFact {
  bool valid = false;
  uint32_t base = 0;
  uint32_t stride = 0;
};

struct RegisterFact {
  ConstantFact constant;
  CopyFact copy;
  BoundFact bound;
  ShiftedIndexFact shifted;
  TableAddressFact table;
  ScaledIndexFact scaled;
  RecordAddressFact record;
};

// The word at base register + offset holds value.
struct StackSlot {
  bool valid = false;
  uint8_t base = 0;
  int32_t offset = 0;
  uint32_t value = 0;
};

// A "cmp rn, #imm" waiting for the conditional branch right after it.
struct PendingCompare {
  bool active = false;
  uint8_t rn = 0;
  uint32_t imm = 0;
  uint32_t address = 0;
};

// Register facts of one run or block of the walk.
struct RegisterFacts {
  static constexpr int kSlots = 8;

  std::array<RegisterFact, 16> regs{};
  std::array<StackSlot, kSlots> slots{};
  PendingCompare compare;

  void clear() { *this = RegisterFacts{}; }

  // A copy stands for its source register.
  uint8_t slot_base(uint8_t r) const;
  std::optional<uint32_t> find_slot(uint8_t base, int32_t offset) const;
  // Overwrites the slot with this key, else takes the first free one, else slot 0.
  void set_slot(uint8_t base, int32_t offset, uint32_t value);
  void drop_slot(uint8_t base, int32_t offset);
  void drop_slots_on(uint8_t base);
  void drop_all_slots();
  // Every fact of r, its slots, and the copy and shifted-index facts that
  // name r as their source.
  void forget(uint8_t r);
};

// Whether the instruction writes register r (calls and "swi" write all).
bool writes_register(const armv4t::DecodedInsn& insn, unsigned r);

// Offset of register k's word in an "ldm"/"stm" transfer. For a store with
// writeback it is relative to the base after the store, otherwise to the base
// before the transfer. Empty when the base is r15 or k is not transferred.
std::optional<int32_t> transfer_slot_offset(const armv4t::DecodedInsn& insn, unsigned k, bool store);

// Operand 2 is a register used as it stands (LSL #0, not shifted by a register).
bool plain_register_operand(const armv4t::DecodedInsn& insn);

// r15 as an operand: address + 8 (ARM) or + 4 (Thumb).
inline uint32_t pc_value(const armv4t::DecodedInsn& insn) {
  return insn.address + (insn.thumb ? 4u : 8u);
}
// r15 as an address base: the Thumb value rounded down to a word.
inline uint32_t aligned_pc_value(const armv4t::DecodedInsn& insn) {
  return insn.thumb ? (pc_value(insn) & ~3u) : pc_value(insn);
}
// r15 as stored by "str"/"stm": address + 12 (ARM), word-aligned + 4 (Thumb).
inline uint32_t stored_pc_value(const armv4t::DecodedInsn& insn) {
  return insn.thumb ? ((insn.address & ~3u) + 4u) : insn.address + 12u;
}

inline bool is_op(const armv4t::DecodedInsn& insn, armv4t::Op op) { return insn.op == op; }

}  // namespace tessel
