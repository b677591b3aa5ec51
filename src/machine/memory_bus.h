// The GBA-side abstraction over armv4t::Bus.
#pragma once

#include "armv4t/bus.h"

namespace gba {

// A guest bus of the GBA machine. Adds nothing to armv4t::Bus; GbaBus is the
// one implementation, test buses may derive from it too.
class MemoryBus : public armv4t::Bus {
 public:
  ~MemoryBus() override = default;
};

}  // namespace gba
