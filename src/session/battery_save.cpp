/*
 * Decides which cartridge save medium a session uses, fills it from the battery file and writes it
 * back. The type and size go from resolve_save_config into load_battery_save, which configures the
 * bus's medium and settles the path in the options that the flushes use later. A flush is a take
 * of the bytes followed by a durable write; flush_battery_save runs both at once, while
 * BatteryFlusher gives the write to a StateWriter and gets the outcome back through a locked,
 * shared record. The medium's dirty flag ties these together: it is cleared after a write that
 * succeeded, and left set otherwise. BatterySaveTracker just does the timing and touches neither
 * medium nor disk.
 */
#include "session/battery_save.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "machine/gba_bus.h"
#include "platform/file_replace.h"
#include "platform/regular_file.h"
#include "session/file_io.h"
#include "session/state_files.h"

namespace tessel {
namespace fs = std::filesystem;

// Leaves type untouched when the name is unknown, so the caller has to test the result. The cast
// to unsigned char is needed because tolower is undefined for negative char values.
bool parse_save_type_name(const std::string& text, gba::SaveType& type) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "sram") {
    type = gba::SaveType::sram;
  } else if (lower == "flash512") {
    type = gba::SaveType::flash64;
  } else if (lower == "flash1m") {
    type = gba::SaveType::flash128;
  } else if (lower == "eeprom") {
    type = gba::SaveType::eeprom;
  } else {
    return false;
  }
  return true;
}

const char* save_config_source_name(uint32_t source) {
  switch (source) {
    case kSaveSourceRomSignature: return "rom-signature";
    case kSaveSourceGameConfig: return "game-config";
    case kSaveSourceEnvironment: return "environment";
    default: return "unknown";
  }
}

namespace {

// The type codes are gba::SaveType values as integers, the form SaveConfig stores. A code outside
// 1 to 4 gives 0, which stands for no medium.
uint64_t default_size(uint32_t type) {
  switch (type) {
    case 1: return 32768;
    case 2: return 65536;
    case 3: return 131072;
    case 4: return 8192;
    default: return 0;
  }
}

// EEPROM is the one type with two valid sizes. For a type outside 1 to 4 the default is 0, so a
// nonzero configured size without a save type is refused.
bool size_accepted(uint32_t type, uint64_t size) {
  if (type == 4) return size == 512 || size == 8192;
  return size == default_size(type);
}

const char* expected_sizes(uint32_t type) {
  switch (type) {
    case 1: return "32768";
    case 2: return "65536";
    case 3: return "131072";
    case 4: return "512 or 8192";
    default: return "0";
  }
}

}  // namespace

// The type is chosen by rising priority: ROM signature, then game config, then environment, each
// replacing the one before. The configured size applies whichever source won. A bad environment
// name fails the call instead of falling back to the lower sources.
bool resolve_save_config(gba::SaveType detected, uint32_t configured_type, bool type_given, uint64_t configured_size,
                         const char* env_save_type, SaveConfig& out, std::string* error) {
  SaveConfig c;
  c.type = static_cast<uint32_t>(detected);
  c.source = kSaveSourceRomSignature;
  if (type_given) {
    c.type = configured_type;
    c.source = kSaveSourceGameConfig;
  }
  if (env_save_type != nullptr) {
    gba::SaveType t{};
    if (!parse_save_type_name(env_save_type, t)) {
      if (error != nullptr) {
        *error = std::string("unknown TESSEL_SAVE_TYPE=\"") + env_save_type +
                 "\" (expected sram|eeprom|flash512|flash1m)";
      }
      return false;
    }
    c.type = static_cast<uint32_t>(t);
    c.source = kSaveSourceEnvironment;
  }
  // A configured size outlives a type override. With a configured size of 65536 and "flash1m" in
  // the environment, the type becomes 3, which takes 131072 bytes, so the check below refuses the
  // pair.
  c.size = configured_size != 0 ? configured_size : default_size(c.type);
  if (!size_accepted(c.type, c.size)) {
    if (error != nullptr) {
      *error = "save size " + std::to_string(c.size) + " is incompatible with " +
               gba::save_type_name(static_cast<gba::SaveType>(c.type)) + " (expected " + expected_sizes(c.type) + ")";
    }
    return false;
  }
  // Written at the very end, so a failed call leaves the caller's SaveConfig as it was.
  out = c;
  return true;
}

