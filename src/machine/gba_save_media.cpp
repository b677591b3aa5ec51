/*
 * Emulates three kinds of cartridge backup memory in one object: byte-wide SRAM, Flash driven by a
 * command state machine, and an EEPROM that takes and gives one bit per call. A configure call
 * sizes a medium and blanks it to 0xFF, and a load call then lays a battery image over it. A
 * medium that is not present reads as all ones and ignores writes. Changes to any of the three
 * raise the shared dirty flag and write_count. Snapshots pass through the field lists in the
 * header, and loading works on a staging copy.
 */
#include "machine/gba_save_media.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gba {

namespace {


// Address mask for an EEPROM of `size` bytes (8-byte blocks). Parts under
// 8 bytes still address block 0 rather than wrapping the mask to all ones.
uint32_t eeprom_mask_for(uint64_t size) {
  // For example, 512 bytes are 64 blocks and give mask 63, and 8192 bytes are 1024 blocks and give
  // 1023.
  const uint64_t blocks = size >> 3;
  return blocks == 0 ? 0u : static_cast<uint32_t>(blocks - 1);
}

// Six bits reach 64 blocks of 8 bytes, which is exactly 512 bytes. load_snapshot() applies the
// same rule to reject a stored width that does not fit the stored size.
uint32_t eeprom_bits_for(uint64_t size) { return size <= 512 ? 6u : 14u; }

// Both checks come before the fill, so a refused image leaves the old contents intact. An image
// shorter than the medium leaves the rest at 0xFF.
bool load_medium(std::vector<uint8_t>& medium, const uint8_t* bytes, size_t length) {
  if (bytes == nullptr && length != 0) return false;
  if (length > medium.size()) return false;
  std::fill(medium.begin(), medium.end(), 0xFF);
  if (length != 0) std::memcpy(medium.data(), bytes, length);
  return true;
}

}  // namespace

GbaSaveMedia::GbaSaveMedia() {
  std::memset(eeprom, 0xFF, sizeof eeprom);
  // The longest request is 81 bits, so collecting one does not reallocate.
  eeprom_bits.reserve(128);
}

void GbaSaveMedia::configure_sram(uint64_t size) {
  sram_present = 1;
  // Any size other than 32 KiB or 64 KiB falls back to 32 KiB.
  sram_size = (size == 0x8000 || size == 0x10000) ? size : 0x8000;
  sram.assign(sram_size, 0xFF);
  dirty = 0;
}

void GbaSaveMedia::configure_flash(uint64_t size) {
  flash_present = 1;
  dirty = 0;
  flash_size = (size == 0x10000 || size == 0x20000) ? size : 0x20000;
  // One bank per 64 KiB: 0x10000 gives 1 and 0x20000 gives 2.
  flash_banks = static_cast<uint32_t>(flash_size >> 16);
  flash_maker = 0xC2;
  flash_device = flash_size == 0x10000 ? 0x1C : 0x09;
  flash_state = 0;
  flash_id_mode = 0;
  flash_bank = 0;
  flash.assign(flash_size, 0xFF);
}

void GbaSaveMedia::configure_eeprom(uint64_t size) {
  eeprom_present = 1;
  // Zero and oversized requests become the largest part. The array itself has a fixed length, so
  // eeprom_size alone limits which bytes are reachable.
  eeprom_size = (size >= 1 && size <= kEepromMax) ? size : kEepromMax;
  eeprom_address_bits = eeprom_bits_for(eeprom_size);
  eeprom_address_mask = eeprom_mask_for(eeprom_size);
  std::memset(eeprom, 0xFF, sizeof eeprom);
  eeprom_reset_stream();
}

bool GbaSaveMedia::load_sram(const uint8_t* bytes, size_t length) {
  if (!sram_present || !load_medium(sram, bytes, length)) return false;
  dirty = 0;
  return true;
}

bool GbaSaveMedia::load_flash(const uint8_t* bytes, size_t length) {
  if (!flash_present || !load_medium(flash, bytes, length)) return false;
  dirty = 0;
  // Drops a half-entered command, so the next write is not taken as its continuation against the
  // new contents.
  flash_state = 0;
  flash_id_mode = 0;
  flash_bank = 0;
  return true;
}

