#include "loop_join.h"

#include <map>
#include <utility>

#include "armv4t/decoder.h"

namespace tessel_gen {

namespace {

// A B in [start, end) whose target lies in [lo, hi).
bool branches_into(const armv4t::CodeImage& image, bool thumb, uint32_t start, uint32_t end, uint32_t lo,
                   uint32_t hi) {
  const uint32_t w = thumb ? 2 : 4;
  for (uint32_t pc = start; pc < end; pc += w) {
    armv4t::DecodedInsn d{};
    if (thumb) {
      uint16_t h = 0;
      if (!image.read16(pc, h)) return false;
      armv4t::decode_thumb(d, h, pc);
    } else {
      uint32_t word = 0;
      if (!image.read32(pc, word)) return false;
      armv4t::decode_arm(d, word, pc);
    }
    if (d.undefined || d.op != armv4t::Op::B || d.cond == 15) continue;
    if (d.target >= lo && d.target < hi && (d.target - lo) % w == 0) return true;
  }
  return false;
}

}  // namespace

void join_loops(std::vector<armv4t::FunctionSpec>& fns, const armv4t::CodeImage& image, uint32_t max_slots) {
  // The functions' own bodies, before any grows: (entry, thumb) -> index.
  std::map<std::pair<uint32_t, bool>, size_t> at;
  for (size_t i = 0; i < fns.size(); ++i) at.emplace(std::make_pair(fns[i].entry, fns[i].thumb), i);
  std::vector<uint32_t> own_end(fns.size());
  for (size_t i = 0; i < fns.size(); ++i) own_end[i] = fns[i].end;

  for (size_t i = 0; i < fns.size(); ++i) {
    armv4t::FunctionSpec& f = fns[i];
    // A guest hook runs at the function's entry; a fast run entering a joined copy
    // of the entry would go past it.
    if (f.hook) continue;
    const uint32_t w = f.thumb ? 2 : 4;
    std::vector<size_t> chain;  // the functions that follow f's body without a gap
    size_t joined = 0;          // how many of them f takes
    for (uint32_t at_end = own_end[i];;) {
      const auto it = at.find({at_end, f.thumb});
      if (it == at.end()) break;
      const armv4t::FunctionSpec& g = fns[it->second];
      const uint32_t g_end = own_end[it->second];
      if (g.hook || g_end <= g.entry || (g_end - f.entry) / w > max_slots) break;
      chain.push_back(it->second);
      if (branches_into(image, f.thumb, g.entry, g_end, f.entry, own_end[i])) joined = chain.size();
      at_end = g_end;
    }
    for (size_t k = 0; k < joined; ++k) {
      f.inner_entries.push_back(fns[chain[k]].entry);
      f.end = own_end[chain[k]];
    }
  }
  // A joined function that grew over none of its own runs in the first body that holds it
  // whole, rather than in a copy of its own.
  for (armv4t::FunctionSpec& f : fns) {
    for (size_t k = 0; k < f.inner_entries.size(); ++k) {
      const uint32_t part_end = k + 1 < f.inner_entries.size() ? f.inner_entries[k + 1] : f.end;
      armv4t::FunctionSpec& g = fns[at.at({f.inner_entries[k], f.thumb})];
      if (g.host != 0 || !g.inner_entries.empty() || g.end != part_end) continue;
      g.host = f.entry;
      f.hosted_entries.push_back(g.entry);
    }
  }
}

}  // namespace tessel_gen
