/*
 * Checks the runtime's record of guest activity: the ring of trace events, the environment
 * switches that abort on a chosen event, the ring of instruction fingerprints, and the interrupt
 * and SWI logs. Tests put known values in g_cpu and g_runtime_cycles, because the records take
 * registers and time from there, then read them back by copy, dump or file. The trace switch takes
 * effect at runtime_trace_reset, so the environment has to be set before it. Cases that abort, or
 * depend on something read once per process, run in a child process.
 */
#include "runtime/runtime_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/hle_bios.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"
#ifdef TESSEL_HAVE_GEN_TEST_BIOS
#include "armv4t/codegen/codegen_machine.h"
#endif

namespace {

// A switch used in this process but left out of this list would stay set for the tests that
// follow.
const char* const kTraceVars[] = {
    "TESSEL_RUNTIME_TRACE",         "TESSEL_TRACE_ON_DISPATCH_MISS",
    "TESSEL_ABORT_ON_BIOS_WRITE",   "TESSEL_ABORT_ON_MEM_WRITE_ADDR",
    "TESSEL_ABORT_ON_MEM_READ_HIGH", "TESSEL_ABORT_AFTER_BRANCHES",
    "TESSEL_ABORT_ON_BRANCH_PC",    "TESSEL_ABORT_ON_MEM_WRITE_VALUE",
    "TESSEL_ABORT_ON_MEM_WRITE_MIN_FRAME", "TESSEL_TRACE_DUMP_DEPTH",
    "TESSEL_INSN_TRACE"};

void clear_trace_env() {
  for (const char* v : kTraceVars) unsetenv(v);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test an empty ring with tracing on. The variable is set before runtime_trace_reset
// because the reset turns it into g_runtime_trace_enabled; TearDown clears the variables first for
// the same reason, so its reset leaves tracing off.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_trace_env();
    setenv("TESSEL_RUNTIME_TRACE", "1", 1);
    runtime_trace_reset();
    g_cpu = CpuState{};
  }
  void TearDown() override {
    clear_trace_env();
    runtime_trace_reset();
  }
};

// Each register holds its own number plus 0x100, so a swapped field would show: r12 must read
// 0x10C, sp 0x10D and lr 0x10E. Sequence numbers start at 1 after a reset.
TEST_F(TraceTest, EventCapturesRegistersAndCopiesOldestFirst) {
  for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0x100u + static_cast<uint32_t>(i);
  g_cpu.cpsr = 0x6000001Fu;
  g_runtime_cycles = 1234;
  runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000010u, 0x02000000u, 0xABu, 1u);
  g_runtime_cycles = 1240;
  runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000014u, 0x08000000u, 0u, 0u);

  RuntimeTraceEntry out[4] = {};
  ASSERT_EQ(runtime_trace_copy_recent(out, 4), 2u);
  EXPECT_EQ(out[0].seq, 1u);
  EXPECT_EQ(out[0].cycles, 1234u);
  EXPECT_EQ(out[0].kind, RUNTIME_TRACE_MEM_WRITE);
  EXPECT_EQ(out[0].pc, 0x08000010u);
  EXPECT_EQ(out[0].a, 0x02000000u);
  EXPECT_EQ(out[0].v, 0xABu);
  EXPECT_EQ(out[0].aux, 1u);
  EXPECT_EQ(out[0].cpsr, 0x6000001Fu);
  EXPECT_EQ(out[0].r0, 0x100u);
  EXPECT_EQ(out[0].r5, 0x105u);
  EXPECT_EQ(out[0].r12, 0x10Cu);
  EXPECT_EQ(out[0].sp, 0x10Du);
  EXPECT_EQ(out[0].lr, 0x10Eu);
  EXPECT_EQ(out[1].seq, 2u);
  EXPECT_EQ(out[1].cycles, 1240u);

  // Only the newest n, still oldest first.
  ASSERT_EQ(runtime_trace_copy_recent(out, 1), 1u);
  EXPECT_EQ(out[0].seq, 2u);
  EXPECT_EQ(runtime_trace_copy_recent(nullptr, 4), 0u);
  EXPECT_EQ(runtime_trace_copy_recent(out, 0), 0u);
}

