// QuorImportJpSelectionArt's work: verifies the player's Japanese cartridge and BIOS, runs the
// cartridge headless in the module's own session until its character selector is drawn,
// captures that screen and writes the selection-art pack from it and the cartridge.
#pragma once

#include <string>

#include "quorduel/donor_reader.h"
#include "quorduel/jp_combat_driver.h"
#include "session/native_frame_control.h"

namespace quor {

// What capture_selector works on; published only while the import's session runs.
struct SelectionArtImportContext {
  DonorRom rom;
  std::string pack_path;  // absolute
};

// 0 when the pack was written, 1 when a failure was reported on stderr as
// "Local JP art import: %s\n", otherwise the session's own result.
int import_jp_selection_art(const char* jp_rom_path, const char* bios_path, const char* pack_path,
                            const JpModuleIdentity& identity);

// The import session's native_main. Throws std::runtime_error on every failure.
int capture_selector(tessel::NativeFrameControl& frames);

// The temporary battery save of the import's session, in the pack's folder.
std::string import_save_path(const std::string& absolute_pack_path);

}  // namespace quor
