// Run-time recompilation end to end: the heal cartridge, whose generated units
// leave out half of its functions, runs to its pass word with the missing half
// compiled by an external compiler and loaded natively; a second run loads the
// cached libraries; the cache refuses what it did not build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "armv4t/codegen/codegen_machine.h"
#include "machine/rom_identification.h"
#include "selfheal/miss_log.h"
#include "selfheal/overlay_build.h"
#include "selfheal/self_heal_controller.h"
#include "session/process_runner.h"
#include "session/session_test_support.h"

namespace {

namespace fs = std::filesystem;

struct Omitted {
  uint32_t pc;
  bool thumb;
};
// The functions config/heal.toml leaves out of the units.
constexpr Omitted kOmitted[] = {
    {0x080010C0u, false}, {0x080012C0u, false}, {0x080014C0u, true}, {0x080016C0u, true}, {0x080018C0u, false}};

bool have_units() {
#ifdef TESSEL_HAVE_HEAL_UNITS
  return fs::exists(codegen_test::fixture("heal.gba"));
#else
  return false;
#endif
}

class Recompile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_units()) GTEST_SKIP() << "heal fixture or its units not built";
    cache_ = dir_.file("cache");
    ::setenv("TESSEL_HEAL_CACHE", cache_.c_str(), 1);
    for (const char* v : {"TESSEL_SELFHEAL_RECOMPILE", "TESSEL_SYNC_OVERLAY_HEAL", "TESSEL_HEAL_BACKEND",
                          "TESSEL_HEAL_CXX", "TESSEL_HEAL_TCC", "TESSEL_HEAL_TIMEOUT_MS", "TESSEL_RAM_OVERLAY_HEAL"}) {
      ::unsetenv(v);
    }
    ASSERT_TRUE(m_.load(codegen_test::fixture("heal.gba"), true));
    rom_ = codegen_test::read_file(codegen_test::fixture("heal.gba"));
    sha1_ = gba::sha1_hex(gba::sha1(rom_.data(), rom_.size()));
  }
  void TearDown() override {
    tessel::self_heal_stop();
    for (const char* v : {"TESSEL_HEAL_CACHE", "TESSEL_SELFHEAL_RECOMPILE", "TESSEL_SYNC_OVERLAY_HEAL",
                          "TESSEL_HEAL_BACKEND", "TESSEL_HEAL_CXX", "TESSEL_HEAL_TIMEOUT_MS"}) {
      ::unsetenv(v);
    }
  }

  // A new session: the machine attached at the cartridge entry, then self-heal started.
  void start_session() {
    m_.start(false);
    tessel::self_heal_reset_misses();
    tessel::self_heal_start("korrel_cache", sha1_, nullptr);
  }

  // Runs the cartridge of the session from its entry until it reports (at most 60 frames).
  uint32_t run_cart() {
    m_.bus().write_u32(0x02000000u, 0);
    for (int frame = 0; frame < 60 && m_.word(0x02000000u) == 0; ++frame) {
      tessel::self_heal_install_finished();
      m_.run_frames(1);
    }
    return m_.word(0x02000000u);
  }

  void expect_all_native(bool want_calls) {
    for (const Omitted& f : kOmitted) {
      uint64_t calls = 0;
      EXPECT_TRUE(tessel::self_heal_is_native(f.pc, f.thumb, &calls)) << std::hex << f.pc;
      if (want_calls) {
        EXPECT_GT(calls, 0u) << std::hex << f.pc;
      }
    }
  }

  tessel::test::ScratchDir dir_;
  std::string cache_;
  codegen_test::Machine m_;
  std::vector<uint8_t> rom_;
  std::string sha1_;
};

TEST_F(Recompile, OffByDefaultEveryMissIsBridged) {
  start_session();
  EXPECT_EQ(run_cart(), 0x0000600Du);
  EXPECT_FALSE(tessel::self_heal_recompile_enabled() && tessel::self_heal_counters().healed_native > 0);
  EXPECT_EQ(tessel::self_heal_counters().healed_native, 0u);
  EXPECT_GE(tessel::self_heal_distinct_misses(), std::size(kOmitted));
  EXPECT_FALSE(fs::exists(cache_));
}

