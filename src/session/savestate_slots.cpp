/*
 * Saves and restores a running session as snapshot files (numbered slots, a suspend state) and as
 * in-memory rewind entries. A save takes the state into a byte buffer on the calling thread, then
 * hands the bytes to the session's state writer, either waiting for the file or queuing a closure
 * that owns them. Queued slot saves report through the shared WriteOutcomes, which collect_writes
 * empties into the session on the frame thread. Loads end in savestate_after_load. The suspend
 * marker ties the suspend state to the battery save by hash, so the battery save has to be flushed
 * before the marker is written.
 */
#include "session/savestate_slots.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "diagnostics/tcp_debug_server.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/overlay_mixer.h"
#include "machine/rom_identification.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "session/battery_save.h"
#include "session/file_io.h"
#include "session/frame_loop.h"
#include "session/mod_state_registry.h"
#include "session/session_state.h"
#include "session/state_trial.h"

namespace tessel {

namespace fs = std::filesystem;

namespace {

// 16 MiB. A save of exactly this size is still hashed; one byte more gives an empty identity, with
// which a marker is neither stored nor matched.
constexpr uint64_t kMaxIdentityBytes = 16777216;

// With a state folder the ROM name plays no part: slot 3 is "state3" in that folder, whatever ROM
// runs. Without one, "/g/a.gba" gives "/g/a.state3"; just the last extension is replaced, so
// "a.b.gba" becomes "a.b.state3".
std::string beside_rom(const HostOptions& o, const std::string& dir_name, const std::string& extension) {
  if (!o.state_dir.empty()) return (fs::path(o.state_dir) / dir_name).string();
  fs::path p(o.rom_path);
  p.replace_extension(extension);
  return p.string();
}

// Stdout is normally fully buffered when it goes to a pipe or file, so without the flush a program
// reading these lines would get them late.
void out_line() { std::fflush(stdout); }

}  // namespace

std::string slot_state_path(const HostOptions& o, uint32_t slot) {
  const std::string n = std::to_string(slot);
  return beside_rom(o, "state" + n, ".state" + n);
}

std::string suspend_state_path(const HostOptions& o) { return beside_rom(o, "suspend.state", ".suspend.state"); }

std::string suspend_marker_path(const HostOptions& o) {
  return beside_rom(o, "suspend.pending", ".suspend.pending");
}

// "disabled" and "missing" are identities like a hash: a marker written while no save file existed
// still matches as long as none has appeared.
std::string save_identity(const std::string& save_path) {
  if (save_path.empty()) return "disabled";
  // A flush still on its way: the file as it is about to be.
  if (const StateWriter::Contents pending = pending_file_contents(save_path)) {
    // The same size limit as for the file on disk, so the same bytes give the same identity before
    // and after their flush lands.
    if (pending->size() > kMaxIdentityBytes) return "";
    return gba::sha1_hex(gba::sha1(pending->data(), pending->size()));
  }
  const platform::PathFacts facts = platform::path_facts(save_path);
  if (facts.kind == platform::PathFacts::missing) return "missing";
  if (facts.kind != platform::PathFacts::regular || facts.size > kMaxIdentityBytes) return "";
  std::vector<uint8_t> bytes;
  // The limit is passed again because the file can change between the size check above and this
  // read.
  if (!load_file_bytes(save_path, bytes, nullptr, kMaxIdentityBytes)) return "";
  return gba::sha1_hex(gba::sha1(bytes.data(), bytes.size()));
}

bool write_suspend_marker(const HostOptions& o, uint64_t frame, const SnapshotFileOps& ops) {
  return store_suspend_marker(suspend_marker_path(o), frame, save_identity(o.save_path), ops);
}

bool store_suspend_marker(const std::string& path, uint64_t frame, const std::string& identity,
                          const SnapshotFileOps& ops) {
  if (identity.empty()) return false;
  // Frame 1200 with no save file gives "1200\nmissing\n", the two words suspend_marker_matches
  // reads back.
  const std::string text = std::to_string(frame) + "\n" + identity + "\n";
  std::string error;
  const DurableWriteResult r =
      write_file_durably(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &error, ops);
  // A marker that is not in place marks nothing: its temporary file goes too.
  if (r == DurableWriteResult::replace_failed) ops.remove(path + ".tmp");
  return r == DurableWriteResult::ok;
}

bool suspend_marker_matches(const HostOptions& o) {
  std::string text;
  if (!platform::read_settings_file(suspend_marker_path(o), text)) return false;
  std::istringstream in(text);
  unsigned long long frame = 0;
  std::string word;
  // The frame is parsed to prove the marker well formed, but its value is not compared. The
  // identity decides: if the battery save has changed since the marker was written, the words
  // differ and the suspend state is not resumed.
  if (!(in >> frame >> word)) return false;
  const std::string identity = save_identity(o.save_path);
  return !identity.empty() && word == identity;
}

// Removes the file at once and ignores errors, so a marker that is already gone is no problem. The
// service's own remove_suspend_marker goes through the writer queue instead, to stay in order with
// queued autosaves.
void remove_suspend_marker(const HostOptions& o) {
  std::error_code ec;
  fs::remove(suspend_marker_path(o), ec);
}

bool autosave_enabled_for(const RunOptions& run, const HostOptions& o, bool windowed, bool input_replay) {
  // Zero autosave seconds turns autosave off, and a TCP port of 0 or below counts as no TCP.
  return run.autosave_seconds != 0 && run.suspend_enabled != 0 && windowed && o.tcp_port <= 0 &&
         o.load_state.empty() && !input_replay && o.replay_diagnostic.empty();
}

// The context points into the session instead of copying from it. Use it while the session and its
// machine live, and before rom_sha1 changes, since it keeps that string's c_str().
SnapshotContext session_snapshot_context(Session& s) {
  SnapshotContext c;
  c.bus = &s.machine->bus;
  c.ppu = &s.machine->ppu;
  c.rom_sha1 = s.rom_sha1.c_str();
  c.steps = &s.steps;
  c.cycles = &s.cycles;
  c.frame_mark = &s.frame_mark;
  c.registry = &mod_state_registry();
  return c;
}

void savestate_after_load(Session& s) {
  // The state a slot key's notice was about is gone.
  s.slot_notice.clear();
  gba::reset_overlay_audio();
  s.machine->bus.io.set_keys(s.machine->bus.io.keys_primary);
  // The snapshot context also points at frame_mark; whatever the load left there is replaced by
  // the restored PPU's frame counter.
  s.frame_mark = s.machine->ppu.frame_counter();
  g_runtime_cycles = 0;
  runtime_insn_fp_clear();
  ++g_runtime_restore_count;
}

namespace {

// The state of this frame as the bytes of a file, and the operations that write that file.
bool take_state(Session& s, const std::string& path, std::vector<uint8_t>& bytes, SnapshotFileOps& ops,
                std::string* error) {
  // Both steps must succeed before a caller writes anything: if the state folder is refused, the
  // bytes may already be filled but no file operation has started.
  return snapshot_write_bytes(&bytes, session_snapshot_context(s), error) &&
         s.state_files.ops_for(s.options.state_dir, path, ops, error);
}

// The save media of a state the player loaded is the game's progress from then on: the next
// flush writes it, whatever the flag the state kept says (a flush's timing decided it) and
// whatever flush of older bytes is still on its way.
void take_loaded_save_media(Session& s) {
  gba::GbaSaveMedia& media = s.machine->bus.save;
  if (!media.sram_present && !media.flash_present && !media.eeprom_present) return;
  media.dirty = 1;
  ++media.write_count;
}

// A write of the file still on its way holds its newest state: that is loaded, and the caller
// never waits for the disk.
bool load_newest_state(Session& s, const std::string& path, std::string* error) {
  // The pointer is held for the whole load, so the bytes stay alive even if their write finishes
  // meanwhile.
  if (const StateWriter::Contents pending = pending_file_contents(path)) return savestate_load_bytes(s, *pending, error);
  return savestate_load_file(s, path, error);
}

}  // namespace

bool savestate_save_file(Session& s, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  SnapshotFileOps ops;
  if (!take_state(s, path, bytes, ops, error)) return false;
  bool ok = false;
  std::string why;
  // The closure refers to locals of this function and its result is read on the next line, so this
  // has to be the waiting write_now, not write_later.
  s.state_files.writer().write_now(path, [&] { ok = snapshot_store_file(path, bytes, &why, ops); });
  if (!ok && error != nullptr) *error = why;
  return ok;
}

bool savestate_save_bytes(Session& s, std::vector<uint8_t>& out, std::string* error) {
  return snapshot_write_bytes(&out, session_snapshot_context(s), error);
}

bool savestate_load_file(Session& s, const std::string& path, std::string* error) {
  SnapshotContext context = session_snapshot_context(s);
  // A file load adds a trial for the bus to the context; savestate_load_bytes passes the context
  // without one.
  context.trial = state_trial_for(s.machine->bus);
  if (!snapshot_read_file(path, context, error)) return false;
  savestate_after_load(s);
  return true;
}

bool savestate_load_bytes(Session& s, const std::vector<uint8_t>& bytes, std::string* error) {
  // The after-load steps run on success alone; on failure the reason is in *error and none of the
  // resets happen.
  if (!snapshot_read_bytes(bytes.data(), bytes.size(), session_snapshot_context(s), error)) return false;
  savestate_after_load(s);
  return true;
}

void plug_savestate_commands(TcpDebugServerContext& context, Session& session) {
  // The commands keep a plain pointer, so the session must outlive their last use.
  Session* s = &session;
  context.savestate_save = [s](const std::string& path, std::string& error) {
    return savestate_save_file(*s, path, &error);
  };
  context.savestate_load = [s](const std::string& path, std::string& error) {
    return savestate_load_file(*s, path, &error);
  };
}

// Shared by the service and the writes it queued: each may finish after the other is gone.
struct SavestateService::WriteOutcomes {
  explicit WriteOutcomes(StateWriter& w) : writer(w) {}