// With the flag off, copying gives 0 although the first event is still in the ring. Switching it
// on again shows that event and proves the second was dropped, not delayed.
TEST_F(TraceTest, TracingOffRecordsAndCopiesNothing) {
  runtime_trace_event(RUNTIME_TRACE_DISPATCH, 1, 2, 0, 0);
  g_runtime_trace_enabled = 0;
  runtime_trace_event(RUNTIME_TRACE_DISPATCH, 3, 4, 0, 0);
  RuntimeTraceEntry out[2];
  EXPECT_EQ(runtime_trace_copy_recent(out, 2), 0u);
  g_runtime_trace_enabled = 1;
  ASSERT_EQ(runtime_trace_copy_recent(out, 2), 1u);
  EXPECT_EQ(out[0].pc, 1u);
}

TEST_F(TraceTest, RingWrapsAndDumpPrintsNewest) {
  // The pc equals the sequence number here, which makes the dump easy to check: the oldest of the
  // last 160 is 5000 - 160 + 1 = 4841 = 0x12E9.
  for (uint32_t i = 1; i <= 5000; ++i) runtime_trace_event(RUNTIME_TRACE_DISPATCH, i, i, 0, 0);
  std::vector<RuntimeTraceEntry> all(RUNTIME_TRACE_RING_SIZE + 10);
  ASSERT_EQ(runtime_trace_copy_recent(all.data(), static_cast<uint32_t>(all.size())),
            RUNTIME_TRACE_RING_SIZE);
  EXPECT_EQ(all[0].seq, 5000u - RUNTIME_TRACE_RING_SIZE + 1);
  EXPECT_EQ(all[RUNTIME_TRACE_RING_SIZE - 1].seq, 5000u);

  testing::internal::CaptureStderr();
  runtime_trace_dump(160);
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 161u);
  EXPECT_EQ(lines[0], "runtime_trace: last 160 event(s)");
  EXPECT_EQ(lines[1].rfind("  #4841 dispatch pc=0x000012E9 cpsr=", 0), 0u) << lines[1];
  EXPECT_EQ(lines[160].rfind("  #5000 dispatch pc=0x00001388 ", 0), 0u) << lines[160];
}

TEST_F(TraceTest, DumpLineLayoutAndKindNames) {
  g_cpu.R[0] = 0x11;
  g_cpu.R[13] = 0x03007F00u;
  runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000100u, 0x03000000u, 0x1Fu, 2u);
  runtime_trace_event(42, 1, 2, 3, 4);
  testing::internal::CaptureStderr();
  runtime_trace_dump(1000);
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "runtime_trace: last 2 event(s)");
  // The kind name is padded to eight columns and aux is printed without leading zeros.
  EXPECT_EQ(lines[1],
            "  #1 mem_w    pc=0x08000100 cpsr=0x00000000 addr=0x03000000 value=0x0000001F aux=0x2 "
            "r0=0x00000011 r1=0x00000000 r2=0x00000000 r3=0x00000000 r4=0x00000000 "
            "r5=0x00000000 r12=0x00000000 sp=0x03007F00 lr=0x00000000");
  EXPECT_EQ(lines[2].rfind("  #2 unknown  pc=0x00000001", 0), 0u) << lines[2];

  const struct {
    uint32_t kind;
    const char* name;
  } names[] = {{0, "unknown"}, {1, "dispatch"}, {2, "exchange"}, {3, "swi"},
               {4, "mem_w"},   {5, "branch"},   {6, "irq"},      {7, "call"},
               {8, "mem_r"},   {9, "code_mismatch"}, {10, "unknown"}};
  for (const auto& n : names) EXPECT_STREQ(runtime_trace_kind_name(n.kind), n.name) << n.kind;
}

TEST_F(TraceTest, ResetEmptiesRingAndGuestTime) {
  runtime_trace_event(RUNTIME_TRACE_DISPATCH, 1, 1, 0, 0);
  g_runtime_cycles = 99;
  runtime_trace_reset();
  EXPECT_EQ(g_runtime_cycles, 0u);
  RuntimeTraceEntry out[1];
  EXPECT_EQ(runtime_trace_copy_recent(out, 1), 0u);
  runtime_trace_event(RUNTIME_TRACE_DISPATCH, 2, 2, 0, 0);
  ASSERT_EQ(runtime_trace_copy_recent(out, 1), 1u);
  EXPECT_EQ(out[0].seq, 1u);
}