bool GbaSaveMedia::load_eeprom(const uint8_t* bytes, size_t length) {
  if (!eeprom_present) return false;
  if (bytes == nullptr && length != 0) return false;
  if (length > eeprom_size) return false;
  std::memset(eeprom, 0xFF, sizeof eeprom);
  if (length != 0) std::memcpy(eeprom, bytes, length);
  dirty = 0;
  eeprom_reset_stream();
  return true;
}

std::vector<uint8_t> GbaSaveMedia::sram_bytes() const {
  return sram_present ? sram : std::vector<uint8_t>();
}

std::vector<uint8_t> GbaSaveMedia::flash_bytes() const {
  return flash_present ? flash : std::vector<uint8_t>();
}

std::vector<uint8_t> GbaSaveMedia::eeprom_bytes() const {
  if (!eeprom_present) return {};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(eeprom_size, kEepromMax));
  return std::vector<uint8_t>(eeprom, eeprom + n);
}

uint8_t GbaSaveMedia::sram_read(uint32_t offset) const {
  if (!sram_present || sram.empty()) return 0xFF;
  // The modulo mirrors the memory: on a 32 KiB part, offset 0x8000 reads byte 0.
  return sram[offset % sram.size()];
}

void GbaSaveMedia::sram_write(uint32_t offset, uint8_t value) {
  if (!sram_present || sram.empty()) return;
  uint8_t& b = sram[offset % sram.size()];
  // Rewriting the same value counts as no change, so it does not mark the save dirty.
  if (b != value) {
    b = value;
    ++write_count;
    dirty = 1;
  }
}

uint8_t GbaSaveMedia::flash_read(uint32_t offset) const {
  if (!flash_present) return 0xFF;
  const uint32_t a = offset & 0xFFFF;
  if (flash_id_mode) {
    if (a == 0) return flash_maker;
    if (a == 1) return flash_device;
    return 0xFF;
  }
  // Only 16 bits of offset are visible and the bank supplies the rest: bank 1 with offset 0x1234
  // reads byte 0x11234.
  const uint64_t p = static_cast<uint64_t>(flash_bank) * 0x10000 + a;
  return p < flash.size() ? flash[p] : 0xFF;
}

// Each write advances flash_state by one step. States 0 to 2 take the two unlock writes and then a
// command, 3 to 5 repeat the unlock for an erase, 6 takes the byte to program and 7 the bank
// number. A write that does not fit the sequence returns to state 0.
void GbaSaveMedia::flash_write(uint32_t offset, uint8_t v) {
  if (!flash_present) return;
  const uint32_t a = offset & 0xFFFF;
  // 0xF0 cancels a command and leaves ID mode. In state 6 it must pass through, because there it
  // is data to be programmed.
  if (v == 0xF0 && flash_state != 6) {
    flash_state = 0;
    flash_id_mode = 0;
    return;
  }
  switch (flash_state) {
    case 0:
      flash_state = (a == 0x5555 && v == 0xAA) ? 1 : 0;
      break;
    case 1:
      flash_state = (a == 0x2AAA && v == 0x55) ? 2 : 0;
      break;
    case 2:
      // Set first, so that a wrong address or an unknown command ends the sequence. Command 0x90
      // also stays in state 0, and ID mode then lasts until 0xF0 or a reload.
      flash_state = 0;
      if (a != 0x5555) break;
      if (v == 0x80) flash_state = 3;
      else if (v == 0x90) flash_id_mode = 1;
      else if (v == 0xA0) flash_state = 6;
      else if (v == 0xB0) flash_state = 7;
      break;
    case 3:
      flash_state = (a == 0x5555 && v == 0xAA) ? 4 : 0;
      break;
    case 4:
      flash_state = (a == 0x2AAA && v == 0x55) ? 5 : 0;
      break;
    case 5:
      if (a == 0x5555 && v == 0x10) {
        std::fill(flash.begin(), flash.end(), 0xFF);
        ++write_count;
        dirty = 1;
      } else if (v == 0x30) {
        // Erases the 4 KiB sector holding the address: bank 1 with offset 0x3ABC clears 0x13000 to
        // 0x13FFF.
        const uint64_t start = ((static_cast<uint64_t>(flash_bank) << 16) | (a & 0xF000)) & 0xFFFFFF;
        for (uint64_t p = start; p < start + 0x1000 && p < flash.size(); ++p) flash[p] = 0xFF;
        ++write_count;
        dirty = 1;
      }
      flash_state = 0;
      break;
    case 6: {
      const uint64_t p = static_cast<uint64_t>(flash_bank) * 0x10000 + a;
      if (p < flash.size() && flash[p] != v) {
        flash[p] = v;
        ++write_count;
        dirty = 1;
      }
      flash_state = 0;
      break;
    }
    case 7:
      // With two banks the mask is 1, so a value of 3 selects bank 1. This keeps flash_bank below
      // flash_banks, which load_snapshot() insists on.
      flash_bank = flash_banks < 2 ? 0 : static_cast<uint8_t>(v & (flash_banks - 1));
      flash_state = 0;
      break;
    default:
      flash_state = 0;
      break;
  }
}

