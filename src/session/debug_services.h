// What the session hands the localhost debug server: the first-chance line
// hook of both server modes, the native-set texts, the observe server of
// windowed sessions with its frame-boundary request slot, and the contexts
// of the two modes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/tcp_debug_server.h"
#include "session/savestate_slots.h"

namespace tessel {

struct RunOptions;
struct Session;

inline constexpr const char* kCoreNotParked = "core not parked (running/wedged) \xE2\x80\x94 pause first";

// Touch commands of the host layer; true when the line was one of them.
using TouchCommandFn = std::function<bool(const std::string& line, std::string& reply)>;

// Touch commands, then "mod_cheats", then the product's game commands.
// True when the line was answered.
bool session_line_hook(const RunOptions& run, const TouchCommandFn& touch, const std::string& line,
                       std::string& reply);

// Keys as lowercase hex separated by single blanks.
std::string native_set_text(const std::vector<uint64_t>& keys);
// Hex keys separated by blanks; anything else fails with "invalid native-set record".
bool parse_native_set(const std::string& text, std::vector<uint64_t>& keys, std::string& error);
using MakeNativeFn = std::function<bool(const std::vector<uint64_t>& keys, std::string& error)>;
bool restore_native_set(const std::string& text, std::string& error, const MakeNativeFn& make_native);

// One pending request from the observe server, served by the frame loop at
// a frame boundary. The waiter gives up after `timeout`, so a frame loop that
// stops serving (paused, closing) never hangs the server thread.
struct ObserveRequestBlock {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  SavestateRequest* pending = nullptr;
  const std::function<void()>* work = nullptr;
  bool work_done = false;
  std::atomic<bool> has_pending{false};
};

inline constexpr std::chrono::milliseconds kObserveRequestTimeout{10000};

bool queue_savestate_request(ObserveRequestBlock& block, bool is_save, const std::string& path, std::string& error,
                             std::chrono::milliseconds timeout = kObserveRequestTimeout);
// Runs work on the frame loop's thread at its next frame boundary.
bool queue_machine_work(ObserveRequestBlock& block, const std::function<void()>& work, std::string& error,
                        std::chrono::milliseconds timeout = kObserveRequestTimeout);
// Frame service: serves the pending request, if any (an atomic check first).
void serve_observe_requests(ObserveRequestBlock& block, const std::function<void(SavestateRequest&)>& savestate);
// Refuses new requests ("shutting down") and releases a waiting one.
void stop_observe_requests(ObserveRequestBlock& block);

// Values the observe run_status reports, published by the frame loop.
struct ObserveStatus {
  std::atomic<uint32_t> pc{0};
  std::atomic<uint64_t> frame{0};
  std::atomic<uint64_t> vblank_starts{0};
};

// The windowed session's observe server thread. Not copyable; the
// destructor stops it.
class ObserveServer {
 public:
  ObserveServer() = default;
  ~ObserveServer();
  ObserveServer(const ObserveServer&) = delete;
  ObserveServer& operator=(const ObserveServer&) = delete;

  // Starts the server thread with its own copy of the context and returns
  // once the port listens: false (the thread joined) when it could not.
  bool start(uint16_t port, TcpDebugServerContext context);
  // stop_observe_server: refuse requests, stop the server, join. Idempotent.
  void stop();
  bool running() const { return thread_.joinable(); }
  // False once the server thread has returned (for instance after "quit" or
  // a failed listen).
  bool serving() const { return serving_.load(); }
  // The port being listened on, 0 before the server listens.
  uint16_t bound_port() const;

  ObserveRequestBlock& requests() { return requests_; }
  ObserveStatus& status() { return status_; }
  // Frame loop, once per frame.
  void publish(uint32_t pc, uint64_t frame, uint64_t vblank_starts);

 private:
  ObserveRequestBlock requests_;
  ObserveStatus status_;
  std::unique_ptr<TcpDebugServerControl> control_;
  TcpDebugServerContext context_;
  std::thread thread_;
  std::atomic<bool> serving_{false};
};

// ObserveServer::start, then the stderr line that the observe port listens,
// or that it could not start.
bool start_observe_server(ObserveServer& server, uint16_t port, TcpDebugServerContext context);

// The per-user folder of the debug server's client files when no --state-dir
// is given: $XDG_STATE_HOME/tessel/debug-states, else
// $HOME/.local/state/tessel/debug-states; empty when neither variable holds an
// absolute path.
std::string default_debug_state_folder(const char* xdg_state_home, const char* home);

// The folder client files live in: state_dir when given (made when missing),
// else the per-user default, made owner-only and refused unless it is private.
bool debug_state_folder(const std::string& state_dir, std::string& folder, std::string& error);

// Resolves a client's plain file name in folder for use. A write may replace
// only a file of its own kind (a savestate file or an instruction fingerprint
// file, by its magic) and never a folder, a link or another file, and its
// temporary and set-aside siblings must be of that kind too; a load refuses a
// link. False with the reason in error.
bool resolve_debug_file(const std::string& folder, const std::string& name, DebugFileUse use, std::string& path,
                        std::string& error);

// TCP-driven fp_save: the fingerprint ring goes to a fresh temporary file
// beside path, written through the descriptor that created it, which then
// replaces path (ops: write_with, move, remove). The record count, 0 when
// nothing was written.
uint32_t save_fingerprint_file(const std::string& path, const SnapshotFileOps& ops = default_snapshot_file_ops());

// Observe mode: read-only counters, queued savestates and machine access at
// a frame boundary, the observe run_status.
TcpDebugServerContext make_observe_context(Session& session, ObserveServer& server, TouchCommandFn touch = {});

// TCP-driven mode: what the core thread offers the server.
struct DrivenCore {
  std::function<bool()> step_frame;
  // One run-loop step on the parked core; false with kCoreNotParked (or
  // another reason) in error when it cannot.
  std::function<bool(std::string& error)> step_instruction;
  std::function<void()> resume;
  std::function<bool(int timeout_ms)> park;
  // The core's current request (0 idle, 1 run, 2 one frame, 3 quit).
  std::function<int32_t()> request;
  std::function<std::string()> run_status;
};

// TCP-driven mode: every member set. Savestates and machine access park the
// core (2000 ms); machine access resumes a core that was running.
TcpDebugServerContext make_driven_context(Session& session, const DrivenCore& core, TouchCommandFn touch = {});

}  // namespace tessel
