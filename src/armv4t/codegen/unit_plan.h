// The plan of a generated unit's function, made from its decoded instructions before
// any text is written: per slot the instruction, the flags it reads and writes, how it
// reaches the bus and its own cost; over the slots the runs that get a fast copy and what
// each copy does (dead flags, its loop, a deferred compare, a turn's last read and
// prefetch memos, whether a call comes back into it). The unit frame prints from it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

// How a slot's instruction reaches the bus.
enum class MemClass : uint8_t {
  kNone,    // registers and flags only
  kInline,  // a transfer a fast copy makes through the inline bus paths
  kBus,     // any other transfer
};

// One slot as decoded.
struct SlotPlan {
  DecodedInsn insn{};
  bool ok = false;        // the slot decodes
  uint32_t reads = 0;     // flags it reads (NZCV as bits 3-0)
  uint32_t writes = 0;    // flags it always writes
  MemClass mem = MemClass::kNone;
  Cost own;               // its own cycles when it runs
  bool mergeable = false;  // may stand in a fast run
  bool pops_pc = false;    // an LDM (POP) of PC that always runs, not of the user bank
  // In a fast copy: it loads (the copy's last read), its stores, its prefetch correction.
  bool fast_read = false;
  uint32_t fast_stores = 0;
  bool memo = false;
};

// Mergeable slots entered only at the first, with the B closing them when there is one,
// and what their fast copy does. A run followed by a block load of PC hands it its cycles.
struct RunPlan {
  uint32_t start = 0;
  uint32_t end = 0;          // exclusive
  bool branch = false;       // closed by a B
  uint32_t stop = 0;         // the closing B, or end
  bool again = false;        // the B turns back to start: the copy loops (F_)
  bool idle = false;         // that loop may be idle
  bool part = false;         // a loop of register work alone, with its turn's T_ copy
  bool flags = false;        // the copy keeps the flags in locals
  bool entered = false;      // entered at its E_ label (the part's entry or a call's return)
  std::vector<bool> dead;    // per slot: the flags it sets are written again before a read
  uint32_t turn_read = 0;    // a looping copy: the last read of a turn, or 0
  uint32_t turn_memos = 0;   // a looping copy: the prefetch corrections of a turn
  uint32_t deferred = 0;     // the instruction whose subtraction flags the back-edge compares, or 0
  bool bails = false;        // the copy may leave at its first instruction, a transfer (S_)
};

class UnitPlan {
 public:
  // The plan of f's slots [entry, end); f outlives it.
  explicit UnitPlan(const Frame& f) : f_(f) {}
  UnitPlan(const UnitPlan&) = delete;
  UnitPlan& operator=(const UnitPlan&) = delete;

  // Each slot alone, then (plan_part, once a part) the runs of the part f's range is set to.
  void plan_slots();
  void plan_part();

  const SlotPlan& at(uint32_t pc) const { return slots_[(pc - f_.entry()) / f_.width()]; }
  // The run holding pc, or null.
  const RunPlan* run_at(uint32_t pc) const {
    auto it = runs_.upper_bound(pc);
    if (it == runs_.begin()) return nullptr;
    --it;
    return pc < it->second.end ? &it->second : nullptr;
  }
  // The fast copy after the slot at pc (dead: its flags left out), from what it was before.
  void step(FastCopy& copy, uint32_t pc, bool dead) const;

 private:
  void plan_run(RunPlan& run) const;
  void plan_called_into();
  void plan_runs(uint32_t first, uint32_t last);
  bool mergeable(uint32_t pc) const;
  bool fast_memory(const DecodedInsn& d) const;
  std::vector<bool> dead_flags(uint32_t start, uint32_t stop) const;
  uint32_t deferred_compare(const RunPlan& run) const;
  bool plain_turn(uint32_t start, uint32_t stop) const;

  const Frame& f_;
  std::vector<SlotPlan> slots_;      // [entry, end) slot by slot
  std::map<uint32_t, RunPlan> runs_;  // by start
};

}  // namespace armv4t::lowering
