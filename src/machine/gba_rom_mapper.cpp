/*
 * Presents the first 8 KiB of the cartridge as sixteen 512-byte pages, each holding the image
 * offset it reads from. Guest register writes pass through set_register(), where command 1 or 17
 * makes map() point a run of pages at source. Whether the mapper is active is settled by
 * configure() and again by load_snapshot(); while it is inactive, register writes are dropped.
 */
#include "machine/gba_rom_mapper.h"

#include <algorithm>

namespace gba {

void GbaRomMapper::configure(const uint8_t* image, uint64_t length) {
  rom_size = length;
  // Set before reset(), which builds the boot mapping only for an active mapper. An image of
  // exactly 32 MiB stays inactive.
  active = (image != nullptr && length > 0x2000000 && image[0xAC] == 'M') ? 1 : 0;
  reset();
}

void GbaRomMapper::reset() {
  for (auto& p : pages) p = 0;
  command = source = dest = 0;
  size = 0x1000;
  map_count = 0;
  mapped_end = 0;
  if (!active) return;
  // Boot mapping: the first 4 KiB identity, then the image shifted by a page.
  for (uint32_t i = 0; i < 8; ++i) pages[i] = i * kPage;
  mapped_end = 0x1000;
  source = 0x200;
  dest = 0x1000;
  // Cartridge offset 0x1000 therefore reads image offset 0x200, and the mapping ends at 0x200 +
  // 0x1000 = 0x1200.
  for (uint32_t i = 0; i < 8; ++i) pages[8 + i] = source + i * kPage;
  mapped_end = 0x1200;
}

uint32_t GbaRomMapper::register_value(uint32_t select) const {
  switch (select) {
    case 0x0: return command;
    case 0x4: return source;
    case 0x8: return dest;
    case 0xC: return size >> 9;
    default: return 0;
  }
}

void GbaRomMapper::set_register(uint32_t select, uint32_t value) {
  switch (select) {
    case 0x0:
      command = value;
      // The command is stored even when map() refuses it; only successful mappings are counted.
      if ((value == 1 || value == 17) && map()) ++map_count;
      break;
    case 0x4: source = value & 0x3FFFFFF; break;
    case 0x8: dest = value & 0x7FFFFF; break;
    case 0xC:
      if (value != 0) size = value << 9;
      break;
    default: break;
  }
}

bool GbaRomMapper::map() {
  // Both must be multiples of 0x200 up to 0x1E00. With dest 0x1000, size 0x1000 ends at 0x1FFF and
  // fills pages 8 to 15, while 0x1200 is refused. source is not checked here, since translate()
  // tests the final offset against the image.
  if ((dest & ~0x1E00u) != 0 || (size & ~0x1E00u) != 0 || size == 0) return false;
  if (dest + size - 1 >= kWindow) return false;
  for (uint32_t i = 0; i < size / kPage; ++i) pages[(dest / kPage + i) & 15] = source + kPage * i;
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(source) + size, 0xFFFFFFFFu);
  mapped_end = std::max<uint32_t>(mapped_end, static_cast<uint32_t>(end));
  return true;
}

void GbaRomMapper::write_u16(uint32_t address, uint16_t value) {
  if (!active) return;
  const uint32_t select = address & 0x3C;
  set_register(select, (register_value(select) & 0xFFFF0000u) | value);
}

void GbaRomMapper::write_u32(uint32_t address, uint32_t value) {
  if (!active) return;
  set_register(address & 0x3C, value);
}

void GbaRomMapper::save_snapshot(std::vector<uint8_t>& out) const {
  fields::SectionWriter w(out);
  describe_rom_mapper(w, *this);
}

void GbaRomMapper::load_snapshot(SnapshotReader& in) {
  // Reading the fields overwrites rom_size with the saved size, so the current one is kept for the
  // comparison and put back.
  const uint64_t image_size = rom_size;
  fields::SectionReader r(in);
  describe_rom_mapper(r, *this);
  const bool was_active = active != 0;
  const uint64_t saved_size = rom_size;
  rom_size = image_size;
  // Keeps the current image's size: the pages only make sense for it.
  if (was_active && saved_size == rom_size && rom_size > 0x2000000) {
    active = 1;
  } else {
    active = 0;
    reset();
  }
}

}  // namespace gba
