// The Japanese select drawn over the US game's select scene, the selection-art pack behind it,
// and the player names and invitations the commands and the command line hand in.
#include <mutex>

#include "base/state_entry.h"
#include "host/host_overlay.h"
#include "product/front_end.h"
#include "product/joincode/join_code.h"
#include "product/pending_invitation.h"
#include "product/product_game_command.h"
#include "product/product_hooks.h"
#include "product/selection_art_pack.h"
#include "product/select_overlay.h"
#include "product/us_cartridge.h"

namespace quor {

namespace {

SelectionArtStore& art_store() {
  static SelectionArtStore store;
  TESSEL_PROCESS_LIFETIME(store, "the selection art, loaded once and kept for the process");
  return store;
}

bool select_showing(const FrontEnd& fe) {
  return fe.art != nullptr && fe.active && bus_read_u32(us::kStateWord) == us::kStateSelect;
}

}  // namespace

void load_front_end_art(const std::string& pack_path, const std::string& jp_rom_sha256) {
  SelectionArtIdentity expected = supported_selection_art_identity();
  expected.rom_sha256 = jp_rom_sha256;
  SelectionArtStore& store = art_store();
  load_selection_art_pack(store, pack_path, expected);
  FrontEnd& fe = front_end();
  std::lock_guard<std::mutex> lock(fe.mutex);
  fe.art = &store;
}

void selection_overlay_hook(tessel::HostOverlay& overlay) {
  FrontEnd& fe = front_end();
  std::lock_guard<std::mutex> lock(fe.mutex);
  if (!select_showing(fe)) return;
  compose_select_overlay(*fe.art, fe.selection);
  compose_select_notice(*fe.art, fe.notice);
  draw_select_surface(overlay, fe.art->surface);
}

void compose_selector_surface(FrontEnd& fe, std::vector<uint16_t>& surface) {
  surface.assign(240 * 160, 0);
  if (fe.art == nullptr) return;
  // Composed into the caller's surface: the one the overlay hook draws from is left alone.
  std::swap(surface, fe.art->surface);
  compose_select_overlay(*fe.art, fe.selection);
  compose_select_notice(*fe.art, fe.notice);
  std::swap(surface, fe.art->surface);
}

void store_pending_invitation(const std::string& text) {
  put_pending_invitation(format_join_code(parse_join_code(text)));
}

}  // namespace quor
