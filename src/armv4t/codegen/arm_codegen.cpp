/*
 * Bounds-checks reads of guest code and hands the public emit calls on to the lowering layer.
 * Frames decode through CodeImage, whose readers turn a guest address into an offset from base and
 * load a little-endian value. The emit functions keep no state: context and spec go straight to
 * one lowering routine, and its C text is the result.
 */
#include "armv4t/codegen/arm_codegen.h"

#include <cstdio>

#include "armv4t/codegen/lowering.h"
#include "base/byte_codec.h"

namespace armv4t {

bool CodeImage::read16(uint32_t address, uint16_t& out) const {
  // The sum is made in 64 bits, so an address near 0xFFFFFFFF cannot wrap past the check. With
  // base 0x08000000 and size 4, 0x08000002 passes (2 + 2 = 4) and 0x08000003 fails.
  if (address < base || uint64_t{address} - base + 2 > size) return false;
  const uint8_t* p = bytes + (address - base);
  out = base::load_le16(p);
  return true;
}

bool CodeImage::read32(uint32_t address, uint32_t& out) const {
  if (address < base || uint64_t{address} - base + 4 > size) return false;
  const uint8_t* p = bytes + (address - base);
  out = base::load_le32(p);
  return true;
}

std::string function_name(uint32_t entry, bool thumb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%08X", thumb ? "tfunc" : "afunc", entry);
  return buf;
}

bool live_immediate_candidate(const DecodedInsn& d) {
  if (d.thumb || d.undefined || d.cond != 14 || d.set_flags || d.operand2.is_register) return false;
  if (d.op == Op::Mov) return (d.rd & 15) != 15;
  if (d.op == Op::Add) return (d.rd & 15) != 15 && (d.rn & 15) != 15;
  return false;
}

std::string emit_function(const CodegenContext& ctx, const FunctionSpec& fn) {
  return lowering::lower_unit_function(ctx, fn);
}

std::string emit_overlay_body(const CodegenContext& ctx, const OverlayFunctionSpec& fn) {
  return lowering::lower_overlay_body(ctx, fn);
}

std::string emit_ram_window(const CodegenContext& ctx, const RamWindowSpec& window) {
  return lowering::lower_ram_window(ctx, window);
}

std::string executed_cost_text(const CodegenContext& ctx, const DecodedInsn& insn) {
  const uint32_t w = insn.thumb ? 2 : 4;
  // A frame of a single slot is enough, since only this instruction is priced.
  const lowering::Frame frame(ctx, insn.thumb, ctx.image, insn.address, insn.address + w);
  return lowering::render(lowering::executed_cost(frame, insn));
}

}  // namespace armv4t
