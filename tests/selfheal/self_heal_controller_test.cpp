// The heal controller over a machine with no generated code: switches and
// start lines, which misses it builds and when, the native-set operations of
// the replay services, and code in RAM that changes under an overlay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "selfheal/selfheal_fixture.h"
#include "selfheal/self_heal_controller.h"
#include "session/session_test_support.h"

namespace {

constexpr uint32_t kEntry = 0x08000000u;
constexpr uint32_t kSecond = 0x08000100u;
constexpr uint32_t kRam = 0x03000100u;
constexpr uint32_t kSentinel = 0x08001F00u;
constexpr uint32_t kBxLr = 0xE12FFF1Eu;

const char* const kSwitches[] = {"TESSEL_SELFHEAL_RECOMPILE", "TESSEL_SYNC_OVERLAY_HEAL", "TESSEL_HEAL_BACKEND",
                                 "TESSEL_HEAL_CACHE",         "TESSEL_RAM_OVERLAY_HEAL",  "TESSEL_STRICT_STATIC",
                                 "TESSEL_HEAL_TCC"};

class Controller : public selfheal_test::MachineTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tcc", X_OK) != 0) GTEST_SKIP() << "tcc not installed";
    MachineTest::SetUp();
    for (const char* v : kSwitches) ::unsetenv(v);
    ::setenv("TESSEL_HEAL_BACKEND", "tcc", 1);
    ::setenv("TESSEL_HEAL_CACHE", dir_.file("cache").c_str(), 1);
    rom_.assign(0x2000, 0);
    put_rom(kEntry, {0xE3A00001u, kBxLr});   // mov r0, #1
    put_rom(kSecond, {0xE3A00002u, kBxLr});  // mov r0, #2
    machine_->insert_cartridge(rom_.data(), rom_.size());
  }
  void TearDown() override {
    tessel::self_heal_set_native_tracking(0);
    tessel::self_heal_stop();
    for (const char* v : kSwitches) ::unsetenv(v);
    MachineTest::TearDown();
  }

  void put_rom(uint32_t pc, std::initializer_list<uint32_t> words) {
    uint32_t off = pc - 0x08000000u;
    for (uint32_t w : words) {
      std::memcpy(&rom_[off], &w, 4);
      off += 4;
    }
  }

  std::string start(bool recompile) {
    if (recompile) ::setenv("TESSEL_SELFHEAL_RECOMPILE", "1", 1);
    ::testing::internal::CaptureStdout();
    tessel::self_heal_start("korrel_cache", "controller", nullptr);
    return ::testing::internal::GetCapturedStdout();
  }

  // Calls the guest function at pc the way host code does; gives r0.
  uint32_t call(uint32_t pc) {
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[0] = 0;
    g_cpu.R[14] = kSentinel;
    g_cpu.R[15] = pc;
    runtime_call_push_return(kSentinel);
    runtime_dispatch(pc);
    return g_cpu.R[0];
  }

  void wait_for_worker() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tessel::self_heal_counters().inflight > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      tessel::self_heal_install_finished();
    }
  }

  tessel::test::ScratchDir dir_;
};

TEST_F(Controller, StartLines) {
  struct Case {
    const char* recompile;  // null: unset
    const char* line;
  } cases[] = {
      {nullptr, "self_heal_recompile=DISABLED (build default - pure Stage-1 interpreter bridge this session)\n"},
      {"false",
       "self_heal_recompile=DISABLED (TESSEL_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this session)\n"},
      {"off",
       "self_heal_recompile=DISABLED (TESSEL_SELFHEAL_RECOMPILE=0 - pure Stage-1 interpreter bridge this session)\n"},
  };
  for (const Case& c : cases) {
    if (c.recompile != nullptr) {
      ::setenv("TESSEL_SELFHEAL_RECOMPILE", c.recompile, 1);
    } else {
      ::unsetenv("TESSEL_SELFHEAL_RECOMPILE");
    }
    EXPECT_EQ(start(false), c.line);
    EXPECT_FALSE(tessel::self_heal_try_heal(kEntry, false));
    EXPECT_FALSE(self_heal_run_overlay(kEntry, 0));
  }
  const std::string line = start(true);
  EXPECT_EQ(line.rfind("self_heal_recompile=ENABLED backend=tcc cache=\"" + dir_.file("cache") +
                           "/controller/tcc/linux-x64/abi6-ram3\" warm_loaded=0\n",
                       0),
            0u)
      << line;
}

