// One GBA machine: the bus with every device it holds, and the picture unit.
#pragma once

#include <cstdint>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"

namespace gba {

// Construction wires the units to each other: the I/O file reaches this bus
// (DMA) and this picture unit (DISPSTAT, VCOUNT, affine reference writes); the
// bus gave it the sound unit itself. Nothing process-wide is touched, so any
// number of machines can exist at once; the runtime drives the one attached to
// it (runtime_attach_bus, runtime_attach_ppu), and a machine must be detached
// before it is destroyed. The BIOS image, the cartridge image and the save
// medium are the owner's to set.
//
// Over 400 KiB, the guest memory included: keep it on the heap. Not
// copyable or movable, since the units point at each other.
class Machine {
 public:
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The bus's cartridge image pointer and length, and the page mapper's bounds.
  // The image is not copied: it must outlive the machine or the next insert.
  void insert_cartridge(const uint8_t* image, uint64_t size);
  // The clock, the gyro and the light sensor on the cartridge's GPIO port, in
  // that order. Once per machine, after the devices are configured.
  void attach_gpio_devices();

  GbaBus bus;
  GbaPpu ppu;
};

}  // namespace gba
