// The miss log and its reports: runs and jump-table candidates, the proposal
// and coverage texts against golden files, the exit lines, the atomic writer,
// the abort reports and the miss log read from another thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "selfheal/json_reader.h"
#include "selfheal/miss_log.h"

namespace {

namespace fs = std::filesystem;
using tessel::MissEntry;
using tessel::MissRun;

// Drives the miss log through its free functions and checks the text that comes out: whole against
// golden files, by substring, or parsed back with JsonReader. The log, the identity and the report
// paths belong to the process, not to an object, so the MissLog fixture resets them before each of
// its tests and gives the test its own folder. Tests of a dying process let a child write its
// reports into that folder and read them afterwards from the parent.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A golden file that cannot be opened reads as empty text, so it shows up as a failed comparison
// and not as an exception.
std::string golden(const char* name) {
  return read_text(fs::path(TESSEL_SOURCE_DIR) / "tests/selfheal/golden" / name);
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A fresh miss log, identity and report folder for each test.
class MissLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate folders.
    dir_ = fs::path(TESSEL_BINARY_DIR) / ("selfheal_miss_log_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    tessel::self_heal_reset_misses();
    tessel::self_heal_set_identity(nullptr, nullptr, nullptr);
    tessel::self_heal_set_report_paths(nullptr, nullptr);
  }
  void TearDown() override {
    // The paths are dropped before the folder is deleted, so that the log no longer points into
    // it.
    tessel::self_heal_set_report_paths(nullptr, nullptr);
    fs::remove_all(dir_);
  }

  // The misses of the golden files.
  static void record_golden_misses() {
    // Ten calls for seven distinct PCs, deliberately out of address order. The ARM misses at
    // 0x08000100, 0x08000180 and 0x08000200 lie 128 bytes apart and form the one jump-table
    // candidate; the Thumb miss at 0x08000282 differs in mode and is 130 bytes further on. Tests
    // below rely on the 7, on the single candidate and on the counts 3 and 2, so a change here
    // reaches them and both golden files.
    const struct {
      uint32_t pc;
      bool thumb;
      int times;
    } misses[] = {
        {0x08000402u, true, 1}, {0x08000200u, false, 3}, {0x00000100u, false, 1}, {0x03000010u, true, 2},
        {0x08000100u, false, 1}, {0x08000180u, false, 1}, {0x08000282u, true, 1},
    };
    for (const auto& m : misses) {
      for (int i = 0; i < m.times; ++i) tessel::self_heal_record_miss(m.pc, m.thumb);
    }
  }

  fs::path dir_;
};

TEST(MissRuns, RunsAndJumpTableCandidates) {
  // Each expected run is {first, end, candidate} with indexes into the list, end being one past
  // the last miss. The lists are in address order. A step of 0x80 still joins two misses and 0x82
  // does not; three misses are enough for a candidate, two are not.
  struct Case {
    const char* name;
    std::vector<MissEntry> list;
    std::vector<MissRun> runs;
  };
  const Case cases[] = {
      {"three misses 128 bytes apart are a candidate",
       {{0x08000100u, false, 1}, {0x08000180u, false, 1}, {0x08000200u, false, 1}},
       {{0, 3, true}}},
      {"a gap of 130 ends the run",
       {{0x08000100u, false, 1}, {0x08000180u, false, 1}, {0x08000202u, false, 1}},
       {{0, 2, false}, {2, 3, false}}},
      {"a change of mode ends the run",
       {{0x08000100u, false, 1}, {0x08000180u, true, 1}, {0x08000200u, true, 1}, {0x08000210u, true, 1}},
       {{0, 1, false}, {1, 4, true}}},
      {"a run of two is never a candidate", {{0x08000100u, true, 1}, {0x08000102u, true, 1}}, {{0, 2, false}}},
      {"no misses, no runs", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MissRun> runs = tessel::self_heal_find_runs(c.list);
    // Must stop the test on a mismatch, because the loop indexes both vectors with one counter.
    ASSERT_EQ(runs.size(), c.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].first, c.runs[i].first);
      EXPECT_EQ(runs[i].end, c.runs[i].end);
      EXPECT_EQ(runs[i].jump_table_candidate, c.runs[i].jump_table_candidate);
    }
  }
}

TEST_F(MissLog, ProposalMatchesGolden) {
  // The quote, the backslash and the line break in the title are characters that cannot go into
  // the output unchanged.
  tessel::self_heal_set_identity("QUOR \"X\" \\ T\nx", "AQXE", nullptr);
  record_golden_misses();
  EXPECT_EQ(tessel::self_heal_build_proposal(), golden("proposal.toml.frag"));
}

