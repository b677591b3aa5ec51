#include "product/image_digests.h"
#include "product/local_selection.h"
#include "product/selection_art_pack.h"

namespace quor {

SelectionArtIdentity supported_selection_art_identity() {
  SelectionArtIdentity identity;
  identity.rom_sha256 = kJpRomSha256;
  // The cartridge stores the select's grid with 255 for an empty cell.
  for (int c = 0; c < kRosterCells; ++c) identity.roster_grid[c] = static_cast<uint8_t>(kRosterGrid[c]);
  return identity;
}

}  // namespace quor
