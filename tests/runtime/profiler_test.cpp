/*
 * Checks the text and files the runtime produces to show where guest time goes or why it hangs:
 * the PC sample report, the sampler thread behind it, the render phase average and the hang dump.
 * Tests set runtime globals such as g_cpu, g_runtime_samples and g_runtime_cycles, call a report
 * function with stderr captured, and compare the lines. The fixtures reset part of that state
 * around each test because it outlives them. Starting the sampler and reporting at exit are tested
 * in child processes, since they depend on the environment and on exit handlers.
 */
#include "runtime/profiler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/hang_dump.h"
#include "runtime/runtime.h"
#include "runtime/runtime_abi.h"
#include "runtime/runtime_trace.h"

namespace {

// getline drops the newline and adds no empty entry after a final one, so the size equals the
// number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empties the sample map on both sides of a test, since it is a process-wide table of counts by
// PC. A picture unit attached by a test is a local object that is gone once the body ends, so
// TearDown detaches it before another test can report.
class SampleReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runtime_samples.clear();
    g_cpu = CpuState{};
  }
  void TearDown() override {
    g_runtime_samples.clear();
    runtime_attach_ppu(nullptr);
  }
};

TEST_F(SampleReportTest, NoSamplesPrintNothing) {
  testing::internal::CaptureStderr();
  runtime_sample_report("exit");
  // An entry with count 0 makes the map non-empty but leaves the total at zero, which must print
  // nothing as well.
  g_runtime_samples[0x08000000u] = 0;
  runtime_sample_report("exit");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SampleReportTest, ThirtyMostFrequentPcs) {
  uint64_t total = 0;
  // Counts 1 to 35 add up to 630, and no two PCs share a count, so the order is unambiguous. The
  // thirty largest run from 35 down to 6, giving 31 lines with the heading. The top PC is
  // 0x08000000 + 140 = 0x0800008C with 35 * 100 / 630 = 5.56 percent.
  for (uint32_t i = 1; i <= 35; ++i) {
    g_runtime_samples[0x08000000u + 4 * i] = i;
    total += i;
  }
  g_cpu.R[15] = 0x080000A0u;
  g_cpu.cpsr = 0x3Fu;
  g_runtime_cycles = 777;
  testing::internal::CaptureStderr();
  runtime_sample_report("live");
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "[sample] live samples=" + std::to_string(total) +
                          " current_pc=0x080000A0 cpsr=0x0000003F cycles=777");
  char expect[64];
  std::snprintf(expect, sizeof expect, "  0x%08X  %5.2f%%  (35)", 0x08000000u + 4 * 35,
                35 * 100.0 / static_cast<double>(total));
  EXPECT_EQ(lines[1], expect);
  EXPECT_EQ(lines[1], "  0x0800008C   5.56%  (35)");
  EXPECT_NE(lines[30].find("(6)"), std::string::npos) << lines[30];
}