  // A reference, used by queued writes even after the service has ended, so the writer must
  // outlive them.
  StateWriter& writer;
  // Guards the slot fields and ended. The autosave flag is atomic because autosave_done runs
  // without this lock, on the frame thread or from a queued write.
  std::mutex mutex;
  // The newest slot save that finished, by request number, and what the window is to show.
  uint64_t slot_request = 0;
  std::string slot_failure;
  std::string slot_path;
  // Set until collect_writes or hand_over_slot takes the outcome. Posted with an empty
  // slot_failure means success, which clears an older failure from the session.
  bool slot_posted = false;
  // The service is gone: a failure goes to the writer, for the session running then.
  bool ended = false;
  std::atomic<bool> autosave_failed_once{false};

  void post_slot(uint64_t request, const std::string& path, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex);
    // Outcomes can arrive out of order: if request 5 fails while taking its state, it posts at
    // once, and request 4, finishing its file later, is dropped here instead of hiding the newer
    // result.
    if (request < slot_request) return;
    slot_request = request;
    slot_failure = failure;
    slot_path = path;
    slot_posted = true;
    // Once the service has ended nobody collects from here, so the outcome goes straight on to the
    // writer.
    if (ended) hand_over_slot();
  }

  // Called with the lock held.
  void hand_over_slot() {
    if (slot_posted && !slot_failure.empty()) {
      writer.hand_over({LateWriteFailure::Kind::slot_save, slot_path, slot_failure});
    }
    // Cleared for a success too, which is simply dropped; a failure is thus not handed over twice.
    slot_posted = false;
  }