// Just the last extension is replaced: "roms/game.v1.gba" gives "roms/game.v1.sav".
std::string default_save_path(const std::string& rom_path) {
  return fs::path(rom_path).replace_extension(".sav").string();
}

// A missing file is a normal first start and returns true with the medium configured but not
// filled. A false return for a bad save config comes before *chosen, the options or the medium are
// touched; a false return about the file itself comes after all three.
bool load_battery_save(gba::GbaBus& bus, const gba::RomHeaderInfo& header, HostOptions& o, const char* env_save_type,
                       SaveConfig* chosen, SaveFileRefusal* refusal) {
  SaveConfig c;
  std::string error;
  if (!resolve_save_config(header.save_type, o.save_type, o.save_type_given != 0, o.save_size, env_save_type, c,
                           &error)) {
    std::fprintf(stderr, "[tessel:runtime] %s\n", error.c_str());
    return false;
  }
  if (c.source != kSaveSourceRomSignature) {
    std::printf("save_config source=%s type=%s size=%zu (detected=%s signature=\"%s\" @ 0x%06X)\n",
                save_config_source_name(c.source), gba::save_type_name(static_cast<gba::SaveType>(c.type)),
                static_cast<size_t>(c.size), gba::save_type_name(header.save_type), header.signature.c_str(),
                header.signature_offset);
    std::fflush(stdout);
  }
  if (chosen != nullptr) *chosen = c;
  // The options take the resolved values, replacing whatever was configured. An EEPROM enlarged
  // further down does not change save_size again.
  o.save_type = c.type;
  o.save_size = c.size;
  gba::GbaSaveMedia& media = bus.save;
  switch (c.type) {
    case 1: media.configure_sram(c.size); break;
    case 2:
    case 3: media.configure_flash(c.size); break;
    case 4: media.configure_eeprom(c.size); break;
    default: return true;  // no battery save
  }
  if (o.save_path.empty()) o.save_path = default_save_path(o.rom_path);

  const char* kind = c.type == 1 ? "SRAM" : c.type == 4 ? "EEPROM" : "flash";
  // Returns false so that a caller can report and leave in one statement. The refusal is optional,
  // as callers may pass null.
  auto refuse = [&](const std::string& what) {
    if (refusal != nullptr) *refusal = {o.save_path, what};
    return false;
  };
  // An earlier session's flush of this file still on its way, or refused by the disk, holds its
  // newest bytes.
  StateWriter::Contents pending = pending_file_contents(o.save_path);
  bool refused = false;
  if (pending == nullptr) {
    pending = process_state_writer().unsaved(o.save_path);
    refused = pending != nullptr;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // present and goes on to the check below instead of passing for "no save yet".
  if (pending == nullptr && !fs::exists(fs::symlink_status(o.save_path, ec))) return true;
  // Anything but a regular file this process can read (a folder, a FIFO, a device or a link to
  // one) is refused before it is opened, with what it is.
  const std::string problem = pending == nullptr ? platform::regular_file_problem(o.save_path) : std::string();
  if (!problem.empty()) {
    std::fprintf(stderr, "[tessel:runtime] save file %s %s\n", o.save_path.c_str(), problem.c_str());
    return refuse(problem);
  }
  auto too_large = [&](uint64_t size, uint64_t medium) {
    std::fprintf(stderr, "[tessel:runtime] save file too large: %s (%zu bytes, %s is %zu bytes)\n",
                 o.save_path.c_str(), static_cast<size_t>(size), kind, static_cast<size_t>(medium));
    return refuse("is larger than the cartridge's " + std::string(kind) + " (" + std::to_string(size) +
                  " bytes; it holds " + std::to_string(medium) + ")");
  };
  uint64_t file_size = 0;
  // Pending bytes skip this block, having no file to measure. If the size cannot be read here, the
  // check after loading still applies.
  if (pending == nullptr && regular_file_size(o.save_path, file_size)) {
    // An EEPROM configured at 512 bytes grows when the file is exactly kEepromMax bytes long, as
    // the file shows the larger chip. Any other longer file keeps the configured size and is
    // refused as too large.
    if (c.type == 4 && file_size == gba::GbaSaveMedia::kEepromMax && media.eeprom_size < file_size) {
      media.configure_eeprom(gba::GbaSaveMedia::kEepromMax);
    }
    const uint64_t medium = c.type == 1 ? media.sram_size : c.type == 4 ? media.eeprom_size : media.flash_size;
    // Refused before reading: an oversized file is never read whole.
    if (file_size > medium) return too_large(file_size, medium);
  }
  std::vector<uint8_t> bytes;
  if (pending != nullptr) {
    bytes = *pending;
  } else if (!load_file_bytes(o.save_path, bytes, &error)) {
    std::fprintf(stderr, "[tessel:runtime] %s\n", error.c_str());
    return refuse("cannot be read");
  }
  // The same growth again, for pending bytes, which had no size check above, and for a file whose
  // size was unknown or changed before it was read.
  if (c.type == 4 && bytes.size() == gba::GbaSaveMedia::kEepromMax && media.eeprom_size < bytes.size()) {
    media.configure_eeprom(gba::GbaSaveMedia::kEepromMax);
  }
  const uint64_t medium = c.type == 1 ? media.sram_size : c.type == 4 ? media.eeprom_size : media.flash_size;
  // Checked on the bytes really in hand: a file can grow between the measuring and the reading.
  if (bytes.size() > medium) return too_large(bytes.size(), medium);
  bool loaded = false;
  if (c.type == 1) {
    loaded = media.load_sram(bytes.data(), bytes.size());
  } else if (c.type == 4) {
    loaded = media.load_eeprom(bytes.data(), bytes.size());
  } else {
    loaded = media.load_flash(bytes.data(), bytes.size());
  }
  if (!loaded) {
    std::fprintf(stderr, "[tessel:runtime] failed to load %s save %s\n", kind, o.save_path.c_str());
    return refuse(std::string("was refused by the cartridge's ") + kind);
  }
  // Bytes the file may not hold yet are not saved: the next flush writes them.
  if (pending != nullptr) media.dirty = 1;
  if (refused) {
    std::fprintf(stderr, "[tessel:runtime] save file %s: loaded the bytes its last write could not put in place; the "
                 "next flush writes them\n", o.save_path.c_str());
  }
  if (!o.quiet) {
    std::printf("save_loaded path=\"%s\" size=%zu/%zu\n", o.save_path.c_str(), bytes.size(),
                static_cast<size_t>(medium));
    std::fflush(stdout);
  }
  return true;
}

namespace {

// A bare file name has no parent and lands in the current folder, so there is nothing to create. A
// folder that already exists is not an error for create_directories.
bool make_parent_folder(const std::string& path, std::string* error) {
  const fs::path p(path);
  if (!p.has_parent_path()) return true;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (!ec) return true;
  if (error != nullptr) *error = "could not create save directory " + p.parent_path().string() + ": " + ec.message();
  return false;
}

}  // namespace

// Writes straight to the given path through the default file operations. Unlike write_battery_save
// it does not use write_file_durably and keeps no backup of a longer file.
bool write_save_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  if (!make_parent_folder(path, error)) return false;
  switch (default_snapshot_file_ops().write(path, bytes.data(), bytes.size())) {
    case FileWriteResult::ok: return true;
    case FileWriteResult::cannot_open:
      if (error != nullptr) *error = "could not open save file for write " + path;
      return false;
    case FileWriteResult::write_failed: break;
  }
  if (error != nullptr) *error = "could not write save file " + path;
  return false;
}

