// Rewrites one sprite label of the US main menu in OBJ tile memory.
#pragma once

#include <cstdint>

namespace quor {

// Byte access to guest memory; the game host passes the bus, tests a synthetic VRAM.
struct GuestBytes {
  uint8_t (*read)(void* context, uint32_t address);
  void (*write)(void* context, uint32_t address, uint8_t value);
  void* context;
};

// 32-bit FNV-1a of the label bytes (0x06011880..0x06011ABF).
uint32_t menu_label_digest(const GuestBytes& memory);

// Redraws the label when its bytes still digest to expected_digest (the label as the game draws
// it); true when it was rewritten. The new label no longer matches, so it is redrawn once.
bool rewrite_menu_label(const GuestBytes& memory, uint32_t expected_digest);

// The bus of the running session.
GuestBytes guest_bus_bytes();

}  // namespace quor