  // An autosave's outcome; a repeated failure is printed once.
  void autosave_done(bool ok, bool marker_ok, const std::string& error) {
    if (ok) {
      if (!marker_ok) std::fprintf(stderr, "[tessel:runtime] autosave marker FAILED\n");
      // Success rearms the message: fail, fail, ok, fail prints the first and the last failure.
      autosave_failed_once = false;
    } else if (!autosave_failed_once.exchange(true)) {
      std::fprintf(stderr, "[tessel:runtime] autosave FAILED: %s\n", error.c_str());
    }
  }
};

namespace {

// Called from the queued write, or on the frame thread when the state could not be taken at all.
void report_slot_save(uint32_t slot, const std::string& path, bool ok, const std::string& error) {
  if (ok) {
    std::printf("savestate_saved slot=%d path=\"%s\"\n", static_cast<int>(slot), path.c_str());
    out_line();
  } else {
    std::fprintf(stderr, "[tessel:runtime] savestate save (slot %d) failed: %s\n", static_cast<int>(slot),
                 error.c_str());
  }
}

// Slot 2 stored as "/s/state2" gives "Savestate 2 was not saved (state2)". The reason itself goes
// to stderr through report_slot_save.
std::string slot_failure_text(uint32_t slot, const std::string& path) {
  return "Savestate " + std::to_string(slot) + " was not saved (" + fs::path(path).filename().string() + ")";
}

}  // namespace

