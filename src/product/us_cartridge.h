// Guest addresses and entry PCs of the US cartridge that the front-end reads, writes and hooks.
// The fixture cartridge of tests/fixtures/carts/us places its code and data at the same places.
#pragma once

#include <cstdint>

namespace quor::us {

// Hooked routines (all Thumb).
constexpr uint32_t kTwoLocalInputsPc = 0x08000860;     // player-1 input routine
constexpr uint32_t kPlayer2InputPc = 0x08000934;       // player-2 input routine
constexpr uint32_t kTwoLocalSelectionsPc = 0x0802D704; // select scene, once per frame
constexpr uint32_t kLocalFighterInputPc = 0x08004574;
constexpr uint32_t kLocalSelectBeginPc = 0x0802A684;
constexpr uint32_t kCursorFeedbackPc = 0x08001F44;     // plays a menu sound, r0 = sound id
constexpr uint32_t kCursorFeedbackSound = 14;

// Host-to-guest calls return to this sentinel.
constexpr uint32_t kSentinelReturn = 0x03007F00;

// Front-end state words (IWRAM).
constexpr uint32_t kStateWord = 0x03000F48;
constexpr uint32_t kSubstateWord = 0x030000B0;
constexpr uint32_t kSceneWord = 0x03000090;  // 7 on entering the JP select, 4 on leaving
constexpr uint32_t kMenuByte1 = 0x03000533;
constexpr uint32_t kMenuByte2 = 0x03000534;
constexpr uint32_t kMenuReadyByte = 0x03000536;
constexpr uint32_t kControlByte = 0x03000556;
constexpr uint32_t kModeByte = 0x030075D0;
constexpr uint32_t kLinkByte = 0x03007610;
constexpr uint32_t kFighter1Byte = 0x03007620;
constexpr uint32_t kFighter2Byte = 0x03007621;
constexpr uint32_t kSoundBusyByte = 0x03007644;

// Battle input and hit points.
constexpr uint32_t kBattleInput1 = 0x0300054C;
constexpr uint32_t kBattleInput2 = 0x030005B0;
constexpr uint32_t kBattleInput2Quick = 0x030005B4;
constexpr uint32_t kBattleInput2Pressed = 0x030005B8;
constexpr uint32_t kHitPoints1 = 0x0300053E;
constexpr uint32_t kHitPoints2 = 0x030005A2;

// Values of the state word.
constexpr uint32_t kStateTitle = 1;
constexpr uint32_t kStateTitleMenu = 2;
constexpr uint32_t kStateMainMenu = 4;
constexpr uint32_t kStateVersusSelect = 7;
constexpr uint32_t kStateBattle = 9;
constexpr uint32_t kStateSelect = 11;
constexpr uint32_t kStateOnline = 12;

// The menu label rewritten while the main menu shows (OBJ tiles 196 to 213).
constexpr uint32_t kObjTiles = 0x06010000;
constexpr uint32_t kMenuLabelFirst = 0x06011880;
constexpr uint32_t kMenuLabelSize = 576;
constexpr uint32_t kMenuLabelTile = 196;

// Where each player's input state lives in the guest.
struct GuestInputAddresses {
  uint32_t current, previous, pressed, released, repeat, quick, counters, history;
};
constexpr GuestInputAddresses kPlayerInput[2] = {
    {0x03000F44, 0x030004D0, 0x0300001C, 0x03000600, 0x03000F6C, 0x030004C8, 0x030000A0, 0x03000070},
    {0x03000F74, 0x0300060C, 0x030004EC, 0x03000F68, 0x03000098, 0x030004CC, 0x030004E0, 0x03000F80},
};

}  // namespace quor::us
