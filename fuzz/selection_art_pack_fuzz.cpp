// Selection-art packs ("QUORJP1"): a refused pack throws with its message and
// leaves the store as it was; an accepted one, written again, loads to the
// same store.
#include <stdexcept>

#include "fuzz_files.h"
#include "product/selection_art_pack.h"
#include "quorduel/selection_art_writer.h"

namespace {

// Loads the input as a pack over a known non-empty store, rewrites the accepted images as a new
// pack, and loads that over an equal starting store for comparison. Loader and writer share one
// fixed identity, so a pack written here matches what the loader is told to expect. Input and
// rewritten pack both pass through files in the scratch folder.
quor::SelectionArtIdentity identity() {
  quor::SelectionArtIdentity id;
  id.rom_sha256 = std::string(64, 'a');
  for (int i = 0; i < 32; ++i) id.roster_grid[i] = static_cast<uint8_t>(i < 30 ? i : 0xFF);
  return id;
}

bool same(const quor::SelectionArtStore& a, const quor::SelectionArtStore& b) {
  if (a.surface != b.surface || a.images.size() != b.images.size()) return false;
  // The size check above lets j advance with i without an end test of its own.
  for (auto i = a.images.begin(), j = b.images.begin(); i != a.images.end(); ++i, ++j) {
    if (i->first != j->first || i->second.id != j->second.id || i->second.width != j->second.width ||
        i->second.height != j->second.height || i->second.pixels != j->second.pixels)
      return false;
  }
  return true;
}

std::vector<quor::SelectionImage> images_of(const quor::SelectionArtStore& store) {
  std::vector<quor::SelectionImage> out;
  for (const auto& [id, image] : store.images) out.push_back(image);
  return out;
}

tessel::fuzz::Bytes pack_of(const std::vector<quor::SelectionImage>& images) {
  // The writer takes the digest as raw bytes while the identity holds hex text: 64 'a' digits
  // spell 32 bytes of 0xAA, so the two must change together.
  uint8_t digest[32];
  for (uint8_t& b : digest) b = 0xAA;
  const quor::SelectionArtIdentity id = identity();
  return quor::serialize_selection_art_pack(digest, id.roster_grid, images);
}

// A store holding something, so that a change shows.
quor::SelectionArtStore starting_store() {
  quor::SelectionArtStore store;
  store.surface.assign(240 * 160, 0x1234);
  store.images[0] = quor::SelectionImage{0, 1, 1, {0x7FFF}};
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::fuzz;
  const std::string path = scratch().put("art.pack", data, size);
  quor::SelectionArtStore store = starting_store();
  // Only std::runtime_error counts as a refusal; any other exception escapes and ends the process.
  try {
    quor::load_selection_art_pack(store, path, identity());
  } catch (const std::runtime_error& e) {
    check(e.what()[0] != '\0', "a refused pack names its error");
    check(same(store, starting_store()), "a refused pack changes nothing", e.what());
    return 0;
  }
  const Bytes again = pack_of(images_of(store));
  const std::string path2 = scratch().put("again.pack", again.data(), again.size());
  // Starting from the same contents as the first load keeps leftovers from causing a false
  // difference.
  quor::SelectionArtStore reloaded = starting_store();
  try {
    quor::load_selection_art_pack(reloaded, path2, identity());
  } catch (const std::runtime_error& e) {
    fail("a written pack loads", e.what());
  }
  check(same(store, reloaded), "an accepted pack round-trips");
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  std::vector<quor::SelectionImage> images;
  images.push_back(quor::SelectionImage{quor::kBackgroundImage, 240, 160, std::vector<uint16_t>(240 * 160, 0x0421)});
  for (uint32_t base : quor::kFighterImageBases) {
    for (uint32_t f = 0; f < quor::kPackFighters; ++f) {
      std::vector<uint16_t> pixels(4 * 3);
      // The sum varies with image and position, so swapped images or pixels would show; the mask
      // keeps bit 15 clear.
      for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>((base + f + i) & 0x7FFF);
      pixels[0] = quor::kTransparentPixel;
      images.push_back(quor::SelectionImage{base + f, 4, 3, pixels});
    }
  }
  seeds.push_back(pack_of(images));
}
