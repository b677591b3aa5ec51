/*
 * Turns the error text of a failed savestate load into a kind of fault, and that kind into a
 * sentence for the window or the log. Both message builders go through the same classifier, which
 * matches on wording, so the texts it looks for must stay in step with the code that reports them.
 * Errors it doesn't recognise end as the general kind, whose messages still carry the raw reason.
 */
#include "session/state_load_messages.h"

#include <filesystem>

#include "platform/paths.h"

namespace tessel {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// The tests run from specific to general, and the first match wins. Moving the bare "snapshot: "
// test up would turn version mismatches and read failures into damage.
StateLoadFault state_load_fault(const std::string& path, const std::string& error) {
  if (starts_with(error, "snapshot: cannot open for read")) {
    // The open error alone doesn't tell an absent file from one that can't be opened, so the path
    // is looked up now.
    return platform::path_facts(path).kind == platform::PathFacts::missing ? StateLoadFault::missing
                                                                            : StateLoadFault::unreadable;
  }
  if (starts_with(error, "snapshot: read failed")) return StateLoadFault::unreadable;
  // The product's own state refused it: a state of another match or mode.
  if (starts_with(error, "mod state:") || has(error, "MODS")) return StateLoadFault::other_match;
  if (has(error, "ROM SHA-1 mismatch")) return StateLoadFault::other_cartridge;
  if (starts_with(error, "snapshot: version mismatch")) return StateLoadFault::other_version;
  // Must precede the general prefix test: "snapshot: the state does not run: no thread could be
  // started to run it" says nothing against the file, whereas the same prefix with "it made no
  // progress" falls through to damaged.
  if (has(error, "out of memory") || has(error, "no thread could be started")) return StateLoadFault::other;
  if (starts_with(error, "snapshot: ")) return StateLoadFault::damaged;
  return StateLoadFault::other;
}

std::string slot_load_failure_notice(uint32_t slot, const std::string& path, const std::string& error) {
  const std::string name = "Savestate " + std::to_string(slot);
  // The notice shows the bare file name to stay short; the log's account keeps the whole path.
  const std::string file = std::filesystem::path(path).filename().string();
  const std::string on = " The game goes on.";
  switch (state_load_fault(path, error)) {
    case StateLoadFault::missing: return name + " is empty: nothing was saved in it yet.";
    case StateLoadFault::damaged: return name + " is damaged and was not loaded (" + file + ")." + on;
    case StateLoadFault::unreadable: return name + " could not be read and was not loaded (" + file + ")." + on;
    case StateLoadFault::other_version:
      return name + " is from another version of the game and was not loaded." + on;
    case StateLoadFault::other_cartridge: return name + " was not loaded: it was saved with another cartridge." + on;
    case StateLoadFault::other_match: return name + " was not loaded: it was saved in another match or mode." + on;
    case StateLoadFault::other: break;
  }
  // Reached only for the general kind, the one notice that quotes the raw error, since no plainer
  // words fit it.
  return name + " was not loaded: its file cannot be used (" + error + ")." + on;
}

std::string state_load_failure_words(const std::string& path, const std::string& error) {
  // Stays as it is for the general kind, whose case sets nothing.
  const char* what = " cannot be used";
  switch (state_load_fault(path, error)) {
    case StateLoadFault::missing: what = " holds no savestate yet"; break;
    case StateLoadFault::unreadable: what = " could not be read"; break;
    case StateLoadFault::damaged: what = " is damaged"; break;
    case StateLoadFault::other_version: what = " is from another version of the game"; break;
    case StateLoadFault::other_cartridge: what = " was saved with another cartridge"; break;
    case StateLoadFault::other_match: what = " was saved in another match or mode"; break;
    case StateLoadFault::other: break;
  }
  return path + what + "; it was not loaded and the game goes on (" + error + ")";
}

}  // namespace tessel
