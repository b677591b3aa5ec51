// Guest PC to host function: per-PC hook, verified native-RAM windows, the
// sorted static tables behind a direct-mapped cache, overlays, the miss path;
// the fill of the dispatch-site caches of generated code.
#include <array>
#include <cstdio>
#include <cstring>

#include "base/byte_codec.h"
#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/rom_identification.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"

// The generated builds define these; a program without them has no static code.
extern "C" {
extern const NativeDispatchEntry g_bios_dispatch_table[] __attribute__((weak));
extern const uint32_t g_bios_dispatch_count __attribute__((weak));
extern const NativeDispatchEntry g_cart_dispatch_table[] __attribute__((weak));
extern const uint32_t g_cart_dispatch_count __attribute__((weak));
extern const uint8_t g_bios_image_sha1[20] __attribute__((weak));
// The cartridge table's block index (tessel_gen): entries of block b are [blocks[b], blocks[b + 1]).
extern const uint32_t g_cart_dispatch_block_base __attribute__((weak));
extern const uint32_t g_cart_dispatch_block_shift __attribute__((weak));
extern const uint32_t g_cart_dispatch_block_count __attribute__((weak));
extern const uint32_t g_cart_dispatch_blocks[] __attribute__((weak));
}

namespace {

// Tests the address, not the value: a weak symbol that no linked unit defines has a null address.
constexpr uint32_t weak_count(const uint32_t* count) { return count != nullptr ? *count : 0u; }

// The counts of the linked generated tables, as at start-up.
uint32_t bios_dispatch_count_start() { return weak_count(&g_bios_dispatch_count); }
uint32_t cart_dispatch_count_start() { return weak_count(&g_cart_dispatch_count); }

inline uint32_t le_word(const uint8_t* p, uint32_t size) { return size == 4 ? base::load_le32(p) : base::load_le16(p); }

inline bool in_cart_space(uint32_t pc) { return pc >= 0x08000000u && pc <= 0x0DFFFFFFu; }

inline bool viewable(uint32_t pc, uint32_t size) {
  return g_runtime_memory_view != nullptr && g_runtime_memory_view(pc, size) != nullptr;
}

// What the native-RAM lookup learnt about the view of the instruction at pc.
enum class CodeView : uint8_t { unknown, viewable, hidden };

// Code in viewable memory runs only through verified native-RAM functions.
inline bool ram_code(uint32_t pc, uint8_t thumb, CodeView view) {
  // True keeps the caller away from the static tables. With no native-RAM functions registered it
  // is false for each address; otherwise the view decides, and it is fetched here only if the
  // lookup did not get that far.
  if (g_runtime_native_ram_function_count == 0) return false;
  if (view != CodeView::unknown) return view == CodeView::viewable;
  return viewable(pc, thumb ? 2u : 4u);
}

// Out of line: the dispatch fast path stays small.
__attribute__((noinline)) const NativeRamKey* native_ram_lookup(uint32_t pc, uint8_t thumb,
                                                                uint32_t* base, CodeView* view) {
  const bool in_ram = pc >= 0x02000000u && pc <= 0x03FFFFFFu;
  const bool in_cart = in_cart_space(pc);
  if (!in_ram && !in_cart) return nullptr;
  const uint32_t size = thumb ? 2u : 4u;
  // An ARM address must be a multiple of four, a Thumb address a multiple of two; ARM code at
  // 0x03000002 is refused. These early exits leave the view unknown.
  if ((pc & (size - 1)) != 0) return nullptr;
  if (g_runtime_memory_view == nullptr || g_runtime_native_ram_key_count == 0) return nullptr;

  const NativeRamMatchContext ctx{static_cast<uint8_t>(thumb ? 1 : 0),
                                  static_cast<uint8_t>(in_cart ? 1 : 0), pc};
  NativeRamCacheSlot& slot = g_runtime_native_ram_cache[static_cast<uint8_t>((pc >> 1) ^ (pc >> 11))];
  // A cached hit still compares the function's bytes, because the guest may have overwritten the
  // code since. The slot saves the search, not the check.
  if (slot.pc == pc && slot.key != nullptr &&
      runtime_native_ram_function_matches(&ctx, slot.key, slot.base)) {
    *base = slot.base;
    return slot.key;
  }

  const uint8_t* bytes = g_runtime_memory_view(pc, size);
  *view = bytes != nullptr ? CodeView::viewable : CodeView::hidden;
  if (bytes == nullptr) return nullptr;
  const uint32_t w = le_word(bytes, size);
  uint64_t candidates[2];
  int n = 0;
  // The key is the instruction shifted left by one with the Thumb flag in bit 0, held in 64 bits
  // so that an ARM word keeps its top bit. Thumb 0x4770 gives 0x8EE1.
  candidates[n++] = (uint64_t{w} << 1) | (thumb ? 1u : 0u);
  // The second ARM candidate finds keys filed with the low 12 bits cleared: 0xE59F1010 is also
  // looked up as 0xE59F1000. With those bits already zero, both candidates would be the same.
  if (!thumb && (w & 0xFFFu) != 0) candidates[n++] = uint64_t{w & 0xFFFFF000u} << 1;

  const NativeRamKey* keys = g_runtime_native_ram_keys;
  const uint32_t count = g_runtime_native_ram_key_count;
  for (int c = 0; c < n; ++c) {
    const uint64_t want = candidates[c];
    uint32_t lo = 0;
    uint32_t hi = count;
    // Finds the first key not below the wanted one, so the key table must be sorted in ascending
    // order.
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (keys[mid].key < want) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // One instruction can occur in many functions and at many offsets, so each equal key is tried
    // until one verifies against guest memory.
    for (uint32_t i = lo; i < count && keys[i].key == want; ++i) {
      const uint32_t off = keys[i].offset;
      // The function start must not wrap below zero or fall in another 16 MB region: pc 0x02000010
      // with offset 0x20 would start at 0x01FFFFF0 and is skipped.
      if (off > pc || ((pc - off) >> 24) != (pc >> 24)) continue;
      const uint32_t b = pc - off;
      if (runtime_native_ram_function_matches(&ctx, &keys[i], b)) {
        slot.pc = pc;
        slot.base = b;
        slot.key = &keys[i];
        *base = b;
        return &keys[i];
      }
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

uint32_t g_runtime_resume_pc = 0;
__thread uint32_t g_runtime_native_ram_base = 0;
__thread NativeDispatchEntry g_runtime_dispatch_scratch = {0, 0, 0, 0, nullptr};
RuntimeMemoryViewFn g_runtime_memory_view = nullptr;
void (*g_runtime_pc_hook)(uint32_t pc, uint32_t thumb) = nullptr;
uint32_t g_runtime_pc_hook_list[4] = {0, 0, 0, 0};
uint32_t g_runtime_pc_hook_count = 0;
bool (*g_runtime_force_interp_hook)(uint32_t pc, uint32_t thumb) = nullptr;
const NativeDispatchEntry* (*g_runtime_ram_dispatch_hook)(uint32_t pc, uint32_t thumb) = nullptr;

const NativeDispatchEntry* g_runtime_bios_dispatch_table = g_bios_dispatch_table;
uint32_t g_runtime_bios_dispatch_count = weak_count(&g_bios_dispatch_count);
const NativeDispatchEntry* g_runtime_cart_dispatch_table = g_cart_dispatch_table;
uint32_t g_runtime_cart_dispatch_count = weak_count(&g_cart_dispatch_count);

DispatchCacheSlot g_runtime_dispatch_cache[4096];
NativeRamCacheSlot g_runtime_native_ram_cache[256];
const NativeRamFunction* g_runtime_native_ram_functions = nullptr;
TESSEL_PROCESS_LIFETIME(g_runtime_native_ram_functions, "native-RAM tables, registered before main by the units");
uint32_t g_runtime_native_ram_function_count = 0;
TESSEL_PROCESS_LIFETIME(g_runtime_native_ram_function_count, "native-RAM tables, registered before main by the units");
const NativeRamKey* g_runtime_native_ram_keys = nullptr;
TESSEL_PROCESS_LIFETIME(g_runtime_native_ram_keys, "native-RAM tables, registered before main by the units");
uint32_t g_runtime_native_ram_key_count = 0;
TESSEL_PROCESS_LIFETIME(g_runtime_native_ram_key_count, "native-RAM tables, registered before main by the units");

TESSEL_STATE(g_runtime_resume_pc);
TESSEL_STATE_THREAD(g_runtime_native_ram_base);
TESSEL_STATE_THREAD(g_runtime_dispatch_scratch);
TESSEL_STATE_POINTERS(g_runtime_memory_view);
TESSEL_STATE_POINTERS(g_runtime_pc_hook);
TESSEL_STATE(g_runtime_pc_hook_list);
TESSEL_STATE(g_runtime_pc_hook_count);
TESSEL_STATE_POINTERS(g_runtime_force_interp_hook);
TESSEL_STATE_POINTERS(g_runtime_ram_dispatch_hook);
TESSEL_STATE_POINTERS(g_runtime_bios_dispatch_table);
TESSEL_STATE_START(g_runtime_bios_dispatch_count, bios_dispatch_count_start);
TESSEL_STATE_POINTERS(g_runtime_cart_dispatch_table);
TESSEL_STATE_START(g_runtime_cart_dispatch_count, cart_dispatch_count_start);
TESSEL_STATE_POINTERS(g_runtime_dispatch_cache);
TESSEL_STATE_POINTERS(g_runtime_native_ram_cache);

void runtime_register_native_ram_functions(const NativeRamFunction* functions,
                                           uint32_t function_count, const NativeRamKey* keys,
                                           uint32_t key_count) {
  // Only the pointers are kept, so the tables must outlive their use. A second registration
  // replaces the first, and the cache is cleared because its slots point into the old key table.
  g_runtime_native_ram_functions = functions;
  g_runtime_native_ram_function_count = function_count;
  g_runtime_native_ram_keys = keys;
  g_runtime_native_ram_key_count = key_count;
  std::memset(g_runtime_native_ram_cache, 0, sizeof(g_runtime_native_ram_cache));
}

const NativeDispatchEntry* runtime_dispatch_table_find(const NativeDispatchEntry* table,
                                                       uint32_t count, uint32_t pc,
                                                       uint8_t thumb) {
  if (table == nullptr || count == 0) return nullptr;
  const uint8_t want = thumb != 0 ? 1 : 0;
  // The Thumb flag is mixed into the index, so ARM and Thumb entries at one address use different
  // slots: for 0x08000100 these are 0x080 and 0x081.
  DispatchCacheSlot& slot = g_runtime_dispatch_cache[(((pc >> 1) ^ (pc >> 12)) & 0xFFFu) ^ want];
  // The entry must also lie within the current count, so a slot filled while the table was longer
  // cannot return an entry beyond its present end.
  if (slot.table == table && slot.entry != nullptr && static_cast<uint32_t>(slot.entry - table) < count &&
      slot.entry->guest_pc == pc &&
      (slot.entry->thumb != 0) == (want != 0)) {
    return slot.entry;
  }
  uint32_t lo = 0;
  uint32_t hi = count;
  // The linked cartridge table: only the entries of pc's block.
  if (table == g_cart_dispatch_table && g_cart_dispatch_blocks != nullptr && count == g_cart_dispatch_count) {
    // With base 0x08000000 and a shift of 8, pc 0x08001234 falls in block 0x12. An address below
    // the base wraps in the subtraction, so the next line tests for it before b is used.
    const uint32_t b = (pc - g_cart_dispatch_block_base) >> g_cart_dispatch_block_shift;
    if (pc < g_cart_dispatch_block_base || b >= g_cart_dispatch_block_count) return nullptr;
    lo = g_cart_dispatch_blocks[b];
    // Reads one element past the block's own, so the index needs a closing element after the last
    // block.
    hi = g_cart_dispatch_blocks[b + 1];
  }
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (table[mid].guest_pc < pc) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // ARM and Thumb entries can share an address, so the run of equal addresses is searched for the
  // wanted state. A miss is not cached.
  for (uint32_t i = lo; i < count && table[i].guest_pc == pc; ++i) {
    if ((table[i].thumb != 0) == (want != 0)) {
      slot.table = table;
      slot.entry = &table[i];
      return &table[i];
    }
  }
  return nullptr;
}

bool runtime_native_ram_function_matches(const NativeRamMatchContext* context,
                                         const NativeRamKey* key, uint32_t base) {
  // The cheap tests come first: a valid index, the same instruction set, an offset inside the
  // function and a host function for this kind of memory. Only then are the bytes compared.
  if (key->function_index >= g_runtime_native_ram_function_count) return false;
  const NativeRamFunction& f = g_runtime_native_ram_functions[key->function_index];
  if ((f.flags != 0) != (context->thumb != 0)) return false;
  if (key->offset >= f.length) return false;
  if ((context->in_cart ? f.rom_fn : f.ram_fn) == nullptr) return false;
  if (g_runtime_memory_view == nullptr) return false;
  // The whole function has to be visible as one span, not just the instruction at pc.
  const uint8_t* guest = g_runtime_memory_view(base, f.length);
  if (guest == nullptr) return false;
  for (uint32_t i = 0; i < f.length; ++i) {
    // Without a mask each bit counts. Bits cleared in the mask may differ: guest 0x12 against code
    // 0x10 passes under mask 0xF0.
    const uint8_t m = f.mask != nullptr ? f.mask[i] : 0xFFu;
    if (((guest[i] ^ f.code[i]) & m) != 0) {
      if (g_runtime_trace_enabled) {
        runtime_trace_event(RUNTIME_TRACE_CODE_MISMATCH, context->pc, base + i, guest[i],
                            f.code[i]);
      }
      return false;
    }
  }
  return true;
}

const NativeRamKey* runtime_native_ram_lookup(uint32_t pc, uint8_t thumb, uint32_t* base) {
  CodeView view = CodeView::unknown;
  return native_ram_lookup(pc, thumb, base, &view);
}

}  // extern "C"

namespace {

// runtime_dispatch_lookup; with a site, a cartridge-table hit fills it.
inline const NativeDispatchEntry* dispatch_lookup(uint32_t target, RuntimeDispatchSite* site) {
  // Code whose interrupt level was left behind dispatches nothing: it unwinds.
  if (__builtin_expect(tessel::detail::irq_leaving(), 0)) {
    runtime_irq_settle();
    return nullptr;
  }
  const uint32_t pc = target & ~1u;
  if (g_runtime_trace_enabled) runtime_trace_event(RUNTIME_TRACE_DISPATCH, pc, target, 0, 0);
  // The instruction set comes from CPSR, not from bit 0 of the target, so an exchange must update
  // the T bit before it dispatches.
  const uint8_t thumb = (g_cpu.cpsr & CPSR_T_BIT) ? 1 : 0;
  if (pc < 0x4000u) tessel::detail::poll_set(tessel::detail::kPollBios);

  // The hook runs before any lookup, whichever way the code is then executed. The limit of four
  // guards the fixed-size list against a larger count.
  for (uint32_t i = 0; i < g_runtime_pc_hook_count && i < 4; ++i) {
    if (g_runtime_pc_hook_list[i] == pc) {
      if (g_runtime_pc_hook != nullptr) g_runtime_pc_hook(pc, thumb);
      break;
    }
  }

  if (g_runtime_force_interp_hook != nullptr && g_runtime_force_interp_hook(pc, thumb)) {
    // The bridge has dealt with the target, so null is returned. In this function null means that
    // nothing is left for the caller to call, not that an error occurred.
    runtime_bridge_interpret(pc, thumb, 0, 0);
    return nullptr;
  }

  uint32_t base = 0;
  CodeView view = CodeView::unknown;
  const NativeRamKey* key =
      g_runtime_native_ram_key_count != 0 ? native_ram_lookup(pc, thumb, &base, &view) : nullptr;
  if (key != nullptr) {
    const NativeRamFunction& d = g_runtime_native_ram_functions[key->function_index];
    const uint32_t off = key->offset;
    const bool rom = pc >= 0x08000000u;
    g_runtime_native_ram_base = base;
    // Zero means start at the beginning. Otherwise the resume address uses a fixed region base,
    // wherever the guest put the code: pc 0x0203F010 at offset 0x10 gives base 0x0203F000 but
    // resume address 0x03000010.
    g_runtime_resume_pc = off == 0 ? 0u : (rom ? 0x08000000u : 0x03000000u) + off;
    // The entry is a per-thread scratch object that the next native-RAM hit on this thread
    // overwrites, so callers must use it before dispatching again.
    NativeDispatchEntry& e = g_runtime_dispatch_scratch;
    e.guest_pc = pc;
    e.thumb = thumb;
    e.resume = off != 0 ? 1 : 0;
    e.reserved = 0;
    e.fn = rom ? d.rom_fn : d.ram_fn;
    return &e;
  }

  if (g_runtime_ram_dispatch_hook != nullptr) {
    if (const NativeDispatchEntry* e = g_runtime_ram_dispatch_hook(pc, thumb)) return e;
  }

  if (!ram_code(pc, thumb, view)) {
    const NativeDispatchEntry* e =
        pc < 0x4000u
            ? runtime_dispatch_table_find(g_runtime_bios_dispatch_table,
                                          g_runtime_bios_dispatch_count, pc, thumb)
            : runtime_dispatch_table_find(g_runtime_cart_dispatch_table,
                                          g_runtime_cart_dispatch_count, pc, thumb);
    if (e != nullptr) {
      // An entry marked as a resume point receives its own address, so that the function continues
      // there; others receive zero.
      g_runtime_resume_pc = e->resume ? pc : 0u;
      // Only cartridge-table hits are stored. Native-RAM hits need their bytes verified each time,
      // and BIOS targets must come through here to raise the BIOS poll flag.
      if (site != nullptr && pc >= 0x4000u) {
        // Bit 0 of pc is clear, so it can carry the Thumb flag. Table and count are stored as
        // well, so that a site filled under other tables can be recognised.
        site->key = pc | thumb;
        site->resume = g_runtime_resume_pc;
        site->fn = e->fn;
        site->table = g_runtime_cart_dispatch_table;
        site->count = g_runtime_cart_dispatch_count;
      }
      return e;
    }
  }

  // Last resorts: an overlay that handles the target, then the miss path. Both leave the caller
  // nothing to call.
  if (self_heal_run_overlay(pc, thumb)) return nullptr;
  runtime_dispatch_miss(target);
  return nullptr;
}

inline void exchange(uint32_t target) {
  if (target & 1u) {
    g_cpu.cpsr |= CPSR_T_BIT;
  } else {
    g_cpu.cpsr &= ~CPSR_T_BIT;
  }
  if (g_runtime_trace_enabled) runtime_trace_event(RUNTIME_TRACE_EXCHANGE, target & ~1u, target, 0, 0);
}

}  // namespace

extern "C" {

const NativeDispatchEntry* runtime_dispatch_lookup(uint32_t target) {
  return dispatch_lookup(target, nullptr);
}

void runtime_check_bios_units(void) {
  // A table installed in place of the linked one is left alone, since the image hash describes
  // only the linked units.
  if (g_bios_dispatch_table == nullptr || g_runtime_bios_dispatch_table != g_bios_dispatch_table) return;
  // Starts from the full count each time, so attaching a bus with the matching BIOS enables the
  // units again after a mismatch.
  uint32_t count = weak_count(&g_bios_dispatch_count);
  const gba::GbaBios* bios = g_runtime_bus != nullptr ? g_runtime_bus->bios : nullptr;
  if (count != 0 && g_bios_image_sha1 != nullptr && bios != nullptr && bios->loaded) {
    const auto digest = gba::sha1(bios->data, gba::GbaBios::kSize);
    if (std::memcmp(digest.data(), g_bios_image_sha1, digest.size()) != 0) {
      std::array<uint8_t, 20> units{};
      std::memcpy(units.data(), g_bios_image_sha1, units.size());
      std::fprintf(stderr,
                   "[tessel:runtime] the BIOS units were generated from BIOS %s, not from the loaded %s: its "
                   "code runs through the interpreter bridge\n",
                   gba::sha1_hex(units).c_str(), gba::sha1_hex(digest).c_str());
      // With a count of zero the table search returns at once, so BIOS addresses go on to the
      // overlay and miss paths.
      count = 0;
    }
  }
  if (count != g_runtime_bios_dispatch_count) {
    g_runtime_bios_dispatch_count = count;
    // Slots filled under the old count are dropped together with it.
    std::memset(g_runtime_dispatch_cache, 0, sizeof g_runtime_dispatch_cache);
  }
}

void runtime_dispatch(uint32_t target) {
  if (const NativeDispatchEntry* e = dispatch_lookup(target, nullptr)) e->fn();
}

void runtime_dispatch_with_exchange(uint32_t target) {
  // Must come first, because the lookup reads the T bit that this sets.
  exchange(target);
  runtime_dispatch(target);
}

void runtime_dispatch_site(RuntimeDispatchSite* site, uint32_t target) {
  if (const NativeDispatchEntry* e = dispatch_lookup(target, site)) e->fn();
}

void runtime_dispatch_site_with_exchange(RuntimeDispatchSite* site, uint32_t target) {
  exchange(target);
  runtime_dispatch_site(site, target);
}

// A query that runs no guest code and calls no dispatch hooks, though it can fill the lookup
// caches. The state comes from the argument, not from CPSR, and overlays are not considered.
uint32_t runtime_has_native_entry(uint32_t pc, uint32_t thumb) {
  pc &= ~1u;
  const uint8_t t = thumb ? 1 : 0;
  uint32_t base = 0;
  CodeView view = CodeView::unknown;
  if (native_ram_lookup(pc, t, &base, &view) != nullptr) return 1;
  if (ram_code(pc, t, view)) return 0;
  const NativeDispatchEntry* e =
      pc < 0x4000u ? runtime_dispatch_table_find(g_runtime_bios_dispatch_table,
                                                 g_runtime_bios_dispatch_count, pc, t)
                   : runtime_dispatch_table_find(g_runtime_cart_dispatch_table,
                                                 g_runtime_cart_dispatch_count, pc, t);
  return e != nullptr ? 1 : 0;
}

uint32_t runtime_native_ram_instruction_matches_masked(uint32_t addr, uint32_t expected,
                                                       uint32_t size, uint32_t mask) {
  if (g_runtime_memory_view == nullptr || (size != 2 && size != 4)) return 0;
  const uint8_t* p = g_runtime_memory_view(addr, size);
  if (p == nullptr) return 0;
  // A halfword is compared as a 32-bit value with its upper half zero, so under a full mask the
  // expected value must have a zero upper half too. With mask 0xFFFFF000, 0xE59F1010 matches
  // 0xE59F1000.
  return ((le_word(p, size) ^ expected) & mask) == 0 ? 1 : 0;
}

uint32_t runtime_native_ram_instruction_matches(uint32_t addr, uint32_t expected, uint32_t size) {
  return runtime_native_ram_instruction_matches_masked(addr, expected, size, 0xFFFFFFFFu);
}

uint32_t runtime_native_arm_immediate(uint32_t addr) {
  const uint8_t* p = g_runtime_memory_view != nullptr ? g_runtime_memory_view(addr, 4) : nullptr;
  // The reads below need a valid view, so they depend on this call not returning.
  if (p == nullptr) runtime_unimplemented_op("native immediate view", addr);
  // Decodes the ARM immediate from guest memory at run time: an 8-bit value rotated right by twice
  // a 4-bit field. Value 0xFF with field 4 rotates by 8 and gives 0xFF000000. Rotation zero is
  // handled apart because a shift by 32 is undefined.
  const uint32_t imm = p[0];
  const uint32_t rot = 2u * (p[1] & 0xFu);
  return rot == 0 ? imm : (imm >> rot) | (imm << (32 - rot));
}

bool runtime_multiplayer_active(void) { return false; }

// Knows no symbols: each address gives a null name and, if asked for, offset zero.
const char* runtime_code_symbol_at(uint32_t, unsigned* offset) {
  if (offset != nullptr) *offset = 0;
  return nullptr;
}

const char* runtime_data_symbol_at(uint32_t, unsigned* offset) {
  if (offset != nullptr) *offset = 0;
  return nullptr;
}

}  // extern "C"
