/*
 * Keeps a per-session log of guest PCs that had to be bridged, and turns it into a TOML proposal
 * and a JSON coverage summary. Misses are counted under the log's mutex, and the first bridge of a
 * PC rewrites the reports. The _locked functions build the texts while the mutex is held; the
 * files are written after it is released. Every such build also publishes ready-made abort reports
 * through an atomic pointer, so the SIGABRT handler needs neither the lock nor the log. Strict
 * mode and runtime_fatal write their reports first and then abort, and a shared flag keeps the
 * handler from writing them again.
 */
#include "selfheal/miss_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "machine/env_switch.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "selfheal/self_heal_controller.h"

namespace tessel {

// Atomic and outside the miss log's mutex; self_heal_reset_misses zeroes it after that lock is
// released.
std::atomic<uint64_t> g_self_heal_interpreted_insns{0};
TESSEL_STATE(g_self_heal_interpreted_insns);

// A Thumb record bridged three times whose top-level message is already out reads "thumb:3:top".
void describe_state_value(StateOut& out, const MissRecord& r) {
  out.text(r.thumb ? "thumb:" : "arm:");
  out.number(r.bridged);
  out.text(r.top_level_logged ? ":top" : "");
}

namespace {

// Snapshot of the environment; a changed variable takes effect only when self_heal_reset_misses
// reads the switches again.
struct Switches {
  bool verbose = false;
  bool strict = false;
  bool trace_on_miss = false;  // TESSEL_TRACE_ON_DISPATCH_MISS set and non-empty
  bool trace_every_pc = false;  // its value is exactly "1"
  uint32_t trace_pc = 0;
  uint32_t trace_depth = 512;
};

Switches read_switches() {
  Switches s;
  s.verbose = gba::env_flag("TESSEL_SELFHEAL_VERBOSE");
  s.strict = gba::env_flag("TESSEL_STRICT_STATIC");
  if (const char* v = std::getenv("TESSEL_TRACE_ON_DISPATCH_MISS"); v != nullptr && *v != '\0') {
    s.trace_on_miss = true;
    // The value "1" also parses as PC 1 below, which can match no recorded PC because bit 0 is
    // cleared there, so this flag is what makes "1" trace every miss.
    s.trace_every_pc = std::strcmp(v, "1") == 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal. The value must have bit 0 clear to
    // match, since it is compared with a PC whose Thumb bit was masked off.
    s.trace_pc = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
  }
  // The zero test is made on the truncated value, so 0x100000000 becomes 0 and leaves the default
  // depth of 512 in place.
  if (uint64_t n = 0; gba::env_number("TESSEL_TRACE_DUMP_DEPTH", n) && static_cast<uint32_t>(n) != 0) {
    s.trace_depth = static_cast<uint32_t>(n);
  }
  return s;
}

// The function-local static delays reading the environment until first use, and the returned
// reference lets self_heal_reset_misses assign a fresh set.
Switches& switches() {
  static Switches s = read_switches();
  TESSEL_PROCESS_LIFETIME(s, "miss-log switches, read again by self_heal_reset_misses");
  return s;
}

// The session's miss log, the identity and the report paths; the debug
// server's "misses" reply reads them from its own thread, under the lock.
struct MissLog {
  // Not recursive. The _locked functions expect the caller to hold it, while the public functions
  // take it themselves, so calling one of those with the lock held would deadlock.
  std::mutex mutex;
  // Keyed by PC with bit 0 clear, so ARM and Thumb misses at one address share a record. The map's
  // ascending order is what lets self_heal_find_runs see neighbouring PCs side by side.
  std::map<uint32_t, MissRecord> misses;
  std::string title, code, sha1;
  // An empty path means that build_reports leaves that report out.
  std::string proposal_path, coverage_path;
};

void describe_state_value(StateOut& out, const MissLog& log) {
  describe_state_value(out, log.misses);
  out.text(" title=" + log.title + " code=" + log.code + " sha1=" + log.sha1 + " proposal=" + log.proposal_path +
           " coverage=" + log.coverage_path);
}

// An empty log from start-up and at the start of each session, so that the debug server's
// thread never finds none.
std::unique_ptr<MissLog> empty_miss_log() { return std::make_unique<MissLog>(); }
std::unique_ptr<MissLog> g_miss_log = empty_miss_log();
TESSEL_STATE_START(g_miss_log, empty_miss_log);

MissLog& miss_log() {
  if (g_miss_log == nullptr) g_miss_log = empty_miss_log();  // asked for by a static initializer
  return *g_miss_log;
}

// Shared by the ordinary writer and the signal handler. Together with the process id it keeps two
// writers of the same report from using one temporary file.
std::atomic<uint64_t> g_tmp_counter{0};
TESSEL_PROCESS_LIFETIME(g_tmp_counter, "temporary-name counter, process-wide");
std::atomic<bool> g_not_static_printed{false};
TESSEL_PROCESS_LIFETIME(g_not_static_printed, "the NOT_STATIC notice, printed once per process");
// Claimed with an exchange by whichever comes first, abort_handler or
// self_heal_write_abort_reports. A deliberate abort writes its reports before raising the signal,
// and the handler then finds this set and skips them.
std::atomic<bool> g_abort_written{false};
TESSEL_PROCESS_LIFETIME(g_abort_written, "abort reports, written once per process");
std::atomic<bool> g_handler_installed{false};
TESSEL_PROCESS_LIFETIME(g_handler_installed, "the SIGABRT handler, installed once");
// Meaningful only while g_previous_valid is true; otherwise the default action is what gets
// restored.
struct sigaction g_previous_abort {};
TESSEL_PROCESS_LIFETIME(g_previous_abort, "the SIGABRT handler, installed once");
bool g_previous_valid = false;
TESSEL_PROCESS_LIFETIME(g_previous_valid, "the SIGABRT handler, installed once");

// Abort reports formatted ahead of time, for the signal handler. A block is
// freed only two generations after it was replaced.
struct AbortBlock {
  std::string proposal_path, proposal, coverage_path, coverage;
};
std::atomic<AbortBlock*> g_abort_block{nullptr};
TESSEL_PROCESS_LIFETIME(g_abort_block, "the abort handler's reports, read by the signal handler");
// The block replaced last. It is a plain pointer because refresh_abort_block_locked and
// self_heal_remove_abort_handler both touch it under the miss log's mutex.
AbortBlock* g_retired_block = nullptr;
TESSEL_PROCESS_LIFETIME(g_retired_block, "the abort handler's reports, read by the signal handler");

const char* mode_name(bool thumb) { return thumb ? "thumb" : "arm"; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 1023 bytes is cut, so text of open length, such as the title, is appended to the
// result by its callers instead of passing through here.
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(const std::string& s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would lie beyond U+10FFFF,
  // so none of them is accepted as a lead byte.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; this also keeps the loop below inside
  // the string.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 80 94 starts as 0x2, becomes 0x80 and ends as
    // 0x2014.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80, for example, has the
  // right bit pattern but decodes to 0, which is below 0x800.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// JSON string contents: quotes, backslashes and control characters escaped;
// a byte that is not valid UTF-8 becomes the code point of the same value.
std::string json_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
    // control-character test.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t n = utf8_length(s, i); n != 0) {
      out.append(s, i, n);
      // The loop's own increment steps over the last byte of the sequence.
      i += n - 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out;
}

// Identity text inside a TOML comment line: line breaks and other control
// characters would start a line of their own.
std::string comment_text(const std::string& s) {
  if (s.empty()) return "(unknown)";
  std::string out = s;
  for (char& c : out) {
    // The cast keeps bytes from 0x80 up out of the control range, so UTF-8 text passes through
    // unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// The caller holds the mutex. The copy is in ascending PC order, and the run indices used by the
// report builders refer to positions in it.
std::vector<MissEntry> flatten_locked() {
  std::vector<MissEntry> list;
  list.reserve(miss_log().misses.size());
  for (const auto& [pc, r] : miss_log().misses) list.push_back(MissEntry{pc, r.thumb, r.bridged});
  return list;
}

constexpr char kProposalHeader[] =
    "# korrel_master_misses.toml.frag \xE2\x80\x94 AUTO-GENERATED proposal.\n"
    "# These guest PCs were reached by runtime_dispatch with no generated\n"
    "# function and were bridged through the interpreter this session.\n"
    "# A HUMAN reviews these and merges the genuine ones into the binary's\n"
    "# config; this file is NEVER auto-merged (PRINCIPLES.md \"Never\n"
    "# auto-write game.toml\").\n"
    "#\n"
    "# Proposal shapes:\n"
    "#   [[extra_func]]  \xE2\x80\x94 a standalone missed function entry.\n"
    "#   [[jump_table]]  \xE2\x80\x94 flagged in a comment when a tight run of\n"
    "#       consecutive same-mode misses looks like a computed-jump\n"
    "#       switch's case targets. Sizing the table covers the whole\n"
    "#       switch in ONE entry; prefer it over the per-case [[extra_func]].\n"
    "# BIOS PCs (< 0x4000) belong in bios/gba_bios.toml; cart PCs in the\n"
    "# game's game.toml.\n";
// sizeof counts the terminating zero, hence the minus one, and each em dash takes three bytes. An
// edit to the header text must change this number with it.
static_assert(sizeof(kProposalHeader) - 1 == 792, "the proposal header is 792 bytes");

// The caller holds the mutex. Every miss gets its own [[extra_func]] entry, even inside a
// jump-table candidate; the candidate block is only TOML comment lines ahead of those entries.
std::string build_proposal_locked() {
  std::string out = kProposalHeader;
  out += "#\n# game:  " + comment_text(miss_log().title) + "\n# code:  " + comment_text(miss_log().code) +
         "\n# sha1:  " + comment_text(miss_log().sha1) + "\n\n";
  const std::vector<MissEntry> list = flatten_locked();
  for (const MissRun& run : self_heal_find_runs(list)) {
    const MissEntry& first = list[run.first];
    // run.end is one past the last member, and a run has at least one member, so this index is
    // valid.
    const MissEntry& last = list[run.end - 1];
    const size_t n = static_cast<size_t>(run.end - run.first);
    if (run.jump_table_candidate) {
      out += format(
          "# \xE2\x94\x80\xE2\x94\x80 JUMP-TABLE CANDIDATE: %zu consecutive %s misses in [0x%08X, 0x%08X] "
          "\xE2\x94\x80\xE2\x94\x80\n"
          "# Likely the case targets of a computed-jump switch the finder\n"
          "# could not size. PREFER one sized [[jump_table]] over the %zu\n"
          "# [[extra_func]] below: find the abs32 table base (the\n"
          "# `ldr rT,[pc,#..]; add rT,index<<2; ldr/mov pc` dispatcher) and\n"
          "# add `[[jump_table]] addr=<base> stride=4 count=<CMP bound> format=\"abs32\" "
          "entries_mode=\"auto\"`.\n",
          n, mode_name(first.thumb), first.pc, last.pc, n);
    }
    for (uint64_t i = run.first; i < run.end; ++i) {
      const MissEntry& e = list[i];
      // The count can be x0 for a PC that self_heal_mark_top_level entered and that has not been
      // bridged since.
      out += format("[[extra_func]]\naddr = 0x%08X\nmode = \"%s\"\nnote = \"proposed from self-heal miss-log; bridged x%llu%s\"\n\n",
                    e.pc, mode_name(e.thumb), static_cast<unsigned long long>(e.bridged),
                    run.jump_table_candidate
                        ? "; part of a JUMP-TABLE CANDIDATE (prefer a sized [[jump_table]])"
                        : "");
    }
  }
  return out;
}

// The caller holds the mutex. A null phase leaves the "phase" field out, which is how the "misses"
// reply differs from the report files.
std::string coverage_json_locked(const char* phase) {
  const std::vector<MissEntry> list = flatten_locked();
  const std::vector<MissRun> runs = self_heal_find_runs(list);
  size_t candidates = 0;
  for (const MissRun& r : runs) candidates += r.jump_table_candidate ? 1 : 0;
  const SelfHealCounters c = self_heal_counters();
  const uint64_t interpreted = self_heal_interpreted_insns();
  // All three must be zero: an interpreted instruction or a healed function counts against full
  // coverage even when the miss list is empty.
  const bool fully_static = list.empty() && c.healed_native == 0 && interpreted == 0;

  // Identity strings are escaped and appended directly, so a long title is not cut by the fixed
  // buffer in format().
  std::string out = "{\"ok\":true,\"program\":\"" + json_escape(miss_log().title) + "\",\"code\":\"" + json_escape(miss_log().code) +
                    "\",\"sha1\":\"" + json_escape(miss_log().sha1) + "\",";
  out += format(
      "\"coverage\":\"%s\",\"enabled\":%s,\"distinct_misses\":%zu,\"interpreted_insns\":%llu,\"healed_native\":%llu,"
      "\"native_calls\":%llu,\"inflight\":%llu,\"failed\":%llu,\"jump_table_candidate_regions\":%zu,",
      fully_static ? "FULLY_STATIC" : "NOT_STATIC", self_heal_recompile_enabled() ? "true" : "false", list.size(),
      static_cast<unsigned long long>(interpreted), static_cast<unsigned long long>(c.healed_native),
      static_cast<unsigned long long>(c.native_calls), static_cast<unsigned long long>(c.inflight),
      static_cast<unsigned long long>(c.failed), candidates);
  if (phase != nullptr) out += "\"phase\":\"" + json_escape(phase) + "\",";
  out += "\"misses\":[";
  bool first = true;
  // The runs cover the list in order without gaps or overlap, so the nested loops visit each miss
  // once while knowing its run's candidate flag.
  for (const MissRun& r : runs) {
    for (uint64_t i = r.first; i < r.end; ++i) {
      const MissEntry& e = list[i];
      uint64_t calls = 0;
      const bool healed = self_heal_is_native(e.pc, e.thumb, &calls);
      // The flag lives outside both loops so that commas also fall correctly between runs.
      if (!first) out += ',';
      first = false;
      out += format(
          "{\"pc\":\"0x%08X\",\"mode\":\"%s\",\"bridged\":%llu,\"healed\":%s,\"native_calls\":%llu,"
          "\"jump_table_candidate\":%s}",
          e.pc, mode_name(e.thumb), static_cast<unsigned long long>(e.bridged), healed ? "true" : "false",
          static_cast<unsigned long long>(calls), r.jump_table_candidate ? "true" : "false");
    }
  }
  out += "]}";
  return out;
}

// ---- Async-signal-safe writing for the SIGABRT handler ----

size_t append_text(char* buf, size_t at, size_t cap, const char* s) {
  while (*s != '\0' && at + 1 < cap) buf[at++] = *s++;
  // The loop stops with one byte in hand, so the terminator fits as long as the caller passes at <
  // cap. Overlong text is cut.
  buf[at] = '\0';
  return at;
}

// Digits come out lowest first and are copied backwards: 507 is stored as 7, 0, 5. The do-while
// makes 0 print as "0", and a 64-bit value needs at most 20 of the 24 places.
size_t append_unsigned(char* buf, size_t at, size_t cap, uint64_t v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && at + 1 < cap) buf[at++] = digits[--n];
  buf[at] = '\0';
  return at;
}

bool temp_name(char* buf, size_t cap, const char* path, uint64_t pid, uint64_t n) {
  // The suffix is at most 46 characters, two dots, two numbers of up to 20 digits and ".tmp", so
  // 48 spare bytes also cover the terminator. A path that is too long is refused, not cut.
  if (std::strlen(path) + 48 >= cap) return false;
  size_t at = append_text(buf, 0, cap, path);
  at = append_text(buf, at, cap, ".");
  at = append_unsigned(buf, at, cap, pid);
  at = append_text(buf, at, cap, ".");
  at = append_unsigned(buf, at, cap, n);
  append_text(buf, at, cap, ".tmp");
  return true;
}

// Uses plain system calls and a stack buffer, because stdio and the heap may be in an inconsistent
// state when the signal arrives.
void signal_safe_write_file(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  char tmp[PATH_MAX + 64];
  if (!temp_name(tmp, sizeof tmp, path.c_str(), static_cast<uint64_t>(getpid()),
                 g_tmp_counter.fetch_add(1))) {
    return;
  }
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    // write may take only part of the data, so the loop advances by what was accepted, and it
    // retries when a signal interrupted the call.
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also counts as failure; retrying it could loop forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  // The rename replaces the report in one step, so a reader finds either the old text or the
  // complete new one. On failure the temporary file goes and the earlier report stays.
  if (!ok || rename(tmp, path.c_str()) != 0) unlink(tmp);
}

// Writes the prepared reports at most once, then hands the signal on to whatever was installed
// before.
void abort_handler(int sig) {
  const int saved_errno = errno;
  if (!g_abort_written.exchange(true)) {
    if (const AbortBlock* b = g_abort_block.load(std::memory_order_acquire)) {
      signal_safe_write_file(b->proposal_path, b->proposal);
      signal_safe_write_file(b->coverage_path, b->coverage);
    }
  }
  if (g_previous_valid) {
    // The earlier disposition must be back before raise below, or the signal would enter this
    // handler again.
    sigaction(SIGABRT, &g_previous_abort, nullptr);
  } else {
    signal(SIGABRT, SIG_DFL);
  }
  errno = saved_errno;
  // SIGABRT is blocked while its handler runs, so the raised signal is delivered on return, to the
  // restored disposition.
  raise(sig);
}

void install_abort_handler() {
  // Installing twice would save abort_handler as its own predecessor, and passing the signal on
  // would then never end.
  if (g_handler_installed.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = abort_handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_NODEFER the signal stays blocked for as long as the handler runs.
  sa.sa_flags = 0;
  g_previous_valid = sigaction(SIGABRT, &sa, &g_previous_abort) == 0;
  if (!g_previous_valid) {
    // Without the previous disposition there is nothing to put back but the default.
    std::memset(&g_previous_abort, 0, sizeof g_previous_abort);
  }
}

// Refreshes the pre-formatted abort reports; called after every report write.
// The proposal does not depend on the phase.
void refresh_abort_block_locked(const std::string& proposal) {
  auto* b = new AbortBlock;
  b->proposal_path = miss_log().proposal_path;
  b->coverage_path = miss_log().coverage_path;
  b->proposal = proposal;
  // Always built with phase "abort", whatever phase the ordinary report of the same moment
  // carries.
  if (!miss_log().coverage_path.empty()) b->coverage = coverage_json_locked("abort") + "\n";
  // The release half makes the filled block visible to the handler's acquire load. The block just
  // replaced is kept until the next refresh, because a handler on another thread may still be
  // reading it.
  AbortBlock* previous = g_abort_block.exchange(b, std::memory_order_acq_rel);
  delete g_retired_block;
  g_retired_block = previous;
}

struct ReportTexts {
  std::string proposal_path, proposal, coverage_path, coverage;
};

// Copies paths and texts under a single lock, so they belong together and write_reports can do its
// slow file work unlocked. The abort block is refreshed even when both paths are empty.
ReportTexts build_reports(const char* phase) {
  std::lock_guard<std::mutex> lock(miss_log().mutex);
  ReportTexts t;
  t.proposal_path = miss_log().proposal_path;
  t.coverage_path = miss_log().coverage_path;
  if (!t.proposal_path.empty()) t.proposal = build_proposal_locked();
  if (!t.coverage_path.empty()) t.coverage = coverage_json_locked(phase) + "\n";
  refresh_abort_block_locked(t.proposal);
  return t;
}

void write_reports(const ReportTexts& t) {
  if (!t.proposal_path.empty()) self_heal_write_file(t.proposal_path, t.proposal, "miss proposal");
  if (!t.coverage_path.empty()) self_heal_write_file(t.coverage_path, t.coverage, "coverage summary");
}

// The module this code is linked into: the object whose loaded segments hold
// this function. The first object listed is the main program.
struct ModuleSearch {
  uintptr_t address;
  // Counts the objects visited, so found == 0 means the main program and -1 means that no object
  // matched.
  int index = 0;
  int found = -1;
  std::string name;
};

int find_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<ModuleSearch*>(data);
  const int index = s->index++;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segment addresses are relative to the load base: base 0x10000 with p_vaddr 0x1000 and
    // p_memsz 0x2000 covers 0x11000 up to, but not including, 0x13000.
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (s->address >= start && s->address < start + ph.p_memsz) {
      s->found = index;
      s->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
      // A non-zero result ends dl_iterate_phdr's walk.
      return 1;
    }
  }
  return 0;
}

}  // namespace

const void* self_heal_miss_log_variable() { return &g_miss_log; }

// The result ends in the separator, so a file name can be appended directly: a module at
// /opt/x/lib.so gives "/opt/x/". It is empty when the path cannot be found, and callers must check
// for that.
std::string self_heal_module_folder() {
  ModuleSearch search;
  search.address = reinterpret_cast<uintptr_t>(&self_heal_module_folder);
  dl_iterate_phdr(find_module, &search);
  std::string path;
  // Index 0 is the main program, which is looked up through /proc/self/exe in the other branch, as
  // is a failed search.
  if (search.found > 0 && !search.name.empty()) {
    char resolved[PATH_MAX];
    path = realpath(search.name.c_str(), resolved) != nullptr ? resolved : search.name;
  } else {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length has to come from its return value.
    path.assign(exe, static_cast<size_t>(n));
  }
  if (path.size() >= PATH_MAX) return {};
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

// Clears the misses, zeroes the instruction counter and reads the switches again. Identity and
// report paths survive, and the files on disk stay as they are until the next report write.
void self_heal_reset_misses() {
  {
    std::lock_guard<std::mutex> lock(miss_log().mutex);
    miss_log().misses.clear();
  }
  g_self_heal_interpreted_insns.store(0, std::memory_order_relaxed);
  switches() = read_switches();
}

// Null is stored as an empty string. Nothing is written here, so the new identity shows up with
// the next report that is built.
void self_heal_set_identity(const char* title, const char* code, const char* sha1) {
  std::lock_guard<std::mutex> lock(miss_log().mutex);
  miss_log().title = title != nullptr ? title : "";
  miss_log().code = code != nullptr ? code : "";
  miss_log().sha1 = sha1 != nullptr ? sha1 : "";
}

void self_heal_set_report_paths(const char* proposal_path, const char* coverage_path) {
  {
    std::lock_guard<std::mutex> lock(miss_log().mutex);
    miss_log().proposal_path = proposal_path != nullptr ? proposal_path : "";
    miss_log().coverage_path = coverage_path != nullptr ? coverage_path : "";
  }
  // The lock's scope has to be closed by now, because writing the reports takes the same mutex.
  install_abort_handler();
  // Writing at once puts both files in place even for a session without misses and gives the
  // handler its first block.
  self_heal_write_reports("running");
}

void self_heal_remove_abort_handler() {
  // Held throughout, so that no refresh can publish or retire a block while they are being freed.
  std::lock_guard<std::mutex> lock(miss_log().mutex);
  if (!g_handler_installed.load()) return;
  struct sigaction current {};
  // If another handler has been installed since, it is left alone; restoring ours would throw it
  // away.
  if (sigaction(SIGABRT, nullptr, &current) == 0 && current.sa_handler == abort_handler) {
    if (g_previous_valid) {
      sigaction(SIGABRT, &g_previous_abort, nullptr);
    } else {
      signal(SIGABRT, SIG_DFL);
    }
  }
  // Allows a later self_heal_set_report_paths to install the handler again.
  g_handler_installed.store(false);
  // The pointer becomes null, which abort_handler checks, before the block is deleted.
  delete g_abort_block.exchange(nullptr, std::memory_order_acq_rel);
  delete g_retired_block;
  g_retired_block = nullptr;
}

void self_heal_write_reports(const char* phase) { write_reports(build_reports(phase)); }

void self_heal_record_miss(uint32_t pc, bool thumb) {
  pc &= ~1u;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(miss_log().mutex);
    MissRecord& r = miss_log().misses[pc];
    // The mode seen last wins when one address is reached in both modes.
    r.thumb = thumb;
    // The old count is tested, so a record that self_heal_mark_top_level created with count 0
    // still gets its first-miss report here.
    first = r.bridged++ == 0;
  }
  // Repeats only raise the count, which keeps a PC bridged in a loop cheap. The new count reaches
  // the files with the next report.
  if (!first) return;
  self_heal_write_reports("running");

  unsigned offset = 0;
  const char* symbol = runtime_code_symbol_at(pc, &offset);
  const std::string near = symbol != nullptr ? format(" <near %s+0x%X>", symbol, offset) : std::string();
  const Switches& sw = switches();
  if (sw.verbose) {
    std::fprintf(stderr,
                 "runtime_arm: SELF-HEAL dispatch miss for pc=0x%08X%s (%s) - no generated function; bridging "
                 "through the interpreter and recording for a TOML proposal (Stage-1 self-healing; NOT fully "
                 "static). %s\n",
                 pc, near.c_str(), mode_name(thumb),
                 pc < 0x4000u ? "Re-run `tessel_gen --bios bios/gba_bios.bin --config bios/gba_bios.toml` after "
                                "merging the proposal."
                              : "Merge the proposal into game.toml and regenerate.");
  } else if (!g_not_static_printed.exchange(true)) {
    std::fprintf(stderr,
                 "self_heal: NOT_STATIC; missing static coverage detected; interpreter bridge active, recording a "
                 "TOML proposal. Set TESSEL_SELFHEAL_VERBOSE=1 for per-PC diagnostics.\n");
  }
  if (sw.trace_on_miss && (sw.trace_every_pc || sw.trace_pc == pc)) {
    std::fprintf(stderr, "runtime_trace: dispatch-miss trace for pc=0x%08X\n", pc);
    runtime_trace_dump(sw.trace_depth);
  }
}

// Returns true only on the first call for a PC since the log was cleared, so the caller can log it
// once. An unknown PC is entered with a bridge count of 0 and reported at once.
bool self_heal_mark_top_level(uint32_t pc, bool thumb) {
  pc &= ~1u;
  bool created = false;
  bool first_log = false;
  {
    std::lock_guard<std::mutex> lock(miss_log().mutex);
    auto it = miss_log().misses.find(pc);
    if (it == miss_log().misses.end()) {
      it = miss_log().misses.emplace(pc, MissRecord{thumb, 0, false}).first;
      created = true;
    }
    first_log = !it->second.top_level_logged;
    it->second.top_level_logged = true;
  }
  if (created) self_heal_write_reports("running");
  return first_log;
}

std::vector<MissEntry> self_heal_miss_list() {
  std::lock_guard<std::mutex> lock(miss_log().mutex);
  return flatten_locked();
}

size_t self_heal_distinct_misses() {
  std::lock_guard<std::mutex> lock(miss_log().mutex);
  return miss_log().misses.size();
}

// Splits the list into maximal runs of one mode. With max_gap 4 and min_length 3, Thumb misses at
// 0x100, 0x104, 0x108 and 0x200 give [0,3) as a candidate and [3,4) as a plain run.
std::vector<MissRun> self_heal_find_runs(const std::vector<MissEntry>& list, uint32_t max_gap, size_t min_length) {
  std::vector<MissRun> runs;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = i + 1;
    // The gap is measured between neighbours, so a run may span far more than max_gap. The >= test
    // comes before the subtraction because the difference of two unsigned PCs would wrap on an
    // unsorted list.
    while (end < list.size() && list[end].thumb == list[i].thumb && list[end].pc >= list[end - 1].pc &&
           list[end].pc - list[end - 1].pc <= max_gap) {
      ++end;
    }
    runs.push_back(MissRun{i, end, end - i >= min_length});
    i = end;
  }
  return runs;
}

std::string self_heal_build_proposal() {
  std::lock_guard<std::mutex> lock(miss_log().mutex);
  return build_proposal_locked();
}

std::string self_heal_coverage_json(const char* phase) {
  std::lock_guard<std::mutex> lock(miss_log().mutex);
  return coverage_json_locked(phase);
}

std::string self_heal_misses_reply() { return self_heal_coverage_json(nullptr); }

bool self_heal_write_exit_reports(const char* coverage_path) {
  if (coverage_path == nullptr) return false;
  return self_heal_write_file(coverage_path, self_heal_coverage_json("exit") + "\n", "coverage summary");
}

void self_heal_print_coverage(const char* proposal_path) {
  // Works on a copy, so neither the printing nor the symbol lookups hold up a thread that records
  // misses.
  const std::vector<MissEntry> list = self_heal_miss_list();
  const SelfHealCounters c = self_heal_counters();
  const uint64_t interpreted = self_heal_interpreted_insns();
  if (list.empty() && c.healed_native == 0 && interpreted == 0) {
    std::fputs("self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0\n", stdout);
    std::fflush(stdout);
    return;
  }
  std::printf(
      "self_heal_coverage=NOT_STATIC dispatch_misses=%zu interpreted_insns=%llu healed_native=%llu native_calls=%llu "
      "inflight=%llu failed=%llu\n",
      list.size(), static_cast<unsigned long long>(interpreted), static_cast<unsigned long long>(c.healed_native),
      static_cast<unsigned long long>(c.native_calls), static_cast<unsigned long long>(c.inflight),
      static_cast<unsigned long long>(c.failed));
  const bool have_path = proposal_path != nullptr && *proposal_path != '\0';
  if (!list.empty()) {
    std::printf(
        "  (the interpreter bridged %zu distinct PC(s) this session; see %s for [[extra_func]] / [[jump_table]] "
        "proposals \xE2\x80\x94 human-review + merge, never auto-merged)\n",
        list.size(), have_path ? proposal_path : "(none)");
    size_t candidates = 0;
    for (const MissRun& r : self_heal_find_runs(list)) candidates += r.jump_table_candidate ? 1 : 0;
    if (candidates > 0) {
      std::printf(
          "  %zu jump-table candidate region(s) flagged \xE2\x80\x94 prefer a sized [[jump_table]] over the per-PC "
          "[[extra_func]] runs.\n",
          candidates);
    }
  }
  for (const MissEntry& e : list) {
    unsigned offset = 0;
    const char* symbol = runtime_code_symbol_at(e.pc, &offset);
    std::printf("    bridged 0x%08X (%s) x%llu%s%s%s\n", e.pc, mode_name(e.thumb),
                static_cast<unsigned long long>(e.bridged),
                self_heal_is_native(e.pc, e.thumb, nullptr) ? " [HEALED->native]" : "",
                symbol != nullptr ? " near " : "", symbol != nullptr ? symbol : "");
  }
  std::fflush(stdout);
  // The proposal is built afresh from the log, so it can include misses recorded after the list
  // above was copied.
  if (!list.empty() && have_path) self_heal_write_file(proposal_path, self_heal_build_proposal(), "miss proposal");
}

bool self_heal_verbose() { return switches().verbose; }
bool self_heal_strict_static() { return switches().strict; }

// Returns only when strict mode is off; otherwise the process ends here, before the caller can
// start interpreting.
void self_heal_check_strict(uint32_t pc, const char* what) {
  if (!switches().strict) return;
  std::fprintf(stderr,
               "runtime_arm: STRICT_STATIC %s interpreter execution for pc=0x%08X is forbidden; use verified AOT "
               "coverage.\n",
               what, pc);
  std::fflush(stderr);
  runtime_trace_dump(96);
  // Must come before abort: it sets g_abort_written, so the handler does not replace these reports
  // with its older prepared ones.
  self_heal_write_abort_reports();
  std::abort();
}

// Writes a temporary file beside the target and renames it over the target, as the signal handler
// does, but with stdio and messages on stderr. On failure the target keeps its earlier contents.
bool self_heal_write_file(const std::string& path, const std::string& text, const char* what) {
  const std::string tmp =
      path + "." + std::to_string(static_cast<long long>(getpid())) + "." + std::to_string(g_tmp_counter.fetch_add(1)) +
      ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "self_heal: could not open %s for the %s\n", tmp.c_str(), what);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closed even after a short write. Buffered data may fail only at this point, so the rename
  // needs both results to be good.
  const bool closed = std::fclose(f) == 0;
  if (written && closed) {
    if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    // Saved before any further library call can change errno.
    const int err = errno;
    std::fprintf(stderr, "self_heal: could not write %s for the %s%s%s\n", path.c_str(), what, ": ",
                 std::strerror(err));
  } else {
    std::fprintf(stderr, "self_heal: could not write %s for the %s%s%s\n", path.c_str(), what, "", "");
  }
  std::remove(tmp.c_str());
  return false;
}

