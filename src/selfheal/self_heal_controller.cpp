/*
 * Turns guest code that has no native version into loaded libraries and runs them in its place. A
 * miss becomes a HealJob holding an image of the code. A ROM or BIOS job normally goes through the
 * queue to a worker thread, whose results the guest thread collects at its next run step, while a
 * RAM job is built at once on the guest thread. The guest thread owns the maps and changes them
 * under report_mutex, and queue_mutex and results_mutex guard the two hand-overs. Starting a
 * session first joins the old worker, then clears the maps, loads cached libraries and only then
 * starts a new worker.
 */
#include "selfheal/self_heal_controller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "machine/gba_bus.h"
#include "machine/rom_identification.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"
#include "runtime/runtime_trace.h"
#include "selfheal/miss_log.h"
#include "selfheal/overlay_build.h"

namespace tessel {

namespace {

// One loaded overlay as the guest thread keeps it. The same record moves between overlays, parked
// and pending, and ranges with crc let ram_code_matches test it again long after the build.
struct OverlayEntry {
  uint32_t pc = 0;
  bool thumb = false;
  OverlayEntryFn entry = nullptr;
  void* module = nullptr;
  uint32_t crc = 0;
  uint32_t end = 0;
  std::vector<CodeRange> ranges;  // every code range compiled, which crc covers
  uint64_t native_calls = 0;
};

// What the worker hands back for one job. The key is filled in for a failed build too, because
// self_heal_install_finished needs it to clear in_flight.
struct HealResult {
  uint64_t key = 0;
  bool ok = false;
  OverlayResult result;
};

constexpr uint32_t kEwramBase = 0x02000000u;
constexpr uint32_t kIwramBase = 0x03000000u;

// Only the first character decides: unset, empty, "0" and "01" are off, while "1" and also "off"
// are on. The variable is read at each call, so nothing is remembered between heals.
bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Guest-thread state; the worker never touches it.
struct GuestState {
  // Gates both healing and running. self_heal_stop clears this one but leaves enabled as it was,
  // so self_heal_recompile_enabled can still answer true after a stop.
  bool active = false;
  bool enabled = false;
  int backend = kBackendGcc;
  std::string game_folder;
  std::string overlay_folder;
  uint64_t total_native_calls = 0;
  // BIOS jobs point straight into this buffer, so it may be refilled only while no worker is
  // running; self_heal_start does so after self_heal_stop has joined it.
  std::vector<uint8_t> bios_copy;
  // The only map self_heal_run_overlay looks in. An overlay in parked or pending is loaded but
  // does not run.
  std::unordered_map<uint64_t, OverlayEntry> overlays;
  // Overlays kept for self_heal_make_native, which can put them back without a build.
  // self_heal_try_heal does not look here.
  std::unordered_map<uint64_t, OverlayEntry> parked;
  // Worker results that arrived in tracking mode 1, held until self_heal_take_new_native installs
  // them.
  std::unordered_map<uint64_t, OverlayEntry> pending;
  // Keys queued or being built by the worker. A key leaves when its result is collected, not when
  // its build ends, which keeps a repeated miss from queueing it twice.
  std::unordered_set<uint64_t> in_flight;
  // Keys self_heal_try_heal gives up on until the next session starts. self_heal_make_native does
  // not consult this set and may still build one of them.
  std::unordered_set<uint64_t> failed;
  int tracking = 0;
};

// Overlay libraries stay loaded for the process and keep the table's address.
GbaOverlayCallbacks g_table{};
TESSEL_PROCESS_LIFETIME(g_table, "overlay libraries stay loaded for the process and keep its address");

// Call counts are read by the reports while the guest thread adds to them.
void count_call(uint64_t& counter) {
  // A separate load and store is enough because only the guest thread adds. The atomic access is
  // there for the reports, which must not see a torn value, and it spares the call path a lock or
  // a locked add.
  std::atomic_ref<uint64_t> c(counter);
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
uint64_t read_count(const uint64_t& counter) {
  // atomic_ref needs a non-const object; the value is only loaded here, so the cast changes
  // nothing.
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(counter)).load(std::memory_order_relaxed);
}

class SelfHealController;
void self_heal_worker(SelfHealController* c);

// Run-time recompilation of one session: the overlays the guest thread runs,
// and the worker thread with its job queue and results, joined on destruction.
class SelfHealController {
 public:
  SelfHealController() = default;
  ~SelfHealController() { stop_worker(); }
  SelfHealController(const SelfHealController&) = delete;
  SelfHealController& operator=(const SelfHealController&) = delete;

