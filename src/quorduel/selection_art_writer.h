// Builds the selection-art pack from the donor cartridge and the captured selector screen, and
// installs it through a pending file, so that a reader never sees a half-written pack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "product/selection_art_pack.h"
#include "quorduel/donor_reader.h"

namespace quor {

// The 91 images in file order: 0, then 100 + i, 200 + i, 300 + i for fighters 0 to 29.
std::vector<SelectionImage> build_selection_images(DonorRom& rom, const std::vector<uint8_t>& capture);

// The pack file of these images, made from the cartridge with this SHA-256 and roster grid.
std::vector<uint8_t> serialize_selection_art_pack(const uint8_t rom_sha256[32], const uint8_t roster_grid[32],
                                                  const std::vector<SelectionImage>& images);

// The whole pack file. Throws std::runtime_error.
std::vector<uint8_t> selection_art_pack_bytes(DonorRom& rom, const std::vector<uint8_t>& capture);

// Writes the pack at pack_path through pack_path + ".pending-<pid>", first removing the pending
// files of this pack that writers no longer running left. On any failure the pending file is
// removed, any existing pack stays as it was, and std::runtime_error (or a file-system error of
// "remove") is thrown.
void build_selection_art_pack(DonorRom& rom, const std::vector<uint8_t>& capture, const std::string& pack_path);

}  // namespace quor