TEST_F(MissLog, ProposalWithoutMissesIsHeaderAndIdentity) {
  tessel::self_heal_set_identity("TITLE", "", "0123456789abcdef0123456789abcdef01234567");
  // The first 792 bytes of the golden file are the text in front of the identity lines. If that
  // header changes its length, this number has to change with it.
  const std::string header = golden("proposal.toml.frag").substr(0, 792);
  // The empty code is reported as "(unknown)".
  EXPECT_EQ(tessel::self_heal_build_proposal(),
            header + "#\n# game:  TITLE\n# code:  (unknown)\n# sha1:  0123456789abcdef0123456789abcdef01234567\n\n");
}

TEST_F(MissLog, CoverageWithHostileTitleMatchesGoldenAndParsesBack) {
  const std::string title = "QUOR \"X\" \\ T\nx";
  tessel::self_heal_set_identity(title.c_str(), "AQXE", nullptr);
  record_golden_misses();
  const std::string json = tessel::self_heal_coverage_json("running");
  // The function returns the object without a final line break, while the golden file ends with
  // one.
  EXPECT_EQ(json + "\n", golden("coverage.json"));

  selfheal_test::Json doc;
  ASSERT_TRUE(selfheal_test::parse_json(json, doc)) << json;
  ASSERT_NE(doc.get("program"), nullptr);
  // Comparing with the raw title shows that the escapes written decode to the same bytes again.
  EXPECT_EQ(doc.get("program")->str, title);
  // One item for each distinct PC, not for each of the ten calls.
  EXPECT_EQ(doc.get("misses")->items.size(), 7u);
  EXPECT_EQ(doc.get("jump_table_candidate_regions")->num, 1);

  // The reply of the "misses" command: the same object without the phase.
  const std::string reply = tessel::self_heal_misses_reply();
  // parse_json() clears doc first, so a phase found below could not be left over from the coverage
  // text.
  ASSERT_TRUE(selfheal_test::parse_json(reply, doc)) << reply;
  EXPECT_EQ(doc.get("phase"), nullptr);
  EXPECT_EQ(doc.get("misses")->items.size(), 7u);
}

TEST_F(MissLog, IdentityOfAnyBytesGivesValidJson) {
  // The strings are handed over as c_str(), so none of them may contain a zero byte.
  const std::string titles[] = {
      std::string("\x01\x1f\x7f", 3),
      "\xE3\x82\xAA\xE3\x83\xAB",  // valid UTF-8 stays as it is
      "\xFF\xFE\xC3",               // stray bytes
      std::string(2000, '"'),       // far longer than any fixed buffer
  };
  for (const std::string& t : titles) {
    tessel::self_heal_set_identity(t.c_str(), t.c_str(), t.c_str());
    selfheal_test::Json doc;
    const std::string json = tessel::self_heal_coverage_json("exit");
    ASSERT_TRUE(selfheal_test::parse_json(json, doc)) << json;
    EXPECT_EQ(doc.get("phase")->str, "exit");
    // The title with stray bytes is not expected to come back unchanged; for it only the parse and
    // the phase are checked.
    if (t[0] != '\xFF') {
      EXPECT_EQ(doc.get("sha1")->str, t);
    }
  }
}

TEST_F(MissLog, FullyStaticOnlyWithoutMissesAndInterpretedInstructions) {
  selfheal_test::Json doc;
  ASSERT_TRUE(selfheal_test::parse_json(tessel::self_heal_coverage_json(nullptr), doc));
  EXPECT_EQ(doc.get("coverage")->str, "FULLY_STATIC");
  // A single interpreted instruction is enough to lose FULLY_STATIC, even with no miss recorded.
  tessel::self_heal_add_interpreted(1);
  ASSERT_TRUE(selfheal_test::parse_json(tessel::self_heal_coverage_json(nullptr), doc));
  EXPECT_EQ(doc.get("coverage")->str, "NOT_STATIC");
  EXPECT_EQ(doc.get("distinct_misses")->num, 0);
  EXPECT_EQ(doc.get("interpreted_insns")->num, 1);
}