void GbaSaveMedia::eeprom_reset_stream() {
  eeprom_bits.clear();
  eeprom_reading = 0;
  eeprom_read_address = 0;
  eeprom_read_position = 0;
}

// Collects a request bit by bit; the first two bits give its kind, 3 for a read and 2 for a write.
// With 6 address bits a read is complete at 9 bits and a write at 73, each counting one closing
// bit whose value is not examined.
void GbaSaveMedia::eeprom_write_bit(uint32_t value) {
  if (!eeprom_present) return;
  eeprom_bits.push_back(static_cast<uint8_t>(value & 1));
  const size_t size = eeprom_bits.size();
  if (size < 2) return;
  const uint32_t n = eeprom_address_bits;
  const uint32_t kind = static_cast<uint32_t>(eeprom_bits[0] << 1 | eeprom_bits[1]);
  auto address = [&]() {
    uint32_t a = 0;
    for (uint32_t i = 0; i < n; ++i) a = a << 1 | eeprom_bits[2 + i];
    return a & eeprom_address_mask;
  };
  if (kind == 3) {
    if (size == n + 3) {
      const uint32_t a = address();
      // Only the bits are cleared here, since a full stream reset would also cancel the read being
      // started.
      eeprom_bits.clear();
      eeprom_read_address = a * 8;
      eeprom_read_position = 0;
      eeprom_reading = 1;
    } else if (size > n + 67) {
      eeprom_reset_stream();
    }
    return;
  }
  if (kind == 2) {
    if (size == n + 67) {
      const uint64_t base = static_cast<uint64_t>(address()) * 8;
      for (uint32_t i = 0; i < 8; ++i) {
        uint8_t byte = 0;
        // Data follows the address, highest bit first. With 6 address bits the first byte comes
        // from bits 8 to 15.
        for (uint32_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | eeprom_bits[2 + n + i * 8 + b]);
        const uint64_t p = base + i;
        if (p < eeprom_size && p < kEepromMax && eeprom[p] != byte) {
          eeprom[p] = byte;
          ++write_count;
          dirty = 1;
        }
      }
      eeprom_reset_stream();
    } else if (size > n + 67) {
      eeprom_reset_stream();
    }
    return;
  }
  // A request starting with 0 is no known kind, so both bits are discarded.
  eeprom_reset_stream();
}

uint16_t GbaSaveMedia::eeprom_read_bit() {
  if (!eeprom_present || !eeprom_reading) return 1;
  const uint32_t k = eeprom_read_position;
  uint16_t bit = 0;
  // A reply is 4 zero bits and then 64 data bits. At k = 13 the data bit is number 9, which is bit
  // 6 of the second byte.
  if (k >= 4 && k < 68) {
    const uint64_t p = static_cast<uint64_t>(eeprom_read_address) + (k - 4) / 8;
    if (p < eeprom_size && p < kEepromMax) bit = (eeprom[p] >> (7 - ((k - 4) & 7))) & 1;
  }
  eeprom_read_position = k + 1;
  if (eeprom_read_position >= 68) {
    eeprom_reading = 0;
    eeprom_read_position = 0;
  }
  return bit;
}