// The debug server asks for the reports from its own thread while the guest
// thread installs overlays.
TEST_F(Controller, ReportsCanBeReadWhileOverlaysInstall) {
  start(true);
  std::atomic<bool> done{false};
  std::thread reader([&done] {
    while (!done.load()) {
      const tessel::SelfHealCounters c = tessel::self_heal_counters();
      (void)c;
      (void)tessel::self_heal_misses_reply();
    }
  });
  for (uint32_t pc = kEntry; pc < kEntry + 0x200; pc += 0x100) {
    EXPECT_EQ(call(pc), pc == kEntry ? 1u : 2u);
  }
  wait_for_worker();
  EXPECT_EQ(call(kEntry), 1u);
  done.store(true);
  reader.join();
  EXPECT_EQ(tessel::self_heal_counters().healed_native, 2u);
}

// Stopping the session kills a compile in progress instead of waiting for it.
TEST_F(Controller, StopDoesNotWaitForAHungCompiler) {
  const std::string hung = dir_.file("hung-tcc"), hung_pid = dir_.file("hung.pid");
  tessel::test::write_file(hung, "#!/bin/sh\necho $$ > '" + hung_pid + "'\nexec sleep 60\n");
  ::chmod(hung.c_str(), 0755);
  ::setenv("TESSEL_HEAL_TCC", hung.c_str(), 1);
  start(true);
  tessel::self_heal_try_heal(kEntry, false);
  // The worker is in the compile once the compiler has said who it is.
  int compiler = 0;
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((compiler = std::atoi(tessel::test::read_file(hung_pid).c_str())) <= 0 &&
         std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(compiler, 0) << "the compiler never ran";
  // Stopped before the compiler's own minute is out, and the compiler with it.
  const auto before = std::chrono::steady_clock::now();
  tessel::self_heal_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  const std::string stat = tessel::test::read_file("/proc/" + std::to_string(compiler) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "the compiler still runs: " << stat;
  EXPECT_FALSE(tessel::self_heal_is_native(kEntry, false, nullptr));
}

// An overlay folder that others may write to is never used.
TEST_F(Controller, CacheFolderOthersCanWriteKeepsRecompilationOff) {
  const std::string folder = dir_.file("cache") + "/controller/tcc/linux-x64/abi6-ram3";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(start(true),
            "self_heal_recompile=DISABLED (cache folder not private - pure Stage-1 interpreter bridge this session)\n");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("is not private: folder " + folder +
                                                          " is writable by group or others"),
            std::string::npos);
  EXPECT_FALSE(tessel::self_heal_try_heal(kEntry, false));
  EXPECT_FALSE(tessel::self_heal_recompile_enabled() && tessel::self_heal_overlay_folder() != "");
}

// Strict static mode wins over the recompile switch.
TEST_F(Controller, StrictStaticKeepsRecompilationOff) {
  ::setenv("TESSEL_STRICT_STATIC", "1", 1);
  tessel::self_heal_reset_misses();  // the switches are read again here
  EXPECT_EQ(start(true),
            "strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n");
  EXPECT_FALSE(tessel::self_heal_try_heal(kEntry, false));
  ::unsetenv("TESSEL_STRICT_STATIC");
  tessel::self_heal_reset_misses();
}

TEST_F(Controller, BackgroundBuildsQueueOnceAndInstallAtTheRunStep) {
  start(true);
  EXPECT_EQ(call(kEntry), 1u);  // bridged
  EXPECT_FALSE(tessel::self_heal_try_heal(kEntry, false));  // queued, not twice
  EXPECT_EQ(tessel::self_heal_counters().inflight, 1u);
  // Nothing installs before the run step asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(tessel::self_heal_is_native(kEntry, false, nullptr));
  wait_for_worker();
  uint64_t calls = 0;
  EXPECT_TRUE(tessel::self_heal_is_native(kEntry, false, &calls));
  EXPECT_EQ(call(kEntry), 1u);
  EXPECT_TRUE(tessel::self_heal_is_native(kEntry, false, &calls));
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(tessel::self_heal_native_set(), std::vector<uint64_t>{tessel::heal_key(kEntry, false)});
}

TEST_F(Controller, CodeWithoutAnImageAndFailedBuildsAreNotRetried) {
  start(true);
  EXPECT_FALSE(tessel::self_heal_try_heal(0x0A000000u, false));  // second ROM mirror
  EXPECT_FALSE(tessel::self_heal_try_heal(kRam, false));         // RAM without the switch
  EXPECT_EQ(tessel::self_heal_counters().failed, 2u);
  ::setenv("TESSEL_SYNC_OVERLAY_HEAL", "1", 1);
  ::setenv("TESSEL_HEAL_TCC", "/nonexistent/tcc", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(tessel::self_heal_try_heal(kEntry, false));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("self_heal: sync compile FAILED for 0x08000000 (arm): tcc exit -1"),
            std::string::npos);
  ::unsetenv("TESSEL_HEAL_TCC");
  EXPECT_FALSE(tessel::self_heal_try_heal(kEntry, false));  // failed once: not tried again
  EXPECT_EQ(tessel::self_heal_counters().failed, 3u);
  EXPECT_FALSE(tessel::self_heal_is_native(kEntry, false, nullptr));
}

TEST_F(Controller, TrackingModesAndMakeNative) {
  start(true);
  const uint64_t a = tessel::heal_key(kEntry, false), b = tessel::heal_key(kSecond, false);
  // Mode 1: a finished build waits for take_new_native.
  tessel::self_heal_set_native_tracking(1);
  tessel::self_heal_try_heal(kEntry, false);
  wait_for_worker();
  EXPECT_FALSE(tessel::self_heal_is_native(kEntry, false, nullptr));
  EXPECT_EQ(tessel::self_heal_take_new_native(), std::vector<uint64_t>{a});
  EXPECT_TRUE(tessel::self_heal_is_native(kEntry, false, nullptr));
  // Mode 2: no background build is queued.
  tessel::self_heal_set_native_tracking(2);
  EXPECT_FALSE(tessel::self_heal_try_heal(kSecond, false));
  EXPECT_EQ(tessel::self_heal_counters().inflight, 0u);
  // The replayed set decides: b is built here, a is parked, then brought back.
  std::string error;
  EXPECT_TRUE(tessel::self_heal_make_native({b}, &error)) << error;
  EXPECT_EQ(tessel::self_heal_native_set(), std::vector<uint64_t>{b});
  EXPECT_EQ(call(kSecond), 2u);
  EXPECT_TRUE(tessel::self_heal_make_native({}, &error));
  EXPECT_TRUE(tessel::self_heal_native_set().empty());
  EXPECT_TRUE(tessel::self_heal_make_native({a, b}, &error));
  EXPECT_EQ(tessel::self_heal_native_set(), (std::vector<uint64_t>{a, b}));
  EXPECT_FALSE(tessel::self_heal_make_native({tessel::heal_key(0x0A000000u, true)}, &error));
  EXPECT_EQ(error, "cannot make native here: 0x0A000000(thumb)");
  tessel::self_heal_stop();
  EXPECT_FALSE(tessel::self_heal_make_native({tessel::heal_key(0x08000200u, false)}, &error));
  EXPECT_EQ(error, "cannot make native here: 0x08000200(arm) (self-heal recompile is disabled)");
}

// A synchronous build of a key the worker is still building waits for it:
// the two never write the same library at once.
TEST_F(Controller, MakeNativeWaitsForTheWorkerOnTheSameKey) {
  start(true);
  tessel::self_heal_try_heal(kEntry, false);
  ASSERT_EQ(tessel::self_heal_counters().inflight, 1u);
  std::string error;
  EXPECT_TRUE(tessel::self_heal_make_native({tessel::heal_key(kEntry, false)}, &error)) << error;
  EXPECT_EQ(tessel::self_heal_counters().inflight, 0u);
  EXPECT_EQ(tessel::self_heal_counters().failed, 0u);
  EXPECT_EQ(call(kEntry), 1u);
  uint64_t calls = 0;
  EXPECT_TRUE(tessel::self_heal_is_native(kEntry, false, &calls));
  EXPECT_EQ(calls, 1u);
}

// Code the guest copies into RAM may be replaced: an overlay runs only while
// its bytes match, and the new code is healed again.
TEST_F(Controller, ChangedRamCodeIsHealedAgain) {
  ::setenv("TESSEL_RAM_OVERLAY_HEAL", "1", 1);
  start(true);
  put32(kRam, {0xE3A00001u, kBxLr});
  EXPECT_EQ(call(kRam), 1u);
  uint64_t calls = 0;
  ASSERT_TRUE(tessel::self_heal_is_native(kRam, false, &calls));
  EXPECT_EQ(calls, 1u);
  put32(kRam, {0xE3A00007u, kBxLr});  // the game loads other code at the same address
  EXPECT_EQ(call(kRam), 7u);
  ASSERT_TRUE(tessel::self_heal_is_native(kRam, false, &calls));
  EXPECT_EQ(calls, 1u) << "the new overlay ran, not the old one";
  // make_native obeys the same check.
  put32(kRam, {0xE3A00009u, kBxLr});
  std::string error;
  EXPECT_TRUE(tessel::self_heal_make_native({tessel::heal_key(kRam, false)}, &error)) << error;
  EXPECT_EQ(call(kRam), 9u);
  EXPECT_TRUE(tessel::self_heal_is_native(kRam, false, &calls));
  EXPECT_EQ(calls, 1u);
}

// The blocks a Thumb offset table reaches lie past the function's straight run; the overlay
// compiles them, and rewriting one of them is a change of the overlay's code too.
TEST_F(Controller, RamCodeChangedInAnOffsetTableBlockIsHealedAgain) {
  ::setenv("TESSEL_RAM_OVERLAY_HEAL", "1", 1);
  start(true);
  // cmp r0, #4; bhi default; add r1, pc, #4; ldrb r0, [r1, r0]; lsls r0, #1; add pc, r0;
  // five byte offsets; case k: movs r0, #10 + k; b done; default: movs r0, #0; done: bx lr.
  put16(kRam, {0x2804, 0xD810, 0xA101, 0x5C08, 0x0040, 0x4487, 0x0402, 0x0806, 0x000A, 0x200A, 0xE008,
               0x200B, 0xE006, 0x200C, 0xE004, 0x200D, 0xE002, 0x200E, 0xE000, 0x2000, 0x4770});
  constexpr uint32_t kCase2 = kRam + 0x1A;
  auto call_thumb = [&](uint32_t r0) {
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    g_cpu.R[0] = r0;
    g_cpu.R[14] = kSentinel | 1u;
    g_cpu.R[15] = kRam;
    runtime_call_push_return(kSentinel);
    runtime_dispatch(kRam);
    return g_cpu.R[0];
  };
  EXPECT_EQ(call_thumb(2), 12u);
  uint64_t calls = 0;
  ASSERT_TRUE(tessel::self_heal_is_native(kRam, true, &calls));
  EXPECT_EQ(calls, 1u);
  put16(kCase2, {0x2016});  // case 2: movs r0, #22
  EXPECT_EQ(call_thumb(2), 22u);
  ASSERT_TRUE(tessel::self_heal_is_native(kRam, true, &calls));
  EXPECT_EQ(calls, 1u) << "the new overlay ran, not the old one";
  EXPECT_EQ(call_thumb(4), 14u);
}

}  // namespace
