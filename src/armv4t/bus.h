// The guest bus as the ARMv4T core sees it.
#pragma once

#include <cstdint>

namespace armv4t {

// Abstract guest bus. The operation order is fixed: implementations (the GBA
// bus, test buses, the forced-interpreter forwarding bus) all follow it.
// Addresses are passed as the core computes them; the core only ever hands
// word-aligned addresses to the 32-bit operations and even ones to the
// 16-bit operations.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual uint8_t read_u8(uint32_t address) = 0;
  virtual uint16_t read_u16(uint32_t address) = 0;
  virtual uint32_t read_u32(uint32_t address) = 0;
  virtual void write_u8(uint32_t address, uint8_t value) = 0;
  virtual void write_u16(uint32_t address, uint16_t value) = 0;
  virtual void write_u32(uint32_t address, uint32_t value) = 0;
  // Cycles of a data access (at least 1); width is 1, 2 or 4.
  virtual uint32_t mem_cycles(uint32_t address, uint8_t width, bool sequential) = 0;
  // Wait states of a code fetch at address, without the base cycle.
  virtual uint32_t fetch_waits(uint32_t address, bool thumb, bool sequential) = 0;
  // Cycle count after the game-pak prefetch buffer's effect on an access of
  // `cycles` made by the instruction at pc.
  virtual uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) = 0;
};

}  // namespace armv4t