TEST_F(MissLog, ExitLines) {
  testing::internal::CaptureStdout();
  // Compared as a whole: with nothing to report the output is this one line, without the
  // native_calls, inflight and failed fields seen further down.
  tessel::self_heal_print_coverage(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=0 healed_native=0\n");

  record_golden_misses();
  tessel::self_heal_add_interpreted(42);
  testing::internal::CaptureStdout();
  tessel::self_heal_print_coverage(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // Only the first line is compared exactly, the details after it by substring. Its
  // dispatch_misses is the 7 distinct PCs, while the repeats appear as x3 and x2 in the lines for
  // each PC.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "self_heal_coverage=NOT_STATIC dispatch_misses=7 interpreted_insns=42 healed_native=0 native_calls=0 "
            "inflight=0 failed=0\n");
  EXPECT_NE(out.find("  (the interpreter bridged 7 distinct PC(s) this session; see (none) for"), std::string::npos);
  EXPECT_NE(out.find("  1 jump-table candidate region(s) flagged"), std::string::npos);
  EXPECT_NE(out.find("    bridged 0x08000200 (arm) x3\n"), std::string::npos);
  EXPECT_NE(out.find("    bridged 0x03000010 (thumb) x2\n"), std::string::npos);

  const fs::path proposal = dir_ / "misses.toml.frag";
  testing::internal::CaptureStdout();
  // Given a path, the call also writes the proposal there, and the output names that path where it
  // said "(none)" before.
  tessel::self_heal_print_coverage(proposal.c_str());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("see " + proposal.string() + " for"), std::string::npos);
  EXPECT_EQ(read_text(proposal), tessel::self_heal_build_proposal());
}

TEST_F(MissLog, ReportsAreWrittenAtStartAndAtEachFirstSighting) {
  const fs::path proposal = dir_ / "p.toml.frag";
  const fs::path coverage = dir_ / "c.json";
  // Setting the paths already writes both reports, which is why they exist before the first miss.
  tessel::self_heal_set_report_paths(proposal.c_str(), coverage.c_str());
  ASSERT_TRUE(fs::exists(proposal));
  EXPECT_NE(read_text(coverage).find("\"phase\":\"running\",\"misses\":[]}\n"), std::string::npos);

  tessel::self_heal_record_miss(0x08000100u, false);
  EXPECT_NE(read_text(coverage).find("\"pc\":\"0x08000100\""), std::string::npos);
  // With both files deleted, their existence afterwards tells whether a miss caused a new write.
  fs::remove(proposal);
  fs::remove(coverage);
  tessel::self_heal_record_miss(0x08000100u, true);  // a known PC: only its count moves
  EXPECT_FALSE(fs::exists(proposal));
  EXPECT_FALSE(fs::exists(coverage));
  // A new PC writes the reports again, and only now does the earlier repeat reach the file:
  // 0x08000100 shows a count of 2 and the mode of its latest miss, thumb. The PC alone identifies
  // an entry.
  tessel::self_heal_record_miss(0x08000300u, false);
  EXPECT_TRUE(fs::exists(proposal));
  EXPECT_NE(read_text(coverage).find("{\"pc\":\"0x08000100\",\"mode\":\"thumb\",\"bridged\":2,"), std::string::npos);

  // An empty path skips that report.
  fs::remove(proposal);
  tessel::self_heal_set_report_paths("", coverage.c_str());
  EXPECT_FALSE(fs::exists(proposal));

  // Without a path there is nothing to write, and the result is false.
  EXPECT_FALSE(tessel::self_heal_write_exit_reports(nullptr));
  ASSERT_TRUE(tessel::self_heal_write_exit_reports(coverage.c_str()));
  selfheal_test::Json doc;
  std::string text = read_text(coverage);
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  ASSERT_TRUE(selfheal_test::parse_json(text, doc));
  EXPECT_EQ(doc.get("phase")->str, "exit");
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left behind: " << e.path();
  }
}

TEST_F(MissLog, FirstSightingLines) {
  setenv("TESSEL_SELFHEAL_VERBOSE", "1", 1);
  setenv("TESSEL_TRACE_ON_DISPATCH_MISS", "0x08000100", 1);
  // The log is reset after the variables are set, and again after they are removed, so that no PC
  // counts as known here and later tests start with neither the settings nor these misses.
  tessel::self_heal_reset_misses();
  testing::internal::CaptureStderr();
  tessel::self_heal_record_miss(0x08000100u, false);
  // The repeat must print nothing; the counts of 1 below depend on it.
  tessel::self_heal_record_miss(0x08000100u, false);
  // An address in the BIOS range, which gets the advice about the BIOS configuration in place of
  // the one about game.toml.
  tessel::self_heal_record_miss(0x00000200u, false);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TESSEL_SELFHEAL_VERBOSE");
  unsetenv("TESSEL_TRACE_ON_DISPATCH_MISS");
  tessel::self_heal_reset_misses();
  EXPECT_EQ(count_of(err, "runtime_arm: SELF-HEAL dispatch miss for pc=0x08000100 (arm) - no generated function;"), 1u);
  EXPECT_EQ(count_of(err, "Merge the proposal into game.toml and regenerate.\n"), 1u);
  EXPECT_EQ(count_of(err, "SELF-HEAL dispatch miss for pc=0x00000200 (arm)"), 1u);
  EXPECT_EQ(count_of(err, "Re-run `tessel_gen --bios bios/gba_bios.bin --config bios/gba_bios.toml` after merging"), 1u);
  EXPECT_EQ(count_of(err, "runtime_trace: dispatch-miss trace for pc=0x08000100\n"), 1u);
  // Together with the check above this shows that the trace came for the PC named in the variable
  // and for no other.
  EXPECT_EQ(count_of(err, "runtime_trace: dispatch-miss trace for"), 1u);
}

