// The selection-art pack ("QUORJP1"): the Japanese select screen and three pictures per fighter
// in GBA 15-bit colour, with the digest of the cartridge they came from and its roster grid.
// quorduel writes it (quorduel/selection_art_writer.h); the game host loads it here.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace quor {

inline constexpr char kPackMagic[8] = {'Q', 'U', 'O', 'R', 'J', 'P', '1', '\0'};
inline constexpr uint32_t kPackScreenWidth = 240;
inline constexpr uint32_t kPackScreenHeight = 160;
inline constexpr uint32_t kPackImageCount = 91;
inline constexpr uint32_t kPackHeaderSize = 84;  // magic, sizes, count, digest, grid
inline constexpr uint32_t kPackDigestOffset = 20;
inline constexpr uint32_t kPackGridOffset = 52;
inline constexpr uint32_t kPackRecordHeader = 12;  // id, width, height
// Image ids: the background, and base + fighter for fighters 0 to 29.
inline constexpr uint32_t kBackgroundImage = 0;
inline constexpr uint32_t kFighterImageBases[3] = {100, 200, 300};
inline constexpr uint32_t kPackFighters = 30;
inline constexpr uint16_t kTransparentPixel = 0x8000;  // bit 15 set: not drawn

// Pixels are GBA colours (red in bits 0-4, green 5-9, blue 10-14), row-major.
struct SelectionImage {
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> pixels;
};

struct SelectionArtStore {
  std::map<uint32_t, SelectionImage> images;
  std::vector<uint16_t> surface;  // 240 x 160, the select overlay's composition
};

// What a pack must have been made from.
struct SelectionArtIdentity {
  std::string rom_sha256;  // lower-case hex; empty matches nothing
  uint8_t roster_grid[32] = {};
};

// The supported Japanese cartridge (build setting) and the roster grid of the select.
SelectionArtIdentity supported_selection_art_identity();

// Reads and checks the whole pack into the store; throws std::runtime_error with the pack's
// messages. The two-argument form checks against supported_selection_art_identity().
void load_selection_art_pack(SelectionArtStore& store, const std::string& path);
void load_selection_art_pack(SelectionArtStore& store, const std::string& path, const SelectionArtIdentity& expected);

// Little-endian u32; a short read throws "Truncated JP selection art pack".
uint32_t read_pack_u32(std::istream& in);

}  // namespace quor
