// Guest addresses of the Japanese cartridge that the combat driver, its status command and the
// selection-art import read and write. The fixture cartridge (tests/fixtures/carts/jp) puts its
// program at the same addresses.
#pragma once

#include <cstdint>

namespace quor::jp {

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
