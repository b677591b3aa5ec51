// Loops that the function boundaries cut: a function grows over the functions
// that follow it while they branch back into it, so the loop runs inside one
// host function. Every function keeps its own entry and body.
#pragma once

#include <cstdint>
#include <vector>

#include "armv4t/codegen/arm_codegen.h"

namespace tessel_gen {

// A joined function holds at most this many instruction slots.
constexpr uint32_t kJoinMaxSlots = 256;

// For each function F of fns without a named guest hook: the functions that follow F's own body without a gap, of
// the same instruction set and without a named guest hook, form a chain of at most
// max_slots slots from F's entry. F takes the chain up to the last of them whose own
// slots hold a direct branch (B, taken or conditional) into F's own body: F.end becomes
// that function's end and their entries, in order, F.inner_entries. So the function
// entered at a loop's head holds the whole loop. A joined function G that took in none
// of its own is then run by the first F that holds it: G.host names F, F.hosted_entries
// lists G, and G's own body is not emitted.
void join_loops(std::vector<armv4t::FunctionSpec>& fns, const armv4t::CodeImage& image,
                uint32_t max_slots = kJoinMaxSlots);

}  // namespace tessel_gen