  void start_worker() {
    // The worker reads these two copies and never GuestState, which the guest thread changes
    // without regard to the worker.
    worker_folder = state.overlay_folder;
    worker_backend = state.backend;
    // Must come before the thread is created: a worker that finds stop still set from an earlier
    // run returns before taking a job.
    stop.store(false);
    worker = std::thread(self_heal_worker, this);
  }
  void stop_worker();

  GuestState state;
  // The guest thread changes the maps and sets under this lock; the reports,
  // which the debug server also asks for from its own thread, read under it.
  // Lookups on the guest thread itself need no lock.
  std::mutex report_mutex;

  // Worker side.
  std::thread worker;
  // Guards jobs. stop is also set under it, so that the worker cannot miss the wake-up.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<HealJob> jobs;
  std::mutex results_mutex;
  std::vector<HealResult> results;
  // Number of entries waiting in results, changed together with it under results_mutex. It lets
  // the guest thread see without a lock that there is nothing to collect.
  std::atomic<uint32_t> finished{0};
  std::atomic<bool> stop{false};
  // Fixed before the worker starts and until it is joined.
  std::string worker_folder;
  int worker_backend = kBackendGcc;
};

// Writes the state as text for comparison or reporting. The maps are hashed, so their keys are
// sorted first; otherwise equal states could give different text.
void describe_state_value(StateOut& out, const SelfHealController& c) {
  const GuestState& g = c.state;
  out.text(g.active ? "active" : "inactive");
  out.text(g.enabled ? " enabled backend=" : " disabled backend=");
  out.number(static_cast<uint64_t>(g.backend));
  out.text(" game=" + g.game_folder + " folder=" + g.overlay_folder + " calls=");
  out.number(read_count(g.total_native_calls));
  out.text(" bios=");
  out.number(g.bios_copy.size());
  for (const auto* map : {&g.overlays, &g.parked, &g.pending}) {
    std::vector<uint64_t> keys;
    for (const auto& [key, e] : *map) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    out.text(" [");
    for (uint64_t key : keys) {
      const OverlayEntry& e = map->at(key);
      out.text(" ");
      out.number(key);
      out.text(":");
      out.number(e.crc);
      out.text(":");
      out.number(e.end);
      out.text(":");
      out.number(read_count(e.native_calls));
    }
    out.text(" ]");
  }
  out.text(" in_flight=");
  describe_state_value(out, g.in_flight);
  out.text(" failed=");
  describe_state_value(out, g.failed);
  out.text(" tracking=");
  out.number(static_cast<uint64_t>(g.tracking));
  out.text(c.worker.joinable() ? " worker" : " no-worker");
  out.text(" jobs=");
  out.number(c.jobs.size());
  out.text(" results=");
  out.number(c.results.size());
  out.text(" finished=");
  out.number(c.finished.load());
  out.text(c.stop.load() ? " stop" : " run");
  out.text(" worker_folder=" + c.worker_folder + " worker_backend=");
  out.number(static_cast<uint64_t>(c.worker_backend));
}

// The session's controller, replaced by a fresh one (the old one's worker joined) when the
// next session begins; the reports read it from the debug server's thread too.
std::unique_ptr<SelfHealController> fresh_controller() { return std::make_unique<SelfHealController>(); }
std::unique_ptr<SelfHealController> g_controller = fresh_controller();
TESSEL_STATE_START(g_controller, fresh_controller);

SelfHealController& controller() {
  if (g_controller == nullptr) g_controller = fresh_controller();  // asked for by a static initializer
  return *g_controller;
}

GuestState& guest() { return controller().state; }

using ReportLock = std::lock_guard<std::mutex>;

const char* mode_name(bool thumb) { return thumb ? "thumb" : "arm"; }

// Copies everything but the call count, which starts at 0. Installing a key again therefore
// restarts its count, while total_native_calls runs on.
OverlayEntry entry_of(const OverlayResult& r) {
  OverlayEntry e;
  e.pc = r.pc;
  e.thumb = r.thumb;
  e.entry = r.entry;
  e.module = r.module;
  e.crc = r.crc;
  e.end = r.end;
  e.ranges = r.ranges;
  return e;
}

// Must run before a library is loaded, since build_overlay is handed this table. Functions go in
// as pointers, and runtime variables such as the cycle counter go in by address, so an overlay
// works on the live values and not on a snapshot.
void fill_table() {
  GbaOverlayCallbacks& t = g_table;
  t.abi_version = GBA_OVERLAY_ABI_VERSION;
  t.cpu = &g_cpu;
  t.insn_trace = &g_runtime_insn_trace;
  t.cycles = &g_runtime_cycles;
  t.break_pc = &g_runtime_break_pc;
  t.bus_read_u32 = bus_read_u32;
  t.bus_read_u16 = bus_read_u16;
  t.bus_read_u8 = bus_read_u8;
  t.bus_write_u32 = bus_write_u32;
  t.bus_write_u16 = bus_write_u16;
  t.bus_write_u8 = bus_write_u8;
  t.cond_passes = arm_cond_passes;
  t.shift_lsl_carry = arm_shift_lsl_carry;
  t.shift_lsr_carry = arm_shift_lsr_carry;
  t.shift_asr_carry = arm_shift_asr_carry;
  t.shift_ror_carry = arm_shift_ror_carry;
  t.set_nz = arm_set_nz;
  t.set_nzc_logic = arm_set_nzc_logic;
  t.set_nzcv_add = arm_set_nzcv_add;
  t.set_nzcv_adc = arm_set_nzcv_adc;
  t.set_nzcv_sub = arm_set_nzcv_sub;
  t.set_nzcv_sbc = arm_set_nzcv_sbc;
  t.dispatch = runtime_dispatch;
  t.dispatch_with_exchange = runtime_dispatch_with_exchange;
  t.call_push_return = runtime_call_push_return;
  t.call_should_return = runtime_call_should_return;
  t.call_cancel_return = runtime_call_cancel_return;
  t.tick = runtime_tick;
  t.should_yield_bool = runtime_should_yield_bool;
  t.mem_cycles = runtime_mem_cycles;
  t.mul_cycles = runtime_mul_cycles;
  t.tail_swi = runtime_tail_swi;
  t.irq = runtime_irq;
  t.mrs_cpsr = runtime_mrs_cpsr;
  t.mrs_spsr = runtime_mrs_spsr;
  t.msr_cpsr = runtime_msr_cpsr;
  t.msr_spsr = runtime_msr_spsr;
  t.read_user_reg = runtime_read_user_reg;
  t.write_user_reg = runtime_write_user_reg;
  t.exception_return = runtime_exception_return;
  t.restore_cpsr_from_spsr = runtime_restore_cpsr_from_spsr;
  t.insn_fp = runtime_insn_fp;
  t.trace_event = runtime_trace_event;
  t.unimplemented_op = runtime_unimplemented_op;
  t.fn_entry_hook = &g_runtime_fn_entry_hook;
  t.idle_backedge = runtime_idle_backedge;
  t.mod_function_entry = gba_mod_function_entry;
  t.trace_enabled = &g_runtime_trace_enabled;
  t.waits = &g_runtime_waits;
  t.exception_return_refill = runtime_exception_return_refill;
  t.prefetch_adjust_slow = runtime_prefetch_adjust_slow;
}

// Covers one copy of each region, from its base up to its size. An address beyond that, mirrors
// included, does not count as RAM here.
bool is_ram_pc(uint32_t pc) {
  return (pc >= kEwramBase && pc < kEwramBase + gba::GbaBus::kEwramSize) ||
         (pc >= kIwramBase && pc < kIwramBase + gba::GbaBus::kIwramSize);
}

// Live guest RAM bytes at [pc, end), or null when the range leaves its region.
const uint8_t* live_ram(uint32_t pc, uint32_t end) {
  // end is exclusive and may equal the end of the region. With end >= pc established, testing pc
  // against the base and end against the limit keeps the whole range inside. For pc 0x03000100 and
  // end 0x03000180 the EWRAM test fails on end, and the IWRAM test gives iwram + 0x100.
  gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr || end < pc) return nullptr;
  if (pc >= kEwramBase && uint64_t{end} <= uint64_t{kEwramBase} + gba::GbaBus::kEwramSize) {
    return bus->ewram + (pc - kEwramBase);
  }
  if (pc >= kIwramBase && uint64_t{end} <= uint64_t{kIwramBase} + gba::GbaBus::kIwramSize) {
    return bus->iwram + (pc - kIwramBase);
  }
  return nullptr;
}

// A RAM overlay still matches the code the guest has there now, in every range it compiled
// (blocks reached through offset tables lie past its end).
bool ram_code_matches(const OverlayEntry& e) {
  // Code outside work RAM is taken as unchanged, so ROM and BIOS overlays cost no checksum on a
  // call.
  if (!is_ram_pc(e.pc)) return true;
  uint32_t crc = 0;  // the CRC-32 of no bytes
  for (const CodeRange& r : e.ranges) {
    const uint8_t* bytes = live_ram(r.start, r.end);
    if (bytes == nullptr) return false;
    // One running CRC over all ranges, not one for each. The order has to be that of the build,
    // because the same bytes taken in another order give another value.
    crc = gba::crc32_continue(crc, bytes, r.end - r.start);
  }
  // With no ranges the CRC stays 0 and would equal a stored crc of 0 without a byte having been
  // compared, so an empty list counts as a mismatch.
  return !e.ranges.empty() && crc == e.crc;
}

// Step 4 of a heal: the code image of pc. ram_allowed: a RAM copy may be taken.
bool code_image(uint32_t pc, bool thumb, bool ram_allowed, HealJob* job) {
  // pc and thumb are set even when no image is found; the return value alone tells whether the job
  // can be built.
  job->pc = pc;
  job->thumb = thumb;
  gba::GbaBus* bus = runtime_bus();
  // ROM is passed by pointer, not copied, so it has to stay in place while a job is queued or
  // building. The upper bound is computed in 64 bits so that the sum cannot wrap.
  if (pc >= 0x4000u && bus != nullptr && bus->rom != nullptr && pc >= 0x08000000u &&
      uint64_t{pc} < 0x08000000ull + bus->rom_size) {
    job->image = bus->rom;
    job->image_size = bus->rom_size;
    job->image_base = 0x08000000u;
    return true;
  }
  // Uses the session's own copy, not the pointer given to self_heal_start, so the caller's buffer
  // need not outlive that call.
  if (pc < 0x4000u && !guest().bios_copy.empty()) {
    job->image = guest().bios_copy.data();
    job->image_size = guest().bios_copy.size();
    job->image_base = 0;
    return true;
  }
  if (!ram_allowed || bus == nullptr) return false;
  if (pc >= kEwramBase && pc < kEwramBase + gba::GbaBus::kEwramSize) {
    // The whole region is copied because the extent of the function is not known until the finder
    // has run, and it may have blocks far from pc. The copy also keeps the bytes fixed for the
    // build.
    job->ram_copy.assign(bus->ewram, bus->ewram + gba::GbaBus::kEwramSize);
    job->image_base = kEwramBase;
    return true;
  }
  if (pc >= kIwramBase && pc < kIwramBase + gba::GbaBus::kIwramSize) {
    job->ram_copy.assign(bus->iwram, bus->iwram + gba::GbaBus::kIwramSize);
    job->image_base = kIwramBase;
    return true;
  }
  return false;
}

void self_heal_worker(SelfHealController* c) {
  for (;;) {
    HealJob job;
    {
      std::unique_lock<std::mutex> lock(c->queue_mutex);
      // Stop is tested before the queue on waking, so jobs still waiting at a stop are dropped and
      // not built.
      c->queue_cv.wait(lock, [c] { return c->stop.load() || !c->jobs.empty(); });
      if (c->stop.load()) return;
      // The job is moved out so that the lock is released before the build; a miss on the guest
      // thread can then queue another job during a long compile.
      job = std::move(c->jobs.front());
      c->jobs.pop_front();
    }
    HealResult r;
    r.key = heal_key(job.pc, job.thumb);
    std::string error;
    r.ok = job.build_overlay(c->worker_folder, &g_table, true, c->worker_backend, &r.result, &error);
    // Leaves without posting a result, even for a build that succeeded. The key then stays in
    // in_flight until self_heal_start clears the set.
    if (c->stop.load()) return;  // stopping: a cancelled compile is no failure to report
    if (r.ok) {
      if (self_heal_verbose()) {
        std::fprintf(stderr,
                     "self_heal: HEALED 0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); the interpreter "
                     "bridge stops for this PC.\n",
                     job.pc, mode_name(job.thumb), overlay_backend_name(c->worker_backend), r.result.crc, job.pc,
                     r.result.end);
      }
    } else {
      std::fprintf(stderr, "self_heal: compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge this "
                           "session.\n",
                   job.pc, mode_name(job.thumb), error.c_str());
    }
    {
      std::lock_guard<std::mutex> lock(c->results_mutex);
      // The push and the count share one lock, so the collector, which swaps the list and zeroes
      // the count under it, cannot zero the count of a result it did not take.
      c->results.push_back(std::move(r));
      c->finished.fetch_add(1);
    }
  }
}

void SelfHealController::stop_worker() {
  // Nothing to do without a running worker, so repeated calls are harmless. A thread also must not
  // join itself.
  if (!worker.joinable() || worker.get_id() == std::this_thread::get_id()) return;
  {
    // Setting stop under the queue lock closes the gap between the worker testing its condition
    // and going to sleep; a notification sent in that gap would be lost and the join would wait
    // forever.
    std::lock_guard<std::mutex> lock(queue_mutex);
    stop.exchange(true);
  }
  queue_cv.notify_all();
  // Comes after stop is set, so that the worker sees a killed compile as part of the stop and
  // prints no failure. The flag is cleared only after the join, since new compiles fail while it
  // is set.
  overlay_cancel_compiles(true);  // a compile in progress is killed, not awaited
  worker.join();
  overlay_cancel_compiles(false);
  worker = std::thread();
  std::lock_guard<std::mutex> lock(queue_mutex);
  // Jobs carry pointers to the ROM or the BIOS copy, so none may be left over for a later worker.
  jobs.clear();
}

// Replaces an entry already under the key. It takes report_mutex itself, so the caller must not
// hold it.
void install(uint64_t key, const OverlayResult& r) {
  ReportLock lock(controller().report_mutex);
  guest().overlays[key] = entry_of(r);
}

void mark_failed(uint64_t key) {
  ReportLock lock(controller().report_mutex);
  guest().failed.insert(key);
}

void print_start_disabled(const char* why) {
  std::printf("self_heal_recompile=DISABLED (%s - pure Stage-1 interpreter bridge this session)\n", why);
  std::fflush(stdout);
}

// Installs every cached overlay of the folder whose name matches the current code.
int scan_dir(const std::string& folder, int backend, std::unordered_set<uint64_t>& seen) {
  std::error_code ec;
  // A folder that does not exist yet, as on a first run, is an empty cache and not an error.
  if (!std::filesystem::is_directory(folder, ec)) return 0;
  int count = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
    if (!item.is_regular_file(ec)) continue;
    uint32_t pc = 0;
    bool thumb = false;
    if (!overlay_parse_library_name(item.path().filename().string(), &pc, &thumb)) continue;
    const uint64_t key = heal_key(pc, thumb);
    // Several files can share a key and differ in the CRC part of their names. One attempt is
    // enough, because build_overlay gets the folder and the current code, not this file's name.
    // seen is shared between the calls for both back-ends, so the folder scanned first takes the
    // key.
    if (!seen.insert(key).second) continue;
    HealJob job;
    // RAM images are refused here, so cached RAM overlays are not loaded at the start of a
    // session; they are reached later through self_heal_try_heal or self_heal_make_native.
    if (!code_image(pc & ~1u, thumb, false, &job)) continue;
    OverlayResult r;
    std::string error;
    if (job.build_overlay(folder, &g_table, false, backend, &r, &error)) {
      install(key, r);
      ++count;
    } else if (self_heal_verbose() && error != "no cached DLL (load-only)") {
      std::fprintf(stderr, "self_heal: cached overlay %s not loaded: %s\n", item.path().c_str(), error.c_str());
    }
  }
  return count;
}