TEST_F(SampleReportTest, LabelDefaultAndPictureUnitFields) {
  auto ppu = std::make_unique<gba::GbaPpu>();
  runtime_attach_ppu(ppu.get());
  g_runtime_samples[0x100] = 3;
  testing::internal::CaptureStderr();
  runtime_sample_report(nullptr);
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  // A null label is printed as dump; the frame and vcount fields appear because a picture unit is
  // attached.
  EXPECT_EQ(lines[0].rfind("[sample] dump samples=3 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" ppu_frame=0 vcount=0"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "  0x00000100  100.00%  (3)");
}

TEST_F(SampleReportTest, SamplerThreadCountsCurrentPc) {
  g_cpu.R[15] = 0x08001234u;
  // A loaded machine may not run the thread at all before it is stopped: each round runs it
  // twice as long as the one before.
  for (int ms = 30; g_runtime_samples.empty(); ms *= 2) {
    ASSERT_LE(ms, 30 << 9) << "the sampler never took a sample";
    g_runtime_sampler_running = 1;
    std::thread sampler(runtime_sampler_thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Lowering the flag is what lets the thread end, so it must come before the join. The map is
    // read only after the join, when no sampler is writing to it.
    g_runtime_sampler_running = 0;
    sampler.join();
  }
  ASSERT_EQ(g_runtime_samples.size(), 1u);
  EXPECT_GT(g_runtime_samples[0x08001234u], 0u);

  testing::internal::CaptureStderr();
  runtime_sampler_exit();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("[sample] exit samples=", 0), 0u) << out;
  EXPECT_EQ(g_runtime_sampler_running.load(), 0u);
}

// Registered before the sampler starts, so it runs after the sampler's exit report: a child in
// which the loaded machine never let the sampler run says so with its own exit code.
constexpr int kNoSampleYet = 3;
void exit_if_no_sample_yet() {
  if (!g_runtime_samples.empty()) return;
  std::fputs("no sample yet\n", stderr);
  // _Exit ends the child with code 3 in place of the 0 given to std::exit and skips the handlers
  // that are still waiting.
  std::_Exit(kNoSampleYet);
}

TEST(SamplerStartDeathTest, StartsOnceWhenRequestedAndReportsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each attempt lets the child live twice as long. A child runs this body again from the top
  // but never runs a predicate, so it passes over the earlier attempts to its own.
  int code = kNoSampleYet;
  for (int ms = 20; code == kNoSampleYet; ms *= 2) {
    ASSERT_LE(ms, 20 << 9) << "the sampler never took a sample";
    EXPECT_EXIT(
        {
          std::atexit(exit_if_no_sample_yet);
          setenv("TESSEL_SAMPLE", "1", 1);
          g_cpu.R[15] = 0x0800ABCDu;
          runtime_sampler_start_if_requested();
          runtime_sampler_start_if_requested();
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          std::exit(0);
        },
        [&code](int status) {
          // Runs in the parent, where storing the code steers the loop: 3 leads to another attempt
          // with ms doubled, 0 ends it. A child killed by a signal gives -1, which fails the
          // expectation and also ends the loop.
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return code == 0 || code == kNoSampleYet;
        },
        "\\[sample\\] exit samples=[0-9]+ .*\n  0x0800ABCD  100.00%|^no sample yet\n$");
  }
}

TEST(SamplerStartDeathTest, NothingStartsUnlessRequested) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("TESSEL_SAMPLE");
        runtime_sampler_start_if_requested();
        std::fprintf(stderr, "running=%u\n", static_cast<unsigned>(g_runtime_sampler_running.load()));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^running=0\n$");
}

TEST(PhaseReportTest, AverageOverCalls) {
  const uint64_t ns = g_runtime_phase_render_ns;
  const uint64_t calls = g_runtime_phase_render_calls;
  const struct {
    uint64_t ns, calls;
    const char* line;
  } cases[] = {
      {1000, 4, "[phase] render_scanline: 1000 ns over 4 calls (avg 250.0 ns/call)\n"},
      {10, 3, "[phase] render_scanline: 10 ns over 3 calls (avg 3.3 ns/call)\n"},
      {0, 0, "[phase] render_scanline: 0 ns over 0 calls (avg 0.0 ns/call)\n"},
  };
  // 10 / 3 is printed as 3.3, and zero calls must give 0.0 rather than a division by zero. The
  // real counters are put back after the loop.
  for (const auto& c : cases) {
    g_runtime_phase_render_ns = c.ns;
    g_runtime_phase_render_calls = c.calls;
    testing::internal::CaptureStderr();
    runtime_phase_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  g_runtime_phase_render_ns = ns;
  g_runtime_phase_render_calls = calls;
}

// The hang dump writes into the working directory: each case runs in its own folder.
class HangDumpTest : public ::testing::Test {
 protected:
  // The trace switch is only needed while runtime_trace_reset reads it; tracing then stays on
  // through the runtime's own flag, and the variable does not leak into other tests. The folder
  // name holds the process id and the test name, so parallel runs do not share files.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("tessel_hang_" + std::to_string(static_cast<long>(getpid())) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    machine_ = std::make_unique<gba::Machine>();
    runtime_attach_bus(&machine_->bus);
    setenv("TESSEL_RUNTIME_TRACE", "1", 1);
    runtime_trace_reset();
    unsetenv("TESSEL_RUNTIME_TRACE");
    g_cpu = CpuState{};
  }
  // The bus is detached while machine_ still owns it, and the working directory is changed back
  // before its folder is removed.
  void TearDown() override {
    runtime_attach_bus(nullptr);
    runtime_trace_reset();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_cwd_, dir_;
  std::unique_ptr<gba::Machine> machine_;
};

TEST_F(HangDumpTest, WritesItsThreeFiles) {
  for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0x100u * static_cast<uint32_t>(i);
  g_cpu.R[0] = 0x02000100u;
  g_cpu.R[15] = 0x08000AB0u;
  g_cpu.cpsr = 0x1Fu;
  // Fills 24 words, up to offset 0x5C; the last one is then replaced at 0x02000100 + 0x5C =
  // 0x0200015C, so the field printed on its own can be told from the pattern.
  for (uint32_t k = 0; k < 0x60; k += 4) machine_->bus.write_u32(0x02000100u + k, 0xA0000000u + k);
  machine_->bus.write_u32(0x0200015Cu, 0x1234ABCDu);
  g_runtime_cycles = 5555;
  g_runtime_vblank_count = 12;
  runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000AA0u, 0x03000010u, 0x1Fu, 4u);
  runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000AACu, 0x08000AA0u, 0u, 0u);
  for (int i = 0; i < 3; ++i) runtime_insn_fp();

  testing::internal::CaptureStderr();
  runtime_hang_dump("test freeze");
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("\n[hang-watchdog] test freeze\n  pc=0x08000AB0 cpsr=0x0000001F cycles=5555 "
                     "vblank_starts=12\n  r0=0x02000100 r1=0x00000100 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  obj@r0=0x02000100  *(r0+0x5c)=0x1234ABCD  obj[0x00..0x60]: A0000000 "
                     "A0000004"),
            std::string::npos)
      << err;
  // The new machine holds no sound data, so the pointer reads as 0 and the report says not live
  // while still being ok.
  const std::string m4a =
      "m4a={\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x00000000 out of RAM\",\"sound_info\":0}";
  EXPECT_NE(err.find("\n  " + m4a + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[hang-watchdog] wrote hang_fp_tail.csv (3 records); arm TESSEL_INSN_TRACE=1 "
                     "if 0.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[hang-watchdog] wrote hang_trace.csv (2 mem-write/branch records"),
            std::string::npos)
      << err;

  const std::vector<std::string> log = lines_of(read_file("hang_dump.log"));
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(log[0], "reason=test freeze");
  EXPECT_EQ(log[1], "pc=0x08000AB0");
  EXPECT_EQ(log[2], "cpsr=0x0000001F");
  EXPECT_EQ(log[3], "cycles=5555");
  EXPECT_EQ(log[4], "vblank_starts=12");
  EXPECT_EQ(log[5].rfind("regs=r0=0x02000100 r1=0x00000100 ", 0), 0u) << log[5];
  EXPECT_NE(log[5].find("r15=0x08000AB0 "), std::string::npos) << log[5];
  EXPECT_EQ(log[6].rfind("obj@r0=0x02000100  *(r0+0x5c)=0x1234ABCD", 0), 0u) << log[6];
  EXPECT_EQ(log[7], m4a);

  const std::vector<std::string> fp = lines_of(read_file("hang_fp_tail.csv"));
  EXPECT_EQ(fp.size(), 4u);

  const std::vector<std::string> trace = lines_of(read_file("hang_trace.csv"));
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0], "seq,cycles,kind,pc,addr,value,aux,r0,r1,r2,r3,r4,r5,r12,sp,lr");
  EXPECT_EQ(trace[1],
            "1,5555,4,0x08000AA0,0x03000010,0x0000001F,0x4,0x02000100,0x00000100,0x00000200,"
            "0x00000300,0x00000400,0x00000500,0x00000C00,0x00000D00,0x00000E00");
  EXPECT_EQ(trace[2].rfind("2,5555,5,0x08000AAC,0x08000AA0,", 0), 0u) << trace[2];
}