TEST(TraceEnvTest, SwitchesThatTurnTracingOn) {
  // TESSEL_RUNTIME_TRACE is judged by its value: 1 and yes turn tracing on, 0 does not. The miss
  // and abort switches listed as true count by being set at all, so
  // TESSEL_TRACE_ON_DISPATCH_MISS=0 still turns it on. The write-value filter and the instruction
  // trace do not turn it on by themselves.
  const struct {
    const char* name;
    const char* value;
    bool enabled;
  } cases[] = {
      {nullptr, nullptr, false},
      {"TESSEL_RUNTIME_TRACE", "1", true},
      {"TESSEL_RUNTIME_TRACE", "yes", true},
      {"TESSEL_RUNTIME_TRACE", "0", false},
      {"TESSEL_RUNTIME_TRACE", "", false},
      {"TESSEL_TRACE_ON_DISPATCH_MISS", "0", true},
      {"TESSEL_ABORT_ON_BIOS_WRITE", "", true},
      {"TESSEL_ABORT_ON_MEM_WRITE_ADDR", "0x02000000", true},
      {"TESSEL_ABORT_ON_MEM_READ_HIGH", "1", true},
      {"TESSEL_ABORT_AFTER_BRANCHES", "10", true},
      {"TESSEL_ABORT_ON_BRANCH_PC", "0x08000000", true},
      {"TESSEL_ABORT_ON_MEM_WRITE_VALUE", "1", false},
      {"TESSEL_INSN_TRACE", "1", false},
  };
  for (const auto& c : cases) {
    clear_trace_env();
    if (c.name) setenv(c.name, c.value, 1);
    EXPECT_EQ(runtime_trace_env_enabled(), c.enabled) << (c.name ? c.name : "(none)");
    runtime_trace_reset();
    EXPECT_EQ(g_runtime_trace_enabled != 0, c.enabled) << (c.name ? c.name : "(none)");
  }
  clear_trace_env();
  setenv("TESSEL_INSN_TRACE", "1", 1);
  runtime_trace_reset();
  EXPECT_EQ(g_runtime_insn_trace, 1);
  setenv("TESSEL_INSN_TRACE", "0", 1);
  runtime_trace_reset();
  EXPECT_EQ(g_runtime_insn_trace, 0);
  clear_trace_env();
}

// Each case runs in a fresh process: the abort switches are read once per process.
struct AbortCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> env;
  uint64_t vblanks;
  // Events in order; only the last one may abort.
  std::vector<RuntimeTraceEntry> events;
  // Regular expression searched for in the child's stderr, hence the escaped brackets; it may
  // start in the middle of a line.
  const char* message;
};

// Fills only what runtime_trace_event takes as arguments; the other fields stay zero and are not
// passed on.
RuntimeTraceEntry ev(uint32_t kind, uint32_t pc, uint32_t a, uint32_t v, uint32_t aux) {
  RuntimeTraceEntry e{};
  e.kind = kind;
  e.pc = pc;
  e.a = a;
  e.v = v;
  e.aux = aux;
  return e;
}

// Runs in the child. The variables must be in place before the first event, or the single reading
// of the switches would miss them. Getting past all events ends with code 0, which EXPECT_DEATH
// counts as a failure and the no-match test expects.
void run_abort_case(const AbortCase& c) {
  clear_trace_env();
  for (const auto& [k, v] : c.env) setenv(k, v, 1);
  runtime_trace_reset();
  g_runtime_vblank_count = c.vblanks;
  for (const RuntimeTraceEntry& e : c.events) runtime_trace_event(e.kind, e.pc, e.a, e.v, e.aux);
  std::fprintf(stderr, "no abort\n");
  std::exit(0);
}

