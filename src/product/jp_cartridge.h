// ROM offsets of the Japanese (Orvane) cartridge that the selection-art import reads. The
// fixture cartridge of tools/jp_fixture places its data at the same offsets.
#pragma once

#include <cstdint>

namespace quor::jp {

constexpr uint32_t kRomSize = 8u * 1024 * 1024;
constexpr uint32_t kRomBase = 0x08000000;  // GBA address of offset 0

// u32 offsets of the resource banks, relative to the table itself; entry b + 1 ends bank b.
constexpr uint32_t kBankTable = 0x787970;
// u32 GBA address of the sprite definition table (one u32 GBA address per sprite number).
constexpr uint32_t kSpriteTablePointer = 0x86374;
// The character-select roster: 8 x 4 fighter numbers, 255 for an empty cell.
constexpr uint32_t kRosterGrid = 0xD7558;
constexpr uint32_t kRosterGridSize = 32;

// Banks and sprites the selection art is made from.
constexpr uint32_t kPortraitBankLow = 17;   // fighters 0-19: tiles i, palettes 20 + i
constexpr uint32_t kPortraitBankHigh = 18;  // fighters 20-29: tiles i - 20, palettes i - 10
constexpr uint32_t kFighterArtBank = 4;     // 200 series: 22 + i / 52 + i; 300 series: 82 + i / 15
constexpr uint32_t kSelectFrameBank = 19;   // tiles 0, map 1, palette 2
constexpr uint32_t kSprite100Series = 0;  // sprite numbers of the three fighter pictures
constexpr uint32_t kSprite200Series = 2;
constexpr uint32_t kSprite300Series = 8;
constexpr uint32_t kFighterCount = 30;

}  // namespace quor::jp
