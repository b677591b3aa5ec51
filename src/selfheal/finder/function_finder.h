// Delimits guest functions in an image by following control flow from a set
// of entries: callees, branch targets, return points, computed and loaded code
// addresses and jump-table targets each become a function entry of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "armv4t/decoded_insn.h"
#include "selfheal/finder/jump_table.h"
#include "selfheal/finder/register_facts.h"

namespace tessel {

// [start, end) in guest addresses.
struct CodeRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// An address to be walked as a function entry. mode: 1 Thumb, 0 ARM.
struct DiscoveryEntry {
  uint32_t entry = 0;
  uint8_t mode = 0;
  // Derived from a data value: dropped when its walk meets a jump table.
  bool speculative = false;
};

struct FunctionRecord {
  uint32_t entry = 0;
  uint32_t load_address = 0;  // where the bytes lie in the image; always entry
  uint8_t mode = 0;           // 1 Thumb, 0 ARM
  uint32_t end = 0;           // exclusive end of the straight-line code
  std::vector<uint32_t> calls;          // entries of the same mode noted by the walk
  std::vector<CodeRange> ranges;        // blocks reached through Thumb offset tables
  std::vector<uint32_t> resume_points;  // ascending; every instruction but the entry
};

// address * 2 + 1 for Thumb.
constexpr uint64_t function_key(uint32_t address, bool thumb) {
  return uint64_t{address} * 2 + (thumb ? 1 : 0);
}

struct EntryBound {
  uint8_t reg = 0;
  uint32_t bound = 0;
};

// One discovery over one image. The image bytes must stay valid and unchanged
// for the finder's lifetime. Not copyable; used by one thread; run once.
class FunctionFinder {
 public:
  static constexpr size_t kWorklistBrake = 2000000;
  static constexpr uint64_t kRunInstructionLimit = 4096;

  FunctionFinder(const uint8_t* bytes, uint64_t length, uint32_t base);
  FunctionFinder(const FunctionFinder&) = delete;
  FunctionFinder& operator=(const FunctionFinder&) = delete;

  void add_discovery_entry(const DiscoveryEntry& entry);
  // Walks everything reachable from the discovery entries, then sorts the
  // records (by entry, ARM first), clips their ends and builds resume points.
  void run();
  // Walks one entry and appends at most one record.
  void walk_function(const DiscoveryEntry& entry);

  const std::vector<FunctionRecord>& records() const { return records_; }
  // Keys of the records in the order they were walked.
  const std::vector<uint64_t>& walk_order() const { return walk_order_; }
  // Accepted jump tables, in the order accepted.
  const std::vector<CodeRange>& excluded_ranges() const { return excluded_list_; }
  const std::unordered_map<uint32_t, EntryBound>& entry_bounds() const { return entry_bounds_; }

  // Image access. An access that would reach the end of the 32-bit address
  // space is never readable.
  bool in_image(uint64_t address) const;
  bool readable(uint64_t address, uint64_t n) const;
  uint16_t read_u16(uint32_t address) const;  // callers check readable first
  uint32_t read_u32(uint32_t address) const;
  bool in_excluded(uint64_t address) const;

  // True when address can start code of the mode (1 Thumb): aligned, readable,
  // not excluded, and the first one (or six) instructions decode.
  bool is_plausible_code(uint32_t address, uint8_t mode, bool six) const;
  // stmdb sp!, {..., lr} at address or address + 4.
  bool has_arm_push_prologue(uint32_t address) const;
  // push {..., lr} at address.
  bool has_thumb_push_prologue(uint32_t address) const;

 private:
  struct WalkState {
    uint32_t pc = 0;
    uint32_t size = 4;
    bool thumb = false;
    bool in_block = false;
    uint32_t block_start = 0;
    std::vector<uint32_t> blocks;
    size_t block_read = 0;
    std::unordered_set<uint32_t> block_targets;
    uint64_t insn_count = 0;
    uint64_t generation = 1;
    RegisterFacts facts;
    PendingWordLoad word_load;
    PendingThumbTable thumb_table;
    FunctionRecord record;
  };

  armv4t::DecodedInsn decode(uint32_t address, bool thumb) const;
  // The word at the aligned address, rotated as an unaligned "ldr" reads it.
  bool read_rotated_word(uint64_t address, uint32_t& value) const;
  void add_excluded(uint32_t start, uint32_t end);

  // function_walk.cpp
  void note_entry(uint64_t address, uint8_t mode);
  bool next_block();  // false when the walk is finished
  void finish_walk();
  void excluded_hit();
  void note_direct_targets(const armv4t::DecodedInsn& insn);
  void note_computed_targets(const armv4t::DecodedInsn& insn);
  void note_vector_store(const armv4t::DecodedInsn& insn);
  void consider_code_pointer(uint32_t value);
  void consider_thumb_pointer(uint32_t value);
  bool covered_by_record(uint32_t address) const;

  // register_facts.cpp
  bool holds_readable_address(const RegisterFacts& f, uint8_t r) const;
  void update_register_facts(const armv4t::DecodedInsn& insn);
  void after_call();

  // jump_table.cpp
  void match_jump_tables(const armv4t::DecodedInsn& insn);
  void resolve_word_load(const armv4t::DecodedInsn& insn);
  void detect_word_load(const armv4t::DecodedInsn& insn);
  void match_thumb_offset_table(const armv4t::DecodedInsn& insn);
  bool is_bx_of(uint64_t address, uint8_t reg) const;
  void size_word_jump_table(uint32_t base, uint32_t stride, uint32_t site, JumpKind kind,
                            uint32_t want);
  void accept_thumb_relative_table(uint32_t base, uint32_t entry_size, uint32_t count,
                                   uint32_t site);
  void scan_record_table(uint32_t base, uint32_t stride);

  const uint8_t* bytes_;
  uint64_t length_;
  uint32_t base_;

  std::vector<DiscoveryEntry> discovery_;
  std::vector<FunctionRecord> records_;
  std::vector<uint64_t> walk_order_;
  std::unordered_map<uint64_t, size_t> function_index_;
  std::vector<DiscoveryEntry> cross_mode_;
  std::vector<DiscoveryEntry> code_pointers_;
  std::vector<DiscoveryEntry> pointer_list_;
  std::vector<CodeRange> excluded_list_;
  std::map<uint32_t, uint32_t> excluded_merged_;  // start -> end, disjoint
  std::unordered_set<uint32_t> table_bases_;
  std::unordered_set<uint64_t> pointer_candidates_;
  std::unordered_map<uint32_t, EntryBound> entry_bounds_;
  bool current_speculative_ = false;
  bool discard_ = false;
  WalkState w_;
};

}  // namespace tessel
