// The session miss log (guest PCs reached with no generated function), the
// interpreted-instruction counter and the reports built from them: the
// "[[extra_func]]" proposal, the coverage JSON, the exit lines and the crash
// log of runtime_fatal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

struct MissRecord {
  bool thumb = false;          // mode of the latest miss at this PC
  uint64_t bridged = 0;        // misses recorded here
  bool top_level_logged = false;
};

struct MissEntry {
  uint32_t pc;
  bool thumb;
  uint64_t bridged;
};

// Half-open range [first, end) of indices into the flat miss list.
struct MissRun {
  uint64_t first;
  uint64_t end;
  bool jump_table_candidate;
};

void self_heal_reset_misses();
// Null arguments are stored as empty strings.
void self_heal_set_identity(const char* title, const char* code, const char* sha1);
// Null as empty; installs the SIGABRT handler once, then writes both reports
// with the phase "running".
void self_heal_set_report_paths(const char* proposal_path, const char* coverage_path);
// Puts back the SIGABRT disposition found before the report paths were first set and frees the
// pre-formatted abort reports. A library that runs sessions calls it before it may be unloaded,
// so no handler is left pointing into its code.
void self_heal_remove_abort_handler();
void self_heal_record_miss(uint32_t pc, bool thumb);
// Finds or creates (count 0, this mode) the record of pc; a new record writes
// the reports. True when the top-level mark was clear (it is set now).
bool self_heal_mark_top_level(uint32_t pc, bool thumb);
void self_heal_write_reports(const char* phase);
std::string self_heal_misses_reply();
bool self_heal_write_exit_reports(const char* coverage_path);
void self_heal_print_coverage(const char* proposal_path);
bool self_heal_verbose();
// Aborts in strict static mode (what: "bridge", "forced").
void self_heal_check_strict(uint32_t pc, const char* what);
bool self_heal_strict_static();
bool self_heal_write_file(const std::string& path, const std::string& text, const char* what);

std::vector<MissEntry> self_heal_miss_list();
// The session's miss log, which the debug server's thread reads.
const void* self_heal_miss_log_variable();
std::vector<MissRun> self_heal_find_runs(const std::vector<MissEntry>& list, uint32_t max_gap = 128,
                                         size_t min_length = 3);
std::string self_heal_build_proposal();
// One line, no trailing newline; a null phase leaves the member out.
std::string self_heal_coverage_json(const char* phase);
size_t self_heal_distinct_misses();

// Written by the guest thread only; read anywhere.
extern std::atomic<uint64_t> g_self_heal_interpreted_insns;
inline void self_heal_add_interpreted(uint64_t n) {
  g_self_heal_interpreted_insns.store(g_self_heal_interpreted_insns.load(std::memory_order_relaxed) + n,
                                      std::memory_order_relaxed);
}
inline uint64_t self_heal_interpreted_insns() {
  return g_self_heal_interpreted_insns.load(std::memory_order_relaxed);
}

// Writes the "abort" reports unless they were written already (runtime_fatal
// and the strict-mode aborts call it before abort()).
void self_heal_write_abort_reports();
// Folder of the running module with its trailing separator, or empty.
std::string self_heal_module_folder();

}  // namespace tessel
