// Savestate slots, the suspend state and its marker, autosave, rewind and the
// per-frame save tick of a session. Every state is a "GBAS" snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/rewind_history.h"
#include "session/snapshot_container.h"
#include "session/state_files.h"
#include "session/state_load_messages.h"

namespace tessel {

struct HostOptions;
struct RunOptions;
struct Session;
struct TcpDebugServerContext;

// Paths: inside --state-dir when given, else beside the ROM with its
// extension replaced. A --state-dir is made when missing (each level 0700)
// and checked at its first use (Session::state_files).
std::string slot_state_path(const HostOptions& options, uint32_t slot);
std::string suspend_state_path(const HostOptions& options);
std::string suspend_marker_path(const HostOptions& options);

// "disabled" (no save path), "missing" (no file), the file's SHA-1 (a
// readable file of at most 16 MiB), else empty. A flush of the file still on
// its way counts as done: the identity is that of the bytes it writes.
std::string save_identity(const std::string& save_path);
// Two lines: the frame and the save identity, written with the durable
// replace (write_file_durably through ops). Not written with an empty
// identity; true once the new marker is in place.
bool write_suspend_marker(const HostOptions& options, uint64_t frame,
                          const SnapshotFileOps& ops = default_snapshot_file_ops());
// The same with the identity taken beforehand, at path.
bool store_suspend_marker(const std::string& path, uint64_t frame, const std::string& identity,
                          const SnapshotFileOps& ops);
// The marker reads as a number and a word equal to a non-empty identity of
// the current battery save.
bool suspend_marker_matches(const HostOptions& options);
void remove_suspend_marker(const HostOptions& options);

// Autosave runs only in windowed sessions without TCP, --load-state, input
// replay or --replay-diagnostic, and with suspend enabled.
bool autosave_enabled_for(const RunOptions& run, const HostOptions& options, bool windowed, bool input_replay);

// The session's snapshot inputs, with the process-wide mod-state registry.
SnapshotContext session_snapshot_context(Session& session);

// What the session resets after any savestate load.
void savestate_after_load(Session& session);

// Takes the state now and writes it through the session's state files, after
// the writes queued before it; returns once the file is in place or failed.
bool savestate_save_file(Session& session, const std::string& path, std::string* error);
bool savestate_save_bytes(Session& session, std::vector<uint8_t>& out, std::string* error);
bool savestate_load_file(Session& session, const std::string& path, std::string* error);
bool savestate_load_bytes(Session& session, const std::vector<uint8_t>& bytes, std::string* error);

// Fills the debug server's savestate_save and savestate_load commands with
// the session's file save and load (after-load steps included).
void plug_savestate_commands(TcpDebugServerContext& context, Session& session);

// Savestate request queued by the observe server.
struct SavestateRequest {
  uint8_t is_save = 0;
  std::string path;
  uint8_t done = 0;
  uint8_t ok = 0;
  std::string error;
  // A save whose state is taken but whose file is still being written when the request is done:
  // the waiting thread takes its outcome from here once the file is in place.
  std::shared_ptr<WriteOutcome> write;
};

// True, with the product's reason in *error, when RunOptions::savestate_refusal refuses
// savestates now (slots, rewind and the debug server's requests alike).
bool savestate_refused(const Session& session, std::string* error);

// What a slot key that did nothing shows in the window, and for how many frames.
constexpr uint64_t kSlotNoticeFrames = 300;
void show_slot_notice(Session& session, std::string text);
// The notice while it lasts, else empty.
std::string_view slot_notice_text(const Session& session);

// The savestate side of a session's frame service. Slot saves and autosaves
// take the state on the calling (frame) thread and leave the writing, the
// syncs and the replace to the session's state writer.
class SavestateService {
 public:
  // reset_pacer runs after every load that replaces the running state.
  SavestateService(Session& session, bool windowed, bool input_replay, std::function<void()> reset_pacer = {});
  ~SavestateService();
  SavestateService(const SavestateService&) = delete;
  SavestateService& operator=(const SavestateService&) = delete;

