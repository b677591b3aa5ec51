// One guest instruction through the reference interpreter, with its data
// accesses on the generated-code bus entry points.
#include "armv4t/decoder.h"
#include "machine/gba_bus.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"
#include "runtime/runtime_trace.h"
#include "selfheal/interpreter_bridge.h"
#include "selfheal/miss_log.h"

namespace {

// Reads and writes reach the watch, trace and observer hooks that generated
// code's accesses reach; timing questions go to the machine's bus.
class ForceInterpBus final : public armv4t::Bus {
 public:
  explicit ForceInterpBus(gba::GbaBus* inner) : inner_(inner) {}
  ~ForceInterpBus() override = default;
  ForceInterpBus(const ForceInterpBus&) = delete;
  ForceInterpBus& operator=(const ForceInterpBus&) = delete;

  uint8_t read_u8(uint32_t address) override { return static_cast<uint8_t>(bus_read_u8(address)); }
  uint16_t read_u16(uint32_t address) override { return static_cast<uint16_t>(bus_read_u16(address)); }
  uint32_t read_u32(uint32_t address) override { return bus_read_u32(address); }
  void write_u8(uint32_t address, uint8_t value) override { bus_write_u8(address, value); }
  void write_u16(uint32_t address, uint16_t value) override { bus_write_u16(address, value); }
  void write_u32(uint32_t address, uint32_t value) override { bus_write_u32(address, value); }
  uint32_t mem_cycles(uint32_t address, uint8_t width, bool sequential) override {
    return inner_->mem_cycles(address, width, sequential);
  }
  uint32_t fetch_waits(uint32_t address, bool thumb, bool sequential) override {
    return inner_->fetch_waits(address, thumb, sequential);
  }
  uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) override {
    return inner_->prefetch_adjust(cycles, pc, thumb);
  }

 private:
  // Borrowed, and dereferenced without a test, so it must not be null; the step returns early when
  // there is no bus.
  gba::GbaBus* inner_;
};

}  // namespace

// Runs the instruction at R15 and hands the result back through g_cpu. The early exits come first,
// while nothing has executed, so a yield leaves the instruction pending for the next call; after
// execution the state is copied back before the clock advances.
extern "C" void runtime_force_interpret_step(void) {
  gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr) return;
  // The hook receives g_cpu itself, so it is asked before the registers are copied out; after a
  // non-zero answer this step executes nothing.
  if (gba_mod_function_entry(g_cpu.R[15], (g_cpu.cpsr & CPSR_T_BIT) ? 1u : 0u, &g_cpu) != 0) return;
  // An interpreted branch into the BIOS passes no dispatch: keep the poll's latch upkeep armed.
  if (g_cpu.R[15] < 0x4000u) tessel::detail::poll_set(tessel::detail::kPollBios);
  // Set around the poll alone so that it does not ask the forced-interpretation hook about the
  // very instruction already being interpreted.
  g_runtime_force_interp_marker = 1;
  const uint8_t yield = runtime_should_yield();
  g_runtime_force_interp_marker = 0;
  if (yield != 0) return;
  tessel::self_heal_check_strict(g_cpu.R[15], "forced");

  armv4t::Cpu cpu{};
  tessel::cpu_to_interpreter(g_cpu, cpu);
  const uint32_t pc = cpu.r[15];
  const bool thumb = cpu.thumb;
  const uint32_t mode_before = cpu.mode & 0x1Fu;
  if (g_runtime_insn_trace) runtime_insn_fp();
  armv4t::DecodedInsn insn;
  // Opcodes are fetched straight from the machine's bus; only data accesses go through the
  // forwarding bus.
  if (thumb) {
    armv4t::decode_thumb(insn, bus->fetch_u16(pc), pc);
  } else {
    armv4t::decode_arm(insn, bus->fetch_u32(pc), pc);
  }

  uint32_t cycles = 1;
  ForceInterpBus forwarding(bus);
  const armv4t::ExecStatus status = cpu.execute(forwarding, insn, &cycles);
  if (status == armv4t::ExecStatus::Undefined || status == armv4t::ExecStatus::NotImplemented) {
    // Written back first so that g_cpu shows the state at the failure.
    tessel::cpu_from_interpreter(cpu, g_cpu);
    runtime_fatal(
        "runtime_arm: FORCE-INTERP hit interpreter %s at pc=0x%08X. The reference interpreter cannot execute this "
        "op; add its lowering in src/armv4t/interpreter.\n",
        status == armv4t::ExecStatus::Undefined ? "Undefined" : "NotImplemented", pc);
  }
  tessel::self_heal_add_interpreted(1);

  tessel::cpu_from_interpreter(cpu, g_cpu);
  if (status == armv4t::ExecStatus::Swi) {
    // Follows the copy back, which would overwrite it: a Thumb swi at 0x08000100 continues at
    // 0x08000102, an ARM one at 0x08000104. This path makes no runtime_tick call of its own.
    g_cpu.R[15] = pc + (thumb ? 2u : 4u);
    runtime_tail_swi(insn.imm24);
  } else {
    // The mode bookkeeping precedes runtime_tick, which can enter an interrupt and change both the
    // mode and R15.
    if ((g_cpu.cpsr & 0x1Fu) != mode_before) tessel::detail::note_mode_entered(g_cpu.cpsr);
    if (status == armv4t::ExecStatus::ModeChanged) runtime_note_exception_return(mode_before);
    g_runtime_cycle_probe_source = "finterp";
    runtime_tick(cycles);
    g_runtime_cycle_probe_source = "gen";
  }

  // Read afresh, since the swi or the tick may have moved it away from pc.
  const uint32_t r15 = g_cpu.R[15];
  if (bus->io.halted != 0 && r15 < 0x4000u) {
    bus->bios_latch = bus->open_bus_value(r15, (g_cpu.cpsr & CPSR_T_BIT) != 0);
  }
}
