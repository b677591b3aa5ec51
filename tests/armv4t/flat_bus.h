// A flat-RAM guest bus for tests and benchmarks: plain byte arrays at the
// GBA addresses, no devices. I/O reads 0 and ignores writes, except that the
// vblank bit of DISPSTAT (0x04000004) flips on every read so that programs
// waiting for vblank move on; unmapped reads 0.
// Timing is set by public knobs (defaults: 1-cycle data, no waits, no
// prefetch effect).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "armv4t/bus.h"

namespace armv4t_test {

class FlatBus : public armv4t::Bus {
 public:
  FlatBus() : bios(0x4000), ewram(0x40000), iwram(0x8000), palette(0x400), vram(0x20000), oam(0x400), sram(0x10000) {}

  // Timing knobs.
  uint32_t data_n = 1, data_s = 1;    // mem_cycles, non-sequential / sequential
  uint32_t fetch_n = 0, fetch_s = 0;  // fetch_waits
  int32_t prefetch_delta = 0;         // prefetch_adjust returns cycles + delta

  std::vector<uint8_t> bios, ewram, iwram, palette, vram, oam, sram;
  std::vector<uint8_t> rom;  // at 0x08000000, mirrored up to 0x0DFFFFFF

  // Host pointer for size bytes at address, or null when not backed.
  uint8_t* host(uint32_t address, uint32_t size) {
    switch (address >> 24) {
      case 0x00: return address + size <= bios.size() ? &bios[address] : nullptr;
      case 0x02: return &ewram[address & 0x3FFFF];
      case 0x03: return &iwram[address & 0x7FFF];
      case 0x05: return &palette[address & 0x3FF];
      case 0x06: return &vram[address & 0x1FFFF];
      case 0x07: return &oam[address & 0x3FF];
      case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
        uint32_t off = address & 0x1FFFFFF;
        return off + size <= rom.size() ? &rom[off] : nullptr;
      }
      case 0x0E: case 0x0F: return &sram[address & 0xFFFF];
      default: return nullptr;
    }
  }

  bool load_rom_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !rom.empty();
  }

  // Test helpers that bypass nothing but the virtual call.
  void poke32(uint32_t address, uint32_t v) { write_u32(address, v); }
  uint32_t peek32(uint32_t address) { return read_u32(address); }

  uint8_t read_u8(uint32_t address) override {
    const uint8_t* p = host(address, 1);
    return p ? *p : static_cast<uint8_t>(io(address));
  }
  uint16_t read_u16(uint32_t address) override {
    const uint8_t* p = host(address, 2);
    uint16_t v = 0;
    if (p) {
      std::memcpy(&v, p, 2);
    } else {
      v = static_cast<uint16_t>(io(address));
    }
    return v;
  }
  uint32_t read_u32(uint32_t address) override {
    const uint8_t* p = host(address, 4);
    uint32_t v = 0;
    if (p) {
      std::memcpy(&v, p, 4);
    } else {
      v = io(address);
    }
    return v;
  }
  void write_u8(uint32_t address, uint8_t value) override {
    if (uint8_t* p = writable(address, 1)) *p = value;
  }
  void write_u16(uint32_t address, uint16_t value) override {
    if (uint8_t* p = writable(address, 2)) std::memcpy(p, &value, 2);
  }
  void write_u32(uint32_t address, uint32_t value) override {
    if (uint8_t* p = writable(address, 4)) std::memcpy(p, &value, 4);
  }
  uint32_t mem_cycles(uint32_t, uint8_t, bool sequential) override { return sequential ? data_s : data_n; }
  uint32_t fetch_waits(uint32_t, bool, bool sequential) override { return sequential ? fetch_s : fetch_n; }
  uint32_t prefetch_adjust(uint32_t cycles, uint32_t, bool) override {
    return static_cast<uint32_t>(static_cast<int64_t>(cycles) + prefetch_delta);
  }

 private:
  uint32_t io(uint32_t address) {
    if ((address & 0xFFFFFFFC) != 0x04000004) return 0;
    vblank_ = !vblank_;
    return vblank_ ? 1 : 0;
  }

  bool vblank_ = false;

  // ROM and BIOS are read-only.
  uint8_t* writable(uint32_t address, uint32_t size) {
    uint32_t region = address >> 24;
    if (region == 0x00 || (region >= 0x08 && region <= 0x0D)) return nullptr;
    return host(address, size);
  }
};

}  // namespace armv4t_test
