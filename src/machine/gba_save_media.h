// Battery-backed cartridge memory: SRAM, Flash (command machine, ID, banks)
// and the bit-serial EEPROM, plus the "SAV0" savestate payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/snapshot_io.h"

namespace gba {

class GbaSaveMedia {
 public:
  static constexpr uint64_t kEepromMax = 8192;
  static constexpr size_t kEepromMaxBits = 81;  // 14-bit write request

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

}  // namespace gba
