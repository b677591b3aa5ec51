// The durable replace of battery saves and snapshot files: the order of its
// steps, and a writer killed at each step leaving the old file or the new one
// whole, never a torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "session/battery_save.h"
#include "session/file_io.h"
#include "session/host_options.h"
#include "session/savestate_slots.h"
#include "session/snapshot_container.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The default operations, recorded, with the process killed at step kill_at
// (counted from 1 over every call). A write killed there has truncated its file
// and written half of its bytes, unsynced.
struct KillingOps {
  int kill_at = 0;
  int step = 0;
  std::vector<std::string> log;

  bool kill_here() { return ++step == kill_at; }

  SnapshotFileOps ops() {
    const SnapshotFileOps& real = default_snapshot_file_ops();
    SnapshotFileOps o;
    o.move = [this, &real](const std::string& from, const std::string& to, std::string* error) {
      log.push_back("move " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
      if (kill_here()) ::raise(SIGKILL);
      return real.move(from, to, error);
    };
    o.remove = [this, &real](const std::string& path) {
      log.push_back("remove " + fs::path(path).filename().string());
      if (kill_here()) ::raise(SIGKILL);
      real.remove(path);
    };
    o.exists = [this, &real](const std::string& path) {
      if (kill_here()) ::raise(SIGKILL);
      return real.exists(path);
    };
    o.write = [this, &real](const std::string& path, const uint8_t* data, size_t size) {
      log.push_back("write " + fs::path(path).filename().string());
      if (kill_here()) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
          std::fwrite(data, 1, size / 2, f);
          std::fflush(f);
        }
        ::raise(SIGKILL);
      }
      return real.write(path, data, size);
    };
    o.sync_folder = [this, &real](const std::string& folder) {
      log.push_back("sync " + fs::path(folder).filename().string());
      if (kill_here()) ::raise(SIGKILL);
      real.sync_folder(folder);
    };
    return o;
  }
};

// Runs writer in a child killed at step 1, 2, ... until one finishes; check
// runs after each kill. Returns the number of steps the writer takes.
int kill_at_every_step(const std::function<void(const SnapshotFileOps&)>& writer,
                       const std::function<void(int step)>& check) {
  for (int k = 1; k < 64; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      KillingOps killing;
      killing.kill_at = k;
      writer(killing.ops());
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) return k - 1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
    check(k);
    if (testing::Test::HasFailure()) return k;
  }
  ADD_FAILURE() << "the writer never finished";
  return 0;
}