// Events before the last one must pass. For BIOS writes, 0x4000 lies just past the region and the
// read at 0x10 is not a write, so only the write to 0x3FFC aborts. With address and value both
// given, both must match: 0x1FE at the right address and 0x1FF at another one pass.
TEST(TraceAbortDeathTest, SwitchesEndWithTheirMessage) {
  // Threadsafe style starts the program anew for each case, which gives every one its own first
  // reading of the switches; a forked copy of this process might have read them already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A lowest frame of 5 already applies at frame 5, and a dump depth of 1 prints one event though
  // two were recorded. A branch count is the number allowed to pass, so 0 stops at the first
  // branch and 2 at the third. For high reads, 0x0DFFFFFF passes, a write to 0x0E000000 does not
  // count, and the read at 0x0E000001 aborts.
  const AbortCase cases[] = {
      {"bios write",
       {{"TESSEL_ABORT_ON_BIOS_WRITE", "1"}},
       0,
       {ev(4, 0x100, 0x4000, 1, 4), ev(8, 0x100, 0x10, 1, 4), ev(4, 0x104, 0x3FFC, 0x12, 4)},
       "runtime_trace: generated BIOS-region write pc=0x00000104 addr=0x00003FFC "
       "value=0x00000012 width=4\nruntime_trace: last 3 event\\(s\\)"},
      {"write address and value",
       {{"TESSEL_ABORT_ON_MEM_WRITE_ADDR", "0x02000010"}, {"TESSEL_ABORT_ON_MEM_WRITE_VALUE", "0x1FF"}},
       7,
       {ev(4, 0x08000000, 0x02000010, 0x1FE, 2), ev(4, 0x08000004, 0x02000014, 0x1FF, 2),
        ev(4, 0x08000008, 0x02000010, 0x1FF, 2)},
       "runtime_trace: mem-write-addr abort pc=0x08000008 addr=0x02000010 value=0x000001FF "
       "width=2 \\(vblanks=7\\)\nruntime_trace: last 3 event"},
      {"write address from a frame on, any value, dump depth",
       {{"TESSEL_ABORT_ON_MEM_WRITE_ADDR", "0x3000000"},
        {"TESSEL_ABORT_ON_MEM_WRITE_MIN_FRAME", "5"},
        {"TESSEL_TRACE_DUMP_DEPTH", "1"}},
       5,
       {ev(8, 0, 0x03000000, 0, 4), ev(4, 0x20, 0x03000000, 0, 1)},
       "mem-write-addr abort pc=0x00000020 addr=0x03000000 value=0x00000000 width=1 "
       "\\(vblanks=5\\)\nruntime_trace: last 1 event"},
      {"high read",
       {{"TESSEL_ABORT_ON_MEM_READ_HIGH", "1"}},
       0,
       {ev(8, 0x08000000, 0x0DFFFFFF, 0, 1), ev(4, 0, 0x0E000000, 0, 1),
        ev(8, 0x08000002, 0x0E000001, 0xFF, 1)},
       "runtime_trace: high mem-read abort pc=0x08000002 addr=0x0E000001 value=0x000000FF "
       "width=1\nruntime_trace: last 3 event"},
      {"branch count 0",
       {{"TESSEL_ABORT_AFTER_BRANCHES", "0"}},
       0,
       {ev(4, 0, 0, 0, 4), ev(5, 0x08000010, 0x08000000, 0, 0)},
       "runtime_trace: branch abort at pc=0x08000010 target=0x08000000\n"},
      {"branch count 2",
       {{"TESSEL_ABORT_AFTER_BRANCHES", "2"}},
       0,
       {ev(5, 0x100, 0xF0, 0, 0), ev(5, 0x104, 0xF0, 0, 0), ev(5, 0x108, 0xF4, 0, 0)},
       "runtime_trace: branch abort at pc=0x00000108 target=0x000000F4\n"},
      {"branch pc",
       {{"TESSEL_ABORT_ON_BRANCH_PC", "0x0800001C"}},
       0,
       {ev(5, 0x08000018, 0x08000000, 0, 0), ev(4, 0x0800001C, 0, 0, 4),
        ev(5, 0x0800001C, 0x08000004, 0, 0)},
       "runtime_trace: branch-pc abort at pc=0x0800001C target=0x08000004\n"},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(run_abort_case(c), c.message);
  }
}

TEST(TraceAbortDeathTest, UnmatchedSwitchesLetEventsThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Frame 2 is below the lowest frame 3, the branch has 0x100 as its target and not as its pc, and
  // the high read has no switch set for it, so all three events pass.
  const AbortCase c{"no match",
                    {{"TESSEL_ABORT_ON_MEM_WRITE_ADDR", "0x02000010"},
                     {"TESSEL_ABORT_ON_MEM_WRITE_MIN_FRAME", "3"},
                     {"TESSEL_ABORT_ON_BRANCH_PC", "0x100"}},
                    2,
                    {ev(4, 0, 0x02000010, 5, 4), ev(5, 0x104, 0x100, 0, 0), ev(8, 0, 0x0E000000, 0, 1)},
                    ""};
  EXPECT_EXIT(run_abort_case(c), ::testing::ExitedWithCode(0), "no abort");
}

