// The fixture cartridge's thirty fighters: their names, colours and pictures (poses for the
// fight, a portrait, an emblem, a name plate and a roster icon), all drawn from simple shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jp_fixture/fixture_canvas.h"

namespace quor::fixture {

constexpr uint32_t kFighters = 30;

// Colour indices of a fighter's 16-colour palette.
enum FighterColour : uint8_t {
  kOutline = 1,
  kSkin,
  kSkinShade,
  kHair,
  kHairShade,
  kOutfit,
  kOutfitShade,
  kTrim,
  kEyeWhite,
  kGlove,
  kHighlight,
  kAuraLight,
  kAuraMid,
  kAuraDark,
  kHidden,  // pixels an earlier sprite part covers: they show only when parts are drawn out of order
};

// At most six letters.
std::string fighter_name(uint32_t fighter);
// 16 colours; `alternate` is the second player's set when both pick the same fighter. Every
// fifth entry carries bit 15, which a reader must mask off.
std::vector<uint16_t> fighter_palette(uint32_t fighter, bool alternate = false);

// Fight poses, 64 x 64 with the feet on the bottom row and the body centred, facing right;
// kKnockedOut is 64 x 32, lying.
enum Pose : uint32_t { kStand, kWalk1, kWalk2, kPunch, kKick, kJump, kHurt, kKnockedOut, kPoseCount };
Canvas fighter_pose(uint32_t fighter, Pose pose);

// Select pictures: portrait 96 x 76 (facing right, in the right part), emblem 72 x 32
// (chevrons pointing right), name plate 48 x 16 (the name on its top eight rows, plate colours),
// roster icon 16 x 24.
Canvas fighter_portrait(uint32_t fighter);
Canvas fighter_emblem(uint32_t fighter);
Canvas fighter_plate(uint32_t fighter);
Canvas fighter_icon(uint32_t fighter);
// The palette every name plate shares.
std::vector<uint16_t> plate_palette();

}  // namespace quor::fixture