SavestateService::SavestateService(Session& session, bool windowed, bool input_replay,
                                   std::function<void()> reset_pacer)
    : session_(session),
      reset_pacer_(std::move(reset_pacer)),
      outcomes_(std::make_shared<WriteOutcomes>(session.state_files.writer())) {
  // The session must already have its run options and its machine: both are dereferenced in this
  // constructor.
  const RunOptions& run = *session.run;
  finish_at_end_ = run.finish_writes_at_end != 0;
  windowed_ = windowed;
  // One behind the writer on purpose: the first collect_writes sees a difference and picks up
  // failures handed over before this service existed. At generation 0 the unsigned value wraps,
  // which still differs.
  seen_generation_ = outcomes_->writer.generation() - 1;
  history_.configure(run.rewind_seconds, run.rewind_interval_frames);
  autosave_enabled_ = autosave_enabled_for(run, session.options, windowed, input_replay);
  // Counts 60 frames to a second, so 30 seconds are 1800 frames. The widening comes first, so the
  // product is computed in 64 bits.
  autosave_period_ = uint64_t{run.autosave_seconds} * 60;
  begin_loop(session.machine->ppu.frame_counter());
}

SavestateService::~SavestateService() {
  // Must come before the lock below: finish_writes takes the same non-recursive mutex in
  // collect_writes, and the writes it waits for need it to post their outcomes.
  if (finish_at_end_) finish_writes();
  WriteOutcomes& w = *outcomes_;
  std::lock_guard<std::mutex> lock(w.mutex);
  // Set under the same lock as the hand-over below. A slot write that posts before this is handed
  // over here; one that posts afterwards sees the flag and hands itself over, so no failure falls
  // between the two.
  w.ended = true;
  // What this session never showed, and battery saves it took over that are still not saved,
  // go to the session the player is in next.
  w.hand_over_slot();
  if (finish_at_end_) return;
  for (const std::string& path : session_.taken_unsaved) {
    if (w.writer.unsaved(path) != nullptr) {
      w.writer.hand_over({LateWriteFailure::Kind::battery_save, path, {}});
    }
  }
}

void SavestateService::reset_pacer() {
  // The callback is optional, and calling an empty std::function would throw.
  if (reset_pacer_) reset_pacer_();
}

bool SavestateService::ops_for(const std::string& path, SnapshotFileOps& ops, std::string* error) {
  return session_.state_files.ops_for(session_.options.state_dir, path, ops, error);
}

void SavestateService::collect_writes() {
  collect_battery_flush(session_);
  WriteOutcomes& w = *outcomes_;
  // Failures of writes whose session had ended are the window's, wherever the player is.
  const uint64_t generation = w.writer.generation();
  if (generation != seen_generation_) {
    // The number stored was read before the failures are taken. One handed over in between changes
    // the generation again and is looked at on the next call.
    seen_generation_ = generation;
    if (windowed_) take_late_failures();
    refresh_battery_failure(session_);
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.slot_posted) return;
  // Copied even when empty, so a successful save clears the previous failure. It runs after the
  // late failures are taken, so this session's own newest outcome replaces one inherited from an
  // ended session.
  session_.slot_save_failure = w.slot_failure;
  w.slot_posted = false;
}

// Of several inherited slot failures the last one stays as the notice. Battery saves are collected
// as a list of distinct paths, which the destructor and at_shutdown check again.
void SavestateService::take_late_failures() {
  for (LateWriteFailure& failure : outcomes_->writer.take_handed_over()) {
    if (failure.kind == LateWriteFailure::Kind::slot_save) {
      session_.slot_save_failure = std::move(failure.notice);
      continue;
    }
    std::vector<std::string>& taken = session_.taken_unsaved;
    if (std::find(taken.begin(), taken.end(), failure.path) == taken.end()) taken.push_back(failure.path);
  }
}

void SavestateService::finish_writes() {
  // Waiting first means the finished writes have posted, so the collection that follows sees their
  // outcomes.
  session_.state_files.writer().wait();
  collect_writes();
}

