// The combat module's two exports; everything else of the module stays hidden (quorduel.version).
// The digests of the images this build accepts come from quorduel_identity.h.
#include "product/jp_combat_request.h"
#include "quorduel/jp_art_import.h"
#include "quorduel/jp_combat.h"
#include "quorduel_identity.h"

namespace {

quor::JpModuleIdentity module_identity() {
  quor::JpModuleIdentity id;
  id.jp_rom_sha1 = QUOR_MODULE_JP_ROM_SHA1;
  id.jp_rom_sha256 = QUOR_MODULE_JP_ROM_SHA256;
  id.bios_sha1 = QUOR_MODULE_BIOS_SHA1;
  return id;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t QuorRunJpCombat(const quor::JpCombatRequest* request) {
  return quor::run_jp_combat(request, module_identity());
}

extern "C" __attribute__((visibility("default"))) int QuorImportJpSelectionArt(const char* jp_rom_path,
                                                                               const char* bios_path,
                                                                               const char* pack_path) {
  return quor::import_jp_selection_art(jp_rom_path, bios_path, pack_path, module_identity());
}