TEST(TraceAbortDeathTest, UnimplementedOpIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(runtime_unimplemented_op("SMLAL", 0x08001234u),
               "runtime_arm: unimplemented op SMLAL at pc=0x08001234 \\(a CODEGEN gap, not a "
               "dispatch miss");
  EXPECT_DEATH(runtime_unimplemented_op(nullptr, 0x10u),
               "runtime_arm: unimplemented op \\(null\\) at pc=0x00000010 ");
}

class FingerprintTest : public ::testing::Test {
 protected:
  // The ring is shared by the whole process, so it is emptied before and after each test;
  // otherwise counts such as 3 or 1100 would include earlier records.
  void SetUp() override {
    runtime_insn_fp_clear();
    dir_ = std::filesystem::temp_directory_path() /
           ("tessel_fp_" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    runtime_insn_fp_clear();
    std::filesystem::remove_all(dir_);
  }
  // Record i has cycles 1000 + i, pc 0x08000000 + 2i and R0-R14 = i * 16 + r.
  void record(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      g_runtime_cycles = 1000 + i;
      for (uint32_t r = 0; r < 15; ++r) g_cpu.R[r] = i * 16 + r;
      g_cpu.R[15] = 0x08000000u + 2 * i;
      g_cpu.cpsr = 0x3Fu;
      runtime_insn_fp();
    }
  }
  std::filesystem::path dir_;
};

TEST_F(FingerprintTest, Gfp1FileLayout) {
  const std::string path = (dir_ / "fp.gfp").string();
  EXPECT_EQ(runtime_insn_fp_save(path.c_str()), 0u) << "an empty ring writes nothing";
  EXPECT_FALSE(std::filesystem::exists(path));
  record(3);
  ASSERT_EQ(runtime_insn_fp_count(), 3u);
  ASSERT_EQ(runtime_insn_fp_save(path.c_str()), 3u);
  const std::string bytes = read_file(path);
  // 16 bytes of heading, then 80 for each record: 8 for cycles, 4 for pc, 4 for cpsr and 16 * 4
  // for the registers, which makes 256 bytes here.
  ASSERT_EQ(bytes.size(), 16u + 80u * 3u);
  const unsigned char head[16] = {0x47, 0x46, 0x50, 0x31, 0x50, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes.substr(0, 16), std::string(reinterpret_cast<const char*>(head), 16));
  // Builds the value from the highest byte down, so it reads little-endian on any host. The cast
  // matters where char is signed: a byte of 0x80 or more would otherwise extend its sign over the
  // bits already shifted in.
  auto u32_at = [&](size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[off + i]);
    return v;
  };
  // Second record: cycles (u64), pc, cpsr, R0..R15.
  const size_t rec = 16 + 80;
  EXPECT_EQ(u32_at(rec), 1001u);
  EXPECT_EQ(u32_at(rec + 4), 0u);
  EXPECT_EQ(u32_at(rec + 8), 0x08000002u);
  EXPECT_EQ(u32_at(rec + 12), 0x3Fu);
  EXPECT_EQ(u32_at(rec + 16), 16u);
  EXPECT_EQ(u32_at(rec + 16 + 4 * 14), 30u);
  EXPECT_EQ(u32_at(rec + 16 + 4 * 15), 0x08000002u);

  EXPECT_EQ(runtime_insn_fp_save(nullptr), 0u);
  EXPECT_EQ(runtime_insn_fp_save((dir_ / "missing" / "fp.gfp").string().c_str()), 0u);
}