void self_heal_write_abort_reports() {
  // The caller must not hold the miss log's mutex, because build_reports takes it.
  if (g_abort_written.exchange(true)) return;
  write_reports(build_reports("abort"));
}

}  // namespace tessel

extern "C" {

// Does not return, unless the hook leaves by an exception or a jump. A message longer than 1023
// bytes is cut.
void runtime_fatal(const char* fmt, ...) {
  char message[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  // Runs before in_fatal is set, so a hook that leaves this function does not use up the one full
  // report.
  if (g_runtime_fatal_hook != nullptr) g_runtime_fatal_hook(message);
  static std::atomic<bool> in_fatal{false};
  TESSEL_PROCESS_LIFETIME(in_fatal, "the fatal report, written once");
  // A second fatal error, from another thread or from the reporting below, aborts at once and so
  // cannot recurse.
  if (in_fatal.exchange(true)) std::abort();
  std::fputs(message, stderr);
  std::fflush(stderr);

  const std::string folder = tessel::self_heal_module_folder();
  if (!folder.empty()) {
    // Opened for appending, so entries from earlier crashes are kept.
    if (FILE* f = std::fopen((folder + "crash.log").c_str(), "a")) {
      const std::vector<tessel::MissEntry> list = tessel::self_heal_miss_list();
      std::fputs(message, f);
      std::fprintf(f, "session dispatch misses: %zu distinct PCs\n", list.size());
      for (const tessel::MissEntry& e : list) {
        std::fprintf(f, "  pc=0x%08X (%s) count=%llu\n", e.pc, e.thumb ? "thumb" : "arm",
                     static_cast<unsigned long long>(e.bridged));
      }
      std::fputs("\n", f);
      std::fclose(f);
    }
  }
  // Done before the trace dump, so trouble in the dump cannot cost the reports.
  tessel::self_heal_write_abort_reports();
  runtime_trace_dump(96);
  std::abort();
}

}  // extern "C"
