// Named guest hooks: host callbacks that take over guest functions by entry PC.
#include <atomic>
#include <cstring>

#include "base/state_entry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"

// Once a slot is filled, only enabled changes; it is atomic so that gba_mod_enable_hook can switch
// it while gba_mod_function_entry scans the table.
struct GbaModHook {
  const char* name;  // caller's pointer, not copied
  uint32_t pc;
  uint32_t mode;  // 0 ARM, 1 Thumb
  std::atomic<int32_t> enabled;
  GbaModHookFn callback;
};

namespace {
constexpr int kMaxHooks = 32;
}  // namespace

GbaModHook g_gba_mod_hooks[kMaxHooks];
TESSEL_PROCESS_LIFETIME(g_gba_mod_hooks, "named guest hooks: registered at start-up, never removed");
int32_t g_gba_mod_hook_count = 0;
TESSEL_PROCESS_LIFETIME(g_gba_mod_hook_count, "named guest hooks: registered at start-up, never removed");
std::atomic<int32_t> g_gba_mod_active_hooks{0};
TESSEL_PROCESS_LIFETIME(g_gba_mod_active_hooks, "named guest hooks: enabled by the product around sessions");
std::atomic<uint64_t> g_gba_mod_handled{0};
TESSEL_PROCESS_LIFETIME(g_gba_mod_handled, "named guest hooks: calls handled, for the process");

extern "C" {

int gba_mod_register_hook(const char* name, uint32_t pc, uint32_t mode, GbaModHookFn callback) {
  if (name == nullptr || *name == '\0' || callback == nullptr) return 0;
  if (mode > 1) return 0;
  // ARM entries must be multiples of 4 and Thumb entries multiples of 2: 0x08000102 is accepted
  // with mode 1 and refused with mode 0.
  if ((mode == 0 && (pc & 3u) != 0) || (mode == 1 && (pc & 1u) != 0)) return 0;
  for (int i = 0; i < g_gba_mod_hook_count; ++i) {
    const GbaModHook& h = g_gba_mod_hooks[i];
    // Registering the same four values again succeeds without taking another slot, and a hook
    // already enabled stays enabled.
    if (std::strcmp(h.name, name) == 0 && h.pc == pc && h.mode == mode && h.callback == callback) return 1;
  }
  if (g_gba_mod_hook_count >= kMaxHooks) return 0;
  GbaModHook& h = g_gba_mod_hooks[g_gba_mod_hook_count];
  h.name = name;
  h.pc = pc;
  h.mode = mode;
  // A new hook starts disabled and uncounted, so it cannot run until gba_mod_enable_hook is called
  // with its name.
  h.enabled.store(0, std::memory_order_relaxed);
  h.callback = callback;
  ++g_gba_mod_hook_count;
  return 1;
}

int gba_mod_enable_hook(const char* name, int enable) {
  if (name == nullptr) return 0;
  const int32_t want = enable != 0 ? 1 : 0;
  int matched = 0;
  for (int i = 0; i < g_gba_mod_hook_count; ++i) {
    GbaModHook& h = g_gba_mod_hooks[i];
    if (std::strcmp(h.name, name) != 0) continue;
    matched = 1;
    // Only a real change moves the counter: enabling a name twice adds nothing the second time,
    // and the total stays equal to the number of enabled slots.
    if (h.enabled.exchange(want) != want) {
      if (want) {
        g_gba_mod_active_hooks.fetch_add(1);
      } else {
        g_gba_mod_active_hooks.fetch_sub(1);
      }
    }
  }
  return matched;
}

uint32_t gba_mod_function_entry(uint32_t pc, uint32_t thumb, CpuState* cpu) {
  if (g_gba_mod_active_hooks.load(std::memory_order_relaxed) == 0 || cpu == nullptr) return 0;
  // A state on trial runs the guest's own code: the hooks belong to the session.
  if (g_runtime_trial != 0) return 0;
  // Code whose interrupt level was left behind runs no hook: it unwinds at its poll.
  if (tessel::detail::irq_leaving()) return 0;
  // Bit 0 is dropped to match the registered form: 0x08000103 with thumb set looks for 0x08000102.
  const uint32_t p = pc & ~1u;
  const uint32_t mode = thumb != 0 ? 1u : 0u;
  for (int i = 0; i < g_gba_mod_hook_count; ++i) {
    GbaModHook& h = g_gba_mod_hooks[i];
    if (h.enabled.load(std::memory_order_acquire) == 0 || h.pc != p || h.mode != mode) continue;
    // A callback may edit the registers and still decline by returning 0; the copy puts them back,
    // so the next matching hook or the guest's own code starts from the entry state.
    const CpuState saved = *cpu;
    if (h.callback(p, mode, cpu) != 0) {
      g_gba_mod_handled.fetch_add(1);
      return 1;
    }
    *cpu = saved;
  }
  return 0;
}

}  // extern "C"