void SavestateService::remove_suspend_marker() {
  const std::string path = suspend_marker_path(session_.options);
  SnapshotFileOps ops;
  // With a refused state folder nothing is queued and the marker stays where it is.
  if (!ops_for(path, ops, nullptr)) return;
  // Queued as a write of the suspend state, whose writes write the marker too: an autosave asked
  // for later can never take a place before it.
  session_.state_files.writer().write_later(
      suspend_state_path(session_.options), [path, ops = std::move(ops)] { ops.remove(path); }, nullptr, false);
}

bool SavestateService::resume_at_startup() {
  Session& s = session_;
  const HostOptions& o = s.options;
  std::string error;
  // An explicit state takes precedence: the suspend state and its marker are then not looked at,
  // and a failed load fails the start. Trouble with the suspend state just leads to a normal boot.
  if (!o.load_state.empty()) {
    if (!savestate_load_file(s, o.load_state, &error)) {
      std::fprintf(stderr, "[tessel:runtime] --load-state \"%s\" failed: %s\n", o.load_state.c_str(), error.c_str());
      std::fflush(stderr);
      return false;
    }
    std::printf("savestate_loaded path=\"%s\" pc=0x%08x frame=%llu\n", o.load_state.c_str(), g_cpu.R[15],
                static_cast<unsigned long long>(s.machine->ppu.frame_counter()));
    out_line();
    return true;
  }
  if (!s.run->suspend_enabled || !suspend_marker_matches(o)) return true;
  const std::string path = suspend_state_path(o);
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  // A state folder that is refused is not read from either.
  SnapshotFileOps ops;
  if (!ops_for(path, ops, &error)) {
    std::fprintf(stderr, "[tessel:runtime] suspend resume failed: %s (booting normally)\n", error.c_str());
    std::fflush(stderr);
    return true;
  }
  if (savestate_load_file(s, path, &error)) {
    std::printf("suspend_resumed path=\"%s\" frame=%llu\n", path.c_str(),
                static_cast<unsigned long long>(s.machine->ppu.frame_counter()));
    out_line();
    // Left one behind the restored counter, as slot_load and rewind do: a state of frame 1200
    // gives 1199.
    s.last_frame = s.machine->ppu.frame_counter() - 1;
  } else {
    std::fprintf(stderr, "[tessel:runtime] suspend resume failed: %s (booting normally)\n", error.c_str());
    std::fflush(stderr);
  }
  // Gone before the session starts: no frame is shown yet.
  remove_suspend_marker();
  // The removal was queued under the suspend state's path, so waiting for that path covers it. A
  // failed resume also gets here, so a state that would not load is not tried again at the next
  // start unless a new marker is written.
  session_.state_files.writer().wait(suspend_state_path(o));
  return true;
}

void SavestateService::begin_loop(uint64_t frame) {
  // The first rewind capture is due at once, the first autosave a full period later: beginning at
  // frame 100 with 30 seconds, at 100 and 1900.
  history_.set_next_capture(frame);
  next_autosave_ = frame + autosave_period_;
}

void show_slot_notice(Session& s, std::string text) {
  s.slot_notice = std::move(text);
  // A notice raised at frame 1000 shows through frame 1299. A load can set the counter back, which
  // would stretch that time, so savestate_after_load clears the notice.
  s.slot_notice_until = s.machine->ppu.frame_counter() + kSlotNoticeFrames;
}

// The view points into the session's slot_notice and is valid until that string changes.
std::string_view slot_notice_text(const Session& s) {
  if (s.machine == nullptr || s.machine->ppu.frame_counter() >= s.slot_notice_until) return {};
  return s.slot_notice;
}

bool savestate_refused(const Session& session, std::string* error) {
  const char* why = session.run != nullptr && session.run->savestate_refusal != nullptr ? session.run->savestate_refusal()
                                                                                         : nullptr;
  // A null or empty reason means savestates are allowed; *error is then left untouched.
  if (why == nullptr || why[0] == '\0') return false;
  if (error != nullptr) *error = why;
  return true;
}