// Builds on the guest thread; waits for a worker build of the same key first.
bool build_now(uint64_t key, HealJob& job, OverlayResult* r, std::string* error) {
  SelfHealController& c = controller();
  // in_flight shrinks only in self_heal_install_finished, so the loop has to call it or it would
  // never end. That call takes report_mutex, which the caller therefore must not hold. Without a
  // worker no result can come, and the wait is skipped.
  while (c.state.in_flight.count(key) != 0 && c.worker.joinable()) {
    self_heal_install_finished();
    if (c.state.in_flight.count(key) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return job.build_overlay(c.state.overlay_folder, &g_table, true, c.state.backend, r, error);
}

}  // namespace

// Compares addresses, not contents: the caller passes the address of the variable it is about to
// swap out.
bool self_heal_shared_state(const void* variable) {
  return variable == &g_controller || variable == self_heal_miss_log_variable() || variable == overlay_cancel_flag();
}

void self_heal_start(const std::string& default_root, const std::string& rom_sha1, const uint8_t* bios) {
  // The old worker has to be joined first, because its jobs may point into bios_copy and it reads
  // the folder and back-end fields set anew below.
  self_heal_stop();
  // A new session: nothing of an earlier one runs (its libraries stay loaded).
  {
    ReportLock lock(controller().report_mutex);
    guest().overlays.clear();
    guest().parked.clear();
    guest().pending.clear();
    guest().in_flight.clear();
    guest().failed.clear();
    guest().total_native_calls = 0;
  }
  if (self_heal_strict_static()) {
    guest().active = false;
    std::printf("strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n");
    std::fflush(stdout);
    return;
  }
  const char* v = std::getenv("TESSEL_SELFHEAL_RECOMPILE");
  // The rule differs from switch_on: the whole word counts, so "off" and "false" also mean off
  // here.
  if (v == nullptr || v[0] == '\0' || std::strcmp(v, "0") == 0 || std::strcmp(v, "false") == 0 ||
      std::strcmp(v, "off") == 0) {
    guest().active = false;
    print_start_disabled((v != nullptr && v[0] != '\0') ? "TESSEL_SELFHEAL_RECOMPILE=0" : "build default");
    return;
  }
  const std::string root = overlay_cache_root(default_root);
  guest().game_folder = root + "/" + rom_sha1;
  guest().backend = overlay_choose_backend();
  guest().overlay_folder = overlay_cache_dir(guest().game_folder, guest().backend);
  std::string error;
  // Checked before the scan, so that no library is loaded from a folder that fails the privacy
  // rules.
  if (!overlay_prepare_private_dir(guest().overlay_folder, &error)) {
    std::fprintf(stderr, "self_heal: %s - recompilation stays off\n", error.c_str());
    print_start_disabled("cache folder not private");
    return;
  }
  guest().bios_copy.clear();
  // Reads exactly 0x4000 bytes, the range code_image treats as BIOS. With a null pointer the copy
  // stays empty and misses below 0x4000 cannot be healed.
  if (bios != nullptr) guest().bios_copy.assign(bios, bios + 0x4000);
  fill_table();
  guest().active = guest().enabled = true;
  std::unordered_set<uint64_t> seen;
  int warm = 0;
  // Both folders are scanned whichever back-end was chosen, since a library built by either can
  // run. GCC comes first, so its folder is tried for a key that both hold.
  for (int b : {kBackendGcc, kBackendTcc}) warm += scan_dir(overlay_cache_dir(guest().game_folder, b), b, seen);
  // Started last: it copies the folder and back-end set above, and the scan has the cache to
  // itself until then.
  controller().start_worker();
  std::printf("self_heal_recompile=ENABLED backend=%s cache=\"%s\" warm_loaded=%d\n",
              overlay_backend_name(guest().backend), guest().overlay_folder.c_str(), warm);
  std::fflush(stdout);
}

void self_heal_stop() {
  if (g_controller == nullptr) return;
  // The join comes before the collection, so that results posted up to the stop are still picked
  // up and none can arrive afterwards.
  g_controller->stop_worker();
  self_heal_install_finished();
  g_controller->state.active = false;
}

void self_heal_install_finished() {
  // Runs at each run step, so the usual case, nothing finished, costs one atomic load and no lock.
  if (g_controller == nullptr || g_controller->finished.load(std::memory_order_acquire) == 0) return;
  std::vector<HealResult> done;
  {
    std::lock_guard<std::mutex> lock(controller().results_mutex);
    // The list is swapped out so that results_mutex is released before report_mutex is taken. The
    // two are not held together here, which leaves no lock order to get wrong.
    done.swap(controller().results);
    controller().finished.store(0);
  }
  ReportLock lock(controller().report_mutex);
  for (const HealResult& r : done) {
    guest().in_flight.erase(r.key);
    if (!r.ok) {
      // The tracking mode matters only for builds that worked; a failure is recorded the same way
      // in all modes.
      guest().failed.insert(r.key);
    } else if (guest().tracking == 1) {
      guest().pending[r.key] = entry_of(r.result);
    } else if (guest().tracking == 2) {
      // The replayed native set decides what runs; keep it for make_native.
      guest().parked[r.key] = entry_of(r.result);
    } else {
      guest().overlays[r.key] = entry_of(r.result);
    }
  }
}

bool self_heal_try_heal(uint32_t pc, bool thumb) {
  if (!guest().active) return false;
  // Bit 0 is dropped because the mode travels in thumb; heal_key would mask it anyway, but the
  // image and the messages use pc too.
  pc &= ~1u;
  const uint64_t key = heal_key(pc, thumb);
  if (guest().overlays.count(key) != 0) return true;
  if (guest().in_flight.count(key) != 0 || guest().failed.count(key) != 0) return false;
  HealJob job;
  // Without TESSEL_RAM_OVERLAY_HEAL a RAM address gets no image and its key is marked failed, so
  // setting the variable later in the session does not bring that key back.
  if (!code_image(pc, thumb, switch_on("TESSEL_RAM_OVERLAY_HEAL"), &job)) {
    mark_failed(key);
    return false;
  }
  const bool ram = !job.ram_copy.empty();
  // RAM code is built while the guest waits, because the guest could overwrite it before a
  // background build finished.
  if (ram || switch_on("TESSEL_SYNC_OVERLAY_HEAL")) {
    OverlayResult r;
    std::string error;
    if (build_now(key, job, &r, &error)) {
      install(key, r);
      if (self_heal_verbose()) {
        std::fprintf(stderr,
                     "self_heal: HEALED %s0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); dispatching "
                     "immediately.\n",
                     ram ? "RAM " : "", pc, mode_name(thumb), overlay_backend_name(guest().backend), r.crc, pc, r.end);
      }
      return true;
    }
    mark_failed(key);
    std::fprintf(stderr, "self_heal: sync compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge this "
                         "session.\n",
                 pc, mode_name(thumb), error.c_str());
    return false;
  }
  // In mode 2 the miss is neither queued nor marked failed, so the key can still be healed once
  // the mode changes.
  if (guest().tracking != 2) {
    {
      ReportLock lock(controller().report_mutex);
      guest().in_flight.insert(key);
    }
    {
      std::lock_guard<std::mutex> lock(controller().queue_mutex);
      controller().jobs.push_back(std::move(job));
    }
    controller().queue_cv.notify_one();
  }
  return false;
}

const GbaOverlayCallbacks* self_heal_overlay_table() { return &g_table; }

std::string self_heal_overlay_folder() { return guest().active ? guest().overlay_folder : std::string(); }

SelfHealCounters self_heal_counters() {
  ReportLock lock(controller().report_mutex);
  return SelfHealCounters{guest().overlays.size(), read_count(guest().total_native_calls), guest().in_flight.size(),
                          guest().failed.size()};
}

bool self_heal_is_native(uint32_t pc, bool thumb, uint64_t* calls) {
  ReportLock lock(controller().report_mutex);
  const auto it = guest().overlays.find(heal_key(pc, thumb));
  if (calls != nullptr) *calls = it != guest().overlays.end() ? read_count(it->second.native_calls) : 0;
  return it != guest().overlays.end();
}

bool self_heal_recompile_enabled() { return guest().enabled; }

std::vector<uint64_t> self_heal_native_set() {
  std::vector<uint64_t> keys;
  ReportLock lock(controller().report_mutex);
  for (const auto& [key, e] : guest().overlays) keys.push_back(key);
  // Sorted because the map's order is arbitrary, and callers may compare or record the list.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<uint64_t> self_heal_take_new_native() {
  std::vector<uint64_t> keys;
  ReportLock lock(controller().report_mutex);
  // Entries move to overlays and replace an older one under the same key. From here on they run,
  // which makes this call the point at which the new native code takes effect.
  for (auto& [key, e] : guest().pending) {
    guest().overlays[key] = e;
    keys.push_back(key);
  }
  guest().pending.clear();
  std::sort(keys.begin(), keys.end());
  return keys;
}

void self_heal_set_native_tracking(int mode) {
  // Leaving mode 1 installs what was held back; otherwise those overlays would wait in pending
  // with nobody due to ask for them. The returned keys are dropped.
  if (guest().tracking == 1 && mode != 1) self_heal_take_new_native();
  guest().tracking = mode;
}

// Makes the installed set match keys: it parks what is not listed, then satisfies each key from
// overlays, then from parked, then by a build. A key that cannot be satisfied is named in *error,
// and the others are still installed.
bool self_heal_make_native(const std::vector<uint64_t>& keys, std::string* error) {
  const std::unordered_set<uint64_t> wanted(keys.begin(), keys.end());
  auto park_unlisted = [&wanted] {
    ReportLock lock(controller().report_mutex);
    for (auto it = guest().overlays.begin(); it != guest().overlays.end();) {
      if (wanted.count(it->first) == 0) {
        guest().parked[it->first] = it->second;
        it = guest().overlays.erase(it);
      } else {
        ++it;
      }
    }
  };
  park_unlisted();
  std::string failures;
  for (uint64_t key : keys) {
    // Undoes heal_key. For key 0x10000201 the shift gives pc 0x08000100 and bit 0 gives thumb. The
    // shift comes before the narrowing because a key can need 33 bits.
    const uint32_t pc = static_cast<uint32_t>(key >> 1);
    const bool thumb = (key & 1u) != 0;
    auto fail = [&] {
      char item[48];
      std::snprintf(item, sizeof item, "%s0x%08X(%s)", failures.empty() ? "" : " ", pc, mode_name(thumb));
      failures += item;
    };
    {
      // This scope ends before the build below, since build_now and install take the same mutex
      // and it is not recursive.
      ReportLock lock(controller().report_mutex);
      auto installed = guest().overlays.find(key);
      if (installed != guest().overlays.end()) {
        // Being installed is not enough for RAM code: the guest may have replaced the bytes, and
        // then the entry is dropped and the key goes on to the parked copy or a build.
        if (ram_code_matches(installed->second)) continue;
        guest().overlays.erase(installed);
      }
      auto parked = guest().parked.find(key);
      if (parked != guest().parked.end()) {
        // Evaluated once and kept, because the entry is erased before the result is used the
        // second time. A stale parked overlay is dropped as well.
        const bool matches = ram_code_matches(parked->second);
        if (matches) guest().overlays[key] = parked->second;
        guest().parked.erase(parked);
        if (matches) continue;
      }
    }
    HealJob job;
    // RAM is allowed here whatever TESSEL_RAM_OVERLAY_HEAL says. While inactive, only overlays
    // already loaded can satisfy a key.
    if (!guest().active || !code_image(pc, thumb, true, &job)) {
      fail();
      continue;
    }
    OverlayResult r;
    std::string build_error;
    if (build_now(key, job, &r, &build_error)) {
      install(key, r);
    } else {
      fail();
    }
  }
  // A second pass is needed because build_now may have collected worker results for other keys and
  // installed them during the loop.
  park_unlisted();
  if (!failures.empty() && error != nullptr) {
    *error = "cannot make native here: " + failures;
    if (!guest().active) *error += " (self-heal recompile is disabled)";
  }
  return failures.empty();
}

}  // namespace tessel

