// Save type choice, loading the battery file at start and writing it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "session/file_io.h"
#include "session/host_options.h"
#include "session/state_files.h"

namespace gba {
class GbaBus;
}

namespace tessel {

enum SaveConfigSource : uint32_t {
  kSaveSourceRomSignature = 0,
  kSaveSourceGameConfig = 1,
  kSaveSourceEnvironment = 2,
};

struct SaveConfig {
  uint32_t type = 0;  // gba::SaveType
  uint64_t size = 0;
  uint32_t source = kSaveSourceRomSignature;
};

// "sram", "flash512", "flash1m", "eeprom" in any case.
bool parse_save_type_name(const std::string& text, gba::SaveType& type);
const char* save_config_source_name(uint32_t source);

// env_save_type: the value of TESSEL_SAVE_TYPE, or null when unset.
bool resolve_save_config(gba::SaveType detected, uint32_t configured_type, bool type_given, uint64_t configured_size,
                         const char* env_save_type, SaveConfig& out, std::string* error);

// Why a session did not load the battery file it was given; the file is left as it is.
struct SaveFileRefusal {
  std::string path;
  // In words that follow the path: "is a FIFO (a named pipe)", "cannot be read (Permission
  // denied)", "is larger than the cartridge's SRAM (40000 bytes; it holds 32768)".
  std::string what;
};

// The start-up step: chooses the medium, configures it, fills in the save
// path and loads an existing file (refusing one larger than the medium before
// reading it, and anything but a regular file it can read without waiting),
// or the bytes a write of it still on its way holds (an earlier session's
// flush, or bytes the disk refused), which leave the medium dirty: they are
// written at the next flush. Prints the save lines; false after printing the
// failure, with *refusal filled when the file itself was refused.
bool load_battery_save(gba::GbaBus& bus, const gba::RomHeaderInfo& header, HostOptions& options,
                       const char* env_save_type, SaveConfig* chosen = nullptr, SaveFileRefusal* refusal = nullptr);

// 0 nothing to write, 1 written, 2 failed (printed; the medium stays dirty).
// Written with the durable replace (write_file_durably) through ops.
int flush_battery_save(gba::GbaBus& bus, const HostOptions& options, std::string& error,
                       const SnapshotFileOps& ops = default_snapshot_file_ops());
// The two halves of a flush. take: the medium's bytes, false when there is nothing to write (no
// medium, no save path, not dirty). write: those bytes to the save file, as the flush writes
// them (the shrink guard, the durable replace, the lines it prints): 1 written, 2 failed. The
// caller clears the medium's dirty flag after a write that succeeded.
bool take_battery_save(const gba::GbaBus& bus, const HostOptions& options, std::vector<uint8_t>& bytes);
int write_battery_save(const std::string& save_path, bool quiet, const std::vector<uint8_t>& bytes, std::string& error,
                       const SnapshotFileOps& ops = default_snapshot_file_ops());

bool write_save_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// The window's line for battery saves whose newest bytes are not in their files, naming them.
std::string battery_failure_notice(const std::vector<std::string>& paths);

// The rom path with its extension replaced by ".sav".
std::string default_save_path(const std::string& rom_path);

// Battery-save flushes off the frame thread: the frame thread takes the medium's bytes, the
// state writer writes them (each flush of the file still queued gives way to a newer one), and
// the outcome comes back to the frame thread at its next collect. Not copyable.
class BatteryFlusher {
 public:
  BatteryFlusher();
  // The session is gone: a failure of a flush still on its way, or one never collected, is
  // handed to the writer for the session running then.
  ~BatteryFlusher();
  BatteryFlusher(const BatteryFlusher&) = delete;
  BatteryFlusher& operator=(const BatteryFlusher&) = delete;

  // Queues a flush of the medium as it is now, written through ops by writer. False when there
  // is nothing to write, or the same contents are already on their way.
  bool queue(const gba::GbaBus& bus, const HostOptions& options, const SnapshotFileOps& ops, StateWriter& writer);
  // Frame thread: the result of the newest flush that finished since the last collect (0 none,
  // 1 written, 2 failed). A write of the medium's current contents clears its dirty flag; until
  // then the medium stays dirty, so a failed write is tried again at the next trigger.
  int collect(gba::GbaBus& bus);
  // A queued flush has not reported back yet.
  bool in_flight() const;

 private:
  struct Outcomes;  // shared with the writes in flight
  std::shared_ptr<Outcomes> outcomes_;
  uint64_t asked_ = 0;        // flushes queued, by number
  uint64_t asked_changes_ = 0;  // the medium's change counter when the newest was taken
};

// Per-frame flush timing: 60 frames after the last change, or 600 after the
// medium first became dirty, whichever comes first.
class BatterySaveTracker {
 public:
  static constexpr uint64_t kQuietFrames = 60;
  static constexpr uint64_t kMaxDirtyFrames = 600;

  // True when a flush is due at frame `frame`.
  bool due(uint64_t frame, bool dirty, uint64_t change_counter);
  // After a flush attempt at `frame`.
  void flushed(uint64_t frame);

 private:
  bool tracking_ = false;
  uint64_t first_dirty_ = 0;
  uint64_t last_change_ = 0;
  uint64_t counter_ = 0;
};

}  // namespace tessel