void SavestateService::slot_save(uint32_t slot) {
  if (slot == 0) return;
  const std::string path = slot_state_path(session_.options, slot);
  std::string error;
  if (savestate_refused(session_, &error)) {
    std::fprintf(stderr, "[tessel:runtime] savestate save (slot %d) refused: %s\n", static_cast<int>(slot),
                 error.c_str());
    show_slot_notice(session_, "Savestate " + std::to_string(slot) + " was not saved: " + error);
    return;
  }
  // Numbered before the state is taken, so a failure right here still outranks older saves in
  // flight. The first request is 1, above the initial slot_request of 0.
  const uint64_t request = ++slot_requests_;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  SnapshotFileOps ops;
  if (!take_state(session_, path, *bytes, ops, &error)) {
    report_slot_save(slot, path, false, error);
    outcomes_->post_slot(request, path, slot_failure_text(slot, path));
    // Collects at once, so the failure reaches the session in this call instead of at the next
    // frame service.
    collect_writes();
    return;
  }
  // The state of this frame is taken; the file is written, synced and put in place off the frame.
  StateWriter::Contents contents = bytes;
  // The closure holds the bytes and the shared outcomes but no pointer to the service, so it can
  // run after the service is gone. The separate contents pointer was made beforehand because bytes
  // is moved into the closure within this same call.
  session_.state_files.writer().write_later(
      path,
      [slot, path, request, bytes = std::move(bytes), ops = std::move(ops), outcomes = outcomes_] {
        std::string why;
        const bool ok = snapshot_store_file(path, *bytes, &why, ops);
        report_slot_save(slot, path, ok, why);
        outcomes->post_slot(request, path, ok ? std::string() : slot_failure_text(slot, path));
      },
      std::move(contents));
}

bool SavestateService::slot_load(uint32_t slot) {
  if (slot == 0) return false;
  Session& s = session_;
  const std::string path = slot_state_path(s.options, slot);
  std::string error;
  if (savestate_refused(s, &error)) {
    std::fprintf(stderr, "[tessel:runtime] savestate load (slot %d) refused: %s\n", static_cast<int>(slot),
                 error.c_str());
    show_slot_notice(s, "Savestate " + std::to_string(slot) + " was not loaded: " + error);
    return false;
  }
  // A refused state folder is not read.
  SnapshotFileOps ops;
  // The ops are fetched just as a check of the folder; the load does not use them.
  if (!ops_for(path, ops, &error) || !load_newest_state(s, path, &error)) {
    std::fprintf(stderr, "[tessel:runtime] savestate load (slot %d) failed: %s\n", static_cast<int>(slot),
                 state_load_failure_words(path, error).c_str());
    show_slot_notice(s, slot_load_failure_notice(slot, path, error));
    return false;
  }
  take_loaded_save_media(s);
  runtime_request_present_unwind();
  const uint64_t frame = s.machine->ppu.frame_counter();
  std::printf("savestate_loaded slot=%d path=\"%s\" pc=0x%08x frame=%llu\n", static_cast<int>(slot), path.c_str(),
              g_cpu.R[15], static_cast<unsigned long long>(frame));
  out_line();
  s.last_frame = frame - 1;
  reset_pacer();
  // Rewind looks entries up by frame number, so entries from the play before the load could be
  // mistaken for this one's past. The next capture is due at the loaded frame itself.
  history_.clear();
  history_.set_next_capture(frame);
  return true;
}

void SavestateService::serve_request(SavestateRequest& request) {
  Session& s = session_;
  std::string error;
  bool ok;
  if (savestate_refused(s, &error)) {
    ok = false;
  } else if (request.is_save) {
    ok = queue_request_save(request, &error);
  } else {
    ok = load_newest_state(s, request.path, &error);
    if (ok) {
      runtime_request_present_unwind();
      s.last_frame = s.machine->ppu.frame_counter() - 1;
      reset_pacer();
    }
  }
  // For a save, ok means the state was taken and its write queued; whether the file landed comes
  // later through request.write.
  request.ok = ok ? 1 : 0;
  request.error = ok ? std::string() : error;
  request.done = 1;
}

bool SavestateService::queue_request_save(SavestateRequest& request, std::string* error) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  SnapshotFileOps ops;
  if (!take_state(session_, request.path, *bytes, ops, error)) return false;
  // Shared by the request and the queued write, so either may be destroyed first.
  auto outcome = std::make_shared<WriteOutcome>();
  StateWriter::Contents contents = bytes;
  // Never gives way to a later save of the file: the client waits for this one's outcome.
  session_.state_files.writer().write_later(
      request.path,
      [path = request.path, bytes = std::move(bytes), ops = std::move(ops), outcome] {
        std::string why;
        const bool ok = snapshot_store_file(path, *bytes, &why, ops);
        std::printf("observer_savestate_saved path=\"%s\" ok=%d\n", path.c_str(), ok ? 1 : 0);
        out_line();
        outcome->post(ok, why);
      },
      std::move(contents), false);
  request.write = std::move(outcome);
  return true;
}

