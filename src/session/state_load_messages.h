// What a savestate load that failed tells a player: which slot and file, what
// is wrong with it in words they can act on, and that the game went on. The
// log line keeps the snapshot reader's own reason.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

enum class StateLoadFault {
  missing,          // no file: nothing was saved there
  unreadable,       // the file is there but cannot be read
  damaged,          // not a savestate this game can run
  other_version,    // a savestate of another version of the format
  other_cartridge,  // saved with another cartridge
  other_match,      // the product's state refused it: another match or mode
  other,            // anything else (a refused state folder, no memory)
};

// The kind of failure behind `error` (the snapshot reader's text) for the file at path.
StateLoadFault state_load_fault(const std::string& path, const std::string& error);

// The window's notice for slot N (a few lines of the 240-pixel picture).
std::string slot_load_failure_notice(uint32_t slot, const std::string& path, const std::string& error);

// The log's account: "<path> is damaged; it was not loaded and the game goes on (<error>)".
std::string state_load_failure_words(const std::string& path, const std::string& error);

}  // namespace tessel