// Reads the dirty flag but does not clear it, since the bytes are not on disk yet. When the result
// is false, bytes is left alone.
bool take_battery_save(const gba::GbaBus& bus, const HostOptions& o, std::vector<uint8_t>& bytes) {
  const gba::GbaSaveMedia& media = bus.save;
  const bool present = media.sram_present || media.flash_present || media.eeprom_present;
  if (!present || o.save_path.empty() || !media.dirty) return false;
  bytes = media.sram_present ? media.sram_bytes() : media.flash_present ? media.flash_bytes() : media.eeprom_bytes();
  return true;
}

// Works from a path and a copy of the bytes, not from the bus, which lets BatteryFlusher run it
// away from the frame thread. On failure it prints the reason and leaves it in error.
int write_battery_save(const std::string& save_path, bool quiet, const std::vector<uint8_t>& bytes,
                       std::string& error, const SnapshotFileOps& ops) {
  uint64_t current = 0;
  // The shrink guard: a 131072-byte file about to be replaced by 65536 bytes would lose its second
  // half, so it is copied first. A file of equal or smaller size needs no copy.
  if (regular_file_size(save_path, current) && current > bytes.size()) {
    // The first longer file is kept once, written the same durable way.
    const std::string backup = save_path + ".prev-size.bak";
    // An existing backup is kept as it is, so later shrinks cannot replace the first longer file
    // with a shorter one.
    if (!ops.exists(backup)) {
      std::vector<uint8_t> previous;
      std::string why;
      bool backed_up = load_file_bytes(save_path, previous, &why);
      if (backed_up) {
        switch (write_file_durably(backup, previous.data(), previous.size(), &why, ops)) {
          case DurableWriteResult::ok: break;
          case DurableWriteResult::cannot_open: why = "cannot open " + backup + ".tmp for write"; break;
          case DurableWriteResult::write_failed: why = "cannot write " + backup + ".tmp"; break;
          case DurableWriteResult::replace_failed: break;
        }
        // Success is read from why being empty. Two failures set their text above; a failed
        // replace relies on the text write_file_durably put there.
        backed_up = why.empty();
      }
      if (!backed_up) {
        error = why;
        std::fprintf(stderr, "[tessel:runtime] save not written: could not back up %s before shrinking it (%s)\n",
                     save_path.c_str(), error.c_str());
        // Leaves before the save itself is written, so the longer file stays in place when it
        // could not be copied.
        return 2;
      }
    }
  }
  if (!make_parent_folder(save_path, &error)) {
    std::fprintf(stderr, "[tessel:runtime] %s\n", error.c_str());
    return 2;
  }
  // Used for the messages alone. When the replace step fails, the text from write_file_durably is
  // printed and returned unchanged.
  const std::string temp = save_path + ".tmp";
  switch (write_file_durably(save_path, bytes.data(), bytes.size(), &error, ops)) {
    case DurableWriteResult::ok: break;
    case DurableWriteResult::cannot_open:
      error = "could not open save file for write " + temp;
      std::fprintf(stderr, "[tessel:runtime] %s\n", error.c_str());
      return 2;
    case DurableWriteResult::write_failed:
      error = "could not write save file " + temp;
      std::fprintf(stderr, "[tessel:runtime] %s\n", error.c_str());
      return 2;
    case DurableWriteResult::replace_failed:
      std::fprintf(stderr, "[tessel:runtime] save %s\n", error.c_str());
      return 2;
  }
  if (!quiet) {
    std::printf("save_flushed path=\"%s\" size=%zu\n", save_path.c_str(), bytes.size());
    std::fflush(stdout);
  }
  return 1;
}

