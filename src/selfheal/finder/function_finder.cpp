/*
 * Finds functions in a code image by walking known entries and then whatever each walk turns up.
 * run() takes one entry at a time, lets walk_function add a record and fill the lists of further
 * targets, and queues the new targets directly behind their parent. Once the worklist is empty or
 * the brake stops it, the records are sorted, indexed, cut at the next entry and given their
 * resume points. Those last steps must keep their order: cutting needs sorted records, and resume
 * points need the final ends.
 */
#include "selfheal/finder/function_finder.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <iterator>

#include "armv4t/decoder.h"
#include "base/byte_codec.h"

namespace tessel {

namespace {

// Kept in 64 bits, as are the address sums, so that ranges near the top do not wrap to 0.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// The key includes the instruction set, so one address can be found both as ARM and as Thumb code.
uint64_t entry_key(const DiscoveryEntry& e) { return function_key(e.entry, e.mode == 1); }

}  // namespace

// A null image gets length 0, which makes in_image false for every address, so nothing is read
// through the pointer.
FunctionFinder::FunctionFinder(const uint8_t* bytes, uint64_t length, uint32_t base)
    : bytes_(bytes), length_(bytes != nullptr ? length : 0), base_(base) {}

void FunctionFinder::add_discovery_entry(const DiscoveryEntry& entry) {
  discovery_.push_back(entry);
}

bool FunctionFinder::in_image(uint64_t address) const {
  return address >= base_ && address < kAddressSpace && address - base_ < length_;
}

bool FunctionFinder::readable(uint64_t address, uint64_t n) const {
  if (!in_image(address)) return false;
  // Stop short of the top of the address space so that "address + n" always
  // fits the guest's 32 bits.
  if (address + n >= kAddressSpace) return false;
  // The span may end exactly at the image's end: with a length of 0x100, 4 bytes at offset 0xFC
  // pass and at 0xFE fail.
  return address - base_ + n <= length_;
}

// No bounds check here or in read_u32; callers must have asked readable() first.
uint16_t FunctionFinder::read_u16(uint32_t address) const { return base::load_le16(bytes_ + (address - base_)); }

uint32_t FunctionFinder::read_u32(uint32_t address) const { return base::load_le32(bytes_ + (address - base_)); }

// Gives what an ARM7 word load returns from an unaligned address: the aligned word rotated right
// by 8 bits per byte of offset. For 0x11223344 and offset 2 that is 0x33441122. On false, value is
// left alone.
bool FunctionFinder::read_rotated_word(uint64_t address, uint32_t& value) const {
  const uint64_t aligned = address & ~uint64_t{3};
  if (!readable(address, 4) || !readable(aligned, 4)) return false;
  value = std::rotr(read_u32(static_cast<uint32_t>(aligned)), static_cast<int>(8 * (address & 3)));
  return true;
}

bool FunctionFinder::in_excluded(uint64_t address) const {
  if (excluded_merged_.empty() || address >= kAddressSpace) return false;
  // The ranges are disjoint, so only the last one that starts at or below the address can hold it.
  // Its end is exclusive.
  auto it = excluded_merged_.upper_bound(static_cast<uint32_t>(address));
  if (it == excluded_merged_.begin()) return false;
  --it;
  return address < it->second;
}

// The list keeps each range as it was given, while the map holds the merged form. Adding
// 0x200-0x300 to a map with 0x100-0x200 leaves one range, 0x100-0x300, since touching ranges merge
// too. Empty or reversed ranges are dropped.
void FunctionFinder::add_excluded(uint32_t start, uint32_t end) {
  if (end <= start) return;
  excluded_list_.push_back({start, end});
  // Keep the lookup map disjoint: swallow every range the new one touches.
  auto it = excluded_merged_.upper_bound(start);
  // At most one range that starts at or before the new one can touch it, so a single step back is
  // enough.
  if (it != excluded_merged_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = excluded_merged_.erase(prev);
    }
  }
  while (it != excluded_merged_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = excluded_merged_.erase(it);
  }
  excluded_merged_.emplace(start, end);
}

// Reads without a bounds check, so the whole instruction must be readable.
armv4t::DecodedInsn FunctionFinder::decode(uint32_t address, bool thumb) const {
  return thumb ? armv4t::decode_thumb(read_u16(address), address)
               : armv4t::decode_arm(read_u32(address), address);
}

// Tests one instruction, or six in a row when six is set. The excluded ranges are checked only for
// the first address.
bool FunctionFinder::is_plausible_code(uint32_t address, uint8_t mode, bool six) const {
  const bool thumb = mode == 1;
  const uint32_t size = thumb ? 2 : 4;
  if (address % size != 0) return false;
  if (!readable(address, size) || in_excluded(address)) return false;
  const int count = six ? 6 : 1;
  for (int i = 0; i < count; ++i) {
    const uint64_t a = uint64_t{address} + uint64_t{size} * i;
    // Running off the image after at least one good instruction still counts as plausible.
    if (!readable(a, size)) return i > 0;
    if (decode(static_cast<uint32_t>(a), thumb).undefined) return false;
  }
  return true;
}

