// Single loads and stores (word, byte, halfword, signed) and swaps; in a fast
// copy, transfers go through the inline bus paths or leave the copy.
#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

uint32_t pc_relative_address(uint32_t pc, bool thumb, const MemAddressing& m) {
  const uint32_t pcv = thumb ? ((pc + 4) & ~3u) : pc + 8;
  return m.pre_index ? (m.up ? pcv + m.offset_imm : pcv - m.offset_imm) : pcv;
}

// A bus read of w bytes; in a fast copy through the host address ptr the check
// before it found.
std::string InsnLowering::read_call(unsigned w, const std::string& ptr, const std::string& addr) const {
  if (fast_ == nullptr) return format("bus_read_u%u(%s)", w * 8, addr.c_str());
  return format("runtime_fast_load%u(%s, %s, %s, %uu)", w * 8, ptr.c_str(), addr.c_str(), a(pc_).c_str(),
                thumb_ ? 1u : 0u);
}

std::string InsnLowering::write_call(unsigned w, const std::string& ptr, const std::string& addr,
                                     const std::string& v) const {
  if (fast_ == nullptr) return format("bus_write_u%u(%s, %s)", w * 8, addr.c_str(), v.c_str());
  return format("runtime_fast_store%u(%s, %s, %s)", w * 8, ptr.c_str(), addr.c_str(), v.c_str());
}

void InsnLowering::prefetch(const std::string& cycles, const std::string& addr) {
  if (fast_ != nullptr && fast_->loops) {
    stmt(format("TS_PREFETCH_TURN(_cyc, %s, %s, %s, %uu, _pm%u);", cycles.c_str(), addr.c_str(), a(pc_).c_str(),
                thumb_ ? 1u : 0u, fast_->turn_memos));
    return;
  }
  stmt(format("TS_PREFETCH(_cyc, %s, %s, %s, %uu);", cycles.c_str(), addr.c_str(), a(pc_).c_str(), thumb_ ? 1u : 0u));
}

// Fast copy: the host address of the instruction's access, or the run goes on
// in its per-instruction copy at this instruction (nothing of it done yet).
void InsnLowering::fast_check(const std::string& decl) {
  stmt(decl);
  stmt("if (__builtin_expect(_p == 0, 0)) {");
  if (fast_->exits != nullptr && pc_ != fast_->run_start) {
    // The copy's shared leave does the rest: the last read's state (1: none), the stores.
    if (!fast_->done.empty()) stmt("    _rc += " + fast_->done + ";");
    stmt(format("    _xpc = %s;", a(pc_).c_str()));
    stmt(format("    _xr = %s;", fast_->last_read != 0 ? a(fast_->last_read).c_str() : "1u"));
    stmt(format("    _xs = %uu;", fast_->stores));
    stmt(format("    goto Q_%08X;", fast_->run_start));
    stmt("}");
    fast_->exits->push_back(pc_);
    return;
  }
  t_.indent += 1;
  if (fast_->last_read != 0) {
    fast_->read_state(f_, t_);
  } else if (fast_->loops && fast_->turn_read != 0) {
    // Not read yet in this turn: an earlier turn's last read is what the bus holds.
    stmt(format("if (_lp) runtime_fast_read_state(%s, %uu);", a(fast_->turn_read).c_str(), thumb_ ? 1u : 0u));
  }
  fast_->count_stores(t_);
  t_.indent -= 1;
  if (pc_ == fast_->run_start) {
    // A loop turning in its copy comes back here with its flags in the locals and
    // its earlier turns' cycles in _rc.
    if (fast_->loops) {
      t_.indent += 1;
      fast_->write_back(t_);
      t_.stmt("runtime_run_tick(_rc);");
      t_.indent -= 1;
    }
    stmt(format("    goto S_%08X;", pc_));
  } else {
    t_.indent += 1;
    fast_->write_back(t_);
    t_.indent -= 1;
    if (!fast_->done.empty()) stmt("    _rc += " + fast_->done + ";");
    stmt(format("    g_cpu.R[15] = %s;", a(pc_).c_str()));
    stmt("    TS_RUN_END(_rc);");
    stmt(format("    goto L_%08X;", pc_));
  }
  stmt("}");
}

