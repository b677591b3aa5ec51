#include "session/debug_services.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host/touch_state.h"
#include "machine/gba_bus.h"
#include "platform/tcp_socket.h"
#include "machine/gba_ppu.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "selfheal/miss_log.h"
#include "session/run_options.h"
#include "session/savestate_slots.h"
#include "session/session_state.h"

namespace tessel {
namespace fs = std::filesystem;

namespace {

void append_to_string(void* sink, const char* bytes, size_t n) { static_cast<std::string*>(sink)->append(bytes, n); }

bool park_with_timeout(const DrivenCore& core, std::string& error) {
  if (core.park && core.park(2000)) return true;
  error = kCoreNotParked;
  return false;
}

}  // namespace

bool session_line_hook(const RunOptions& run, const TouchCommandFn& touch, const std::string& line,
                       std::string& reply) {
  if (touch ? touch(line, reply) : touch_state().handle_command(line, reply)) return true;
  if (line.find("\"mod_cheats\"") != std::string::npos) {
    static constexpr bool kActive = false;
    static constexpr uint64_t kFramesApplied = 0;
    reply = std::string("{\"ok\":true,\"active\":") + (kActive ? "true" : "false") +
            ",\"frames_applied\":" + std::to_string(kFramesApplied) + ",\"cheats\":[]}";
    return true;
  }
  if (run.game_command_hook != nullptr) {
    std::string buffer;
    if (run.game_command_hook(line.c_str(), append_to_string, &buffer) != 0) {
      reply = std::move(buffer);
      return true;
    }
  }
  return false;
}

std::string native_set_text(const std::vector<uint64_t>& keys) {
  std::string out;
  char buffer[24];
  for (uint64_t key : keys) {
    std::snprintf(buffer, sizeof buffer, "%s%llx", out.empty() ? "" : " ", static_cast<unsigned long long>(key));
    out += buffer;
  }
  return out;
}

bool parse_native_set(const std::string& text, std::vector<uint64_t>& keys, std::string& error) {
  keys.clear();
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    const bool hex = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F');
    if (!hex) {
      error = "invalid native-set record";
      return false;
    }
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
  if (done()) return true;
  clear();
  block.has_pending.store(false);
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
  return request.ok != 0;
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
        if (block.work == &work && block.work_done) done = true;
        return done;
      },
      [&] { block.work = nullptr; }, error);
  if (ok) {
    block.work = nullptr;
    block.work_done = false;
  }
  return ok;
}

void serve_observe_requests(ObserveRequestBlock& block, const std::function<void(SavestateRequest&)>& savestate) {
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
  if (block.work != nullptr && !block.work_done) {
    (*block.work)();
    block.work_done = true;
  }
  block.has_pending.store(false);
  block.wake.notify_all();
}

void stop_observe_requests(ObserveRequestBlock& block) {
  {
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
  return true;
}

void ObserveServer::stop() {
  stop_observe_requests(requests_);
  if (!thread_.joinable()) return;
  control_->stop();
  thread_.join();
  control_.reset();
}

uint16_t ObserveServer::bound_port() const {
  if (!control_) return 0;
  const int64_t listener = control_->listen_socket.load();
  return listener < 0 ? 0 : platform::tcp_local_port(listener);
}

void ObserveServer::publish(uint32_t pc, uint64_t frame, uint64_t vblank_starts) {
  status_.pc.store(pc, std::memory_order_relaxed);
  status_.frame.store(frame, std::memory_order_relaxed);
  status_.vblank_starts.store(vblank_starts, std::memory_order_relaxed);
}

std::string debug_state_dir(const Session& session) {
  make_state_dir(session.options);
  return session.options.state_dir;
}

TcpDebugServerContext make_observe_context(Session& s, ObserveServer& server, TouchCommandFn touch) {
  TcpDebugServerContext ctx;
  ctx.cpu = &g_cpu;
  ctx.bus = s.bus.get();
  ctx.ppu = s.ppu.get();
  ctx.runtime_trace_copy = [](RuntimeTraceEntry* out, uint32_t n) { return runtime_trace_copy_recent(out, n); };
  ctx.misses = [] { return self_heal_misses_reply(); };
  const RunOptions* run = s.run;
  ctx.game_command = [run, touch](const std::string& line, std::string& reply) {
    return session_line_hook(*run, touch, line, reply);
  };
  ObserveRequestBlock* block = &server.requests();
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
  ctx.state_dir = debug_state_dir(s);
  return ctx;
}

TcpDebugServerContext make_driven_context(Session& s, const DrivenCore& core, TouchCommandFn touch) {
  TcpDebugServerContext ctx;
  ctx.cpu = &g_cpu;
  ctx.bus = s.bus.get();
  ctx.ppu = s.ppu.get();
  ctx.step = core.step_frame;
  ctx.step_inst = core.step_instruction;
  Session* session = &s;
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
  ctx.fp_save = [](const std::string& path) { return runtime_insn_fp_save(path.c_str()); };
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
  ctx.state_dir = debug_state_dir(s);
  ctx.machine_access = [core](const std::function<void()>& work, std::string& error) {
    const bool was_running = core.request && core.request() == 1;
    if (!park_with_timeout(core, error)) return false;
    work();
    if (was_running && core.resume) core.resume();
    return true;
  };
  return ctx;
}

}  // namespace tessel
