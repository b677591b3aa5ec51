// The art the fixture Japanese cartridge's own program shows: its character-select screen and
// everything of the fight scene. tests/fixtures/carts/jp/jp_fight.s copies these blocks from the
// ROM offsets below (its ART_ constants name the same places).
#pragma once

#include <cstdint>
#include <vector>

namespace quor::fixture {

constexpr uint32_t kArtSelector = 0x100000;         // 240 x 160 GBA colours: the select screen (mode 3)
constexpr uint32_t kArtBgPalette = 0x113000;        // 256 colours
constexpr uint32_t kArtBgTiles = 0x113200;          // 512 tiles, see below
constexpr uint32_t kArtStageMap = 0x117200;         // 32 x 32 map entries of the stage
constexpr uint32_t kArtFighterPalettes = 0x117A00;  // 16 colours per fighter, then the 30 alternates
constexpr uint32_t kArtFlashPalette = 0x118200;     // 16 colours of a fighter that was hit
constexpr uint32_t kArtNames = 0x118300;            // per fighter 16 bytes: the name left-aligned in 6
                                                    // characters and a zero, twice (then right-aligned)
constexpr uint32_t kArtPoses = 0x120000;            // per fighter 512 object tiles: 8 poses of 64
constexpr uint32_t kArtEnd = 0x198000;

// Background tile numbers: the font (characters 32 to 95), the hit-point bar filled by 0 to 8
// pixels, the big digits (four tiles each: top left, top right, bottom left, bottom right) and
// the stage. Palette banks: 0 white text, 1 gold text, 2 the bar, 3 red text, 4 the stage.
constexpr uint32_t kFontTile = 0;
constexpr uint32_t kBarTile = 64;
constexpr uint32_t kBigDigitTile = 80;
constexpr uint32_t kStageTile = 128;
constexpr uint32_t kBgTiles = 512;

// The select screen in GBA colours, and as the RGB capture the selection-art import takes of it.
std::vector<uint16_t> make_selector_picture();

// Writes the program's art into an 8 MiB image at the offsets above.
void fill_program_art(std::vector<uint8_t>& image);

}  // namespace quor::fixture