TEST(DurableWriteTest, StepsRunInTheDurableOrder) {
  test::ScratchDir dir;
  const std::string target = dir.file("t.sav");
  test::write_file(target, "old");
  KillingOps recording;
  const std::vector<uint8_t> bytes{'n', 'e', 'w'};
  std::string error;
  EXPECT_EQ(write_file_durably(target, bytes.data(), bytes.size(), &error, recording.ops()),
            DurableWriteResult::ok);
  const std::string folder = dir.path().filename().string();
  // The write syncs the temporary file before it is moved; the folder is synced after.
  EXPECT_EQ(recording.log, (std::vector<std::string>{"write t.sav.tmp", "move t.sav.tmp t.sav", "sync " + folder}));
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

// Savestate slots and the suspend file are snapshot files: the same steps.
TEST(DurableWriteTest, SnapshotFilesTakeTheSameSteps) {
  test::ScratchDir dir;
  auto machine = std::make_unique<gba::Machine>();
  SnapshotContext context;
  context.bus = &machine->bus;
  context.ppu = &machine->ppu;
  KillingOps recording;
  std::string error;
  ASSERT_TRUE(snapshot_write_file(dir.file("state3"), context, &error, recording.ops())) << error;
  const std::string folder = dir.path().filename().string();
  EXPECT_EQ(recording.log, (std::vector<std::string>{"write state3.tmp", "move state3.tmp state3", "sync " + folder}));
}

// The suspend marker decides whether the next start resumes: it is replaced the same way, so a
// crash while it is written leaves the old marker or the new one, never an empty one.
TEST(DurableWriteTest, TheSuspendMarkerIsReplacedDurably) {
  test::ScratchDir dir;
  HostOptions o;
  o.state_dir = dir.path().string();
  const std::string marker = suspend_marker_path(o);
  KillingOps recording;
  ASSERT_TRUE(write_suspend_marker(o, 7, recording.ops()));
  const std::string folder = dir.path().filename().string();
  EXPECT_EQ(recording.log,
            (std::vector<std::string>{"write suspend.pending.tmp", "move suspend.pending.tmp suspend.pending",
                                      "sync " + folder}));
  const int steps = kill_at_every_step([&](const SnapshotFileOps& ops) { write_suspend_marker(o, 99, ops); },
                                       [&](int step) {
                                         const std::string now = test::read_file(marker);
                                         EXPECT_TRUE(now == "7\ndisabled\n" || now == "99\ndisabled\n")
                                             << "marker \"" << now << "\" after a kill at step " << step;
                                         test::write_file(marker, "7\ndisabled\n");
                                       });
  EXPECT_GE(steps, 3);

  // A marker that cannot be put in place leaves no temporary file.
  SnapshotFileOps stuck = default_snapshot_file_ops();
  stuck.move = [](const std::string&, const std::string&, std::string* error) {
    if (error != nullptr) *error = "Read-only file system";
    return false;
  };
  EXPECT_FALSE(write_suspend_marker(o, 8, stuck));
  EXPECT_FALSE(fs::exists(marker + ".tmp"));
  EXPECT_EQ(test::read_file(marker), "99\ndisabled\n") << "the marker in place stays";
}

TEST(DurableWriteTest, AWriterKilledAtAnyStepLeavesTheOldOrTheNewFile) {
  test::ScratchDir dir;
  const std::string target = dir.file("slot.state");
  const std::string old_bytes(4096, 'o');
  const std::vector<uint8_t> new_bytes(6000, 'n');
  test::write_file(target, old_bytes);
  const int steps = kill_at_every_step(
      [&](const SnapshotFileOps& ops) {
        std::string error;
        write_file_durably(target, new_bytes.data(), new_bytes.size(), &error, ops);
      },
      [&](int step) {
        const std::string now = test::read_file(target);
        EXPECT_TRUE(now == old_bytes || now == text(new_bytes)) << "torn after a kill at step " << step;
        test::write_file(target, old_bytes);
      });
  EXPECT_GE(steps, 3);
}

class BatteryKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.save_path = dir.file("game.sav");
    options.quiet = 1;
  }
  // A dirty 64 KiB flash filled with `fill`.
  std::unique_ptr<gba::GbaBus> medium(uint8_t fill) {
    auto bus = std::make_unique<gba::GbaBus>();
    bus->save.configure_flash(65536);
    std::fill(bus->save.flash.begin(), bus->save.flash.end(), fill);
    bus->save.dirty = 1;
    return bus;
  }
  test::ScratchDir dir;
  HostOptions options;
};

// A shrinking save first keeps the longer file as ".prev-size.bak": both files
// stay whole whatever step the writer dies at, and the next flush completes.
TEST_F(BatteryKillTest, ShrinkingFlushKilledAtAnyStep) {
  const std::string old_save(131072, '\x11');
  const std::string backup = options.save_path + ".prev-size.bak";
  const std::string new_save(65536, '\x22');
  test::write_file(options.save_path, old_save);
  const int steps = kill_at_every_step(
      [&](const SnapshotFileOps& ops) {
        auto bus = medium(0x22);
        std::string error;
        flush_battery_save(*bus, options, error, ops);
      },
      [&](int step) {
        const std::string now = test::read_file(options.save_path);
        EXPECT_TRUE(now == old_save || now == new_save) << "save torn after a kill at step " << step;
        if (fs::exists(backup)) {
          EXPECT_EQ(test::read_file(backup), old_save) << "backup torn at step " << step;
        }
        // The next flush after the crash finishes the job.
        auto bus = medium(0x22);
        std::string error;
        EXPECT_EQ(flush_battery_save(*bus, options, error), 1) << error;
        EXPECT_EQ(test::read_file(options.save_path), new_save) << step;
        EXPECT_EQ(test::read_file(backup), old_save) << step;
        fs::remove(backup);
        test::write_file(options.save_path, old_save);
      });
  EXPECT_GE(steps, 6);  // backup written, moved and synced; then the save
}

}  // namespace
}  // namespace tessel
