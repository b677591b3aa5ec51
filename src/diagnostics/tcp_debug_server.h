// Localhost debug server: one client at a time, one JSON request per line,
// one reply line per request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/cpu_state.h"
#include "runtime/runtime_trace.h"

namespace gba {
class GbaBus;
class GbaPpu;
}  // namespace gba

namespace tessel {

// Longest unterminated request kept before the connection is refused.
constexpr size_t kDebugLineLimit = 0x40000;

// How long a client may go without a complete request, and how long a reply
// may take to be taken by it, before it gives the server up to another client
// that waits (a client alone keeps it).
constexpr int kDebugIdleTimeoutMs = 60000;
constexpr int kDebugSendTimeoutMs = 10000;

// What a file named by a client is for.
enum class DebugFileUse : uint8_t { save_state, load_state, save_fingerprints };

// Stop state shared by the server and whoever stops it. Not copyable.
// The server alone closes its sockets; stop() only shuts them down, under the
// mutex, so it never touches a descriptor number that was already reused.
struct TcpDebugServerControl {
  std::atomic<uint8_t> stop_requested{0};
  std::atomic<int64_t> listen_socket{-1};
  std::atomic<int64_t> client_socket{-1};
  std::mutex socket_mutex;
  // Set before the server starts.
  int idle_timeout_ms = kDebugIdleTimeoutMs;
  int send_timeout_ms = kDebugSendTimeoutMs;
  // Called on the server's thread once it listens, or with false when it
  // could not start; optional.
  std::function<void(bool listening)> on_start;

  TcpDebugServerControl() = default;
  TcpDebugServerControl(const TcpDebugServerControl&) = delete;
  TcpDebugServerControl& operator=(const TcpDebugServerControl&) = delete;

  // Any thread, any number of times: sets the stop flag and wakes a server
  // blocked in accept or receive; the server then returns true.
  void stop();
};

// What the session hands the server. Callbacks may be empty and pointers null;
// the commands that need a missing one answer with an error. The server passes
// the context unchanged to the dispatcher with every line.
struct TcpDebugServerContext {
  CpuState* cpu = nullptr;
  gba::GbaBus* bus = nullptr;
  gba::GbaPpu* ppu = nullptr;

  // Runs the machine to its next vertical blank and waits for it (with the
  // session's own time-out); false when none came.
  std::function<bool()> step;
  // One step of the session's run loop on the calling thread. The session
  // refuses (false with the reason in error) unless the machine thread is
  // parked; a false result with an empty error is a step that did not run.
  std::function<bool(std::string& error)> step_inst;
  // Paths arrive resolved and checked by state_file.
  std::function<bool(const std::string& path, std::string& error)> savestate_save;
  std::function<bool(const std::string& path, std::string& error)> savestate_load;
  std::function<uint32_t(const std::string& path)> fp_save;
  std::function<uint32_t(RuntimeTraceEntry* out, uint32_t capacity)> runtime_trace_copy;

  // Counters owned by the session (read with relaxed atomic loads).
  const uint64_t* irq_entries = nullptr;
  const uint64_t* swi_entries = nullptr;
  const uint64_t* halt_steps = nullptr;
  const uint64_t* vblank_irqs_raised = nullptr;
  const uint64_t* steps = nullptr;
  const uint64_t* cycles_elapsed = nullptr;
  const uint32_t* last_step_cycles = nullptr;
  const uint64_t* sync_frames = nullptr;

  std::function<std::string()> misses;
  std::function<void()> continue_run;
  std::function<void()> pause;
  std::function<std::string()> run_status;
  // First-chance handler for the session's and the product's commands; true
  // when it wrote the reply.
  std::function<bool(const std::string& line, std::string& reply)> game_command;

  // Resolves a client's file name (one plain name, already checked) in the
  // session's state folder and checks what stands there for `use`; false with
  // the reason in error. Empty: the file commands are refused.
  std::function<bool(const std::string& name, DebugFileUse use, std::string& path, std::string& error)> state_file;

  // Optional: runs `work` while nothing else touches the machine (the session
  // parks its machine thread or runs the work at a frame boundary); false with
  // the reason in error when it cannot. Empty: commands touch the machine
  // directly, which is only safe while the session keeps it still.
  std::function<bool(const std::function<void()>& work, std::string& error)> machine_access;
};

// Runs the server on 127.0.0.1:port until a client sends "quit" or control.stop()
// is called. False when it could not start (the reason is printed on stderr).
bool tcp_debug_server(TcpDebugServerControl& control, uint16_t port,
                      const TcpDebugServerContext& context);

// Whether a connection's first line is an HTTP request line (a browser or web
// page, which may not drive the session).
bool looks_like_http_request(const std::string& line);

// run_status texts of the two server modes. run is "running", "stepping",
// "quit" or "paused".
std::string run_status_reply_driven(const char* run, bool parked, uint32_t pc, uint32_t cpsr,
                                    uint64_t frame, uint64_t vblank_starts);
std::string run_status_reply_observe(uint32_t pc, uint64_t frame, uint64_t vblank_starts);

}  // namespace tessel
