/*
 * Leaves a loadable art pack on disk at start-up and hands it to the front end. Control enters
 * through prepare_selection_art, which tries the pack first and turns to the import when the file
 * is absent or does not load. The import checks the player's files, then loads the combat module
 * for one call that builds the pack. A damaged pack is moved aside first, so the import finds its
 * name free. Most failures travel as std::runtime_error with text for the player, which is why the
 * checking helpers return message pieces and not codes.
 */
#include "product/selection_art_setup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "platform/digest.h"
#include "platform/dynamic_library.h"
#include "platform/file_replace.h"
#include "platform/open_file.h"
#include "platform/paths.h"
#include "product/jp_combat_request.h"
#include "session/image_resolution.h"

namespace quor {

namespace {

constexpr char kImportFailed[] = "Could not prepare JP art from your local game files. Check the game log.";
// No cartridge is larger; a bigger file is no cartridge, and is not read whole.
constexpr uint64_t kMaxCartridgeBytes = uint64_t{32} << 20;
// Copies beside a pack: "<pack>.bad" to "<pack>.bad.<kKeptCopies>".
constexpr int kKeptCopies = 100;

// " not found.", " is not a file." or " cannot be read." for a file that cannot be used as one;
// empty for a regular file, whose bytes go to *bytes when asked for.
std::string file_problem(const std::string& path, std::vector<uint8_t>* bytes, bool* too_large) {
  // The path is classified before it is opened, so a missing file and a directory get their own
  // wording. The open below sorts its result again, because the file can change between the two
  // calls.
  switch (tessel::platform::path_facts(path).kind) {
    case tessel::platform::PathFacts::missing: return " not found.";
    case tessel::platform::PathFacts::unreadable: return " cannot be read.";
    case tessel::platform::PathFacts::other: return " is not a file.";
    case tessel::platform::PathFacts::regular: break;
  }
  tessel::platform::OpenFile file;
  switch (file.open(path)) {
    case tessel::platform::FileReadResult::ok: break;
    case tessel::platform::FileReadResult::directory:
    case tessel::platform::FileReadResult::not_regular: return " is not a file.";
    default: return " cannot be read.";
  }
  // Without a buffer the check ends once the file has opened, and too_large is not touched, so
  // both pointers may be null together.
  if (bytes == nullptr) return {};
  const tessel::platform::FileReadResult r = file.read_all(*bytes, kMaxCartridgeBytes);
  // An oversized file gives an empty text and the flag: it is readable, so the caller words it as
  // a wrong cartridge and not as a read failure.
  if (r == tessel::platform::FileReadResult::too_large) {
    *too_large = true;
    return {};
  }
  return r == tessel::platform::FileReadResult::ok ? std::string() : " cannot be read.";
}

std::string cartridge_problem(const std::string& path, const std::string& expected_sha256) {
  const std::string advice = " Give --jp-rom the path of your own Japanese cartridge dump.";
  if (path.empty()) {
    return "No Japanese cartridge given. Start the game with --jp-rom and the path of your own Japanese cartridge "
           "dump.";
  }
  const std::string named = "Japanese cartridge " + path + " (--jp-rom)";
  std::vector<uint8_t> bytes;
  bool too_large = false;
  if (const std::string problem = file_problem(path, &bytes, &too_large); !problem.empty()) {
    return named + problem + advice;
  }
  uint8_t digest[32];
  // For an oversized file the digest call is skipped and hashed stays false, so it ends in the
  // same message as a digest that differs.
  const bool hashed = !too_large && tessel::platform::digest_bytes(tessel::platform::DigestAlgorithm::sha256,
                                                                   bytes.data(), bytes.size(), digest);
  // The digests are compared as text, so the expected one has to be written exactly as hex_text
  // writes it. An empty expected digest refuses every cartridge.
  if (hashed && !expected_sha256.empty() && tessel::platform::hex_text(digest, 32) == expected_sha256) return {};
  return named + " is not the supported Japanese Orvane cartridge (another game or a bad dump)." + advice;
}

std::string bios_problem(const std::string& path) {
  if (path.empty()) return "No GBA BIOS given. Start the game with --bios and the path of your own GBA BIOS dump.";
  // The BIOS is only opened, not read or compared with a known digest; a wrong but readable file
  // passes here and is left for the module to judge.
  const std::string problem = file_problem(path, nullptr, nullptr);
  if (problem.empty()) return {};
  return "GBA BIOS " + path + " (--bios)" + problem + " Give --bios the path of your own GBA BIOS dump.";
}

// The status query of the standard library: a failure it does not count as "not found" is raised.
bool pack_is_regular_file(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // The library may set ec for a missing file too, so the type is tested as well; a missing pack
  // must return false here, or it would not be built.
  if (ec && st.type() != std::filesystem::file_type::not_found) {
    throw std::filesystem::filesystem_error("status", path, ec);
  }
  return st.type() == std::filesystem::file_type::regular;
}

// Loads the pack for the select; false with the loader's reason.
bool load_pack(const ProductPaths& paths, std::string* reason) {
  try {
    // A std::filesystem::filesystem_error is also a std::runtime_error, so it is caught below and
    // becomes a reason; other exception types pass through to the caller.
    load_front_end_art(paths.pack_path, paths.jp_rom_sha256);
    return true;
  } catch (const std::runtime_error& e) {
    *reason = e.what();
    return false;
  }
}

// Whether two regular files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
  tessel::platform::OpenFile fa, fb;
  // A file that cannot be opened counts as different. keep_damaged_pack deletes the pack only on
  // true, so doubt keeps the pack.
  if (fa.open(a, false) != tessel::platform::FileReadResult::ok ||
      fb.open(b, false) != tessel::platform::FileReadResult::ok || fa.size() != fb.size()) {
    return false;
  }
  std::vector<char> ba(1 << 16), bb(1 << 16);
  // The sizes are equal by now, so one offset serves both files. 100000 bytes are compared as
  // 65536 and then 34464; two empty files skip the loop and are equal.
  for (uint64_t at = 0; at < fa.size(); at += ba.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(ba.size(), fa.size() - at));
    if (!fa.read_at(at, ba.data(), n) || !fb.read_at(at, bb.data(), n) ||
        !std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(n), bb.begin())) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string selection_art_bios_path(const std::string& requested, const std::string& argv0) {
  // A path the player gave is returned unchecked, so that bios_problem can name what is wrong with
  // it. A remembered path that does not hold up is dropped without a word and counts as none
  // given.
  if (!requested.empty()) return requested;
  const std::string remembered =
      tessel::read_remembered_path((std::filesystem::path(tessel::program_directory(argv0)) / "bios.cfg").string());
  if (remembered.empty() || !base::is_printable_utf8(remembered)) return {};
  return tessel::platform::path_facts(remembered).kind == tessel::platform::PathFacts::regular ? remembered
                                                                                              : std::string();
}

std::string selection_art_input_problem(const std::string& jp_rom_path, const std::string& bios_path,
                                        const std::string& jp_rom_sha256) {
  std::string text = cartridge_problem(jp_rom_path, jp_rom_sha256);
  // Both inputs are checked even when the first one fails, so the player sees both problems at
  // once; the line break goes in only when there is a cartridge text before it.
  if (const std::string bios = bios_problem(bios_path); !bios.empty()) text += (text.empty() ? "" : "\n") + bios;
  return text;
}

void import_selection_art(const ProductPaths& paths, const std::string& pack_path) {
  // Said here, naming the file and its option: the module only says that an input is wrong.
  if (const std::string problem = selection_art_input_problem(paths.jp_rom_path, paths.bios_path, paths.jp_rom_sha256);
      !problem.empty()) {
    throw std::runtime_error(problem + "\n" + kImportFailed);
  }
  tessel::platform::DynamicLibrary library;
  if (!library.open(paths.module_path, {kRunJpCombatExport, kImportJpSelectionArtExport})) {
    throw std::runtime_error("The JP combat module is missing or could not be loaded. " + library.error_text() +
                             ". Rebuild the game host.");
  }
  auto import = reinterpret_cast<QuorImportJpSelectionArtFn>(library.symbol(kImportJpSelectionArtExport));
  // A symbol that is not found gives -1 and so ends like a failed import: every result but 0 is a
  // failure.
  const int result =
      import != nullptr ? import(paths.jp_rom_path.c_str(), paths.bios_path.c_str(), pack_path.c_str()) : -1;
  // The module is closed before the result is judged, so it is released on failure too. The import
  // pointer must not be called after this line.
  library.close();
  if (result != 0) throw std::runtime_error(kImportFailed);
}

std::string keep_damaged_pack(const std::string& pack_path, std::string* error) {
  // n = 1 gives ".bad" without a number, n = 2 gives ".bad.2", and the last name tried is
  // ".bad.100".
  for (int n = 1; n <= kKeptCopies; ++n) {
    const std::string copy = pack_path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
    const tessel::platform::PathFacts facts = tessel::platform::path_facts(copy);
    if (facts.kind == tessel::platform::PathFacts::regular) {
      // Equal bytes mean this damage is already kept, so the pack is deleted and the older copy's
      // name is returned; the same damage coming back does not use up another name.
      if (!same_bytes(copy, pack_path)) continue;  // an older copy of other damage stays
      std::error_code ec;
      if (!std::filesystem::remove(pack_path, ec)) {
        *error = ec.message();
        return {};
      }
      return copy;
    }
    // A directory or an entry that cannot be looked at holds the name as well, so the next one is
    // tried.
    if (facts.kind != tessel::platform::PathFacts::missing) continue;
    bool exists = false;
    // The move does not replace a file. If exists is set, the name was taken after the look above
    // and the search goes on; another failure ends it with the pack still in place.
    if (tessel::platform::move_file_no_replace(pack_path, copy, error, &exists)) return copy;
    if (!exists) return {};
  }
  *error = "every name from " + pack_path + ".bad to .bad." + std::to_string(kKeptCopies) + " is taken";
  return {};
}

void prepare_selection_art(const ProductPaths& paths) {
  const std::string& pack = paths.pack_path;
  std::string reason;
  // Whatever is not a regular file takes this branch, a directory included. A pack that was just
  // built and does not load is reported, not built a second time.
  if (!pack_is_regular_file(pack)) {
    import_selection_art(paths, pack);
    if (load_pack(paths, &reason)) return;
    throw std::runtime_error("JP selection art " + pack +
                             " was built from your Japanese cartridge but cannot be used (" + reason +
                             "). Install the game again.");
  }
  if (load_pack(paths, &reason)) return;

  // The pack is derived from the player's cartridge: a damaged one is built again, once, the way
  // a missing one is, and the damaged file is kept beside it.
  std::string why;
  // The pack has to leave its name before the import builds there. If no copy could be kept,
  // nothing is built and the pack stays where it is.
  const std::string kept = keep_damaged_pack(pack, &why);
  if (kept.empty()) {
    throw std::runtime_error("JP selection art " + pack + " cannot be used (" + reason +
                             ") and could not be kept aside to be built again (" + why +
                             "). Move it away; the game builds it again at its next start.");
  }
  const std::string damaged = "JP selection art " + pack + " cannot be used (" + reason + "); it is kept as " + kept;
  std::fprintf(stderr, "%s and built again from your Japanese cartridge.\n", damaged.c_str());
  std::fflush(stderr);
  try {
    import_selection_art(paths, pack);
  } catch (const std::runtime_error& e) {
    // The import's message can run over several lines, so it starts on a line of its own after the
    // account of the damaged pack.
    throw std::runtime_error(damaged + ", and it could not be built again:\n" + e.what());
  }
  // The second load has its own string, so the last message can give both reasons: the old pack's,
  // already inside damaged, and the new pack's.
  std::string again;
  if (!load_pack(paths, &again)) {
    throw std::runtime_error(damaged + ", and the pack built again cannot be used either (" + again +
                             "). Install the game again.");
  }
}

}  // namespace quor
