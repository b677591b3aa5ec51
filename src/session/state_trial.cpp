#include "session/state_trial.h"

#include <cstdio>

#include "machine/gba_bus.h"

namespace tessel {

namespace {

bool is_cpu_mode(uint32_t mode) {
  switch (mode) {
    case CPU_MODE_USR:
    case CPU_MODE_FIQ:
    case CPU_MODE_IRQ:
    case CPU_MODE_SVC:
    case CPU_MODE_ABT:
    case CPU_MODE_UND:
    case CPU_MODE_SYS: return true;
    default: return false;
  }
}

bool may_hold_code(uint32_t pc, const gba::GbaBus& bus) {
  const uint32_t region = pc >> 24;
  switch (region) {
    case 0x00: return pc < 0x4000u;            // BIOS
    case 0x02:                                 // external work RAM and its mirrors
    case 0x03:                                 // internal work RAM and its mirrors
    case 0x05:                                 // palette
    case 0x06:                                 // video RAM
    case 0x07: return true;                    // object attributes
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      return bus.mapper.active || (pc & 0x01FFFFFFu) < bus.rom_size;
    default: return false;
  }
}

std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace

std::string cpu_state_fault(const CpuState& cpu, const gba::GbaBus& bus) {
  const uint32_t mode = cpu.cpsr & CPSR_MODE_MASK;
  if (!is_cpu_mode(mode)) return "mode bits " + hex(mode, 2) + " are not a CPU mode";
  const uint32_t pc = cpu.R[15];
  const bool thumb = (cpu.cpsr & CPSR_T_BIT) != 0;
  if (!thumb && (pc & 3u) != 0) return "ARM PC " + hex(pc, 8) + " is not on a word boundary";
  if (!may_hold_code(pc & ~1u, bus)) return "PC " + hex(pc, 8) + " is in no memory that holds code";
  return {};
}

}  // namespace tessel