bool SavestateService::diagnostics_load(const std::vector<uint8_t>& bytes, std::string* error) {
  // A failed load leaves the pacer and the rewind history as they were.
  if (!savestate_load_bytes(session_, bytes, error)) return false;
  reset_pacer();
  history_.clear();
  history_.set_next_capture(session_.machine->ppu.frame_counter());
  return true;
}

void SavestateService::capture_rewind(uint64_t frame, bool assist_tools_enabled) {
  if (!history_.enabled()) return;
  if (session_.run->assist_tools_gated && !assist_tools_enabled) return;
  if (!history_.capture_due(frame)) return;
  // A state the product refuses to load must not reach the history a rewind loads from.
  if (savestate_refused(session_, nullptr)) {
    // Tries again on the next frame instead of waiting a whole interval, so captures restart as
    // soon as savestates are allowed.
    history_.set_next_capture(frame + 1);
    return;
  }
  // Built in the buffer of the last dropped entry: a full ring allocates nothing.
  std::vector<uint8_t> bytes = history_.take_spare();
  std::string error;
  if (savestate_save_bytes(session_, bytes, &error)) {
    history_.push(frame, std::move(bytes));
  } else {
    // The buffer goes back after a failure too, so its memory is kept for the next capture.
    history_.give_spare(std::move(bytes));
    std::fprintf(stderr, "[tessel:runtime] rewind capture failed: %s\n", error.c_str());
  }
  // Moved on even after a failure, which limits the error message to once per interval.
  history_.set_next_capture(frame + history_.interval());
}

bool SavestateService::rewind(uint64_t frame, bool assist_tools_enabled, bool repeat) {
  Session& s = session_;
  if (s.run->assist_tools_gated && !assist_tools_enabled) return false;
  if (savestate_refused(s, nullptr)) return false;
  // Aims 60 frames back: 1000 gives 940, while 60 or less gives 0 instead of wrapping around. The
  // history is then asked for an entry at or before that frame.
  const uint64_t target = frame > 60 ? frame - 60 : 0;
  const long index = history_.find_at_or_before(target);
  if (index < 0) {
    if (!repeat) std::fprintf(stderr, "[tessel:runtime] rewind history is not ready yet\n");
    return false;
  }
  std::string error;
  if (!savestate_load_bytes(s, history_.at(static_cast<size_t>(index)).bytes, &error)) {
    std::fprintf(stderr, "[tessel:runtime] rewind failed: %s\n", error.c_str());
    return false;
  }
  take_loaded_save_media(s);
  runtime_request_present_unwind();
  // Newer entries hold play that has just been undone. The loaded entry stays, so it can be
  // rewound to again, and the next capture waits a full interval because this frame is already
  // held. Dropping comes after the load, which reads the entry's bytes in place.
  history_.drop_newer_than(static_cast<size_t>(index));
  const uint64_t loaded = s.machine->ppu.frame_counter();
  s.last_frame = loaded - 1;
  history_.set_next_capture(loaded + history_.interval());
  reset_pacer();
  std::printf("rewind_loaded frame=%llu\n", static_cast<unsigned long long>(loaded));
  out_line();
  return true;
}

void SavestateService::autosave_suspend_state(uint64_t frame) {
  const HostOptions& o = session_.options;
  // Retried each frame until the product allows savestates again; the previous state stays.
  if (savestate_refused(session_, nullptr)) return;
  // Moved on before the state is taken, so a failure waits a full period before the next timed
  // attempt, unlike a refusal, which returns above without touching the time.
  next_autosave_ = frame + autosave_period_;
  const std::string path = suspend_state_path(o);
  std::string error;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  SnapshotFileOps ops;
  if (!take_state(session_, path, *bytes, ops, &error)) {
    outcomes_->autosave_done(false, false, error);
    return;
  }
  // The marker names the battery save as it is at this frame.
  StateWriter::Contents contents = bytes;
  session_.state_files.writer().write_later(
      path,
      [path, marker = suspend_marker_path(o), identity = save_identity(o.save_path), frame, bytes = std::move(bytes),
       ops = std::move(ops), outcomes = outcomes_] {
        std::string why;
        const bool ok = snapshot_store_file(path, *bytes, &why, ops);
        // The marker follows the state and is skipped if the state failed, so it does not vouch
        // for a file that was not put in place. The identity was computed when the write was
        // queued, not when it runs.
        const bool marked = ok && store_suspend_marker(marker, frame, identity, ops);
        outcomes->autosave_done(ok, marked, why);
      },
      std::move(contents));
}

