// The selection art built from the fixture Japanese cartridge, as a loaded pack holds it.
#pragma once

#include "jp_fixture/jp_fixture_image.h"
#include "product/selection_art_pack.h"
#include "quorduel/selection_art_writer.h"

namespace quor::fixture {

inline const SelectionArtStore& fixture_selection_store() {
  static const SelectionArtStore store = [] {
    DonorRom rom(make_jp_fixture_image());
    SelectionArtStore s;
    for (auto& image : build_selection_images(rom, make_selector_capture())) {
      const uint32_t id = image.id;
      s.images.emplace(id, std::move(image));
    }
    s.surface.resize(240 * 160);
    return s;
  }();
  return store;
}

}  // namespace quor::fixture
