// Input traces, the assist script and the demo scripts.
#include "session/input_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "machine/gba_io.h"
#include "session/host_runner.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

// Checks how text becomes key input: traces and assist scripts are parsed into events, then
// replayed or pumped frame by frame. Recording, replay and the demo scripts meet in the register
// at 0x130, where a held key is a 0 bit, so the tests read their effect back from there. The setup
// tests drive the same sources through environment variables, which belong to the whole process
// and must be cleared between cases. The last test hands the switches to a separate host run and
// judges its exit code and output.
uint16_t keyinput(const gba::GbaIo& io) { return io.stored_u16(0x130); }

TEST(InputTrace, ParsesLinesAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    bool ok;
    // Text of the refused line without its line break, or empty when no single line is to blame,
    // as for a trace that holds just a header.
    const char* bad_line;
    size_t events;
  };
  // The rows sit on the edges of the format: 0x3FF is the most that ten key bits can hold, so
  // 0x400 is refused; frame 5 followed by 4 is refused, while 10 followed by 10 passes. The long
  // row of nines exceeds 18446744073709551615, the largest 64-bit unsigned number, so it must be
  // refused and not wrapped.
  const Case cases[] = {
      {"# tessel-keyinput-v1\n# frame,keyinput_active_low\n0,0x03FF\n5,0x03FE\n", true, "", 2},
      {"\n#x\n10,0x3ff\r\n10,0x3fe\n", true, "", 2},  // equal frames, CRLF, lower-case hex
      {"3,0x400\n", false, "3,0x400", 0},
      {"5,0x3FF\n4,0x3FF\n", false, "4,0x3FF", 0},
      {"-1,0x3FF\n", false, "-1,0x3FF", 0},
      {"7,3FF\n", false, "7,3FF", 0},
      {"7,0x\n", false, "7,0x", 0},
      {"7,0x3FFz\n", false, "7,0x3FFz", 0},
      {"99999999999999999999,0x1\n", false, "99999999999999999999,0x1", 0},
      {"# only a header\n\n", false, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<InputTraceEvent> events;
    std::string bad;
    EXPECT_EQ(parse_input_trace(c.text, events, bad), c.ok) << c.text;
    EXPECT_EQ(bad, c.bad_line) << c.text;
    if (c.ok) {
      EXPECT_EQ(events.size(), c.events) << c.text;
    }
  }
}

TEST(InputTrace, ReplayHoldsTheLatestEventAtOrBeforeTheFrame) {
  gba::GbaIo io;
  // No event carries this value, so frames 0 and 99 show that replay leaves the register alone
  // before its first event.
  io.set_keys(0x155);
  // Two events share frame 100 and the later one in the list wins, so that frame must read 0x3FD
  // and not 0x3FE.
  InputTraceReplay replay({{100, 0x3FE}, {100, 0x3FD}, {150, 0x3F7}});
  const std::pair<uint64_t, uint16_t> expect[] = {{0, 0x155},   {99, 0x155},  {100, 0x3FD},
                                                  {149, 0x3FD}, {150, 0x3F7}, {900, 0x3F7}};
  for (const auto& [frame, keys] : expect) {
    replay.apply(io, frame);
    EXPECT_EQ(keyinput(io), keys) << frame;
  }
}

TEST(InputTrace, RecordThenReplayEchoesTheSameKeys) {
  test::ScratchDir dir;
  const std::string path = dir.file("keys.trace");
  // A key-echo guest: every frame it copies KEYINPUT into its log.
  auto host_keys = [](uint64_t f) -> uint16_t { return static_cast<uint16_t>(0x3FF & ~((f / 7) % 5 == 1 ? 0x9 : 0)); };
  std::vector<uint16_t> live;
  {
    gba::GbaIo io;
    // Lives inside the block so that the recorder is destroyed before the trace is read back;
    // nothing here closes or flushes it by hand.
    InputSources sources;
    InputTraceRecorder& rec = sources.recorder;
    ASSERT_TRUE(rec.open(path));
    for (uint64_t f = 0; f < 60; ++f) {
      // Bits 0x9 go low while (f / 7) % 5 is 1, that is on frames 7 to 13 and 42 to 48, where
      // 0x3FF becomes 0x3F6.
      io.set_keys(host_keys(f));
      // Holds bit 4 low on frame 30 alone. Whatever this does to the register has to be in the
      // trace as well, or echoed would differ from live at that frame.
      io.set_synth_keys(f == 30 ? 0x3EF : 0x3FF);
      record_input_trace(sources, io, f);
      live.push_back(keyinput(io));
    }
  }
  const std::string text = test::read_file(path);
  // With position 0, rfind matches at the start or nowhere, which makes this a prefix test. Frame
  // 0 is followed directly by frame 7, so unchanged frames write no line.
  EXPECT_EQ(text.rfind("# tessel-keyinput-v1\n# frame,keyinput_active_low\n0,0x03FF\n7,0x03F6\n", 0), 0u) << text;

  std::vector<InputTraceEvent> events;
  std::string bad;
  ASSERT_TRUE(parse_input_trace(text, events, bad)) << bad;
  InputTraceReplay replay(events);
  gba::GbaIo io;
  std::vector<uint16_t> echoed;
  for (uint64_t f = 0; f < 60; ++f) {
    replay.apply(io, f);
    echoed.push_back(keyinput(io));
  }
  EXPECT_EQ(echoed, live);
}