// Take and write happen in one call, so the dirty flag can be cleared without comparing change
// counters, as BatteryFlusher::collect has to.
int flush_battery_save(gba::GbaBus& bus, const HostOptions& o, std::string& error, const SnapshotFileOps& ops) {
  std::vector<uint8_t> bytes;
  if (!take_battery_save(bus, o, bytes)) return 0;
  const int result = write_battery_save(o.save_path, o.quiet != 0, bytes, error, ops);
  if (result == 1) bus.save.dirty = 0;
  return result;
}

// Shows file names without folders: "saves/a.sav" and "b.sav" become "(a.sav, b.sav)". No paths
// gives an empty string, meaning no notice.
std::string battery_failure_notice(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string names;
  for (const std::string& path : paths) {
    if (!names.empty()) names += ", ";
    names += fs::path(path).filename().string();
  }
  return "Game save failed: progress is not saved (" + names + ")";
}

// Held by shared_ptr from the flusher and from each queued write, so a write that ends after the
// session still has somewhere to report. The mutex guards the plain fields; posted is atomic so
// that collect can look at it each frame without locking.
struct BatteryFlusher::Outcomes {
  std::mutex mutex;
  std::atomic<bool> posted{false};
  uint64_t number = 0;   // the newest flush that finished
  uint64_t changes = 0;  // the change counter its bytes were taken at
  int result = 0;
  std::string path;
  // Not owned: the writer has to outlive the flusher and the writes that carry this pointer.
  StateWriter* writer = nullptr;
  bool ended = false;  // the session is gone: a failure goes to the writer

  // Called with the lock held.
  void hand_over_failure() {
    if (writer != nullptr) {
      writer->hand_over({LateWriteFailure::Kind::battery_save, path, {}});
    }
    // Marks the failure as delivered, so it is not reported a second time.
    posted.store(false, std::memory_order_relaxed);
  }
};

