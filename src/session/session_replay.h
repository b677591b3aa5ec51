// Replay capture and verification of a windowed or headless session: the
// capture settings, the sixteen diagnostic hooks, the start-up decision and
// the verdict. Lives for one session; the hooks point into it, the session
// and its savestate service, which all outlive it. Not copyable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/replay_capture.h"

namespace tessel {

class SavestateService;
struct Session;

// Everything but the hooks, from the session, its command line and the
// environment (TESSEL_DIAGNOSTICS_DIR, TESSEL_DIAGNOSTICS_HISTORY_MIB).
ReplayCaptureSettings session_replay_settings(const Session& session);

// The session's regions, in fingerprint order.
void session_memory_regions(const Session& session, std::vector<DiagnosticRegion>& regions);
// The active save medium's bytes: Flash, else EEPROM, else SRAM.
void session_save_memory(const Session& session, std::vector<uint8_t>& out);
void session_capture_input(const Session& session, DiagnosticFrameInput& input);
bool session_apply_input(Session& session, const DiagnosticFrameInput& input);

class SessionReplay {
 public:
  SessionReplay(Session& session, SavestateService& states);
  SessionReplay(const SessionReplay&) = delete;
  SessionReplay& operator=(const SessionReplay&) = delete;

  // Set-up: "--replay-diagnostic" starts verification, otherwise capture
  // starts when wanted and possible. Returns 2 when the session must end.
  int start(bool windowed, bool present_in_place);

  // The per-frame calls of the frame loop.
  bool state_unchanged() const { return capture_.state_unchanged(); }
  void end_frame() { capture_.end_frame(); }
  void record_input(char call_site) { capture_.record_input(call_site); }
  // The frame the loop takes as its last one after record_input: the
  // machine's own when a recorded checkpoint replaced it, else `frame`.
  uint64_t frame_after_input(uint64_t frame);

  bool recording() const { return capture_.recording(); }
  bool verifying() const { return capture_.replaying(); }
  // Verification diverged or matched every recorded frame.
  bool verification_over() const { return capture_.replaying() && (capture_.replay_finished() || capture_.replay_failed()); }

  // Headless verification: the per-frame check, from the present callback
  // ('h') or after a step of the runner loop ('l'). True when the session
  // must stop.
  bool headless_step(char call_site, int64_t frame_limit);

  // Shutdown: stops the capture; 3 diverged, 4 stopped early or did not check the whole
  // recording, else 0.
  int stop();

  DiagnosticHooks hooks();

 private:
  Session& session_;
  SavestateService& states_;
  ReplayCapture capture_;
  bool resynced_ = false;
  uint64_t headless_last_frame_ = 0;
};

}  // namespace tessel
