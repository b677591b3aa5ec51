// The state writer's order, its writes that give way to newer ones of the same file, its waits,
// and the state folder's names and operations.
#include "session/state_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// What the writer ran, in order, and a gate that holds the first write until opened.
class Log {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what);
    changed_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // A write that stays in the gate until open(): the ones asked for meanwhile queue behind it.
  StateWriter::Work gate() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
      entries_.push_back("gate");
    };
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(StateWriter, QueuedWritesOfAFileGiveWayToTheNewestAndTheRestKeepTheirOrder) {
  StateWriter writer;
  Log log;
  auto bytes = [](uint8_t b) { return std::make_shared<const std::vector<uint8_t>>(1, b); };
  writer.write_later("g", log.gate());
  ASSERT_TRUE(log.wait_entered());
  // While the gate holds the writer: x twice with y between, then x asked for at once from
  // another thread, which never gives way.
  writer.write_later("x", [&] { log.add("x1"); }, bytes(1));
  writer.write_later("y", [&] { log.add("y"); });
  writer.write_later("x", [&] { log.add("x2"); }, bytes(2));
  std::thread now([&] {
    writer.write_now("x", [&] { log.add("x now"); });
    log.add("now returned");
  });
  std::thread waiter([&] {
    writer.wait("y");
    log.add("y waited");
  });
  // The write asked for at once is queued once the newest write of x names no bytes.
  StateWriter::Contents newest = bytes(0);
  for (int i = 0; i < 30000 && newest != nullptr; ++i) {
    ASSERT_TRUE(writer.pending("x", &newest));
    if (newest != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(newest, nullptr) << "the write asked for at once never queued";
  // x3 may not take x2's place: it would run before the write asked for at once, which would then
  // leave its older state in the file. A write that never gives way takes x3's place; x5 follows.
  writer.write_later("x", [&] { log.add("x3"); }, bytes(3));
  writer.write_later("x", [&] { log.add("x kept"); }, bytes(4), false);
  writer.write_later("x", [&] { log.add("x5"); }, bytes(5));
  log.open();
  now.join();
  waiter.join();
  writer.wait();
  const std::vector<std::string> ran = log.entries();
  auto at = [&](const std::string& what) { return std::find(ran.begin(), ran.end(), what) - ran.begin(); };
  std::vector<std::string> writes;
  for (const std::string& what : ran) {
    if (what != "now returned" && what != "y waited") writes.push_back(what);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"gate", "x2", "y", "x now", "x kept", "x5"}));
  EXPECT_LT(at("y"), at("y waited"));
  EXPECT_LT(at("x now"), at("now returned"));
  EXPECT_EQ(ran.size(), 8u);
}

// A write still queued or running names what its file is to hold: the newest of its target's.
TEST(StateWriter, PendingWritesNameTheNewestContents) {
  StateWriter writer;
  Log log;
  auto bytes = [](uint8_t b) { return std::make_shared<const std::vector<uint8_t>>(1, b); };
  writer.write_later("g", log.gate(), bytes(7));
  ASSERT_TRUE(log.wait_entered());
  StateWriter::Contents seen;
  ASSERT_TRUE(writer.pending("g", &seen)) << "running";
  EXPECT_EQ(*seen, std::vector<uint8_t>{7});
  writer.write_later("a", [&] { log.add("a1"); }, bytes(1));
  writer.write_later("b", [&] { log.add("b"); });
  ASSERT_TRUE(writer.pending("a", &seen));
  EXPECT_EQ(*seen, std::vector<uint8_t>{1});
  writer.write_later("a", [&] { log.add("a2"); }, bytes(2));
  ASSERT_TRUE(writer.pending("a", &seen));
  EXPECT_EQ(*seen, std::vector<uint8_t>{2}) << "the write that took the first one's place";
  // A write that never gives way still takes the place of one that does.
  writer.write_later("a", [&] { log.add("a kept"); }, bytes(3), false);
  ASSERT_TRUE(writer.pending("a", &seen));
  EXPECT_EQ(*seen, std::vector<uint8_t>{3});
  writer.write_later("a", [&] { log.add("a3"); }, bytes(4));
  ASSERT_TRUE(writer.pending("a", &seen));
  EXPECT_EQ(*seen, std::vector<uint8_t>{4});
  ASSERT_TRUE(writer.pending("b", &seen));
  EXPECT_EQ(seen, nullptr) << "a write that named no bytes";
  EXPECT_FALSE(writer.pending("c", nullptr));
  log.open();
  writer.wait();
  EXPECT_FALSE(writer.pending("a", nullptr));
  EXPECT_FALSE(writer.pending("g", nullptr));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"gate", "a kept", "b", "a3"}));
}