bool GbaSaveMedia::eeprom_adopt_request(uint32_t bits) {
  if (!eeprom_present) return false;
  uint32_t width;
  // The lengths are 2 kind bits, the address, 64 data bits for a write, and a closing bit: 2 + 6 +
  // 1 = 9 and 2 + 6 + 64 + 1 = 73.
  if (bits == 9 || bits == 73) width = 6;
  else if (bits == 17 || bits == 81) width = 14;
  else return false;
  if (width == eeprom_address_bits) return false;
  const uint64_t new_size = width == 6 ? 512 : kEepromMax;
  const uint64_t keep = std::min<uint64_t>(std::min(eeprom_size, new_size), kEepromMax);
  // Bytes common to both sizes survive; everything beyond them becomes 0xFF, whether the part
  // grows or shrinks.
  std::memset(eeprom + keep, 0xFF, kEepromMax - keep);
  eeprom_size = new_size;
  eeprom_address_bits = width;
  eeprom_address_mask = width == 6 ? 63 : 1023;
  // Bits gathered under the old width would be split at the wrong place.
  eeprom_reset_stream();
  return true;
}

void GbaSaveMedia::save_snapshot(std::vector<uint8_t>& out) const {
  // load_snapshot() reads in this same order and may stop after an earlier group, so the order
  // must not change.
  fields::SectionWriter w(out);
  describe_eeprom(w, *this);
  describe_flash(w, *this);
  describe_sram(w, *this);
}

namespace {

[[noreturn]] void bad_state() { throw std::invalid_argument("invalid cartridge save state"); }

}  // namespace

bool GbaSaveMedia::load_snapshot(SnapshotReader& reader, std::string* error) {
  // Reading advances this copy; the caller's reader moves only on success.
  SnapshotReader r = reader;
  try {
    fields::WholeSectionReader p(r, "truncated cartridge save state");
    // Staging copy, committed only when everything checks out; a payload
    // without the Flash or SRAM group keeps that medium.
    GbaSaveMedia s = *this;

    describe_eeprom(p, s);

    if (s.eeprom_size > kEepromMax) bad_state();
    if (s.eeprom_present) {
      if (s.eeprom_size == 0 || s.eeprom_address_bits != eeprom_bits_for(s.eeprom_size) ||
          s.eeprom_address_mask != eeprom_mask_for(s.eeprom_size))
        bad_state();
    } else if (s.eeprom_address_bits != 0 && s.eeprom_address_bits != 6 && s.eeprom_address_bits != 14) {
      bad_state();
    }
    // Stored bits are ORed into addresses and bytes, so a value above 1 would spill into
    // neighbouring bits.
    for (uint8_t bit : s.eeprom_bits)
      if (bit > 1) bad_state();
    if (s.eeprom_read_address > kEepromMax || s.eeprom_read_position > 68) bad_state();

    if (r.remaining() != 0) {
      describe_flash(p, s);
      if (s.flash_size != s.flash.size() || s.flash_state > 7) bad_state();
      if (s.flash_present) {
        if ((s.flash_size != 0x10000 && s.flash_size != 0x20000) || s.flash_banks != (s.flash_size >> 16) ||
            s.flash_bank >= s.flash_banks)
          bad_state();
      } else if (s.flash_banks > 2 || s.flash_bank >= std::max<uint32_t>(s.flash_banks, 1)) {
        bad_state();
      }

      if (r.remaining() != 0) {
        describe_sram(p, s);
        if (s.sram_size != s.sram.size()) bad_state();
        if (s.sram_present && s.sram_size != 0x8000 && s.sram_size != 0x10000) bad_state();
      }
    }
    // Copying a vector does not carry over its reserved capacity.
    s.eeprom_bits.reserve(128);
    *this = std::move(s);
    reader = r;
    return true;
  } catch (const std::invalid_argument& e) {
    if (error) *error = e.what();
    reader.ok = 0;
    return false;
  }
}

}  // namespace gba
