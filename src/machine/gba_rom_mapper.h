// Cartridge image bounds and the 512-byte page mapper of large 'M' images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/snapshot_io.h"
#include "machine/state_fields.h"

namespace gba {

class GbaRomMapper {
 public:
  static constexpr uint32_t kWindow = 0x2000;
  static constexpr uint32_t kPage = 0x200;
  static constexpr size_t kSnapshotSize = 97;

  void configure(const uint8_t* image, uint64_t length);
  void reset();

  // Image offset of `length` bytes at cartridge offset `offset`; false when
  // any of them would fall outside the image.
  bool translate(uint64_t offset, uint64_t length, uint64_t& out) const {
    if (length == 0) return false;
    if (active && offset < kWindow) offset = (offset & (kPage - 1)) + pages[offset >> 9];
    if (offset > rom_size || length > rom_size - offset) return false;
    out = offset;
    return true;
  }

  // Register writes at 0x08800100 + (address & 0x3C).
  void write_u16(uint32_t address, uint16_t value);
  void write_u32(uint32_t address, uint32_t value);

  void save_snapshot(std::vector<uint8_t>& out) const;
  void load_snapshot(SnapshotReader& in);

  uint8_t active = 0;
  uint64_t rom_size = 0;
  uint32_t command = 0;
  uint32_t source = 0;
  uint32_t dest = 0;
  uint32_t size = 0;
  uint32_t map_count = 0;
  uint32_t mapped_end = 0;
  uint32_t pages[16] = {};

 private:
  uint32_t register_value(uint32_t select) const;
  void set_register(uint32_t select, uint32_t value);
  bool map();
};

// The mapper's section fields (the stream refuses an active mapper).
template <class V, class T>
void describe_rom_mapper(V& v, T& m) {
  v.flag(m.active);
  v.u64(m.rom_size);
  v.u32(m.command);
  v.u32(m.source);
  v.u32(m.dest);
  v.u32(m.size);
  v.u32(m.map_count);
  v.u32(m.mapped_end);
  fields::u32s(v, m.pages);
}

}  // namespace gba
