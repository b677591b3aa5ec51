// Battery-backed cartridge memory: SRAM, Flash (command machine, ID, banks)
// and the bit-serial EEPROM, plus the "SAV0" savestate payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/snapshot_io.h"
#include "machine/state_fields.h"

namespace gba {

// The machine-state stream's bounds of the media's blocks.
inline constexpr uint32_t kStateSramBound = 131072;
inline constexpr uint32_t kStateFlashBound = 131072;
inline constexpr uint32_t kStateEepromBitsBound = 128;

class GbaSaveMedia {
 public:
  static constexpr uint64_t kEepromMax = 8192;
  static constexpr size_t kEepromMaxBits = 81;  // 14-bit write request
  // A section's bounds of the blocks.
  static constexpr uint64_t kSramMax = 0x10000;
  static constexpr uint64_t kFlashMax = 0x20000;

  GbaSaveMedia();

  void configure_sram(uint64_t size);
  void configure_flash(uint64_t size);
  void configure_eeprom(uint64_t size);

  // Battery images: false when the medium is absent, bytes is null with a
  // non-zero length, or the image is larger than the medium.
  bool load_sram(const uint8_t* bytes, size_t length);
  bool load_flash(const uint8_t* bytes, size_t length);
  bool load_eeprom(const uint8_t* bytes, size_t length);
  std::vector<uint8_t> sram_bytes() const;
  std::vector<uint8_t> flash_bytes() const;
  std::vector<uint8_t> eeprom_bytes() const;

  uint8_t sram_read(uint32_t offset) const;
  void sram_write(uint32_t offset, uint8_t value);
  uint8_t flash_read(uint32_t offset) const;
  void flash_write(uint32_t offset, uint8_t value);
  uint16_t eeprom_read_bit();
  void eeprom_write_bit(uint32_t value);
  // DMA length hint: 9/73 bits mean 6-bit addressing, 17/81 mean 14-bit.
  // True when the part was switched.
  bool eeprom_adopt_request(uint32_t bits);

  void save_snapshot(std::vector<uint8_t>& out) const;
  // Validates the whole payload before changing anything; a refused payload
  // leaves every medium as it was, clears reader.ok and returns false.
  bool load_snapshot(SnapshotReader& reader, std::string* error = nullptr);

  uint8_t sram_present = 0;
  uint64_t sram_size = 0;
  std::vector<uint8_t> sram;
  uint8_t eeprom_present = 0;
  uint8_t dirty = 0;
  uint64_t write_count = 0;
  uint64_t eeprom_size = 0;
  uint32_t eeprom_address_bits = 0;
  uint32_t eeprom_address_mask = 0;
  uint8_t eeprom[kEepromMax];
  std::vector<uint8_t> eeprom_bits;
  uint8_t eeprom_reading = 0;
  uint32_t eeprom_read_address = 0;
  uint32_t eeprom_read_position = 0;
  uint8_t flash_present = 0;
  uint64_t flash_size = 0;
  uint32_t flash_banks = 1;
  uint8_t flash_maker = 0xC2;
  uint8_t flash_device = 0x09;
  uint8_t flash_state = 0;
  uint8_t flash_id_mode = 0;
  uint8_t flash_bank = 0;
  std::vector<uint8_t> flash;

 private:
  void eeprom_reset_stream();
};

// Field lists of the media (machine/state_fields.h), in the stream's order
// SRAM, EEPROM, Flash and a section's EEPROM, Flash, SRAM. S is GbaSaveMedia
// or a staging struct with the same names whose blocks are views.

template <class V, class S>
void describe_sram(V& v, S& s) {
  v.flag(s.sram_present);
  v.u64(s.sram_size);
  fields::vector<kStateSramBound, GbaSaveMedia::kSramMax>(v, s.sram);
}

template <class V, class S>
void describe_eeprom(V& v, S& s) {
  v.flag(s.eeprom_present);
  v.flag(s.dirty);
  v.u64(s.eeprom_size);
  v.u32(s.eeprom_address_bits);
  v.u32(s.eeprom_address_mask);
  v.bytes(s.eeprom, GbaSaveMedia::kEepromMax);
  fields::vector<kStateEepromBitsBound, GbaSaveMedia::kEepromMaxBits>(v, s.eeprom_bits);
  v.flag(s.eeprom_reading);
  v.u32(s.eeprom_read_address);
  v.u32(s.eeprom_read_position);
}

template <class V, class S>
void describe_flash(V& v, S& s) {
  v.flag(s.flash_present);
  v.u64(s.flash_size);
  v.u32(s.flash_banks);
  v.u8(s.flash_maker);
  v.u8(s.flash_device);
  v.u8(s.flash_state);
  v.flag(s.flash_id_mode);
  v.u8(s.flash_bank);
  fields::vector<kStateFlashBound, GbaSaveMedia::kFlashMax>(v, s.flash);
}

}  // namespace gba