TEST(InputTrace, AssistScriptEvents) {
  struct Case {
    const char* text;
    bool ok;
    const char* bad;
    size_t count;
  };
  // Slots run from 1 to 10: load10 passes, while load0 and save11 are refused. Frame 0 is refused,
  // equal frames are fine and falling ones are not. One trailing semicolon is accepted, but an
  // empty event between two semicolons is an error whose reported text is empty.
  const Case cases[] = {
      {"5:fast_on;5:save3;9:rewind;12:load10;20:fast_off;", true, "", 5},
      {"1:fast_on", true, "", 1},
      {"0:fast_on", false, "0:fast_on", 0},
      {"4:save11", false, "4:save11", 0},
      {"4:savex", false, "4:savex", 0},
      {"4:save", false, "4:save", 0},
      {"4:load0", false, "4:load0", 0},
      {"4:jump", false, "4:jump", 0},
      {"6:fast_on;5:fast_off", false, "5:fast_off", 0},
      {"3fast_on", false, "3fast_on", 0},
      {"3x:fast_on", false, "3x:fast_on", 0},
      {"+3:fast_on", false, "+3:fast_on", 0},
      {"1:fast_on;;2:fast_off", false, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<AssistEvent> events;
    // Starts as a non-empty marker because one refused row expects an empty text; the parser has
    // to overwrite it for that row to pass.
    std::string bad = "unset";
    EXPECT_EQ(parse_assist_script(c.text, events, bad), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(events.size(), c.count) << c.text;
    } else {
      EXPECT_EQ(bad, c.bad) << c.text;
    }
  }
  std::vector<AssistEvent> events;
  std::string bad;
  ASSERT_TRUE(parse_assist_script("2:fast_on;2:save3;4:load7", events, bad));
  EXPECT_EQ(events[1].kind, 2);
  EXPECT_EQ(events[1].value, 3);
  EXPECT_EQ(events[2].kind, 3);
  EXPECT_EQ(events[2].value, 7);
  AssistScript script(events);
  std::vector<size_t> fired;
  std::string actions;
  for (int i = 0; i < 5; ++i) {
    // Each call moves the script on by one frame, counted from 1: the second call yields both
    // events of frame 2, the fourth the one of frame 4. The entries at first may be read up to
    // count, which is 0 on the other calls.
    const AssistScript::Due due = script.pump();
    fired.push_back(due.count);
    for (size_t k = 0; k < due.count; ++k) actions += due.first[k].action + ";";
  }
  EXPECT_EQ(fired, (std::vector<size_t>{0, 2, 0, 1, 0}));
  EXPECT_EQ(actions, "fast_on;save3;load7;");
}

TEST(InputTrace, DemoScripts) {
  struct Case {
    const char* mode;
    const char* strategy;
    uint64_t frame;
    uint16_t pressed;
  };
  // Sums show phase start plus offset: offset 185 gives Down both in walk and, from 9000 on, in
  // campaign, and the boss strategies count from 14500. An unknown strategy still yields keys.
  // Here a 1 bit means held, the reverse of the register.
  const Case cases[] = {
      {"", "golem_attempt", 0, kKeyStart},
      {"", "golem_attempt", 6, 0},
      {"", "golem_attempt", 12, kKeyA},
      {"whatever", "golem_attempt", 36, kKeyDown},
      {"walk", "", 0, kKeyRight | kKeyA},
      {"walk", "", 185, kKeyDown},
      {"campaign", "", 9000 + 185, kKeyDown},
      {"campaign-clear", "golem_attempt", 9000, kKeyRight | kKeyB},
      {"campaign-clear", "golem_attempt", 14500, 0},
      {"campaign-clear", "golem_attempt", 14530, kKeyA | kKeyR},
      {"campaign-combat", "", 9000, kKeyRight | kKeyB | kKeyL},
      {"campaign-traverse", "", 9000 + 24, kKeyRight | kKeyL | kKeyA},
      {"campaign-safe", "", 9000 + 3, kKeyRight},
      {"campaign-clear", "stand_fire", 14502, kKeyB},
      {"campaign-clear", "retreat_jump_fire", 14500 + 24, kKeyLeft | kKeyA},
      {"campaign-clear", "jump_slash", 14500 + 31, kKeyA | kKeyB},
      {"campaign-clear", "charge_jump", 14500 + 40, kKeyB | kKeyA},
      {"campaign-clear", "saber_charge_jump", 14500 + 40, kKeyR | kKeyA},
      {"campaign-clear", "no_such", 14500 + 1, kKeyRight | kKeyB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(demo_pressed_keys(c.mode, c.strategy, c.frame), c.pressed) << c.mode << " " << c.strategy << " " << c.frame;
  }
  // The last two entries step back from 9958 to 9901, so the result may not depend on frames being
  // asked for in rising order.
  const std::pair<uint64_t, uint16_t> golem[] = {
      {5500, kKeyRight}, {5554, kKeyA}, {5558, 0}, {6230, kKeyA | kKeyR}, {9700, kKeyA},
      {9820, kKeyRight}, {9870, kKeyRight | kKeyB}, {9958, kKeyA}, {9901, 0},
  };
  for (const auto& [m, keys] : golem) EXPECT_EQ(boss_pressed_keys("golem_attempt", m), keys) << m;

  gba::GbaIo io;
  DemoInput demo;
  demo.active = true;
  demo.step(io, 0);
  EXPECT_EQ(keyinput(io), 0x3FF & ~kKeyStart);
  // Releases everything by hand, so that a second write for frame 0 would show up as Start held
  // again.
  io.set_keys(0x3FF);
  demo.step(io, 0);  // same frame: scripted once
  EXPECT_EQ(keyinput(io), 0x3FF);
}

class InputSetupTest : public ::testing::Test {
 protected:
  // Also called directly by the table test between rows, so it must stay harmless when none of the
  // variables is set. A new switch used in these tests belongs in this list.
  void TearDown() override {
    for (const char* v : {"TESSEL_INPUT_RECORD", "TESSEL_INPUT_REPLAY", "TESSEL_ASSIST_SCRIPT", "TESSEL_DEMO_INPUT",
                          "TESSEL_BOSS_STRATEGY"})
      ::unsetenv(v);
  }
  // Returns what went to stderr and leaves stdout in the member out, so a caller must run it
  // before looking at out or ok. Both captures have to be ended here, since gtest allows one
  // capture per stream at a time.
  std::string setup(bool& ok, bool quiet = false) {
    InputSources sources;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ok = setup_input_sources(sources, quiet);
    out = testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  test::ScratchDir dir;
  std::string out;
};

TEST_F(InputSetupTest, MessagesOfTheSwitches) {
  const std::string good = dir.file("good.trace");
  const std::string bad = dir.file("bad.trace");
  const std::string empty = dir.file("empty.trace");
  test::write_file(good, "# tessel-keyinput-v1\n0,0x3FF\n4,0x3FE\n");
  test::write_file(bad, "0,0x3FF\n2,0x400\n");
  test::write_file(empty, "# tessel-keyinput-v1\n");
  struct Case {
    const char* var1;
    std::string val1;
    const char* var2;
    std::string val2;
    bool ok;
    std::string err;
    std::string out;
  };
  // Messages appear in the order the switches are handled: the row with the bad assist event has
  // already announced recording and the disabled replay when it fails. In the last row both trace
  // variables are set but empty, which counts as not set, so they do not exclude each other.
  const Case cases[] = {
      {"TESSEL_INPUT_RECORD", dir.file("r"), "TESSEL_INPUT_REPLAY", good, false,
       "[tessel:runtime] TESSEL_INPUT_RECORD and TESSEL_INPUT_REPLAY are mutually exclusive\n", ""},
      {"TESSEL_INPUT_REPLAY", bad, nullptr, "", false, "[tessel:runtime] invalid input trace line: 2,0x400\n", ""},
      {"TESSEL_INPUT_REPLAY", empty, nullptr, "", false, "[tessel:runtime] input trace has no events: " + empty + "\n",
       ""},
      {"TESSEL_INPUT_REPLAY", dir.file("missing"), nullptr, "", false,
       "[tessel:runtime] could not open input trace " + dir.file("missing") + "\n", ""},
      {"TESSEL_INPUT_RECORD", dir.file("no/such/dir"), nullptr, "", false,
       "[tessel:runtime] could not create input trace " + dir.file("no/such/dir") + "\n", ""},
      {"TESSEL_INPUT_REPLAY", good, "TESSEL_ASSIST_SCRIPT", "3:fast_on;4:save2", true, "",
       "input_replay=ENABLED path=\"" + good + "\" events=2\nassist_script=ENABLED events=2\n"},
      {"TESSEL_INPUT_RECORD", dir.file("rec"), "TESSEL_ASSIST_SCRIPT", "3:fast", false,
       "[tessel:runtime] invalid Assist script event: 3:fast\n",
       "input_record=ENABLED path=\"" + dir.file("rec") + "\"\ninput_replay=DISABLED\n"},
      {"TESSEL_INPUT_RECORD", "", "TESSEL_INPUT_REPLAY", "", true, "", "input_replay=DISABLED\n"},
  };
  for (const Case& c : cases) {
    // Without this the recording path of the first row would still be set in the second, which
    // would then fail as mutually exclusive instead of reporting its bad line.
    TearDown();
    ::setenv(c.var1, c.val1.c_str(), 1);
    if (c.var2 != nullptr) ::setenv(c.var2, c.val2.c_str(), 1);
    bool ok = false;
    EXPECT_EQ(setup(ok), c.err) << c.var1 << "=" << c.val1;
    EXPECT_EQ(ok, c.ok) << c.var1 << "=" << c.val1;
    EXPECT_EQ(out, c.out) << c.var1 << "=" << c.val1;
  }
  // The refused assist event came after the recorder had opened this file, so the two header lines
  // remain.
  EXPECT_EQ(test::read_file(dir.file("rec")), "# tessel-keyinput-v1\n# frame,keyinput_active_low\n");
}

TEST_F(InputSetupTest, DemoInputOnlyHeadless) {
  ::setenv("TESSEL_DEMO_INPUT", "", 1);
  InputSources windowed;
  setup_demo_input(windowed, false);
  EXPECT_FALSE(windowed.demo.active);
  InputSources headless;
  // An empty value is enough to switch the demo on, unlike the trace variables, where empty means
  // off.
  setup_demo_input(headless, true);
  EXPECT_TRUE(headless.demo.active);
  EXPECT_EQ(headless.demo.strategy, "golem_attempt");
  ::setenv("TESSEL_BOSS_STRATEGY", "jump_fire", 1);
  setup_demo_input(headless, true);
  EXPECT_EQ(headless.demo.strategy, "jump_fire");
  gba::GbaIo io;
  // Frame 6 falls in a gap where the empty mode holds no key, so all ten bits read as released.
  apply_step_input(headless, io, 6);
  EXPECT_EQ(keyinput(io), 0x3FF);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// The switches through a headless run of the test host.
TEST(InputTraceHost, SwitchesThroughAHeadlessRun) {
  test::HostRunner host;
  if (!host.available()) GTEST_SKIP() << "tessel_run or fixtures not built";
  const std::string good = host.dir.file("good.trace");
  const std::string bad = host.dir.file("bad.trace");
  const std::string rec = host.dir.file("rec.trace");
  test::write_file(good, "# tessel-keyinput-v1\n# frame,keyinput_active_low\n0,0x03FF\n2,0x03FE\n");
  test::write_file(bad, "0,0x03FF\n3,0x400\n");
  struct Case {
    std::vector<std::string> env;
    int code;
    // Searched for as a substring; an empty string is found in any output, so it leaves that
    // stream unchecked.
    std::string in_err;
    std::string in_out;
  };
  const Case cases[] = {
      {{"TESSEL_INPUT_RECORD=" + rec, "TESSEL_INPUT_REPLAY=" + good}, 1,
       "[tessel:runtime] TESSEL_INPUT_RECORD and TESSEL_INPUT_REPLAY are mutually exclusive\n", ""},
      {{"TESSEL_INPUT_REPLAY=" + bad}, 1, "[tessel:runtime] invalid input trace line: 3,0x400\n", ""},
      {{"TESSEL_ASSIST_SCRIPT=0:fast_on"}, 1, "[tessel:runtime] invalid Assist script event: 0:fast_on\n", ""},
      {{"TESSEL_INPUT_REPLAY=" + good}, 0, "", "input_replay=ENABLED path=\"" + good + "\" events=2\n"},
      {{"TESSEL_INPUT_RECORD=" + rec}, 0, "", "input_record=ENABLED path=\"" + rec + "\"\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("TESSEL_FORCE_INTERP=1");
    const test::ProcessResult r = host.run("alu", {"--no-window", "--frames", "3"}, env);
    // Has to come before the exit code check, or a host without the interpreter would count as a
    // failure instead of a skip.
    if (r.err.find("no self-heal path linked") != std::string::npos) GTEST_SKIP() << "no forced interpreter linked";
    EXPECT_EQ(r.code, c.code) << c.env[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << c.env[0] << "\n" << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << c.env[0] << "\n" << r.out;
  }
  // Headless sessions write no trace lines: the header alone.
  EXPECT_EQ(test::read_file(rec), "# tessel-keyinput-v1\n# frame,keyinput_active_low\n");
}

}  // namespace
}  // namespace tessel