  // Before the loop: resumes from --load-state or the suspend state. False
  // when --load-state was given and failed (printed; the start fails).
  bool resume_at_startup();
  // The loop begins at PPU frame `frame`: first rewind capture and autosave.
  void begin_loop(uint64_t frame);

  // Slot 0 means none: nothing happens. Returns once the state is taken;
  // "savestate_saved" is printed when the file is in place.
  void slot_save(uint32_t slot);
  // True when loaded; the caller resumes no guest frame of the old state. A
  // save of the slot still being written holds its newest state: that is
  // loaded, and the frame never waits for the disk.
  bool slot_load(uint32_t slot);
  // A save returns once the state is taken: the request is done with its
  // `write` set, which the file's write posts to (and prints the
  // "observer_savestate_saved" line) once it is in place. Loads as slot_load.
  void serve_request(SavestateRequest& request);
  // Replay diagnostics' machine load: also resets the pacer and restarts the
  // rewind history at the current frame.
  bool diagnostics_load(const std::vector<uint8_t>& bytes, std::string* error);

  // First step of every frame service; frame is the PPU frame counter.
  void capture_rewind(uint64_t frame, bool assist_tools_enabled = true);
  // A repeat (the rewind input still held) says nothing when there is nothing to rewind to, so a
  // held input that cannot work is reported once per press.
  bool rewind(uint64_t frame, bool assist_tools_enabled = true, bool repeat = false);

  void autosave_suspend_state(uint64_t frame);
  // After every frame: autosave when due, then the battery-save flush timing.
  void save_tick(uint64_t frame);

  // The suspend state on background or termination. Keeps the previous file
  // when no frame has run ("no frame run, previous state kept").
  bool write_suspend_state(uint64_t frame, std::string* error);

  // Background or termination, up to the wait in the background: flushes
  // the battery save, runs report(reason) ("terminating" or "background"),
  // writes the suspend state and its marker, prints the outcome line. On
  // terminating the result is also kept as the suspend-good flag. True when
  // the state was written, or kept because no frame had run.
  bool suspend_on_event(bool terminating, const std::function<void(const char* reason)>& report = {});

  // "--dump-state" at the end of a run; false after printing the failure.
  bool dump_state_at_exit();

  // A terminating event wrote (or rightly kept) the suspend state: the
  // marker then survives shutdown.
  void set_suspend_good(bool good) { suspend_good_ = good; }
  // After the final battery flush: removes the marker unless suspend is good,
  // after the writes asked for before, and waits for every write unless the
  // session leaves them to finish after it (RunOptions::finish_writes_at_end).
  // After that wait a battery save taken over that is still not in its file
  // fails the session (Session::flush_failed).
  void at_shutdown();

  // Frame thread, each frame service: what the finished slot saves and
  // battery flushes leave for the window (Session::slot_save_failure,
  // Session::battery_save_failure). A windowed session also takes the
  // failures of writes whose session had ended (Session::taken_unsaved).
  void collect_writes();
  // Waits for every state write asked for so far, then collect_writes().
  void finish_writes();
  // Queues the suspend marker's removal behind the writes asked for before,
  // which may write it; returns at once.
  void remove_suspend_marker();

  bool autosave_enabled() const { return autosave_enabled_; }
  uint64_t next_autosave() const { return next_autosave_; }
  RewindHistory& history() { return history_; }

 private:
  void reset_pacer();

  // What the writes in flight report back; shared with them.
  struct WriteOutcomes;
  void take_late_failures();
  // Ops for path, or false with the reason.
  bool ops_for(const std::string& path, SnapshotFileOps& ops, std::string* error);
  // Takes the state for a request's save and queues its file; false with the reason.
  bool queue_request_save(SavestateRequest& request, std::string* error);

  Session& session_;
  std::function<void()> reset_pacer_;
  RewindHistory history_;
  bool autosave_enabled_ = false;
  uint64_t autosave_period_ = 0;
  uint64_t next_autosave_ = 0;
  bool suspend_good_ = false;
  bool finish_at_end_ = true;
  bool windowed_ = false;
  uint64_t seen_generation_ = 0;  // the writer's records as last read
  uint64_t slot_requests_ = 0;
  std::shared_ptr<WriteOutcomes> outcomes_;
};

}  // namespace tessel
