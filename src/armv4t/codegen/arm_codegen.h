// Lowering of ARM and Thumb guest code to C source that meets the generated
// function contract. Shared by the build-time generator (generated units) and
// the run-time overlay emitter (overlays).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "armv4t/decoded_insn.h"

namespace armv4t {

// Guest bytes the emitter decodes from; reads outside answer false.
struct CodeImage {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  uint32_t base = 0;

  bool read16(uint32_t address, uint16_t& out) const;
  bool read32(uint32_t address, uint32_t& out) const;
};

// One generated function: the slots [entry, end) of one instruction set.
struct FunctionSpec {
  uint32_t entry = 0;
  uint32_t end = 0;  // exclusive; at least entry + slot width
  bool thumb = false;
  bool hook = false;  // entry carries a named guest hook
  std::string name;   // host function name; empty: function_name(entry, thumb)
  // Entries of other functions of the same image inside [entry, end), ascending: the
  // body runs on through them (a loop the boundaries would cut). Each starts a part
  // lowered as that function is; the part before the first is this function's own,
  // the only one its table entries and resume switch cover.
  std::vector<uint32_t> inner_entries = {};
  // Of the inner entries, those whose functions run this body (their own is not
  // emitted): the resume switch also covers their slots, and their entry value.
  std::vector<uint32_t> hosted_entries = {};
  // Nonzero: the entry of the function whose body holds this function's slots as a
  // part and runs them; this function only enters it there.
  uint32_t host = 0;
};

// One native-RAM window: guest code the cartridge runs from RAM.
struct RamWindowSpec {
  std::vector<uint8_t> code;           // 2-64 bytes in guest order
  bool thumb = false;
  std::vector<uint32_t> live_offsets;  // byte offsets of live-immediate ARM words
  std::string name;                    // host function name
};

// What the caller tells the lowering of every frame. The frame itself is named
// by the call: emit_function (a generated unit's function), emit_ram_window,
// emit_overlay_body.
struct CodegenContext {
  CodeImage image;
  // True when a generated function of the same image is entered at (pc, thumb);
  // generated units only: overlays and windows call nothing by name.
  std::function<bool(uint32_t pc, bool thumb)> known_entry;
  // When set, told of each function of the image the emitted code names (a call or jump
  // by name), so that a unit declares only those.
  std::function<void(uint32_t pc, bool thumb)> named;
  // Marks loop back-edges that may be idle with runtime_idle_backedge.
  bool idle_backedges = true;
  // Each instruction's disassembly in a comment above it.
  bool annotate = true;
};

// One overlay function as the function finder delimits it: the straight run
// [entry, end) plus the blocks its offset tables reach.
struct OverlayFunctionSpec {
  uint32_t entry = 0;
  uint32_t end = 0;  // exclusive
  bool thumb = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // further [start, end) blocks
  std::vector<uint32_t> resume_points;                // ascending
};

// "afunc_%08X" or "tfunc_%08X".
std::string function_name(uint32_t entry, bool thumb);

// C text of one generated function (definition only; declarations are the
// caller's business).
std::string emit_function(const CodegenContext& ctx, const FunctionSpec& fn);

// The ranges emit_overlay_body lowers: [entry, end) with the further blocks, sorted, those
// that touch merged.
std::vector<std::pair<uint32_t, uint32_t>> overlay_ranges(const OverlayFunctionSpec& fn);

// Body (no head, no closing brace) of an overlay's host function, lowered in
// overlay mode: the resume switch of the given points, the guest-hook poll of
// the entry, then each merged range slot by slot. Every slot is its own block,
// so the text compiles as C and as C++.
std::string emit_overlay_body(const CodegenContext& ctx, const OverlayFunctionSpec& fn);

// C text of the host function of a native-RAM window.
std::string emit_ram_window(const CodegenContext& ctx, const RamWindowSpec& window);

// An ARM word whose immediate may be made live in a window: MOV or ADD with
// an immediate operand, condition AL, no S, no PC operand.
bool live_immediate_candidate(const DecodedInsn& insn);

// The cycle cost expression of the instruction's code fetch plus its count,
// as the per-instruction sequence declares it (exposed for tests).
std::string executed_cost_text(const CodegenContext& ctx, const DecodedInsn& insn);

}  // namespace armv4t
