/*
 * Connects the localhost debug server to a session in two modes. In observe mode the server thread
 * puts a savestate or a piece of work into a single request slot and sleeps until the frame loop
 * serves it at a frame boundary; in driven mode the callbacks park the core thread and then act on
 * the machine directly. Both modes share the line hook for text commands and the rules for where
 * client files live. The contexts hold raw pointers into the session, and in observe mode into the
 * server, so both must outlive the server thread's use of them.
 */
#include "session/debug_services.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host/touch_state.h"
#include "machine/gba_bus.h"
#include "machine/machine.h"
#include "platform/tcp_socket.h"
#include "machine/gba_ppu.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "selfheal/miss_log.h"
#include "session/file_io.h"
#include "session/host_options.h"
#include "session/run_options.h"
#include "session/savestate_slots.h"
#include "session/session_state.h"

namespace tessel {
namespace fs = std::filesystem;

namespace {

// Output callback for the game command hook; sink must be the std::string passed along with it.
// The explicit length keeps zero bytes in the text.
void append_to_string(void* sink, const char* bytes, size_t n) { static_cast<std::string*>(sink)->append(bytes, n); }

// A core without a park function counts as not parked, so callers that check the result leave the
// machine alone.
bool park_with_timeout(const DrivenCore& core, std::string& error) {
  if (core.park && core.park(2000)) return true;
  error = kCoreNotParked;
  return false;
}

}  // namespace

bool session_line_hook(const RunOptions& run, const TouchCommandFn& touch, const std::string& line,
                       std::string& reply) {
  // A supplied touch handler replaces the host's touch state altogether; the two are not tried in
  // turn.
  if (touch ? touch(line, reply) : touch_state().handle_command(line, reply)) return true;
  if (line.find("\"mod_cheats\"") != std::string::npos) {
    static constexpr bool kActive = false;
    static constexpr uint64_t kFramesApplied = 0;
    reply = std::string("{\"ok\":true,\"active\":") + (kActive ? "true" : "false") +
            ",\"frames_applied\":" + std::to_string(kFramesApplied) + ",\"cheats\":[]}";
    return true;
  }
  // A zero return means the hook did not take the line; whatever it wrote to the buffer is then
  // dropped and reply stays as it was.
  if (run.game_command_hook != nullptr) {
    std::string buffer;
    if (run.game_command_hook(line.c_str(), append_to_string, &buffer) != 0) {
      reply = std::move(buffer);
      return true;
    }
  }
  return false;
}

// Keys 0x8000000 and 0x1f give "8000000 1f", and an empty list gives an empty text. The buffer
// holds one blank, up to 16 hex digits and the terminator, 18 bytes at most.
std::string native_set_text(const std::vector<uint64_t>& keys) {
  std::string out;
  char buffer[24];
  for (uint64_t key : keys) {
    std::snprintf(buffer, sizeof buffer, "%s%llx", out.empty() ? "" : " ", static_cast<unsigned long long>(key));
    out += buffer;
  }
  return out;
}

// Reads back what native_set_text writes: "8000000 1f" yields two keys, and empty text succeeds
// with none. On failure keys may still hold the records read before the bad one: "12 g" fails with
// 0x12 already stored.
bool parse_native_set(const std::string& text, std::vector<uint64_t>& keys, std::string& error) {
  keys.clear();
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    // Checked before strtoull, which would itself skip other white space and accept a sign; "-1"
    // or a tab is refused here.
    const bool hex = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F');
    if (!hex) {
      error = "invalid native-set record";
      return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise fail a good key. A value beyond 64 bits, such as 1 followed by 16 zeros, is
    // refused.
    errno = 0;
    char* stop = nullptr;
    const unsigned long long v = std::strtoull(p, &stop, 16);
    if (errno == ERANGE || stop == p) {
      error = "invalid native-set record";
      return false;
    }
    keys.push_back(v);
    p = stop;
  }
  return true;
}

// Parses the whole text before calling make_native, so a malformed record late in the list leaves
// nothing half applied.
bool restore_native_set(const std::string& text, std::string& error, const MakeNativeFn& make_native) {
  std::vector<uint64_t> keys;
  if (!parse_native_set(text, keys, error)) return false;
  if (!make_native) {
    error = "cannot make native here: self-heal is not available";
    return false;
  }
  return make_native(keys, error);
}

namespace {

// Waits for the request in the slot to finish, for stopping, or for the
// time-out; clears the slot itself in the last two cases.
template <typename Done, typename Clear>
bool wait_for_service(ObserveRequestBlock& block, std::unique_lock<std::mutex>& lock,
                      std::chrono::milliseconds timeout, Done done, Clear clear, std::string& error) {
  const bool finished = block.wake.wait_for(lock, timeout, [&] { return done() || block.stopping; });
  // Tested before stopping, so a request that was served just as the server shuts down still
  // counts as done.
  if (done()) return true;
  // The slot points into the waiting caller's stack. It must be emptied while the lock is held,
  // before that caller returns, or the frame loop would follow a dead pointer.
  clear();
  block.has_pending.store(false);
  // finished is true here only because stopping ended the wait; false means the time ran out.
  error = finished ? "shutting down" : "timed out waiting for the frame loop";
  return false;
}

// The one request slot takes a new request only while it is empty and the
// loop is not stopping; called with the block's lock held.
bool slot_free(const ObserveRequestBlock& block, std::string& error) {
  if (block.stopping) {
    error = "shutting down";
    return false;
  }
  if (block.pending != nullptr || block.work != nullptr) {
    error = "another request pending";
    return false;
  }
  return true;
}

}  // namespace

bool queue_savestate_request(ObserveRequestBlock& block, bool is_save, const std::string& path, std::string& error,
                             std::chrono::milliseconds timeout) {
  // Lives on this stack while the slot points to it. That holds because the frame loop serves
  // under the same lock and empties the slot when done, and a waiter that gives up empties it
  // itself.
  SavestateRequest request;
  request.is_save = is_save ? 1 : 0;
  request.path = path;
  std::unique_lock<std::mutex> lock(block.mutex);
  if (!slot_free(block, error)) return false;
  block.pending = &request;
  block.has_pending.store(true);
  if (!wait_for_service(
          block, lock, timeout, [&] { return request.done != 0; }, [&] { block.pending = nullptr; }, error)) {
    return false;
  }
  error = request.error;
  // Without a write object the ok flag is the whole answer; with one, the result comes from
  // waiting for that write.
  if (request.write == nullptr) return request.ok != 0;
  // The frame loop took the state and went on; the reply waits here for the file to be in place.
  lock.unlock();
  return request.write->wait(&error);
}

bool queue_machine_work(ObserveRequestBlock& block, const std::function<void()>& work, std::string& error,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(block.mutex);
  if (!slot_free(block, error)) return false;
  block.work = &work;
  block.work_done = false;
  block.has_pending.store(true);
  bool done = false;
  const bool ok = wait_for_service(
      block, lock, timeout,
      [&] {
        // Both tests matter: the pointer shows the slot still holds this call's work, and
        // work_done that the frame loop has run it.
        if (block.work == &work && block.work_done) done = true;
        return done;
      },
      [&] { block.work = nullptr; }, error);
  // The frame loop leaves finished work in the slot, so the waiter empties it here. Until then
  // slot_free turns other requests away, and this result cannot be mistaken for theirs.
  if (ok) {
    block.work = nullptr;
    block.work_done = false;
  }
  return ok;
}

void serve_observe_requests(ObserveRequestBlock& block, const std::function<void(SavestateRequest&)>& savestate) {
  // Lets a frame without a request go by without taking the mutex.
  if (!block.has_pending.load(std::memory_order_acquire)) return;
  // Served under the lock: a waiter that times out can never leave while its
  // request is in use.
  std::lock_guard<std::mutex> lock(block.mutex);
  if (block.pending != nullptr) {
    SavestateRequest* request = block.pending;
    if (savestate) {
      savestate(*request);
    } else {
      request->ok = 0;
      request->error = "savestate service not available";
    }
    request->done = 1;
    block.pending = nullptr;
  }
  // The work_done test keeps the work from running twice if another frame is served before the
  // waiter wakes. The work runs with the block's mutex held, so it must not queue a request on the
  // same block.
  if (block.work != nullptr && !block.work_done) {
    (*block.work)();
    block.work_done = true;
  }
  block.has_pending.store(false);
  block.wake.notify_all();
}

void stop_observe_requests(ObserveRequestBlock& block) {
  {
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // wake-up.
    std::lock_guard<std::mutex> lock(block.mutex);
    block.stopping = true;
  }
  block.wake.notify_all();
}

ObserveServer::~ObserveServer() { stop(); }

bool ObserveServer::start(uint16_t port, TcpDebugServerContext context) {
  if (thread_.joinable()) return false;
  control_ = std::make_unique<TcpDebugServerControl>();
  context_ = std::move(context);
  struct Started {
    std::mutex mutex;
    std::condition_variable wake;
    int listening = -1;
  };
  // Shared with the on_start callback, which stays in control_ after this function has returned.
  auto started = std::make_shared<Started>();
  control_->on_start = [started](bool listening) {
    std::lock_guard<std::mutex> lock(started->mutex);
    started->listening = listening ? 1 : 0;
    started->wake.notify_all();
  };
  // Set before the thread exists; set afterwards, it could overwrite the false of a server that
  // returned at once.
  serving_.store(true);
  try {
    thread_ = std::thread([this, port] {
      tcp_debug_server(*control_, port, context_);
      serving_.store(false);
    });
  } catch (const std::system_error&) {
    serving_.store(false);
    control_.reset();
    return false;
  }
  // Returns only once the port listens (or could not), so whoever is told
  // the port may connect at once.
  std::unique_lock<std::mutex> lock(started->mutex);
  started->wake.wait(lock, [&] { return started->listening != -1; });
  // On a failed listen the thread is joined and the control dropped, which makes running() false
  // and lets start be called again.
  if (started->listening == 1) return true;
  lock.unlock();
  thread_.join();
  control_.reset();
  return false;
}

// A failed start is logged and returned as false, so the caller can carry on without the port.
bool start_observe_server(ObserveServer& server, uint16_t port, TcpDebugServerContext context) {
  if (server.start(port, std::move(context))) {
    std::fprintf(stderr,
                 "[tessel:runtime] windowed observe TCP on 127.0.0.1:%d (reads, touch_*, game commands, queued "
                 "savestates; no step)\n",
                 static_cast<int>(port));
    return true;
  }
  std::fprintf(stderr, "[tessel:runtime] windowed observe TCP on 127.0.0.1:%d could not start; running without it\n",
               static_cast<int>(port));
  return false;
}

void ObserveServer::stop() {
  // Comes first to release a server thread asleep in a queued request. The join below would
  // otherwise wait for that request's time-out, up to 10 seconds by default.
  stop_observe_requests(requests_);
  if (!thread_.joinable()) return;
  control_->stop();
  thread_.join();
  // Dropped only after the join, because the server thread uses the control until it returns.
  control_.reset();
}

uint16_t ObserveServer::bound_port() const {
  if (!control_) return 0;
  const int64_t listener = control_->listen_socket.load();
  return listener < 0 ? 0 : platform::tcp_local_port(listener);
}

// Each value is whole on its own, but the three are not tied together: a reader may get a new pc
// with the previous frame count.
void ObserveServer::publish(uint32_t pc, uint64_t frame, uint64_t vblank_starts) {
  status_.pc.store(pc, std::memory_order_relaxed);
  status_.frame.store(frame, std::memory_order_relaxed);
  status_.vblank_starts.store(vblank_starts, std::memory_order_relaxed);
}

// A relative or empty value is passed over: "state" with a home of "/home/u" gives
// "/home/u/.local/state/tessel/debug-states", while "/x" as the first argument gives
// "/x/tessel/debug-states".
std::string default_debug_state_folder(const char* xdg_state_home, const char* home) {
  if (xdg_state_home != nullptr && xdg_state_home[0] == '/') return std::string(xdg_state_home) + "/tessel/debug-states";
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/tessel/debug-states";
  return {};
}

// An explicit folder wins over the environment, and its refusal is final: there is no fall-back to
// the per-user default.
bool debug_state_folder(const std::string& state_dir, std::string& folder, std::string& error) {
  if (!state_dir.empty()) {
    if (!make_private_folder(state_dir, error)) {
      error = "state folder refused: " + error;
      return false;
    }
    folder = state_dir;
    return true;
  }
  folder = default_debug_state_folder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  if (folder.empty()) {
    error = "no state folder for client files: pass --state-dir";
    return false;
  }
  return make_private_folder(folder, error);
}

namespace {

struct DebugFileKind {
  std::string_view magic;
  const char* name;
};

DebugFileKind debug_file_kind(DebugFileUse use) {
  if (use == DebugFileUse::save_fingerprints) return {"GFP1", "an instruction fingerprint file"};
  return {"GBAS", "a savestate file"};
}

}  // namespace

bool resolve_debug_file(const std::string& folder, const std::string& name, DebugFileUse use, std::string& path,
                        std::string& error) {
  // folder must not be empty, since back() reads its last character. Both "/s" and "/s/" with
  // "a.bin" give "/s/a.bin".
  path = folder;
  if (path.back() != '/') path.push_back('/');
  path += name;
  if (use == DebugFileUse::load_state) {
    std::error_code ec;
    // A path that does not exist is not a link and passes, which leaves the missing file to the
    // load itself.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return true;
    error = path + " is a symbolic link; refusing to load it";
    return false;
  }
  // The writer also removes a stale temporary file and may set the old file
  // aside: neither of those names may hold anything else either.
  const DebugFileKind kind = debug_file_kind(use);
  return replaceable_file(path, kind.magic, kind.name, false, error) &&
         replaceable_file(path + ".tmp", kind.magic, kind.name, true, error) &&
         replaceable_file(path + ".bak", kind.magic, kind.name, false, error);
}

uint32_t save_fingerprint_file(const std::string& path, const SnapshotFileOps& ops) {
  if (!ops.write_with) return 0;
  const std::string temp = path + ".tmp";
  uint32_t records = 0;
  // The callback reports failure when no record was written, so an empty ring is not passed off as
  // a good file.
  const FileWriteResult written = ops.write_with(temp, [&records](platform::NewFile& file) {
    records = runtime_insn_fp_save_to(
        [](void* f, const void* data, size_t size) { return static_cast<platform::NewFile*>(f)->write(data, size); },
        &file);
    return records != 0;
  });
  if (written != FileWriteResult::ok) {
    if (written == FileWriteResult::write_failed) ops.remove(temp);
    return 0;
  }
  std::string error;
  // The count is returned only once the new file has taken its place; a failed replacement gives 0
  // even though records were written.
  return replace_file_keeping_backup(temp, path, &error, ops) ? records : 0;
}

namespace {

// The context's state_file: the folder is found (and made) at the first use.
std::function<bool(const std::string&, DebugFileUse, std::string&, std::string&)> state_file_service(
    const Session& s) {
  // An explicit folder is made at start, as the savestate slots make it.
  std::string refused;
  // The result is not used here because debug_state_folder repeats the check at each request and
  // reports the reason to the client.
  if (!s.options.state_dir.empty()) make_private_folder(s.options.state_dir, refused);
  // Keeps its own copy of the folder name, so the service does not refer back to the session.
  return [state_dir = s.options.state_dir](const std::string& name, DebugFileUse use, std::string& path,
                                           std::string& error) {
    std::string folder;
    return debug_state_folder(state_dir, folder, error) && resolve_debug_file(folder, name, use, path, error);
  };
}

}  // namespace

TcpDebugServerContext make_observe_context(Session& s, ObserveServer& server, TouchCommandFn touch) {
  TcpDebugServerContext ctx;
  ctx.cpu = &g_cpu;
  ctx.bus = &s.machine->bus;
  ctx.ppu = &s.machine->ppu;
  ctx.runtime_trace_copy = [](RuntimeTraceEntry* out, uint32_t n) { return runtime_trace_copy_recent(out, n); };
  ctx.misses = [] { return self_heal_misses_reply(); };
  const RunOptions* run = s.run;
  ctx.game_command = [run, touch](const std::string& line, std::string& reply) {
    return session_line_hook(*run, touch, line, reply);
  };
  ObserveRequestBlock* block = &server.requests();
  // Runs on the server thread and blocks there until the frame loop has served the request, the
  // time runs out or the server stops.
  ctx.savestate_save = [block](const std::string& path, std::string& error) {
    return queue_savestate_request(*block, true, path, error);
  };
  ctx.savestate_load = [block](const std::string& path, std::string& error) {
    return queue_savestate_request(*block, false, path, error);
  };
  ctx.machine_access = [block](const std::function<void()>& work, std::string& error) {
    return queue_machine_work(*block, work, error);
  };
  ObserveStatus* status = &server.status();
  ctx.run_status = [status] {
    return run_status_reply_observe(status->pc.load(std::memory_order_relaxed),
                                    status->frame.load(std::memory_order_relaxed),
                                    status->vblank_starts.load(std::memory_order_relaxed));
  };
  ctx.state_file = state_file_service(s);
  return ctx;
}

TcpDebugServerContext make_driven_context(Session& s, const DrivenCore& core, TouchCommandFn touch) {
  TcpDebugServerContext ctx;
  ctx.cpu = &g_cpu;
  ctx.bus = &s.machine->bus;
  ctx.ppu = &s.machine->ppu;
  ctx.step = core.step_frame;
  ctx.step_inst = core.step_instruction;
  Session* session = &s;
  // Parking comes first in the chain, so neither the refusal check nor the save runs on a moving
  // machine. The core is not resumed afterwards: a save or load leaves it paused until a continue.
  ctx.savestate_save = [session, core](const std::string& path, std::string& error) {
    // Asked once the core is parked: a running core can open the select after an earlier check.
    return park_with_timeout(core, error) && !savestate_refused(*session, &error) &&
           savestate_save_file(*session, path, &error);
  };
  ctx.savestate_load = [session, core](const std::string& path, std::string& error) {
    // Asked once the core is parked: a running core can open the select after an earlier check.
    return park_with_timeout(core, error) && !savestate_refused(*session, &error) &&
           savestate_load_file(*session, path, &error);
  };
  ctx.fp_save = [session](const std::string& path) {
    SnapshotFileOps ops;
    // Without file operations for this path the answer is 0 records. The braces give both returns
    // the same type, which the lambda's deduced return type needs.
    if (!session->state_files.ops_for(session->options.state_dir, path, ops, nullptr)) return uint32_t{0};
    return save_fingerprint_file(path, ops);
  };
  ctx.runtime_trace_copy = [](RuntimeTraceEntry* out, uint32_t n) { return runtime_trace_copy_recent(out, n); };
  ctx.irq_entries = &g_runtime_irq_entries;
  ctx.swi_entries = &g_runtime_swi_entries;
  ctx.vblank_irqs_raised = &g_runtime_vblank_irqs_raised;
  ctx.halt_steps = &s.halted_steps;
  ctx.steps = &s.steps;
  ctx.cycles_elapsed = &g_runtime_cycles;
  ctx.last_step_cycles = &s.step_cycles;
  ctx.sync_frames = &s.frame_mark;
  ctx.misses = [] { return self_heal_misses_reply(); };
  ctx.continue_run = core.resume;
  ctx.pause = [core] {
    if (core.park) core.park(2000);
  };
  ctx.run_status = core.run_status;
  const RunOptions* run = s.run;
  ctx.game_command = [run, touch](const std::string& line, std::string& reply) {
    return session_line_hook(*run, touch, line, reply);
  };
  ctx.state_file = state_file_service(s);
  ctx.machine_access = [core](const std::function<void()>& work, std::string& error) {
    // Read before parking, because the park turns a run request (1) into idle (0) and the answer
    // would be lost. A core that was already idle stays idle after the work.
    const bool was_running = core.request && core.request() == 1;
    if (!park_with_timeout(core, error)) return false;
    work();
    if (was_running && core.resume) core.resume();
    return true;
  };
  return ctx;
}

}  // namespace tessel
