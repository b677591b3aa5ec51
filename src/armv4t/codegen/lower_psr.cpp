// MRS and MSR: status registers through the runtime, which banks registers and
// switches state; neither leaves the function.
#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

void InsnLowering::status_transfer() {
  if (d_.op == Op::Mrs) {
    if ((d_.rd & 15) != 15) {
      stmt(format("g_cpu.R[%u] = %s;", d_.rd & 15u, d_.use_spsr ? "runtime_mrs_spsr()" : "runtime_mrs_cpsr()"));
    }
    return;
  }
  const std::string v = d_.operand2.is_register ? reg(d_.operand2.reg.rm, pc_ + 8) : hex(d_.operand2.imm);
  stmt(format("uint32_t _msrv = %s;", v.c_str()));
  stmt(format("%s(_msrv, %uu);", d_.use_spsr ? "runtime_msr_spsr" : "runtime_msr_cpsr", d_.psr_fields));
}

}  // namespace armv4t::lowering