TEST_F(MissLog, AtomicWriter) {
  const fs::path target = dir_ / "report.json";
  ASSERT_TRUE(tessel::self_heal_write_file(target.string(), "first", "coverage summary"));
  // The second write has to replace the old text completely.
  ASSERT_TRUE(tessel::self_heal_write_file(target.string(), "second", "coverage summary"));
  EXPECT_EQ(read_text(target), "second");

  struct Case {
    fs::path path;
    std::string message;
  };
  fs::create_directories(dir_ / "a_folder");
  // The first case fails on opening, as the parent folder does not exist. The message then names a
  // temporary file, the target's name followed by the process id and more, so only its beginning
  // can be given here. The second case gets as far as replacing the target, which fails because
  // that is a folder.
  const Case cases[] = {
      {dir_ / "missing" / "x.json", "self_heal: could not open " + (dir_ / "missing" / "x.json").string() + "." +
                                        std::to_string(getpid()) + "."},
      {dir_ / "a_folder", "self_heal: could not write " + (dir_ / "a_folder").string() +
                              " for the miss proposal: Is a directory\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tessel::self_heal_write_file(c.path.string(), "text", "miss proposal"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, c.message.size()), c.message);
  }
  // The failed write must leave the folder in place, and the loop below checks that its temporary
  // file is gone.
  EXPECT_TRUE(fs::is_directory(dir_ / "a_folder"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left behind: " << e.path();
  }
}

TEST_F(MissLog, RuntimeFatalWritesTheAbortReports) {
  const fs::path coverage = dir_ / "fatal.json";
  // The block runs in a child process, so the paths and the miss set there do not reach this
  // process; only the file does. In the default death test style the child is forked and inherits
  // dir_, so both use the same folder.
  EXPECT_DEATH(
      {
        tessel::self_heal_set_report_paths(nullptr, coverage.c_str());
        tessel::self_heal_record_miss(0x08000100u, false);
        runtime_fatal("selfheal test fatal %d\n", 7);
      },
      "selfheal test fatal 7");
  const std::string text = read_text(coverage);
  selfheal_test::Json doc;
  // Empty text also means that the child wrote no file at all.
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(selfheal_test::parse_json(text.substr(0, text.size() - 1), doc)) << text;
  EXPECT_EQ(doc.get("phase")->str, "abort");
  EXPECT_EQ(doc.get("distinct_misses")->num, 1);
}

TEST_F(MissLog, AbortSignalWritesThePreparedReports) {
  const fs::path proposal = dir_ / "abort.toml.frag";
  const fs::path coverage = dir_ / "abort.json";
  EXPECT_DEATH(
      {
        tessel::self_heal_set_identity("T\"", "C", "S");
        tessel::self_heal_set_report_paths(proposal.c_str(), coverage.c_str());
        tessel::self_heal_record_miss(0x08000100u, false);
        fs::remove(proposal);
        fs::remove(coverage);
        std::abort();
      },
      "");
  const std::string text = read_text(coverage);
  selfheal_test::Json doc;
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(selfheal_test::parse_json(text.substr(0, text.size() - 1), doc)) << text;
  EXPECT_EQ(doc.get("phase")->str, "abort");
  // The quote in the title checks that the report written during the abort is escaped as well.
  EXPECT_EQ(doc.get("program")->str, "T\"");
  EXPECT_NE(read_text(proposal).find("addr = 0x08000100\n"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left behind: " << e.path();
  }
}

TEST_F(MissLog, ReplyIsSafeWhileTheGuestThreadRecords) {
  // Both values are shared between the threads and therefore atomic. The reader only counts
  // failures, and the check is made on the main thread after join().
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      selfheal_test::Json doc;
      if (!selfheal_test::parse_json(tessel::self_heal_misses_reply(), doc)) ++bad;
    }
  });
  // 7919 and 3000 have no common factor, so i * 7919 % 3000 takes each value from 0 to 2999 once,
  // in scattered order: 0, 1919, 838 and so on. For i = 1 the PC is 0x08000000 + 0x40 * 1919 =
  // 0x0801DFC0. Each call therefore adds a new entry while the reader is asking for the list, and
  // the largest product, about 23.7 million, fits in 32 bits.
  for (uint32_t i = 0; i < 3000; ++i) tessel::self_heal_record_miss(0x08000000u + 0x40u * (i * 7919u % 3000u), false);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Exactly 3000 means that no miss was lost or entered twice.
  EXPECT_EQ(tessel::self_heal_distinct_misses(), 3000u);
}

}  // namespace