BatteryFlusher::BatteryFlusher() : outcomes_(std::make_shared<Outcomes>()) {}

// The lock settles who reports a failure. A write that finished earlier left posted set and is
// handed over here; one that finishes later finds ended set and hands itself over.
BatteryFlusher::~BatteryFlusher() {
  std::lock_guard<std::mutex> lock(outcomes_->mutex);
  outcomes_->ended = true;
  // A failure this session never collected is told where the player is now.
  if (outcomes_->posted.load(std::memory_order_relaxed) && outcomes_->result == 2) outcomes_->hand_over_failure();
}

// Compares flush numbers, not a count of finished writes. If flush 2 gives way to flush 3, number
// goes from 1 to 3 and nothing counts as in flight.
bool BatteryFlusher::in_flight() const {
  std::lock_guard<std::mutex> lock(outcomes_->mutex);
  return outcomes_->number < asked_;
}

bool BatteryFlusher::queue(const gba::GbaBus& bus, const HostOptions& o, const SnapshotFileOps& ops,
                           StateWriter& writer) {
  const uint64_t changes = bus.save.write_count;
  // Unchanged contents are skipped just while their write is under way. After a failed write the
  // counter may be the same, but nothing is in flight, so the retry goes through.
  if (asked_ != 0 && changes == asked_changes_ && in_flight()) return false;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (!take_battery_save(bus, o, *bytes)) return false;
  const uint64_t number = ++asked_;
  asked_changes_ = changes;
  {
    std::lock_guard<std::mutex> lock(outcomes_->mutex);
    outcomes_->path = o.save_path;
    outcomes_->writer = &writer;
  }
  // Takes its own reference before the capture below moves bytes away. The writer can then offer
  // the contents to load_battery_save while the write is pending, without a second copy.
  StateWriter::Contents contents = bytes;
  // The job captures copies and the shared outcomes, not this, because the flusher may be
  // destroyed before it runs.
  writer.write_later(
      o.save_path,
      [path = o.save_path, quiet = o.quiet != 0, bytes = std::move(bytes), ops, number, changes, outcomes = outcomes_,
       writer = &writer] {
        std::string error;
        const int result = write_battery_save(path, quiet, *bytes, error, ops);
        // Bytes the disk refused stay the file's newest state, for whichever session loads it next.
        if (result == 1) {
          writer->saved(path);
        } else {
          writer->keep_unsaved(path, bytes);
        }
        // Locked after the disk work, so a slow write does not hold up collect or in_flight on the
        // frame thread.
        std::lock_guard<std::mutex> lock(outcomes->mutex);
        outcomes->number = number;
        outcomes->changes = changes;
        outcomes->result = result;
        outcomes->posted.store(true, std::memory_order_release);
        if (outcomes->ended && result == 2) outcomes->hand_over_failure();
      },
      std::move(contents));
  return true;
}

int BatteryFlusher::collect(gba::GbaBus& bus) {
  Outcomes& o = *outcomes_;
  if (!o.posted.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(o.mutex);
  o.posted.store(false, std::memory_order_relaxed);
  // If the bytes were taken at write_count 40 and the game has since reached 41, the file is
  // written but already out of date. The flag then stays set for another flush, though the result
  // is still 1.
  if (o.result == 1 && o.changes == bus.save.write_count) bus.save.dirty = 0;
  return o.result;
}

// With the medium dirty from frame 100 and no further change, a flush is due at frame 160; with a
// change on each frame it is due at 700. It stays due until flushed is called or the medium is
// clean. Frame numbers must not go backwards, as the unsigned differences would wrap and look due
// at once.
bool BatterySaveTracker::due(uint64_t frame, bool dirty, uint64_t change_counter) {
  if (!dirty) {
    tracking_ = false;
    return false;
  }
  if (!tracking_) {
    tracking_ = true;
    first_dirty_ = frame;
    last_change_ = frame;
    counter_ = change_counter;
  } else if (change_counter != counter_) {
    counter_ = change_counter;
    last_change_ = frame;
  }
  return frame - last_change_ >= kQuietFrames || frame - first_dirty_ >= kMaxDirtyFrames;
}

// Restarts both waits but keeps tracking. If a flush at frame 160 fails and nothing changes, the
// next one is due at 220, not on the following frame.
void BatterySaveTracker::flushed(uint64_t frame) {
  first_dirty_ = frame;
  last_change_ = frame;
}

}  // namespace tessel