extern "C" bool self_heal_run_overlay(uint32_t pc, uint32_t thumb) {
  using namespace tessel;
  // The controller is the session's: a state on trial runs what it would run through the bridge.
  if (g_runtime_trial != 0) return false;
  SelfHealController* c = g_controller.get();
  if (c == nullptr || !c->state.active) return false;
  GuestState& state = c->state;
  const auto it = state.overlays.find(heal_key(pc, thumb != 0));
  // False sends the caller to its other ways of running the code; nothing has been counted or
  // changed at this point.
  if (it == state.overlays.end() || it->second.entry == nullptr) return false;
  OverlayEntry& e = it->second;
  // Code in RAM may have been replaced since the build: run only what matches.
  if (is_ram_pc(e.pc) && !ram_code_matches(e)) {
    // The message comes before the erase because e refers to the map entry and is gone after it.
    if (self_heal_verbose()) {
      std::fprintf(stderr, "self_heal: RAM code at 0x%08X changed since its overlay was built; re-healing\n", e.pc);
    }
    ReportLock lock(c->report_mutex);
    // The key is not marked failed, so a later miss may build the new code. The library itself
    // stays loaded.
    state.overlays.erase(it);
    return false;
  }
  count_call(e.native_calls);
  count_call(state.total_native_calls);
  // Both counts are raised before the call, and e is not touched after it: the overlay can
  // dispatch further guest code through the table, and a nested run may erase this very entry.
  e.entry();
  return true;
}