TEST(StateWriter, FinishRunsWhatIsQueuedAndALaterWriteStartsAgain) {
  Log log;
  {
    StateWriter writer;
    writer.write_later("g", log.gate());
    ASSERT_TRUE(log.wait_entered());
    for (const char* name : {"a", "b", "c"}) writer.write_later(name, [&log, name] { log.add(name); });
    log.open();
    writer.finish();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"gate", "a", "b", "c"}));
    writer.write_later("d", [&] { log.add("d"); });
    writer.wait("d");
    EXPECT_EQ(log.entries().back(), "d");
    writer.write_later("e", [&] { log.add("e"); });
  }  // the destructor writes e before it returns
  EXPECT_EQ(log.entries().back(), "e");

  // A write that throws is reported; the writer goes on.
  StateWriter writer;
  testing::internal::CaptureStderr();
  writer.write_later("t", [] { throw std::runtime_error("disk on fire"); });
  writer.write_now("u", [&] { log.add("u"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tessel:runtime] state file write failed: disk on fire\n");
  EXPECT_EQ(log.entries().back(), "u");
}

// Writes asked for from two threads at once (the frame thread and a debug server's) all run,
// each thread's in its own order.
TEST(StateWriter, WritesFromTwoThreads) {
  StateWriter writer;
  Log log;
  auto asker = [&](const std::string& who) {
    for (int i = 0; i < 200; ++i) {
      const std::string what = who + std::to_string(i);
      if (i % 10 == 0) {
        writer.write_now(what, [&log, what] { log.add(what); });
      } else {
        writer.write_later(what, [&log, what] { log.add(what); });
      }
    }
  };
  std::thread a(asker, "a"), b(asker, "b");
  a.join();
  b.join();
  writer.wait();
  const std::vector<std::string> ran = log.entries();
  ASSERT_EQ(ran.size(), 400u);
  for (const char* who : {"a", "b"}) {
    int next = 0;
    for (const std::string& what : ran) {
      if (what[0] == who[0]) {
        EXPECT_EQ(what, who + std::to_string(next++));
      }
    }
  }
}

TEST(StateFiles, OwnLeftoversAndNamesInTheFolder) {
  const struct {
    const char* name;
    bool own;
  } leftovers[] = {
      {"state1.tmp", true},         {"state10.tmp", true},   {"suspend.state.tmp", true},
      {"suspend.pending.tmp", true}, {"state.tmp", false},   {"statex.tmp", false},
      {"state1", false},            {"state1.bak", false},   {"notes.tmp", false},
      {"state1.tmp.tmp", false},    {"xstate1.tmp", false},  {"suspend.state", false},
  };
  for (const auto& c : leftovers) EXPECT_EQ(is_own_leftover(c.name), c.own) << c.name;

  const struct {
    const char* folder;
    const char* path;
    const char* name;
  } names[] = {
      {"s", "s/state3", "state3"},   {"s/", "s/state3", "state3"},   {"/a/s", "/a/s/x", "x"},
      {"/", "/x", "x"},              {"s", "s//x", "x"},              {"s", "t/x", ""},
      {"s", "s/sub/x", ""},          {"s", "s/", ""},                 {"s", "s/..", ""},
      {"s", "x", ""},                {"", "s/x", ""},                 {"a/s", "s/x", ""},
  };
  for (const auto& c : names) EXPECT_EQ(name_in_folder(c.folder, c.path), c.name) << c.folder << " " << c.path;
}

// Paths in the state folder get the folder's own operations; others the default ones.
TEST(StateFiles, OpsForThePathsInTheStateFolderAndElsewhere) {
  test::ScratchDir dir;
  const std::string states = dir.file("states"), other = dir.file("other");
  fs::create_directory(other);
  StateFiles files;
  SnapshotFileOps ops;
  std::string error;
  ASSERT_TRUE(files.ops_for(states, states + "/a", ops, &error)) << error;
  EXPECT_TRUE(fs::is_directory(states)) << "made at the first use";
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(write_file_durably(states + "/a", bytes, 3, &error, ops), DurableWriteResult::ok) << error;
  EXPECT_EQ(fs::file_size(states + "/a"), 3u);
  // The folder's operations touch nothing outside it.
  EXPECT_EQ(ops.write(other + "/b", bytes, 3), FileWriteResult::cannot_open);
  EXPECT_FALSE(ops.move(states + "/a", other + "/a", &error));
  EXPECT_EQ(error, "not in the folder " + states);
  EXPECT_FALSE(ops.exists(other));
  ops.remove(other);
  EXPECT_TRUE(fs::is_directory(other));

  ASSERT_TRUE(files.ops_for(states, other + "/b", ops, &error));
  ASSERT_EQ(write_file_durably(other + "/b", bytes, 3, &error, ops), DurableWriteResult::ok) << error;
  ASSERT_TRUE(files.ops_for("", other + "/c", ops, &error));
  ASSERT_EQ(write_file_durably(other + "/c", bytes, 3, &error, ops), DurableWriteResult::ok) << error;

  // The wrapper sees every set handed out.
  int wrapped = 0;
  files.wrap_ops([&wrapped](const SnapshotFileOps& real) {
    ++wrapped;
    return real;
  });
  ASSERT_TRUE(files.ops_for(states, states + "/a", ops, &error));
  ASSERT_TRUE(files.ops_for(states, other + "/a", ops, &error));
  EXPECT_EQ(wrapped, 2);
}

}  // namespace
}  // namespace tessel
