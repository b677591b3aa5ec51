/*
 * Runs the player's Japanese cartridge unattended to photograph its fighter select screen, then
 * builds the art pack from that picture and the ROM. The import checks both inputs by size and
 * digest, publishes a context and starts the game host with the capture routine as its native
 * main. That routine steers the guest by writing its memory between frames and finds the ROM and
 * pack path through the shared context pointer. The pointer is process-wide, so only one import
 * may run at a time.
 */
#include "quorduel/jp_art_import.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/state_entry.h"
#include "platform/paths.h"
#include "product/jp_cartridge.h"
#include "quorduel/art_import_support.h"
#include "quorduel/jp_combat.h"
#include "quorduel/selection_art_writer.h"
#include "runtime/runtime_abi.h"
#include "selfheal/miss_log.h"
#include "session/run_game.h"
#include "session/run_options.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

constexpr size_t kBiosBytes = 16384;
constexpr uint32_t kBootFrames = 120;
constexpr uint32_t kSelectorFrames = 500;
constexpr uint32_t kSettleFrames = 2;
constexpr uint32_t kSelectorRecordCount = 28;
constexpr size_t kCaptureBytes = 240 * 160 * 3;

// Points at a local of the import function, so it is valid only while that call is active; the
// capture routine refuses to run without it.
SelectionArtImportContext* g_import_context = nullptr;
TESSEL_PROCESS_LIFETIME(g_import_context,
    "set by the selection-art import around its run_game and cleared on every way out");

// A refused frame throws, so the capture never goes on with a guest that has stopped.
void run_frames(tessel::NativeFrameControl& frames, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!frames.run_frame(0x3FF)) throw std::runtime_error("JP selector preparation stopped");
  }
}

// Removes the temporary save and withdraws the context on every way out.
struct ImportCleanup {
  std::string save_path;
  ~ImportCleanup() {
    g_import_context = nullptr;
    // The game host frees the module right after the import.
    tessel::self_heal_remove_abort_handler();
    // The error_code overload is used because an exception must not leave a destructor.
    std::error_code ignored;
    fs::remove(save_path, ignored);
  }
};

}  // namespace

// The prefix, process id and suffix must keep the form the stale-file clean-up searches for, or
// saves of killed imports would stay behind. For process 4321 and /a/b/art.pack the result is
// /a/b/.asset-import-4321.sav.
std::string import_save_path(const std::string& absolute_pack_path) {
  const std::string name = ".asset-import-" + std::to_string(tessel::platform::process_id()) + ".sav";
  return (fs::path(absolute_pack_path).parent_path() / name).string();
}

int capture_selector(tessel::NativeFrameControl& frames) {
  SelectionArtImportContext* context = g_import_context;
  if (context == nullptr) throw std::runtime_error("JP selector preparation stopped");
  run_frames(frames, kBootFrames);
  // No frame runs between these writes, so the guest first sees them as a complete set. They come
  // after the boot frames and force the selector state directly instead of going through the
  // menus.
  bus_write_u32(jp::kFightState, jp::kStateSelector);
  bus_write_u32(jp::kSubstate, 0);
  bus_write_u32(jp::kStateWord2, 0);
  bus_write_u8(jp::kMatchFlag, 1);
  bus_write_u8(jp::kMatchMode, 6);
  bus_write_u8(jp::kChosenFighters, 1);
  bus_write_u8(jp::kChosenFighters + 1, 8);
  for (uint32_t i = 0; i < jp::kSelectorClearBytes; ++i) bus_write_u8(jp::kSelectorClearFrom + i, 0);
  run_frames(frames, kSelectorFrames);
  // The wait is a fixed number of frames, so readiness is tested afterwards; a selector still
  // being set up must not end up in the pack.
  if (bus_read_u32(jp::kSubstate) != jp::kSelectorReady) {
    throw std::runtime_error("JP selector initialization did not finish");
  }
  // Hide the selector's cursors and labels; records 4 to 15 are the portraits' own.
  for (uint32_t k = 0; k < kSelectorRecordCount; ++k) {
    if (k >= 4 && k <= 15) continue;
    // Records are 32 bytes apart and only the first halfword is cleared. This touches records 0 to
    // 3 and 16 to 27, 16 of the 28.
    bus_write_u16(jp::kSelectorRecords + 32 * k, 0);
  }
  // The guest must draw again after the records change, or the capture could still show the
  // cursors.
  run_frames(frames, kSettleFrames);
  const uint8_t* pixels = frames.frame_pixels();
  if (pixels == nullptr) throw std::runtime_error("JP selector preparation stopped");
  // The frame buffer must hold at least 240 * 160 * 3 = 115200 bytes, the exact size the
  // background builder demands.
  const std::vector<uint8_t> capture(pixels, pixels + kCaptureBytes);
  build_selection_art_pack(context->rom, capture, context->pack_path);
  return 0;
}

