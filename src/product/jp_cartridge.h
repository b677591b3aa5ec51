// Guest addresses and ROM offsets of the Japanese (Orvane) cartridge: what the combat driver,
// its status command and the selection-art import read, write and hook. The fixture cartridge
// (tests/fixtures/carts/jp) puts its program at the same addresses, and the data tools/jp_fixture
// writes at the same offsets.
#pragma once

#include <cstdint>

namespace quor::jp {

// ROM layout.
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

// Thumb routines.
constexpr uint32_t kInputRoutinePc = 0x08002654;      // hooked: "quor.jp-two-inputs"
constexpr uint32_t kRightSideRoutinePc = 0x08003418;  // hooked in versus: "quor.jp-local-right"
constexpr uint32_t kStoreKeysPc = 0x080025C0;         // r0 = input block, r1 = key mask
constexpr uint32_t kHumanRightPc = 0x08003C78;        // r0 = record + 140, r1 = player 2's block
constexpr uint32_t kRightRecordOffset = 140;

// IWRAM words.
constexpr uint32_t kFightState = 0x03000CBC;
constexpr uint32_t kSubstate = 0x03000DDC;
constexpr uint32_t kStateWord2 = 0x03000C34;
constexpr uint32_t kInputBlock1 = 0x03000C40;
constexpr uint32_t kInputBlock2 = 0x03000C78;
constexpr uint32_t kRound = 0x03000CEE;
constexpr uint32_t kFighter1Byte = 0x03000CFE;
constexpr uint32_t kFighter2Byte = 0x03000D5E;
constexpr uint32_t kHp1 = 0x03000D04;
constexpr uint32_t kHp2 = 0x03000D64;
constexpr uint32_t kBattleInput1 = 0x03000D14;
constexpr uint32_t kBattleInput2 = 0x03000D74;
constexpr uint32_t kMatchFlag = 0x03007630;
constexpr uint32_t kMatchMode = 0x03007631;
constexpr uint32_t kChosenFighters = 0x030075F0;  // + side
constexpr uint32_t kSideByteA = 0x030075F2;       // + side
constexpr uint32_t kSideByteB = 0x030075F6;       // + side
constexpr uint32_t kSideGauges = 0x03007604;      // + 4 * side + j, j = 0..2
constexpr uint32_t kSideByteC = 0x03007620;       // + side
constexpr uint32_t kTrailer1 = 0x030075F4;
constexpr uint32_t kTrailer2 = 0x030075F5;

// Fight-state values.
constexpr uint32_t kStateVersus = 4;
constexpr uint32_t kStateTraining = 8;
constexpr uint32_t kStateSelector = 21;
constexpr uint32_t kSelectorReady = 8;  // substate once the selector is drawn

// Selection-art capture.
constexpr uint32_t kSelectorClearFrom = 0x0300766C;
constexpr uint32_t kSelectorClearBytes = 13;
constexpr uint32_t kSelectorRecords = 0x030011C0;  // 28 records of 32 bytes

// Calls into the cartridge from host code return to this sentinel.
constexpr uint32_t kJpSentinelReturn = 0x03007F00;

}  // namespace quor::jp
