// Building one overlay library (source, external compiler, cache file) and
// loading it; the compiler back-end and the overlay cache on disk.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/overlay_abi.h"
#include "selfheal/finder/function_finder.h"

namespace tessel {

enum OverlayBackend : int { kBackendGcc = 0, kBackendTcc = 1 };

using OverlayEntryFn = void (*)(void);

struct OverlayResult {
  uint32_t pc = 0;
  bool thumb = false;
  uint32_t crc = 0;  // CRC-32 of the code bytes of every range, in order
  uint32_t end = 0;
  std::vector<CodeRange> ranges;  // every code range compiled, [pc, end) among them, ascending
  void* module = nullptr;
  OverlayEntryFn entry = nullptr;
};

// One build request: a pointer into the ROM or the BIOS copy, or a copy of
// guest RAM in ram_copy (then image is null).
struct HealJob {
  uint32_t pc = 0;
  bool thumb = false;
  const uint8_t* image = nullptr;
  uint64_t image_size = 0;
  uint32_t image_base = 0;
  std::vector<uint8_t> ram_copy;

  // Loads the cached library of the function or, when compile is allowed,
  // builds it first. Touches no runtime state; several builds may run at once.
  bool build_overlay(const std::string& folder, const GbaOverlayCallbacks* table, bool compile, int backend,
                     OverlayResult* out, std::string* error) const;
};

const char* overlay_backend_name(int backend);
// TESSEL_HEAL_BACKEND, else the local tcc, else a probe of PATH (once per process).
int overlay_choose_backend();
// game cache folder / back-end / "linux-x64" / "abi6-ram3".
std::string overlay_cache_dir(const std::string& game_folder, int backend);
// The per-user cache root: TESSEL_HEAL_CACHE, else <user cache folder>/tessel/<default_root>.
std::string overlay_cache_root(const std::string& default_root);
// Creates the folder and its missing parents (0700) and checks that it is
// owned by this user and writable by nobody else, and that no folder or link
// above it can be changed by another user (platform::PrivateFolder).
bool overlay_prepare_private_dir(const std::string& folder, std::string* error);

// The argument vector of one compile.
std::vector<std::string> overlay_compile_argv(int backend, const std::string& source, const std::string& output);
std::vector<std::string> overlay_include_flags();
// The child's environment: PATH led by the compiler's folder; empty (inherit)
// when the compiler has no folder.
std::vector<std::string> overlay_compiler_environment(const std::string& compiler);
// Exit code; -1 when the process cannot be created, -2 when it was killed at
// the time limit.
int overlay_run_compiler(const std::vector<std::string>& argv, const std::string& log_path, std::string* error);

// While set, compiles in progress are killed and new ones fail at once
// (self_heal_stop sets it so that it never waits for a compiler).
void overlay_cancel_compiles(bool cancel);
// The flag overlay_cancel_compiles sets, which compiles read from their own threads.
const void* overlay_cancel_flag();

// Checks the trust rules (the folders on the path, the library's owner and
// mode, its SHA-256 sidecar), loads the file it checked and binds its exports.
// The sidecar has no key: it shows the library is the one built here, undamaged,
// not that nobody running as this user replaced both.
bool overlay_load(const std::string& library, uint32_t pc, const GbaOverlayCallbacks* table, void** module,
                  OverlayEntryFn* entry, std::string* error);
bool overlay_file_trusted(const std::string& library, std::string* error);

// Test seam: runs after a library passed its checks and before it is loaded.
using OverlayLoadHook = void (*)(const std::string& library);
void overlay_set_load_hook(OverlayLoadHook hook);

// Cache file names: "%08X_%08X_%c.so" (23 characters with ".sha256" absent).
std::string overlay_stem(uint32_t pc, uint32_t crc, bool thumb);
bool overlay_parse_library_name(const std::string& name, uint32_t* pc, bool* thumb);

}  // namespace tessel