TEST_F(HangDumpTest, ObjectWordsStopAtTheTextLimit) {
  g_cpu.R[0] = 0x02000000u;
  for (uint32_t k = 0; k < 0x60; k += 4) machine_->bus.write_u32(0x02000000u + k, 0x11111111u * (k / 4 % 15));
  testing::internal::CaptureStderr();
  runtime_hang_dump("limit");
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t at = err.find("  obj@r0=");
  ASSERT_NE(at, std::string::npos);
  const std::string obj = err.substr(at + 2, err.find('\n', at) - at - 2);
  // 58 characters of heading, then 9 per word while the text is shorter than 252.
  EXPECT_EQ(obj.size(), 58u + 9u * 22u) << obj;
}

TEST_F(HangDumpTest, WithoutFingerprintsNoTailFile) {
  // Other tests may have left fingerprints in the process-wide ring.
  runtime_insn_fp_clear();
  testing::internal::CaptureStderr();
  runtime_hang_dump("no fp");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("wrote hang_fp_tail.csv (0 records)"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists("hang_fp_tail.csv"));
  EXPECT_TRUE(std::filesystem::exists("hang_dump.log"));
  EXPECT_TRUE(std::filesystem::exists("hang_trace.csv"));
}

TEST_F(HangDumpTest, NothingWithoutABus) {
  runtime_attach_bus(nullptr);
  testing::internal::CaptureStderr();
  runtime_hang_dump("detached");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists("hang_dump.log"));
}

}  // namespace