// Looks for a store-multiple that pushes onto R13 with writeback and includes LR (bit 14), in
// either of the first two words, so one instruction may come before the push.
bool FunctionFinder::has_arm_push_prologue(uint32_t address) const {
  for (uint64_t a = address; a < uint64_t{address} + 8; a += 4) {
    if (!readable(a, 4)) return false;
    const armv4t::DecodedInsn insn = decode(static_cast<uint32_t>(a), false);
    const armv4t::BlockTransfer& b = insn.block;
    if (is_op(insn, armv4t::Op::Stm) && b.base == 13 && b.pre_index && !b.up && b.writeback &&
        !b.load && (b.reg_list & (1u << 14)) != 0) {
      return true;
    }
  }
  return false;
}

// 0xB5 is the high byte of a Thumb PUSH that includes LR; 0xB4, the form without LR, does not
// match.
bool FunctionFinder::has_thumb_push_prologue(uint32_t address) const {
  return readable(address, 2) && (read_u16(address) >> 8) == 0xB5;
}

void FunctionFinder::run() {
  std::unordered_set<uint64_t> seen;
  for (const DiscoveryEntry& e : discovery_) seen.insert(entry_key(e));
  // The part of the worklist after the position, next entry at the back.
  std::vector<DiscoveryEntry> pending(discovery_.rbegin(), discovery_.rend());
  size_t position = 0;
  std::vector<DiscoveryEntry> children;

  while (!pending.empty()) {
    // Counts entries already taken as well as those waiting, so the brake limits the whole
    // worklist. Records found before it are still finished below.
    const size_t length = position + pending.size();
    if (length > kWorklistBrake) {
      std::fprintf(stderr,
                   "[finder] WORKLIST BRAKE at %zu (pos=%zu functions=%zu) \xE2\x80\x94 halting; "
                   "discovery is not converging\n",
                   length, position, records_.size());
      std::fflush(stderr);
      break;
    }
    const DiscoveryEntry e = pending.back();
    pending.pop_back();
    ++position;

    const size_t before = records_.size();
    walk_function(e);
    // No record was added, so the targets this walk left behind are dropped; otherwise they would
    // be credited to the next entry.
    if (records_.size() == before) {
      cross_mode_.clear();
      code_pointers_.clear();
      pointer_list_.clear();
      continue;
    }

    children.clear();
    auto collect = [&](const DiscoveryEntry& child) {
      if (seen.insert(entry_key(child)).second) children.push_back(child);
    };
    const FunctionRecord& r = records_.back();
    // Direct calls stay in the caller's instruction set and inherit its speculative mark; the
    // other lists carry their own.
    for (uint32_t a : r.calls) collect({a, r.mode, e.speculative});
    for (const DiscoveryEntry& c : cross_mode_) collect(c);
    for (const DiscoveryEntry& c : code_pointers_) collect(c);
    for (const DiscoveryEntry& c : pointer_list_) collect(c);
    cross_mode_.clear();
    code_pointers_.clear();
    pointer_list_.clear();
    // Children go right after their parent, in collection order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }

  std::sort(records_.begin(), records_.end(), [](const FunctionRecord& a, const FunctionRecord& b) {
    if (a.entry != b.entry) return a.entry < b.entry;
    // At the same address ARM sorts before Thumb, which keeps the order fixed.
    return a.mode != 1 && b.mode == 1;
  });
  // Built after the sort, because the index stores positions in records_.
  function_index_.clear();
  for (size_t i = 0; i < records_.size(); ++i) {
    function_index_[function_key(records_[i].entry, records_[i].mode == 1)] = i;
  }

  // A function ends at the next entry of its own instruction set.
  bool have_next[2] = {false, false};
  uint32_t next_entry[2] = {0, 0};
  // Walks backward so the next entry of each instruction set is already known. An ARM function at
  // 0x100 ending at 0x180 is cut to 0x140 if another ARM entry lies there; a Thumb entry in
  // between does not cut it.
  for (size_t i = records_.size(); i-- > 0;) {
    FunctionRecord& r = records_[i];
    const int m = r.mode == 1 ? 1 : 0;
    if (have_next[m]) r.end = std::min(r.end, next_entry[m]);
    have_next[m] = true;
    next_entry[m] = r.entry;
  }

  for (FunctionRecord& r : records_) {
    const uint64_t size = r.mode == 1 ? 2 : 4;
    std::vector<uint32_t>& points = r.resume_points;
    // Starts one instruction after the entry, so this loop does not add the entry itself. The
    // 64-bit counter cannot wrap when the end lies near the top of the address space.
    for (uint64_t y = uint64_t{r.entry} + size; y < r.end; y += size) {
      points.push_back(static_cast<uint32_t>(y));
    }
    for (const CodeRange& range : r.ranges) {
      for (uint64_t y = range.start; y < range.end; y += size) points.push_back(static_cast<uint32_t>(y));
    }
    // Ranges can overlap the main body or each other, so duplicates are removed, which needs
    // sorted points.
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    auto outside = [&r](uint32_t a) {
      if (a >= r.entry && a < r.end) return false;
      for (const CodeRange& range : r.ranges) {
        if (a >= range.start && a < range.end) return false;
      }
      return true;
    };
    // Drops points that were recorded before the end was cut and now lie beyond it, unless one of
    // the function's extra ranges still covers them.
    points.erase(std::remove_if(points.begin(), points.end(), outside), points.end());
  }
}

}  // namespace tessel