// The dump handed to a sink (a file the caller holds open) is the file's bytes, in blocks; a
// sink that refuses any part ends it with nothing counted.
TEST_F(FingerprintTest, DumpToASinkIsTheFileAndStopsWhenRefused) {
  // Collects the dump in memory and can refuse one chosen call. A refused call is counted but adds
  // no bytes, and the default of -1 never equals the count, which starts at 0.
  struct Sink {
    std::string bytes;
    int calls = 0;
    int refuse_at = -1;  // the call that answers false
    static bool take(void* context, const void* data, size_t size) {
      auto* sink = static_cast<Sink*>(context);
      if (sink->calls++ == sink->refuse_at) return false;
      sink->bytes.append(static_cast<const char*>(data), size);
      return true;
    }
  };
  Sink empty;
  EXPECT_EQ(runtime_insn_fp_save_to(Sink::take, &empty), 0u) << "an empty ring gives nothing";
  EXPECT_EQ(empty.calls, 0);
  record(1100);  // more than one block of records
  const std::string path = (dir_ / "fp.gfp").string();
  ASSERT_EQ(runtime_insn_fp_save(path.c_str()), 1100u);
  Sink whole;
  ASSERT_EQ(runtime_insn_fp_save_to(Sink::take, &whole), 1100u);
  EXPECT_GT(whole.calls, 2);
  // Compared as a bool so that a difference does not print both strings, each 16 + 80 * 1100 =
  // 88016 bytes long.
  EXPECT_TRUE(whole.bytes == read_file(path)) << "the sink's bytes differ from the file's";
  for (const int refuse_at : {0, 1, whole.calls - 1}) {
    Sink refusing;
    refusing.refuse_at = refuse_at;
    EXPECT_EQ(runtime_insn_fp_save_to(Sink::take, &refusing), 0u) << "refused at call " << refuse_at;
    EXPECT_EQ(refusing.calls, refuse_at + 1) << "nothing is handed on after a refusal";
  }
  EXPECT_EQ(runtime_insn_fp_save_to(nullptr, &whole), 0u);
}

TEST_F(FingerprintTest, CsvRowsAndLimits) {
  record(100);
  // A limit of 0 means no limit, and one above the number of records gives what there is. The row
  // counts leave out the heading, hence the + 1 below.
  const struct {
    uint32_t max;
    uint32_t rows;
  } cases[] = {{16384, 100}, {0, 100}, {100, 100}, {2, 2}};
  for (const auto& c : cases) {
    const std::string path = (dir_ / ("fp_" + std::to_string(c.max) + ".csv")).string();
    ASSERT_EQ(runtime_insn_fp_write_csv(path.c_str(), c.max), c.rows) << c.max;
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), c.rows + 1u) << c.max;
    EXPECT_EQ(lines[0], "idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15");
  }
  // max 2 keeps the two newest, oldest first, indexed from 0.
  const std::vector<std::string> lines = lines_of(read_file(dir_ / "fp_2.csv"));
  // Record 98 of 0 to 99: cycles 1000 + 98, pc 0x08000000 + 196 = 0x080000C4 and R0 98 * 16 =
  // 0x620.
  EXPECT_EQ(lines[1],
            "0,1098,0x080000C4,0x0000003F,0x00000620,0x00000621,0x00000622,0x00000623,"
            "0x00000624,0x00000625,0x00000626,0x00000627,0x00000628,0x00000629,0x0000062A,"
            "0x0000062B,0x0000062C,0x0000062D,0x0000062E,0x080000C4");
  EXPECT_EQ(lines[2].rfind("1,1099,0x080000C6,", 0), 0u);
}

TEST_F(FingerprintTest, CyclesAtAndClear) {
  record(4);
  g_runtime_cycles = 5000;
  g_cpu.R[15] = 0x08000002u;
  runtime_insn_fp();
  uint64_t out[4] = {};
  // Record 1 and the one added at 5000 share this pc and come back oldest first. A limit of 1
  // keeps the oldest, where the CSV limit keeps the newest.
  ASSERT_EQ(runtime_insn_fp_cycles_at(0x08000002u, 4, out), 2u);
  EXPECT_EQ(out[0], 1001u);
  EXPECT_EQ(out[1], 5000u);
  ASSERT_EQ(runtime_insn_fp_cycles_at(0x08000002u, 1, out), 1u);
  EXPECT_EQ(out[0], 1001u);
  EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000002u, 0, out), 0u);
  EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000002u, 4, nullptr), 0u);
  EXPECT_EQ(runtime_insn_fp_cycles_at(0x09000000u, 4, out), 0u);
  runtime_insn_fp_clear();
  EXPECT_EQ(runtime_insn_fp_count(), 0u);
  EXPECT_EQ(runtime_insn_fp_cycles_at(0x08000002u, 4, out), 0u);
  EXPECT_EQ(runtime_insn_fp_write_csv((dir_ / "x.csv").string().c_str(), 0), 0u);
}

