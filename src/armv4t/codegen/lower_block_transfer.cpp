// LDM and STM (Thumb PUSH, POP, LDMIA and STMIA among them): the registers
// from the lowest address up, the user bank, the base write-back, a loaded PC.
#include <bit>
#include <cstdint>

#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

// Lowers a multiple load or store into one emitted access per listed register, in ascending order
// of register and address. The offsets of the first access and of the final base are worked out
// while generating, then emitted relative to _b, the base as it was on entry. A fast copy checks
// the whole span once and addresses it through _p; otherwise each word goes over the bus and adds
// its own cycles to _mc. Write-back and any jump come after the transfers.
bool InsnLowering::block_transfer() {
  const BlockTransfer& bt = d_.block;
  const bool load = d_.op == Op::Ldm;
  const unsigned rn = bt.base & 15u;
  const uint16_t list = bt.reg_list;
  stmt(format("uint32_t _b = %s;", reg(rn, pc_ + (thumb_ ? 4 : 8)).c_str()));
  // An empty list moves the base by 16 words (0x40 bytes) although only r15 is transferred, at the
  // first address.
  const uint32_t k = list == 0 ? 16u : static_cast<uint32_t>(std::popcount(list));
  // Offsets of the first transfer address and of the final base.
  int64_t start, final_off;
  // Registers go upward in memory even when the base goes down, so a descending transfer starts at
  // its low end. With three registers the final offset is -12, and the start is -12 with
  // pre-indexing or -8 without.
  if (bt.up) {
    start = bt.pre_index ? 4 : 0;
    final_off = 4 * int64_t{k};
  } else {
    final_off = -4 * int64_t{k};
    start = bt.pre_index ? final_off : final_off + 4;
  }
  auto at = [](int64_t off) -> std::string {
    if (off == 0) return "_b";
    return off > 0 ? format("_b + 0x%Xu", static_cast<uint32_t>(off)) : format("_b - 0x%Xu", static_cast<uint32_t>(-off));
  };
  stmt(format("uint32_t _f = %s;", at(final_off).c_str()));
  if (fast_ != nullptr) {
    fast_check(format("uint8_t* _p = runtime_fast_ram((%s) & ~3u, %uu);", at(start).c_str(), 4 * k));
    stmt(format("uint32_t _mc = runtime_fast_block_cycles((%s) & ~3u, %uu);", at(start).c_str(), k));
    if (fast_->handoff) {
      stmt("TS_RUN_HANDOFF(_rc);");
      stmt("_cyc += TS_RUN_CARRIED(_rc);");
    }
  } else {
    stmt("uint32_t _mc = 0u;");
  }
  const bool has_pc = list == 0 || (list & 0x8000);
  // With PC in a load, the user-bank bit asks for an exception return instead, so the registers
  // come from the current bank.
  const bool user = bt.user_bank && !(load && has_pc);
  const unsigned lowest = list == 0 ? 15u : static_cast<unsigned>(std::countr_zero(list));
  const uint16_t effective = list == 0 ? 0x8000 : list;
  bool first = true;
  int64_t off = start;
  for (unsigned i = 0; i < 16; ++i) {
    if (!((effective >> i) & 1)) continue;
    const std::string addr = "(" + at(off) + ") & ~3u";
    // The first access is charged as nonsequential and the following ones as sequential.
    if (fast_ == nullptr) stmt(format("_mc += runtime_mem_cycles(%s, 4u, %uu);", addr.c_str(), first ? 0u : 1u));
    first = false;
    const std::string ptr = format("_p + %u", static_cast<unsigned>(off - start));
    if (load) {
      // The loaded PC needs another name here, since _p is already the host pointer in a fast
      // copy.
      if (i == 15 && fast_ != nullptr) {
        stmt(format("uint32_t _pv = %s;", read_call(4, ptr, addr).c_str()));
      } else if (i == 15) {
        stmt(format("uint32_t _p = bus_read_u32(%s);", addr.c_str()));
      } else if (user) {
        stmt(format("runtime_write_user_reg(%uu, bus_read_u32(%s));", i, addr.c_str()));
      } else {
        stmt(format("g_cpu.R[%u] = %s;", i, read_call(4, ptr, addr).c_str()));
      }
    } else {
      std::string value;
      if (i == 15) {
        value = a(pc_ + (thumb_ ? 6 : 12));
      } else if (i == rn && bt.writeback && i != lowest) {
        value = "_f";
      } else if (user) {
        value = format("runtime_read_user_reg(%uu)", i);
      } else {
        value = format("g_cpu.R[%u]", i);
      }
      const std::string sv = format("_s%u", i);
      stmt(format("uint32_t %s = %s;", sv.c_str(), value.c_str()));
      store_trace(addr, sv, 4);
      stmt(write_call(4, ptr, addr, sv) + ";");
    }
    off += 4;
  }
  // (a fast copy's loads leave their bus state here, ahead of the tick and the dispatch)
  if (fast_ != nullptr && fast_->handoff) {
    stmt(format("runtime_fast_read_state(%s, %uu);", a(pc_).c_str(), thumb_ ? 1u : 0u));
  }
  stmt("_cyc += _mc;");
  if (f_.prefetch_region(pc_)) {
    prefetch(load ? "_mc + 1u" : "_mc", at(start));
  }
  const bool base_in_list = list != 0 && ((list >> rn) & 1);
  // A base loaded from memory wins over write-back, so the update is left out when a load lists
  // its own base.
  if (bt.writeback && !(load && base_in_list)) stmt(format("g_cpu.R[%u] = _f;", rn));
  if (!load || !has_pc) return false;
  if (bt.user_bank) {
    exception_return("_p & ~1u");
  }
  write_pc(fast_ != nullptr ? "_pv & ~1u" : "_p & ~1u");
  // A pop of PC through r13 is the common function return, so it may end in a plain return to the
  // waiting caller.
  if (rn == 13 && list != 0) stmt("if (runtime_call_should_return(g_cpu.R[15])) return;");
  stmt("TESSEL_TAIL_DISPATCH(g_cpu.R[15]);");
  return true;
}

}  // namespace armv4t::lowering
