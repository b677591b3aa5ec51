// Cycle costs of an instruction: its count, the wait of the fetch after it and
// the refill of a branch to a target known when generating.
#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

namespace {

// Whether the instruction writes PC by its effect (for the +2 of the count).
bool count_writes_pc(const DecodedInsn& d) {
  if (is_data_processing(d.op)) return d.rd == 15 && !is_compare(d.op);
  if (is_load_single(d.op)) return d.rd == 15;
  if (d.op == Op::Ldm) return d.block.reg_list == 0 || (d.block.reg_list & 0x8000);
  return false;
}

// Fetch wait of one access at a constant address in a state.
void add_wait_at(Cost& k, uint32_t address, bool thumb, bool seq) {
  if (address > 0x0FFFFFFFu) return;
  const uint32_t r = address >> 24;
  if (r == 2 || (r >= 8 && r <= 14)) {
    k.terms.push_back(format("TS_%c%s(%u)", seq ? 'S' : 'N', thumb ? "16" : "32", r));
  } else if (!thumb && (r == 5 || r == 6)) {
    k.c += 1;
  }
}

}  // namespace

void Frame::add_fetch_wait(Cost& k, uint32_t pc, bool seq) const { add_wait_at(k, pc, thumb_, seq); }

void Frame::add_static_refill(Cost& k, uint32_t target, bool thumb) const {
  add_wait_at(k, target, thumb, false);
  add_wait_at(k, target, thumb, true);
}

Cost not_executed_cost(const Frame& f, uint32_t pc) {
  Cost k;
  k.c = 1;
  f.add_fetch_wait(k, pc, true);
  return k;
}

Cost executed_cost(const Frame& f, const DecodedInsn& d) {
  Cost k;
  k.c = op_timing_class(d.op);
  if (is_data_processing(d.op) && d.operand2.is_register && d.operand2.reg.by_register) k.c += 1;
  if (count_writes_pc(d)) k.c += 2;
  f.add_fetch_wait(k, d.address, !op_fetch_nonsequential(d.op));
  if (d.op == Op::B || d.op == Op::Bl) f.add_static_refill(k, d.target, f.thumb());
  return k;
}

}  // namespace armv4t::lowering