// Returns the game host's result, or 1 after printing the reason to stderr when an exception ends
// the import.
int import_jp_selection_art(const char* jp_rom_path, const char* bios_path, const char* pack_path,
                            const JpModuleIdentity& identity) {
  try {
    require(jp_rom_path != nullptr && bios_path != nullptr && pack_path != nullptr, "Missing local game input paths");
    // The expected size doubles as the read limit: a larger file comes back empty and fails the
    // size test, just as a shorter one does.
    std::vector<uint8_t> rom = read_file_bytes(jp_rom_path, jp::kRomSize);
    require(rom.size() == jp::kRomSize && digest_hex(rom.data(), rom.size(), tessel::platform::DigestAlgorithm::sha256,
                                                     32) == identity.jp_rom_sha256,
            "Select the supported Japanese Orvane cartridge");
    const std::vector<uint8_t> bios = read_file_bytes(bios_path, kBiosBytes);
    require(bios.size() == kBiosBytes &&
                digest_hex(bios.data(), bios.size(), tessel::platform::DigestAlgorithm::sha1, 20) == identity.bios_sha1,
            "Select the supported extracted GBA BIOS");

    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(pack_path), ec);
    if (ec) throw fs::filesystem_error("absolute", fs::path(pack_path), ec);
    // Both comparisons come before anything is created or written. They compare file identity, so
    // another spelling of the path or a link to the ROM is caught too.
    require(!same_file(absolute.string(), jp_rom_path), "The asset cache must not overwrite your Japanese ROM");
    require(!same_file(absolute.string(), bios_path), "The asset cache must not overwrite your BIOS");
    fs::create_directories(absolute.parent_path(), ec);
    if (ec) throw fs::filesystem_error("create_directories", absolute.parent_path(), ec);

    // Saves of imports killed part-way (with their battery writer's temporary file).
    remove_stale_process_files(absolute.parent_path().string(), ".asset-import-", {".sav", ".sav.tmp"});
    ImportCleanup cleanup;
    cleanup.save_path = import_save_path(absolute.string());
    const fs::file_status st = fs::symlink_status(cleanup.save_path, ec);
    if (ec && st.type() != fs::file_type::not_found) throw fs::filesystem_error("exists", cleanup.save_path, ec);
    require(st.type() == fs::file_type::not_found || st.type() == fs::file_type::none,
            "Selector import cache is already in use");

    // The checked bytes move into the context for the pack builder, leaving rom empty; the host
    // receives the cartridge by path instead.
    SelectionArtImportContext context{DonorRom(std::move(rom)), absolute.string()};
    g_import_context = &context;

    tessel::RunOptions options;
    options.native_main = capture_selector;
    options.title = "Preparing local JP selection assets";
    options.expected_rom_sha1 = identity.jp_rom_sha1;
    options.replay_capture_default = 0;
    options.remember_images = 0;

    std::vector<std::string> args = {jp_session_program(), "--rom",      jp_rom_path, "--bios",
                                     bios_path,            "--bios-hle", "--save",    cleanup.save_path};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must neither change nor go away before
    // run_game returns. The 8 passed below counts the strings without the closing null.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tessel::run_game(8, argv.data(), options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Local JP art import: %s\n", e.what());
    return 1;
  } catch (...) {
    // The caller is C: nothing may leave the export.
    std::fprintf(stderr, "Local JP art import: %s\n", "unexpected failure");
    return 1;
  }
}

}  // namespace quor
