/*
 * Turns resources of the donor cartridge and a captured screen into one pack of pictures and puts
 * it on disk. The data runs one way: capture and cartridge become images, the images together with
 * the cartridge's digest and roster grid become bytes, and the bytes become a file. The disk is
 * touched only once the whole pack is in memory, so input that is refused leaves an installed pack
 * alone.
 */
#include "quorduel/selection_art_writer.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/byte_codec.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "product/jp_cartridge.h"
#include "quorduel/art_import_support.h"
#include "quorduel/donor_image.h"

namespace quor {

namespace {

constexpr size_t kCaptureBytes = size_t{kPackScreenWidth} * kPackScreenHeight * 3;

// Takes lowercase digits only: 'c' gives 12, while 'C' would come out negative.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Bank and index of the tiles and palette of each fighter picture.
struct ArtSource {
  uint32_t tile_bank, tile_index, palette_bank, palette_index, sprite;
};

// The first series is split over two banks at fighter 20, with the palettes behind the tiles in
// both: fighter 5 takes tiles 5 and palette 25 of the low bank, fighter 25 tiles 5 and palette 15
// of the high one. The second series pairs tiles 22 + i with palette 52 + i, and the last shares
// palette 15 among its fighters.
ArtSource fighter_art(uint32_t series, uint32_t i) {
  switch (series) {
    case 0:
      return i < 20 ? ArtSource{jp::kPortraitBankLow, i, jp::kPortraitBankLow, i + 20, jp::kSprite100Series}
                    : ArtSource{jp::kPortraitBankHigh, i - 20, jp::kPortraitBankHigh, i - 10, jp::kSprite100Series};
    case 1:
      return {jp::kFighterArtBank, 22 + i, jp::kFighterArtBank, 52 + i, jp::kSprite200Series};
    default:
      return {jp::kFighterArtBank, 82 + i, jp::kFighterArtBank, 15, jp::kSprite300Series};
  }
}

}  // namespace

std::vector<SelectionImage> build_selection_images(DonorRom& rom, const std::vector<uint8_t>& capture) {
  require(capture.size() == kCaptureBytes, "Unexpected selector capture dimensions");
  std::vector<SelectionImage> images;
  images.reserve(kPackImageCount);
  images.push_back(build_select_background(rom, capture));
  for (uint32_t i = 0; i < kPackFighters; ++i) {
    for (uint32_t series = 0; series < 3; ++series) {
      const ArtSource s = fighter_art(series, i);
      const std::vector<uint8_t>& tiles = donor_resource(rom, s.tile_bank, s.tile_index);
      const std::vector<uint8_t>& palette = donor_resource(rom, s.palette_bank, s.palette_index);
      images.push_back(assemble_donor_sprite(rom, kFighterImageBases[series] + i, s.sprite, tiles, palette));
    }
  }
  return images;
}

// The header is 84 bytes: 8 of magic, three 32-bit numbers, then 32 bytes each for digest and
// grid. An image adds 12 bytes and two per pixel.
std::vector<uint8_t> serialize_selection_art_pack(const uint8_t rom_sha256[32], const uint8_t roster_grid[32],
                                                  const std::vector<SelectionImage>& images) {
  std::vector<uint8_t> out(kPackMagic, kPackMagic + 8);
  base::append_le32(out, kPackScreenWidth);
  base::append_le32(out, kPackScreenHeight);
  base::append_le32(out, static_cast<uint32_t>(images.size()));
  out.insert(out.end(), rom_sha256, rom_sha256 + 32);
  out.insert(out.end(), roster_grid, roster_grid + 32);
  for (const SelectionImage& image : images) {
    base::append_le32(out, image.id);
    base::append_le32(out, image.width);
    base::append_le32(out, image.height);
    for (uint16_t p : image.pixels) base::append_le16(out, p);
  }
  return out;
}

std::vector<uint8_t> selection_art_pack_bytes(DonorRom& rom, const std::vector<uint8_t>& capture) {
  const std::vector<SelectionImage> images = build_selection_images(rom, capture);
  const std::string hex =
      digest_hex(rom.bytes.data(), rom.bytes.size(), tessel::platform::DigestAlgorithm::sha256, 32);
  uint8_t digest[32];
  // Two digits make one byte, the first being the high half: "a3" becomes 10 * 16 + 3 = 163.
  for (size_t i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  // Checked before the pointer to the grid is formed, since the serializer copies 32 bytes from it
  // without knowing the cartridge's length.
  require(rom.bytes.size() >= jp::kRosterGrid + jp::kRosterGridSize, "Missing donor grid");
  return serialize_selection_art_pack(digest, rom.bytes.data() + jp::kRosterGrid, images);
}

void build_selection_art_pack(DonorRom& rom, const std::vector<uint8_t>& capture, const std::string& pack_path) {
  const std::vector<uint8_t> bytes = selection_art_pack_bytes(rom, capture);
  const std::filesystem::path target(pack_path);
  const std::string prefix = target.filename().string() + ".pending-";
  remove_stale_process_files(target.has_parent_path() ? target.parent_path().string() : ".", prefix, {""});
  // The process id keeps two importers running at once from writing to the same pending file.
  const std::string pending = pack_path + ".pending-" + std::to_string(tessel::platform::process_id());

  bool written = false;
  if (std::FILE* f = std::fopen(pending.c_str(), "wb")) {
    written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose flushes what is still buffered, so its result counts too; it stands first so that the
    // file is closed even after a short write.
    written = std::fclose(f) == 0 && written;
  }
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(pending, ignored);
    throw std::runtime_error("Cannot write local selector art");
  }
  if (!tessel::platform::replace_file_durable(pending, pack_path)) {
    std::filesystem::remove(pending);  // a failure here is reported as a file-system error
    throw std::runtime_error("Cannot install local selector art");
  }
  std::fprintf(stderr, "Imported JP selection art locally: %zu images, %zu bytes\n", size_t{kPackImageCount},
               bytes.size());
}

}  // namespace quor