TEST(LogCsvTest, EmptyLogsWriteNothing) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string irq = (dir / ("tessel_irq_" + std::to_string(getpid()) + ".csv")).string();
  EXPECT_EQ(runtime_irq_log_write_csv(nullptr), 0u);
  EXPECT_EQ(runtime_swi_log_write_csv(nullptr), 0u);
  // Another test in the process may have logged interrupts, and a filled log would write a file,
  // so the check applies only to an empty one.
  if (runtime_irq_log_count() == 0) {
    EXPECT_EQ(runtime_irq_log_write_csv(irq.c_str()), 0u);
    EXPECT_FALSE(std::filesystem::exists(irq));
  }
}

// The SWI log is switched on once per process, so this runs in a fresh one.
TEST(LogCsvDeathTest, SwiLogRows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts the test again and works out its path from its own process id, so the parent
  // does not know that file. The child therefore prints the contents to stderr for the pattern and
  // deletes the file itself.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tessel_swi_" + std::to_string(getpid()) + ".csv"))
                               .string();
  // Two calls of the division routine, the first with 7 / 2. Row 0 holds the registers before the
  // call, and row 1 the 3 and 1 it left as quotient and remainder. The ARM form carries the number
  // in its upper bits and imm is logged as given, so 0x060000 appears as 393216 and the Thumb form
  // as 6.
  EXPECT_EXIT(
      {
        setenv("TESSEL_SWI_LOG", "1", 1);
        runtime_set_bios_backend(RUNTIME_BIOS_BACKEND_HLE);
        g_cpu = CpuState{};
        g_cpu.cpsr = 0x1F;
        g_cpu.R[0] = 7;
        g_cpu.R[1] = 2;
        g_cpu.R[14] = 0x0800AAAAu;
        g_cpu.R[15] = 0x08000104u;
        g_runtime_cycles = 100;
        runtime_swi_enter(0x060000u);
        g_cpu.cpsr = 0x3F;
        g_cpu.R[15] = 0x08000202u;
        g_runtime_cycles = 250;
        runtime_swi_enter(0x06u);
        const uint32_t rows = runtime_swi_log_write_csv(path.c_str());
        std::fprintf(stderr, "rows=%u\n%s", rows, read_file(path).c_str());
        std::remove(path.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "rows=2\nseq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n"
      "0,100,393216,0x08000104,0x00000007,0x00000002,0x00000000,0x0800aaaa,0x00000000\n"
      "1,250,6,0x08000202,0x00000003,0x00000001,0x00000000,0x0800aaaa,0x00000000\n$");
}

#ifdef TESSEL_HAVE_GEN_TEST_BIOS
// One interrupt through the test BIOS vector; the guest handler is the BIOS's own return
// sequence at 0x138.
TEST(LogCsvTest, IrqLogRows) {
  codegen_test::Machine m;
  if (!m.load("", true)) GTEST_SKIP() << "fixtures not built";
  m.start(false);
  m.bus().write_u32(0x03007FFCu, 0x00000138u);
  // Bits 0 and 2 are enabled but only bit 2 is requested, so src must read 0x0004 and not 0x0005.
  m.bus().write_u16(0x04000200u, 0x0005u);
  m.bus().io.request_irq(0x0004u);
  g_cpu.cpsr = 0x3Fu;
  g_cpu.R[15] = 0x08000012u;
  g_runtime_cycles = 4242;
  // The log is not emptied for this test, so everything is measured against this count; rows are
  // numbered from 0, which makes it the seq of the new row.
  const uint32_t before = runtime_irq_log_count();
  runtime_irq(0x08000012u);
  ASSERT_EQ(g_cpu.R[15], 0x08000012u);
  ASSERT_EQ(g_cpu.cpsr, 0x3Fu);
  ASSERT_EQ(runtime_irq_log_count(), before + 1);

  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tessel_irq_rows_" + std::to_string(getpid()) + ".csv"))
                               .string();
  ASSERT_EQ(runtime_irq_log_write_csv(path.c_str()), before + 1);
  const std::vector<std::string> lines = lines_of(read_file(path));
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), before + 2u);
  EXPECT_EQ(lines[0], "seq,cycles,src,ret,cpsr,from_halt");
  EXPECT_EQ(lines.back(), std::to_string(before) + ",4242,0x0004,0x08000012,0x0000003f,0");
}
#endif

}  // namespace