void InsnLowering::store_trace(const std::string& addr, const std::string& value, unsigned size) {
  if (fast_ != nullptr) return;  // the trace is off in a fast copy
  stmt(format("if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, %s, %s, %s, %uu);",
              a(pc_).c_str(), addr.c_str(), value.c_str(), size));
}

bool InsnLowering::single_transfer() {
  const Op op = d_.op;
  const MemAddressing& m = d_.mem;
  const bool load = is_load_single(op);
  const unsigned size = (op == Op::Ldr || op == Op::Str) ? 4 : (op == Op::Ldrb || op == Op::Strb || op == Op::Ldrsb) ? 1 : 2;
  const unsigned rn = m.base & 15u, rd = d_.rd & 15u;
  // A PC base with an immediate offset folds to a constant address.
  bool const_addr = false;
  uint32_t ca = 0;
  std::string base;
  if (rn == 15) {
    if (f_.folds_pc_relative() && !m.register_offset) {
      ca = pc_relative_address(pc_, thumb_, m);
      const_addr = true;
    }
    base = thumb_ ? f_.word_address(pc_ + 4) : a(pc_ + 8);
  } else {
    base = format("g_cpu.R[%u]", rn);
  }
  const bool wb = m.writeback && rn != 15;
  if (const_addr) {
    stmt(format("uint32_t _a = %s;", hex(ca).c_str()));
  } else {
    stmt(format("uint32_t _b = %s;", base.c_str()));
    std::string off;
    if (m.register_offset) {
      const ShiftedRegister& s = m.offset_reg;
      stmt(format("uint32_t _ov = %s;", reg(s.rm, pc_ + (thumb_ ? 4 : 8)).c_str()));
      off = imm_shift("_ov", s.shift, s.amount, nullptr, carry_in());
    } else {
      off = hex(m.offset_imm);
    }
    stmt(format("uint32_t _o = %s;", off.c_str()));
    stmt(format("uint32_t _w = _b %c _o;", m.up ? '+' : '-'));
    stmt(format("uint32_t _a = %s;", m.pre_index ? "_w" : "_b"));
  }
  if (fast_ != nullptr) {
    // The access address as the bus sees it; anything but the inline path leaves the fast copy.
    std::string at;
    if (const_addr) {
      at = hex(size == 4 ? ca & ~3u : size == 2 ? ca & ~1u : ca);
    } else {
      at = size == 4 ? "_a & ~3u" : size == 2 ? "_a & ~1u" : "_a";
    }
    // The check finds the access's cycles with its host address.
    stmt("uint32_t _mc;");
    fast_check(format("%s _p = %s(%s, %uu, &_mc);", load ? "const uint8_t*" : "uint8_t*",
                      load ? "runtime_fast_read_mc" : "runtime_fast_ram_mc", at.c_str(), size));
  } else {
    stmt(format("uint32_t _mc = runtime_mem_cycles(_a, %uu, 0u);", size));
  }
  stmt("_cyc += _mc;");
  if (f_.prefetch_region(pc_) && !(const_addr && ca >= 0x08000000u)) {
    prefetch(load ? "_mc + 1u" : "_mc", "_a");
  }
  if (load) {
    switch (op) {
      case Op::Ldr:
        if (const_addr) {
          const uint32_t rot = (ca & 3u) * 8u;
          if (rot == 0) {
            stmt(format("uint32_t _v = %s;", read_call(4, "_p", hex(ca)).c_str()));
          } else {
            stmt(format("uint32_t _v = %s;", read_call(4, "_p", hex(ca & ~3u)).c_str()));
            stmt(format("_v = (_v >> %u) | (_v << %u);", rot, 32 - rot));
          }
        } else {
          stmt(format("uint32_t _v = %s;", read_call(4, "_p", "_a & ~3u").c_str()));
          stmt("if (_a & 3u) _v = (_v >> ((_a & 3u) * 8u)) | (_v << (32u - (_a & 3u) * 8u));");
        }
        break;
      case Op::Ldrb: stmt(format("uint32_t _v = %s;", read_call(1, "_p", "_a").c_str())); break;
      case Op::Ldrh:
        stmt(format("uint32_t _v = %s;", read_call(2, "_p", "_a & ~1u").c_str()));
        stmt("if (_a & 1u) _v = (_v >> 8) | (_v << 24);");
        break;
      case Op::Ldrsb:
        stmt(format("uint32_t _v = (uint32_t)(int32_t)(int8_t)%s;", read_call(1, "_p", "_a").c_str()));
        break;
      default:  // Ldrsh
        stmt("uint32_t _v = (_a & 1u) ? (uint32_t)(int32_t)(int8_t)bus_read_u8(_a) : "
             "(uint32_t)(int32_t)(int16_t)bus_read_u16(_a);");
        break;
    }
    if (wb && rn != rd) stmt(format("g_cpu.R[%u] = _w;", rn));
    if (rd != 15) {
      stmt(format("g_cpu.R[%u] = _v;", rd));
      return false;
    }
    // ARM code fetches from a word-aligned PC; no state change on loads.
    write_pc(thumb_ ? "_v & ~1u" : "_v & ~3u");
    stmt("TESSEL_TAIL_DISPATCH(g_cpu.R[15]);");
    return true;
  }
  stmt(format("uint32_t _sv = %s;", rd == 15 ? a(pc_ + 12).c_str() : format("g_cpu.R[%u]", rd).c_str()));
  switch (op) {
    case Op::Str:
      store_trace("_a & ~3u", "_sv", 4);
      stmt(write_call(4, "_p", "_a & ~3u", "_sv") + ";");
      break;
    case Op::Strb:
      store_trace("_a", "(uint32_t)(_sv & 0xFFu)", 1);
      stmt(write_call(1, "_p", "_a", "(uint8_t)(_sv & 0xFFu)") + ";");
      break;
    default:
      store_trace("_a & ~1u", "(uint32_t)(_sv & 0xFFFFu)", 2);
      stmt(write_call(2, "_p", "_a & ~1u", "(uint16_t)(_sv & 0xFFFFu)") + ";");
      break;
  }
  if (wb) stmt(format("g_cpu.R[%u] = _w;", rn));
  return false;
}

