// Guest return addresses of the guest calls whose host frames are alive.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/call_return_stack.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"

namespace {

constexpr uint32_t kCapacity = RUNTIME_CALL_STACK_CAPACITY;

inline void trace_call(uint32_t pc, uint32_t a, uint32_t v, uint32_t aux) {
  if (g_runtime_trace_enabled) runtime_trace_event(RUNTIME_TRACE_CALL, pc, a, v, aux);
}

}  // namespace

// Generated code pushes and pops the top entry inline (generated.h); the rules
// here hold for both.
extern "C" RuntimeCallStack g_runtime_call_stack;
TESSEL_STATE(g_runtime_call_stack);
RuntimeCallStack g_runtime_call_stack;

// Used by the interrupt path to save and restore the handler's level.
namespace tessel::detail {
uint32_t& call_stack_count() { return g_runtime_call_stack.count; }
uint32_t& call_stack_floor() { return g_runtime_call_stack.floor; }
uint32_t& call_stack_low_water() { return g_runtime_call_stack.low_water; }
}  // namespace tessel::detail

extern "C" {

uint64_t g_runtime_call_evictions = 0;
TESSEL_STATE(g_runtime_call_evictions);

void runtime_call_push_return(uint32_t ret) {
  const uint32_t r = ret & ~1u;
  RuntimeCallStack& s = g_runtime_call_stack;
  if (s.count >= kCapacity) {
    if (s.low_water > s.floor) {
      const uint32_t k = (s.low_water - s.floor + 1) / 2;
      std::memmove(&s.entries[s.floor], &s.entries[s.floor + k],
                   (s.count - s.floor - k) * sizeof(uint32_t));
      s.count -= k;
      s.low_water -= k;
      ++g_runtime_call_evictions;
      if (std::has_single_bit(g_runtime_call_evictions)) {
        std::fprintf(stderr,
                     "runtime_arm: evicted %u host-less call-return entries at "
                     "return_pc=0x%08X (eviction #%llu)\n",
                     k, r, static_cast<unsigned long long>(g_runtime_call_evictions));
      }
      trace_call(r, k, s.count, 6);
    }
    if (s.count >= kCapacity) {
      runtime_fatal("runtime_arm: generated call-return stack overflow at return_pc=0x%08X\n", r);
    }
  }
  s.entries[s.count++] = r;
  trace_call(r, r, s.count, 1);
}

uint32_t runtime_call_should_return(uint32_t pc) {
  // Code whose interrupt level was left behind returns without popping: it unwinds.
  if (__builtin_expect(tessel::detail::irq_leaving(), 0)) return 1;
  const uint32_t p = pc & ~1u;
  RuntimeCallStack& s = g_runtime_call_stack;
  for (uint32_t i = s.count; i > s.floor; --i) {
    if (s.entries[i - 1] == p) {
      const uint32_t idx = i - 1;
      trace_call(p, p, s.count, idx + 1 == s.count ? 2u : 5u);
      s.count = idx;
      if (s.low_water > idx) s.low_water = idx;
      // The host return into a BIOS frame passes no dispatch: keep its latch upkeep armed.
      if (p < 0x4000u) tessel::detail::poll_set(tessel::detail::kPollBios);
      return 1;
    }
  }
  trace_call(p, s.count != 0 ? s.entries[s.count - 1] : 0xFFFFFFFFu, s.count, 3);
  return 0;
}

void runtime_call_cancel_return(uint32_t ret) {
  const uint32_t r = ret & ~1u;
  RuntimeCallStack& s = g_runtime_call_stack;
  if (s.count > s.floor && s.entries[s.count - 1] == r) {
    trace_call(r, r, s.count, 4);
    --s.count;
    if (s.low_water > s.count) s.low_water = s.count;
  }
}

const uint32_t* runtime_call_return_stack(void) { return g_runtime_call_stack.entries; }
uint32_t runtime_call_return_depth(void) { return g_runtime_call_stack.count; }
uint32_t runtime_call_return_floor(void) { return g_runtime_call_stack.floor; }
uint32_t runtime_call_return_low_water(void) { return g_runtime_call_stack.low_water; }

void runtime_call_return_restore(const uint32_t* src, uint32_t n) {
  const uint32_t count = n < kCapacity ? n : kCapacity;
  if (src == nullptr && count != 0) return;
  if (count != 0) std::memcpy(g_runtime_call_stack.entries, src, count * sizeof(uint32_t));
  g_runtime_call_stack.count = count;
  g_runtime_call_stack.low_water = count;
}

}  // extern "C"