void SavestateService::save_tick(uint64_t frame) {
  if (autosave_enabled_ && frame >= next_autosave_) autosave_suspend_state(frame);
  // The marker holds the battery save's hash, so a flush of new bytes would leave the old marker
  // unmatched; a true result therefore triggers an autosave without waiting for the period. The
  // qualifier is needed because this method hides the free function of the same name.
  if (tessel::save_tick(session_, frame) && autosave_enabled_) autosave_suspend_state(frame);
}

bool SavestateService::write_suspend_state(uint64_t frame, std::string* error) {
  if (session_.machine->ppu.frame_counter() == 0) {
    if (error != nullptr) *error = "no frame run, previous state kept";
    return false;
  }
  if (savestate_refused(session_, error)) {
    if (error != nullptr) *error += " Previous state kept.";
    return false;
  }
  const HostOptions& o = session_.options;
  const std::string path = suspend_state_path(o);
  std::vector<uint8_t> bytes;
  SnapshotFileOps ops;
  if (!take_state(session_, path, bytes, ops, error)) return false;
  // Written before the session goes on: after any autosave still queued, and in place when this returns.
  const std::string identity = save_identity(o.save_path);
  bool ok = false;
  std::string why;
  // The closure uses locals by reference, which works because write_now finishes before returning.
  // The result speaks for the state file; the marker is attempted once that is in place.
  session_.state_files.writer().write_now(path, [&] {
    ok = snapshot_store_file(path, bytes, &why, ops);
    if (ok) store_suspend_marker(suspend_marker_path(o), frame, identity, ops);
  });
  if (!ok && error != nullptr) *error = why;
  return ok;
}

bool SavestateService::suspend_on_event(bool terminating, const std::function<void(const char*)>& report) {
  Session& s = session_;
  // Its writing and syncs run on the writer; the suspend goes on once the save is in place.
  const bool flush_failed = flush_battery_save_now(s) == 2;
  if (report) report(terminating ? "terminating" : "background");
  const uint64_t frame = s.machine->ppu.frame_counter();
  std::string error;
  const bool written = write_suspend_state(frame, &error);
  // With no frame run, or with savestates refused, the earlier state is still the right one and
  // counts as good. A real write failure does not, so after a terminating event at_shutdown
  // removes the marker.
  const bool kept = !written && (frame == 0 || savestate_refused(s, nullptr));
  const bool good = written || kept;
  if (terminating) suspend_good_ = good;
  const std::string path = suspend_state_path(s.options);
  std::fprintf(stderr, "[tessel:runtime] %s: save=%s suspend_state=%s%s%s\n",
               terminating ? "terminating" : "entering background", flush_failed ? "FAILED" : "flushed",
               written ? path.c_str() : "FAILED ", written ? "" : error.c_str(), "");
  std::fflush(stderr);
  return good;
}

bool SavestateService::dump_state_at_exit() {
  const std::string& path = session_.options.dump_state;
  // No dump path was asked for, which counts as success.
  if (path.empty()) return true;
  std::string error;
  if (savestate_save_file(session_, path, &error)) return true;
  std::fprintf(stderr, "Final diagnostic snapshot failed: %s\n", error.c_str());
  std::fflush(stderr);
  return false;
}

void SavestateService::at_shutdown() {
  // Queued before finish_writes so that the wait there covers the removal too.
  if (!suspend_good_) remove_suspend_marker();
  if (!finish_at_end_) return;
  finish_writes();
  // A battery save this session took over from an ended one and that never reached its file
  // counts as a failed final flush.
  for (const std::string& path : session_.taken_unsaved) {
    // Null means the writer no longer holds unsaved bytes for this path, so nothing was lost.
    if (outcomes_->writer.unsaved(path) == nullptr) continue;
    std::fprintf(stderr, "[tessel:runtime] save %s was never written: its progress is lost\n", path.c_str());
    session_.flush_failed = true;
  }
}

}  // namespace tessel