void InsnLowering::swap() {
  const bool word = d_.op == Op::Swp;
  stmt(format("uint32_t _a = %s;", reg(d_.rn, pc_ + 8).c_str()));
  stmt(format("uint32_t _src = %s;", reg(d_.rm, pc_ + 8).c_str()));
  if (word) {
    stmt("uint32_t _mc = runtime_mem_cycles(_a & ~3u, 4u, 0u);");
  } else {
    stmt("uint32_t _mc = runtime_mem_cycles(_a, 1u, 0u);");
  }
  stmt("_cyc += 2u * _mc;");
  if (f_.prefetch_region(pc_)) {
    // The read and the write each give the prefetch buffer time.
    prefetch("_mc + 1u", "_a");
    prefetch("_mc", "_a");
  }
  if (word) {
    stmt("uint32_t _old = bus_read_u32(_a & ~3u);");
    stmt("if (_a & 3u) _old = (_old >> ((_a & 3u) * 8u)) | (_old << (32u - (_a & 3u) * 8u));");
    store_trace("_a & ~3u", "_src", 4);
    stmt("bus_write_u32(_a & ~3u, _src);");
  } else {
    stmt("uint32_t _old = bus_read_u8(_a);");
    store_trace("_a", "(uint32_t)(_src & 0xFFu)", 1);
    stmt("bus_write_u8(_a, (uint8_t)(_src & 0xFFu));");
  }
  if ((d_.rd & 15) != 15) stmt(format("g_cpu.R[%u] = _old;", d_.rd & 15u));
}

}  // namespace armv4t::lowering
