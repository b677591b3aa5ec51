// Session diagnostics reports: gates, contents and retention.
#include "session/session_diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/run_options.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// The GBA's key lines are active low, so ten set bits mean that no key is held.
uint16_t no_keys(const KeyInputContext*) { return 0x3FF; }
// Appends one complete object, because out may already hold the start of the report.
void game_json(std::string& out) { out += "{\"stage\":3}"; }

// A missing folder gives an empty list instead of an exception: ec is set and the loop is never
// entered. Folder order is unspecified, so the names are sorted for tests that look at the first
// and last.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs in a scratch working folder so "diagnostics" lands there.
class SessionDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir.path());
  }
  void TearDown() override {
    // The member dir is destroyed after TearDown, so the process has to leave the scratch folder
    // here, before it is removed.
    fs::current_path(old_);
    ::unsetenv("TESSEL_SESSION_DIAGNOSTICS");
  }
  test::ScratchDir dir;
  fs::path old_;
};

TEST_F(SessionDiagnosticsTest, WritesOnlyWhenSwitchedOnAndTheGameTakesPart) {
  RunOptions with_provider;
  with_provider.keyinput_provider = no_keys;
  RunOptions bare;
  struct Case {
    const char* env;  // null: unset
    const RunOptions* run;
    bool written;
  };
  // The written case stays last: the checks after the loop read the report it leaves behind.
  const Case cases[] = {
      {nullptr, &with_provider, false}, {"", &with_provider, false}, {"0", &with_provider, false},
      {"1", &bare, false},              {"1", &with_provider, true},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) {
      ::setenv("TESSEL_SESSION_DIAGNOSTICS", c.env, 1);
    } else {
      ::unsetenv("TESSEL_SESSION_DIAGNOSTICS");
    }
    // Clears the previous case's output so that the count belongs to this case alone.
    fs::remove_all("diagnostics");
    write_session_diagnostics(*c.run, "exit", 12);
    EXPECT_EQ(listing("diagnostics").size(), c.written ? 1u : 0u) << (c.env ? c.env : "(unset)");
  }
  const auto names = listing("diagnostics");
  ASSERT_EQ(names.size(), 1u);
  const std::string text = test::read_file("diagnostics/" + names[0]);
  EXPECT_NE(text.find("{\"reason\":\"exit\",\"unix_time\":"), std::string::npos) << text;
  // The touch member is the touch model's own report.
  EXPECT_NE(text.find(",\"frame\":12,\"touch\":{\"status\":{\"ok\":true,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"key_synth\":{\"ok\":true,"), std::string::npos) << text;
  EXPECT_NE(text.find("},\"game\":null}\n"), std::string::npos) << text;
  // Only the two ends of the name are compared, since the time between them comes from the clock.
  // The next test passes a fixed time and compares the full name.
  EXPECT_TRUE(names[0].rfind("session-", 0) == 0 && names[0].find("-12-exit.json") != std::string::npos) << names[0];
}

TEST_F(SessionDiagnosticsTest, GameAndTouchObjectsAreInsertedAsProduced) {
  RunOptions run;
  run.diagnostics_game_json = game_json;
  // Time and touch text are passed in, which makes the whole file predictable down to the last
  // byte.
  const std::string path = write_session_diagnostics_to("d", run, "background", 7, 1700000000, "{\"pads\":0}");
  EXPECT_EQ(path, "d/session-1700000000-7-background.json");
  EXPECT_EQ(test::read_file(path),
            "{\"reason\":\"background\",\"unix_time\":1700000000,\"frame\":7,\"touch\":{\"pads\":0},"
            "\"game\":{\"stage\":3}}\n");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(SessionDiagnosticsTest, KeepsTheEightNewestReports) {
  RunOptions run;
  run.keyinput_provider = no_keys;
  fs::create_directories("d");
  // Nine old reports, ending in 00 to 08, plus the one written below make ten. Keeping eight drops
  // 00 and 01, so 02 becomes the oldest left.
  for (int i = 0; i < 9; ++i) test::write_file("d/session-" + std::to_string(1600000000 + i) + "-0-exit.json", "{}\n");
  // One file lacks the session- prefix and the next lacks the .json ending, so neither counts as a
  // report and both must survive the pruning.
  test::write_file("d/other.json", "{}\n");
  test::write_file("d/session-notes.txt", "x");
  write_session_diagnostics_to("d", run, "terminating", 1, 1700000000, "{}");
  const auto names = listing("d");
  std::vector<std::string> reports;
  for (const auto& n : names)
    if (n.rfind("session-", 0) == 0 && n.size() > 5 && n.substr(n.size() - 5) == ".json") reports.push_back(n);
  ASSERT_EQ(reports.size(), 8u);
  EXPECT_EQ(reports.front(), "session-1600000002-0-exit.json");
  EXPECT_EQ(reports.back(), "session-1700000000-1-terminating.json");
  EXPECT_TRUE(fs::exists("d/other.json"));
  EXPECT_TRUE(fs::exists("d/session-notes.txt"));
}

TEST_F(SessionDiagnosticsTest, UnwritableFolderIsReportedNotFatal) {
  RunOptions run;
  run.keyinput_provider = no_keys;
  // A regular file where the folder should be makes the write fail even for root, which a
  // permission change would not.
  std::ofstream("blocker") << "file, not a folder";
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_session_diagnostics_to("blocker", run, "exit", 0, 1, "{}"), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tessel:runtime] session diagnostics write FAILED: blocker/session-1-0-exit.json.tmp"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace tessel