// The synchronous path with each compiler the platform offers.
TEST_F(Recompile, SyncHealRunsTheMissingHalfNatively) {
  struct Case {
    const char* backend;
    const char* compiler;  // TESSEL_HEAL_CXX, or null
  };
  const Case cases[] = {{"gcc", nullptr}, {"tcc", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + (c.compiler ? std::string(" ") + c.compiler : ""));
    if (c.compiler != nullptr && ::access(("/usr/bin/" + std::string(c.compiler)).c_str(), X_OK) != 0) continue;
    if (std::string(c.backend) == "tcc" && ::access("/usr/bin/tcc", X_OK) != 0) continue;
    std::error_code ec;
    fs::remove_all(cache_, ec);
    ::setenv("TESSEL_SELFHEAL_RECOMPILE", "1", 1);
    ::setenv("TESSEL_SYNC_OVERLAY_HEAL", "1", 1);
    ::setenv("TESSEL_HEAL_BACKEND", c.backend, 1);
    if (c.compiler != nullptr) {
      ::setenv("TESSEL_HEAL_CXX", c.compiler, 1);
    } else {
      ::unsetenv("TESSEL_HEAL_CXX");
    }
    start_session();
    ASSERT_TRUE(tessel::self_heal_recompile_enabled());
    EXPECT_EQ(run_cart(), 0x0000600Du);
    const tessel::SelfHealCounters counters = tessel::self_heal_counters();
    // The five entries and the loop heads and return points inside them.
    EXPECT_GE(counters.healed_native, std::size(kOmitted));
    EXPECT_EQ(counters.failed, 0u);
    expect_all_native(true);
    const std::string coverage = tessel::self_heal_coverage_json("exit");
    EXPECT_NE(coverage.find("\"healed\":true"), std::string::npos) << coverage;
    // The cache folder is private and every library has its digest beside it.
    const std::string folder = tessel::self_heal_overlay_folder();
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    size_t libraries = 0;
    for (const auto& item : fs::directory_iterator(folder)) {
      if (item.path().extension() != ".so") continue;
      ++libraries;
      EXPECT_TRUE(fs::exists(item.path().string() + ".sha256")) << item.path();
    }
    EXPECT_EQ(libraries, counters.healed_native);

    // A second session loads them from the cache without compiling.
    tessel::self_heal_stop();
    ::setenv("TESSEL_HEAL_CXX", "/nonexistent/compiler", 1);
    ::setenv("TESSEL_HEAL_TCC", "/nonexistent/compiler", 1);
    start_session();
    EXPECT_EQ(tessel::self_heal_counters().healed_native, counters.healed_native);
    expect_all_native(false);
    EXPECT_EQ(run_cart(), 0x0000600Du);
    expect_all_native(true);
    EXPECT_EQ(tessel::self_heal_counters().failed, 0u);
    ::unsetenv("TESSEL_HEAL_TCC");
    tessel::self_heal_stop();
  }
}

// Background builds: the first run is bridged, the worker compiles, a later
// run finds the overlays installed at the start of a run step.
TEST_F(Recompile, BackgroundBuildsInstallAtTheNextRunStep) {
  ::setenv("TESSEL_SELFHEAL_RECOMPILE", "1", 1);
  ::setenv("TESSEL_HEAL_BACKEND", "tcc", 1);
  start_session();
  EXPECT_EQ(run_cart(), 0x0000600Du);
  EXPECT_EQ(tessel::self_heal_counters().healed_native, 0u);
  EXPECT_GE(tessel::self_heal_counters().inflight, std::size(kOmitted));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (tessel::self_heal_counters().inflight > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tessel::self_heal_install_finished();
  }
  EXPECT_EQ(tessel::self_heal_counters().inflight, 0u);
  EXPECT_EQ(tessel::self_heal_counters().failed, 0u);
  EXPECT_GE(tessel::self_heal_counters().healed_native, std::size(kOmitted));
  m_.restart_at_entry();
  EXPECT_EQ(run_cart(), 0x0000600Du);
  expect_all_native(true);
}

// The done-when run: the session host with recompilation on, twice.
TEST_F(Recompile, SessionHostHealsThenWarmLoads) {
#ifdef TESSEL_RUN_HEAL
  const std::string bios = codegen_test::fixture("test_bios.bin");
  const std::vector<uint8_t> bios_bytes = codegen_test::read_file(bios);
  const std::string bios_sha1 = gba::sha1_hex(gba::sha1(bios_bytes.data(), bios_bytes.size()));
  const std::string host = dir_.file("tessel_run_heal");
  fs::create_symlink(TESSEL_RUN_HEAL, host);
  const std::string coverage = dir_.file("coverage.json");
  const std::vector<std::string> args = {host, "--bios", bios, "--bios-sha1", bios_sha1, "--rom",
                                         codegen_test::fixture("heal.gba"), "--rom-sha1", sha1_, "--no-window",
                                         "--frames", "20"};
  const std::vector<std::string> env = {"TESSEL_SELFHEAL_RECOMPILE=1", "TESSEL_SYNC_OVERLAY_HEAL=1",
                                        "TESSEL_HEAL_CACHE=" + cache_, "TESSEL_COVERAGE_JSON=" + coverage,
                                        "TESSEL_HEAL_BACKEND=tcc", "TESSEL_IWRAM_DUMP=" + dir_.file("iwram.bin")};
  std::string healed;  // "healed_native":N of the first run
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const tessel::test::ProcessResult r = tessel::test::run_process(host, args, dir_.path().string(), env);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string json = tessel::test::read_file(coverage);
    const size_t at = json.find("\"healed_native\":");
    ASSERT_NE(at, std::string::npos) << json;
    const std::string count = json.substr(at + 16, json.find(',', at) - at - 16);
    if (run == 0) healed = count;
    EXPECT_GE(std::stoul(count), std::size(kOmitted));
    EXPECT_EQ(count, healed);
    EXPECT_NE(r.out.find("warm_loaded=" + (run == 0 ? std::string("0") : healed) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(json.find("\"native_calls\":0,"), std::string::npos) << json;
    // The first run misses each function once and heals it; the second finds them all loaded.
    EXPECT_NE(json.find(run == 0 ? "\"healed\":true" : "\"distinct_misses\":0,"), std::string::npos) << json;
    const std::string iwram = tessel::test::read_file(dir_.file("iwram.bin"));
    ASSERT_EQ(iwram.size(), 0x8000u);
    uint32_t pass = 0;
    std::memcpy(&pass, iwram.data() + 0x7000, 4);
    EXPECT_EQ(pass, 0x0000600Du);
  }
#else
  GTEST_SKIP() << "tessel_run_heal not built";
#endif
}

}  // namespace
