// The soak's own judgement: walks that replay from their seed and their record, the present
// cadence rules (start-up, hand-off, a busy machine), the product lines it counts as faults,
// the files a game folder may hold, the buttons it finds in a picture and the keys it presses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "key_model.h"
#include "session/session_test_support.h"
#include "soak_checks.h"
#include "ui_finder.h"
#include "walk.h"

namespace {

using soak::Action;

TEST(SoakWalk, ActionsFollowFromTheSeedAloneAndTheirRecordReadsBack) {
  std::set<int> kinds;
  for (uint64_t seed : {1ull, 2ull, 77ull, 123456789ull}) {
    for (uint64_t k = 0; k < 3000; ++k) {
      const Action a = soak::draw_action(seed, k);
      EXPECT_TRUE(a == soak::draw_action(seed, k)) << seed << " " << k;
      Action back;
      ASSERT_TRUE(soak::parse_action(soak::action_text(a), &back)) << soak::action_text(a);
      EXPECT_TRUE(back == a) << soak::action_text(a) << " read back as " << soak::action_text(back);
      kinds.insert(static_cast<int>(a.act));
    }
  }
  EXPECT_EQ(kinds.size(), static_cast<size_t>(soak::Act::count)) << "every kind of action is drawn";
  // Two seeds make two walks.
  int same = 0;
  for (uint64_t k = 0; k < 200; ++k) same += soak::draw_action(1, k) == soak::draw_action(2, k);
  EXPECT_LT(same, 50);
  // A record that is not an action's stops a replay instead of running something else.
  Action a;
  for (const char* bad : {"", "jump", "keys p=1 mask=0x1 n=2", "keys p=1 mask=0x1 n=2 ms=40 x=1", "wait ms=", "wait ms=3x",
                          "wait", "hold p=1 mask=zz ms=3"}) {
    EXPECT_FALSE(soak::parse_action(bad, &a)) << bad;
  }
}

// The seed steers the choices inside actions too (who hosts, the relay's losses): a record
// replays with the seed it names, and one that names none leaves the caller's.
TEST(SoakWalk, ARecordCarriesItsSeed) {
  std::string text = soak::record_header(71011);
  for (uint64_t k = 0; k < 40; ++k) text += std::to_string(k) + "\t" + soak::action_text(soak::draw_action(71011, k)) + "\n";
  struct Case {
    std::string record;
    bool ok;
    uint64_t seed;
    size_t actions;
  };
  const std::string first = soak::action_text(soak::draw_action(71011, 0));
  for (const Case& c : {Case{text, true, 71011, 40}, Case{"0\t" + first + "\n", true, 5, 1},
                        Case{"# a note\n\n" + first + "\n", true, 5, 1}, Case{"# seed 12x\n", false, 5, 0},
                        Case{"# seed \n", false, 5, 0}}) {
    std::istringstream in(c.record);
    std::vector<Action> out;
    uint64_t seed = 5;
    std::string bad;
    EXPECT_EQ(soak::read_record(in, &out, &seed, &bad), c.ok) << c.record;
    EXPECT_EQ(seed, c.seed) << c.record;
    ASSERT_EQ(out.size(), c.actions) << c.record;
    for (size_t k = 0; k < out.size(); ++k) EXPECT_TRUE(out[k] == soak::draw_action(c.seed == 5 ? 71011 : c.seed, k));
  }
  // A record written before it named its seed still has it in its file name.
  struct Name {
    const char* path;
    bool ok;
    uint64_t seed;
  };
  for (const Name& n : {Name{"/work/logs/seed-61005.actions", true, 61005}, Name{"seed-7.actions", true, 7},
                        Name{"/tmp/seed-.actions", false, 5}, Name{"/tmp/seed-12a.actions", false, 5},
                        Name{"/tmp/seed-3.actions.old", false, 5}, Name{"/tmp/seed-99999999999999999999.actions", false, 5},
                        Name{"/tmp/seed-4/walk.actions", false, 5}}) {
    uint64_t seed = 5;
    EXPECT_EQ(soak::seed_of_record_name(n.path, &seed), n.ok) << n.path;
    EXPECT_EQ(seed, n.seed) << n.path;
  }
}

// A timeline of presents every 16 ms from `from` to `to` (soak time; the server's clock is 5 ms
// behind).
std::vector<uint32_t> presents(uint64_t from, uint64_t to) {
  std::vector<uint32_t> out;
  for (uint64_t t = from; t <= to; t += 16) out.push_back(static_cast<uint32_t>(t - 5));
  return out;
}

TEST(SoakCadence, GapsAreFaultsUnlessStartUpAHandOffOrABusyMachineExplainThem) {
  struct Case {
    const char* what;
    uint64_t gap_at, gap_ms;
    int64_t handoff_at;    // -1: none
    uint64_t waited_ms;    // time the game's threads spent waiting for a CPU in the gap
    bool fault;
    int64_t display_at = -1;  // the player changed the window's size or mode
    uint64_t running_ms = 0;  // time the game's frame loop spent running in the gap
    int64_t load_at = -1;     // a state load or a rewind in a match
    int64_t pause_at[3] = {-1, -1, -1};  // the pause key pressed (0: not)
    int64_t held_since = -1;  // the hand-off's match took a pause key pressed then, before it was seen
  };
  // A window draws a picture that did not change only twice a second: on the screen a gap is a
  // fault from 600 ms (the refresh and the 100 ms a present may be late).
  const Case cases[] = {
      {"an unchanged picture drawn again", 20000, 550, -1, 0, false},
      {"a gap of 650 ms", 20000, 650, -1, 0, true},
      {"a gap of 650 ms at start-up", 2000, 650, -1, 0, false},
      {"a gap of 650 ms while the machine was busy", 20000, 650, -1, 60, false},
      {"a gap of 900 ms, little of it waiting", 20000, 900, -1, 60, true},
      {"the lead-in at a hand-off", 20000, 2100, 20000, 0, false},
      {"a hand-off that shows nothing for 6 s", 20000, 6000, 20000, 0, true},
      {"a window given back late", 20000, 700, 20500, 0, false},
      {"a fullscreen switch", 20000, 900, -1, 0, false, 19990},
      {"a fullscreen switch that takes 2 s", 20000, 2000, -1, 0, true, 19990},
      {"a gap the frame loop spent at work", 20000, 900, -1, 0, false, -1, 400},
      {"a gap the frame loop slept through", 20000, 900, -1, 0, true, -1, 10},
      {"back in a match's lead-in by a state load", 20000, 1900, -1, 0, false, -1, 0, 19990},
      {"a state load long before the gap", 20000, 1900, -1, 0, true, -1, 0, 15000},
      {"a lead-in the pause key held for 3 s", 20000, 6000, 20000, 0, false, -1, 0, -1, {20500, 23500}},
      {"a lead-in held, then shown a box, then running its rest", 22000, 1700, 20000, 0, false, -1, 0, -1, {20300, 21500}},
      {"the same without the pause", 22000, 1700, 20000, 0, true},
      {"a pause long after the lead-in", 30000, 6000, 20000, 0, true, -1, 0, -1, {30000, 33000}},
      {"a lead-in a pause still holds after 12 s", 20000, 12000, 20000, 0, false, -1, 0, -1, {20300, 20900, 21000}},
      {"a lead-in paused and run again, then nothing for 12 s", 20000, 12000, 20000, 0, true, -1, 0, -1, {20300, 20900}},
      // A pause key pressed between the last select key and the match's window holds the match.
      {"a lead-in held by a pause pressed before its hand-off was seen, then run", 20000, 6000, 20100, 0, false, -1, 0,
       -1, {19900, 23500}, 19900},
      {"a lead-in the match took that pause for", 20000, 6000, 20100, 0, false, -1, 0, -1, {19900}, 19900},
      {"a lead-in the match took that pause for, never run again", 20000, 12000, 20100, 0, false, -1, 0, -1, {19900}, 19900},
      {"a press before a hand-off that the match did not take", 20000, 6000, 20100, 0, true, -1, 0, -1, {19900}},
  };
  for (const Case& c : cases) {
    soak::Limits limits;
    limits.jitter_ms = 0;  // the cases weigh what the scheduler counted alone
    soak::PresentCadence cadence(limits);
    soak::Starvation starvation;
    starvation.record(0, 0);
    starvation.record(c.gap_at, 0);
    starvation.record(c.gap_at + c.gap_ms, c.waited_ms * 1000000, c.running_ms * 1000000);
    cadence.new_window(1000);
    std::string found = cadence.feed(presents(1000, c.gap_at), c.gap_at, starvation);
    if (c.handoff_at >= 0) {
      cadence.handoff(static_cast<uint64_t>(c.handoff_at), c.held_since >= 0 ? static_cast<uint64_t>(c.held_since) : 0);
    }
    if (c.display_at >= 0) cadence.display_change(static_cast<uint64_t>(c.display_at));
    if (c.load_at >= 0) cadence.state_load_in_match(static_cast<uint64_t>(c.load_at));
    for (int64_t p : c.pause_at) {
      if (p > 0) cadence.pause_key(static_cast<uint64_t>(p));
    }
    const uint64_t back = c.gap_at + c.gap_ms;
    found += cadence.feed(presents(back, back + 3000), back + 3000, starvation);
    EXPECT_EQ(!found.empty(), c.fault) << c.what << ": " << found;
  }
}

// The pause key reaches whichever session takes the keys: a paused game host starts no match, so
// a press the soak counted to the host before the match it then saw start went to that match.
TEST(SoakPauses, APressMadeBeforeAMatchShowsHoldsTheMatch) {
  struct Press {
    bool match;
    uint64_t at;
  };
  struct Case {
    const char* what;
    std::vector<Press> before;  // presses before the window goes to a match
    uint64_t held_since;        // what the hand-off says
    bool host_held, match_held;
  };
  const Case cases[] = {
      {"nothing pressed", {}, 0, false, false},
      {"one press just before the match showed", {{false, 1000}}, 1000, false, true},
      {"the host paused and run again", {{false, 1000}, {false, 2000}}, 0, false, false},
      {"three presses: the last holds the match", {{false, 1000}, {false, 2000}, {false, 3000}}, 3000, false, true},
      {"a press to the previous match counts for none", {{true, 1000}}, 0, false, false},
  };
  for (const Case& c : cases) {
    soak::PauseModel pauses;
    for (const Press& p : c.before) pauses.press(p.match, p.at);
    EXPECT_EQ(pauses.handoff(true), c.held_since) << c.what;
    EXPECT_EQ(pauses.held(false), c.host_held) << c.what;
    EXPECT_EQ(pauses.held(true), c.match_held) << c.what;
    // The player takes the match off its pause; the window comes back to a game host that runs.
    if (pauses.held(true)) pauses.press(true, 9000);
    EXPECT_FALSE(pauses.held(true)) << c.what;
    EXPECT_EQ(pauses.handoff(false), 0u) << c.what;
    EXPECT_FALSE(pauses.held(false) || pauses.held(true)) << c.what;
  }
}

// A state loaded while the pause key holds the game host changes the machine's picture but
// shows only once the game runs again.
TEST(SoakPauses, AStateLoadedWhilePausedLeavesTheWindowsPictureUntilTheGameRuns) {
  soak::PauseModel pauses;
  pauses.state_loaded();
  EXPECT_FALSE(pauses.host_picture_stale()) << "a load in a running game shows";
  pauses.press(false, 1000);
  EXPECT_FALSE(pauses.host_picture_stale()) << "a pause alone keeps the picture";
  pauses.state_loaded();
  EXPECT_TRUE(pauses.host_picture_stale());
  pauses.press(false, 2000);
  EXPECT_FALSE(pauses.host_picture_stale()) << "the game runs again";
  pauses.press(false, 3000);
  pauses.state_loaded();
  pauses.handoff(true);
  EXPECT_FALSE(pauses.host_picture_stale()) << "a match took the pause";
}

TEST(SoakCadence, AWindowThatStopsPresentingIsAFaultBeforeItPresentsAgain) {
  soak::Limits limits;
  soak::PresentCadence cadence(limits);
  soak::Starvation starvation;
  starvation.record(0, 0);
  cadence.new_window(1000);
  EXPECT_EQ(cadence.feed(presents(1000, 10000), 10000, starvation), "");
  EXPECT_EQ(cadence.overdue(12000, starvation), "") << "a gap is judged when it ends";
  EXPECT_NE(cadence.overdue(20000, starvation), "") << "but not one that never does";
}

// Whether a session goes on after Escape is told by the presents it makes after the key: the
// soak places the server's times on its own clock, and presents from before the key that it
// reads late count for nothing.
TEST(SoakCadence, PresentsArePlacedOnTheSoaksClock) {
  soak::Limits limits;
  soak::PresentCadence cadence(limits);
  soak::Starvation starvation;
  starvation.record(0, 0);
  cadence.new_window(1000);
  const std::vector<uint32_t> late = {9990, 10100, 10300, 10320, 10340};
  EXPECT_EQ(cadence.presents_from(late, 20000), 5) << "no clock yet: every present counts";
  // Seen 13 ms after the server drew them, at best.
  EXPECT_EQ(cadence.feed(presents(1000, 10000), 10000, starvation), "");
  struct Case {
    uint64_t since;
    int counted;
  };
  for (const Case& c : {Case{9000, 5}, Case{10003, 5}, Case{10004, 4}, Case{10250, 3}, Case{10340, 1}, Case{11000, 0}}) {
    EXPECT_EQ(cadence.presents_from(late, c.since), c.counted) << c.since;
  }
}

TEST(SoakProductLines, SanitizerReportsAndCountedHitchesAreFaults) {
  struct Case {
    std::vector<std::string> lines;
    bool fault;
  };
  const Case cases[] = {
      {{"==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020"}, true},
      {{"../../src/x.cpp:12:3: runtime error: signed integer overflow"}, true},
      {{"host_window: hitch 90.0 ms at frame 900, 15.0 s into the session"}, false},
      {{"host_window: hitch 150.0 ms at frame 900, 15.0 s into the session"}, true},
      {{"host_window: hitch 900.0 ms at frame 1, 0.1 s into the session",
        "host_window: session_health (exit) frames=99 late_frames=1 hitches=1 max_gap_ms=900.0 audio_dry_ms=0.0"},
       false},
      {{"host_window: session_health (exit) frames=99 late_frames=1 hitches=1 max_gap_ms=250.0 audio_dry_ms=0.0"}, true},
      // Past its twentieth hitch the game names none: the screen's gaps judge the rest.
      {{"host_window: session_health (exit) frames=999 late_frames=300 hitches=20 max_gap_ms=250.0 audio_dry_ms=0.0"},
       true},
      {{"host_window: session_health (exit) frames=999 late_frames=300 hitches=21 max_gap_ms=250.0 audio_dry_ms=0.0"},
       false},
      {{"jp_entry: local VS -> JP character select"}, false},
  };
  for (const Case& c : cases) {
    soak::Limits limits;
    limits.jitter_ms = 0;
    soak::ProductLines lines(limits);
    soak::Starvation starvation;
    std::string found;
    for (const std::string& l : c.lines) found += lines.judge(l, nullptr, starvation, 100000);
    EXPECT_EQ(!found.empty(), c.fault) << c.lines.back() << ": " << found;
  }
}

TEST(SoakProductLines, AHitchTheGameCountsIsWeighedAgainstWhatItsWindowShowed) {
  struct Case {
    const char* what;
    uint64_t gap_ms;     // the gap on the screen before the line
    int64_t handoff_at;  // -1: none
    double counted_ms;   // what the game says
    bool fault;
    int64_t load_at = -1;  // a state load or a rewind in a match
  };
  const Case cases[] = {
      {"a hitch the screen showed too, at a hand-off", 1000, 29000, 250, false},
      {"a lead-in a state load went back to", 1900, -1, 1850, false, 28050},
      {"a long one at a hand-off", 1000, 29000, 1000, true},
      {"a hitch the screen showed too, nowhere special", 1000, -1, 1000, true},
      {"a hitch while the window kept presenting", 0, 29000, 1500, true},
  };
  for (const Case& c : cases) {
    soak::Limits limits;
    soak::PresentCadence cadence(limits);
    soak::Starvation starvation;
    starvation.record(0, 0);
    cadence.new_window(1000);
    const uint64_t gap_end = 30000;
    cadence.feed(presents(1000, gap_end - c.gap_ms), gap_end - c.gap_ms, starvation);
    if (c.handoff_at >= 0) cadence.handoff(static_cast<uint64_t>(c.handoff_at));
    if (c.load_at >= 0) cadence.state_load_in_match(static_cast<uint64_t>(c.load_at));
    cadence.feed(presents(gap_end, gap_end + 20), gap_end + 20, starvation);
    soak::ProductLines lines(limits);
    char line[128];
    std::snprintf(line, sizeof line, "host_window: hitch %.1f ms at frame 1800, 29.0 s into the session", c.counted_ms);
    const std::string found = lines.judge(line, &cadence, starvation, gap_end + 20);
    EXPECT_EQ(!found.empty(), c.fault) << c.what << ": " << found;
  }
}

TEST(SoakFiles, AGameFolderHoldsOnlyWhatTheProductsWrite) {
  struct Case {
    std::vector<std::string> files;
    bool writer_running;
    std::string finding;  // a path the check names, empty for none
  };
  const Case cases[] = {
      {{"quorhost", "quorgate", "libquorduel.so", "game.toml", "last-game.log", "controls.ini", "launcher-settings.ini",
        "assets/orvane-selection.bin", "files/us_menu.gba", "files/us_menu.state3", "files/jp_fixture.state1.tmp",
        "korrel_coverage_TQUS.json", "korrel_master_misses_TQJP.toml.frag", "game-us.sav.jp-local.sav", "bios.cfg",
        "launcher-settings.ini.bad", "launcher-settings.ini.bad.2"},
       false,
       ""},
      {{"quorhost", "imgui.ini"}, false, "imgui.ini"},
      {{"quorhost", "_present_cadence.csv"}, false, "_present_cadence.csv"},
      {{"quorhost", "files/us_menu.suspend.state"}, false, "files/us_menu.suspend.state"},
      {{"game-us.sav.jp-local.sav.online-1234-0"}, true, ""},
      {{"game-us.sav.jp-local.sav.online-1234-0"}, false, "game-us.sav.jp-local.sav.online-1234-0"},
  };
  for (const Case& c : cases) {
    tessel::test::ScratchDir dir;
    for (const std::string& f : c.files) tessel::test::write_file(dir.file(f), "x");
    const std::string found = soak::judge_folder(dir.path().string(), soak::game_folder_rules(), c.writer_running);
    if (c.finding.empty()) {
      EXPECT_EQ(found, "") << c.files.back();
    } else {
      EXPECT_NE(found.find("  " + c.finding), std::string::npos) << found;
    }
  }
}

// After a walk the game folder holds what it held before and what the walk's actions asked for:
// nothing the products write for themselves, nothing lost, and an image it remembers is the
// one the player named.
TEST(SoakFiles, AFolderAfterAWalkHoldsOnlyWhatTheActionsAskedFor) {
  const std::vector<std::string> before = {"config.ini", "files", "files/us_menu.gba", "game.toml", "quorhost"};
  const std::vector<soak::AskedFile> asked = {{"last-game\\.log", "a launch"},
                                               {"files/(us_menu|jp_fixture)\\.state1(\\.bak)?", "a save in slot 1"}};
  struct Case {
    std::vector<std::string> after;
    std::vector<std::string> findings;  // the paths named, in order
  };
  const Case cases[] = {
      {before, {}},
      {{"config.ini", "files", "files/jp_fixture.state1", "files/us_menu.gba", "game.toml", "last-game.log", "quorhost"}, {}},
      {{"config.ini", "files", "files/us_menu.gba", "files/us_menu.state2", "game.toml", "quorhost"}, {"files/us_menu.state2"}},
      {{"config.ini", "files", "files/us_menu.gba", "game.toml", "korrel_coverage_TQJP.json", "quorhost", "rom.cfg"},
       {"korrel_coverage_TQJP.json", "rom.cfg"}},
      {{"files", "files/us_menu.gba", "files/us_menu.state1.tmp", "game.toml", "quorhost"},
       {"files/us_menu.state1.tmp", "config.ini (gone)"}},
  };
  for (const Case& c : cases) {
    const std::string found = soak::judge_listing(before, c.after, asked);
    size_t at = 0;
    for (const std::string& f : c.findings) {
      at = found.find("  " + f, at);
      EXPECT_NE(at, std::string::npos) << f << " in:\n" << found;
    }
    if (c.findings.empty()) {
      EXPECT_EQ(found, "");
    }
  }
  // The listing names folders and their files, one folder deep.
  tessel::test::ScratchDir dir;
  for (const char* f : {"quorhost", "files/us_menu.gba", "assets/a/b.bin"}) tessel::test::write_file(dir.file(f), "x");
  EXPECT_EQ(soak::list_folder(dir.path().string()),
            (std::vector<std::string>{"assets", "assets/a", "files", "files/us_menu.gba", "quorhost"}));

  struct Remembered {
    const char* text;  // of rom.cfg; null: none
    bool fault;
  };
  const std::string us = dir.file("files/us_menu.gba");
  for (const Remembered& r : {Remembered{nullptr, false}, Remembered{"", true}, Remembered{"files/jp_fixture.gba\n", true},
                              Remembered{"us_menu.gba\n", true}}) {
    std::filesystem::remove(dir.file("rom.cfg"));
    if (r.text != nullptr) tessel::test::write_file(dir.file("rom.cfg"), r.text);
    EXPECT_EQ(!soak::judge_remembered_image(dir.path().string(), "rom.cfg", us).empty(), r.fault)
        << (r.text != nullptr ? r.text : "(none)");
  }
  tessel::test::write_file(dir.file("rom.cfg"), us + "\n");
  EXPECT_EQ(soak::judge_remembered_image(dir.path().string(), "rom.cfg", us), "");
  tessel::test::write_file(dir.file("rom.cfg"), dir.path().string() + "/files/../files/us_menu.gba\r\n");
  EXPECT_EQ(soak::judge_remembered_image(dir.path().string(), "rom.cfg", us), "") << "the same file by another path";
}

TEST(SoakPicture, ButtonsAreFoundByTheirFaceWithTheirLabelsOnThem) {
  soak::Picture p;
  p.width = 300;
  p.height = 120;
  p.rgb.assign(static_cast<size_t>(p.width) * p.height * 3, 12);
  auto paint = [&](int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        uint8_t* px = p.rgb.data() + 3 * (static_cast<size_t>(y) * p.width + x);
        px[0] = r, px[1] = g, px[2] = b;
      }
    }
  };
  paint(150, 20, 120, 30, 33, 69, 113);  // a button
  paint(20, 20, 100, 30, 66, 150, 250);  // a hovered one, left of it
  paint(40, 30, 50, 8, 230, 230, 230);   // its label
  paint(20, 80, 10, 10, 33, 69, 113);    // too small to be a button
  const std::vector<soak::Rect> found = soak::find_game_buttons(p);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].x, 20);
  EXPECT_EQ(found[1].x, 150);
  EXPECT_EQ(found[1].cy(), 35);
}

// A controls window drawn for a drawable larger than the X window shows only a corner: no
// title bar and no whole button, but its face.
TEST(SoakPicture, AWindowShowingOnlyACornerIsFoundByItsFace) {
  struct Case {
    const char* name;
    int panel_w, panel_h;
    bool found;
  } cases[] = {
      {"a corner of the window", 100, 120, true},
      {"the darkened game alone", 0, 0, false},
      {"a dark patch smaller than a window", 40, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soak::Picture p;
    p.width = 367;
    p.height = 312;
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        uint8_t* px = p.rgb.data() + 3 * (static_cast<size_t>(y) * p.width + x);
        const bool light = ((x / 85) + (y / 45)) % 2 == 0;  // the darkened floor of the fight
        px[0] = light ? 71 : 35, px[1] = light ? 56 : 28, px[2] = light ? 42 : 21;
        if (y > 215) px[0] = 3, px[1] = 4, px[2] = 8;
        if (x >= p.width - c.panel_w && y < c.panel_h) px[0] = 11, px[1] = 15, px[2] = 21;
      }
    }
    EXPECT_FALSE(soak::game_window_overlay_shown(p));
    EXPECT_EQ(soak::game_window_panel_shown(p), c.found);
  }
}

// A window left smaller than the drawable shows only a part of the picture, which can stand still
// while the match runs; the walk reads where the picture lies from the game's own lines.
TEST(SoakPicture, WhereThePictureLiesComesFromTheGamesPresentationLines) {
  struct Case {
    const char* line;
    bool read;
    int drawable_width, drawable_height, right, bottom;
  } cases[] = {
      {"host_window: presentation drawable=720x480 output=720x480 window=720x480 viewport=0,0 240x160 "
       "logical=240x160 layout=0,0 720x480",
       true, 720, 480, 720, 480},
      {"host_window: presentation drawable=1280x1024 output=1280x1024 window=1280x1024 viewport=0,15 239x159 "
       "logical=240x160 layout=0,85 1280x853",
       true, 1280, 1024, 1280, 938},
      {"host_window: presentation drawable=1002x131 output=1002x131 window=1002x131 viewport=492,0 239x159 "
       "logical=240x160 layout=403,0 196x131",
       true, 1002, 131, 599, 131},
      {"host_window: render surface logical=240x160 internal=240x160 upload=240x160", false, 0, 0, 0, 0},
      {"host_window: presentation drawable=720x480 layout=garbled", false, 0, 0, 0, 0},
      {"host_window: presentation output=720x480 layout=0,0 720x480", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    soak::PictureLayout p;
    EXPECT_EQ(soak::read_presentation_line(c.line, &p), c.read);
    EXPECT_EQ(p.drawable_width, c.drawable_width);
    EXPECT_EQ(p.drawable_height, c.drawable_height);
    EXPECT_EQ(p.right, c.right);
    EXPECT_EQ(p.bottom, c.bottom);
  }
}

// The window goes back to the game host when its title does: the first of the host's titles after
// one of the match's, however many the match gave it (its frame rate shown in the title).
TEST(SoakLateKey, TheHandBackIsTheFirstTitleOfTheHostsAfterAMatchs) {
  const std::string host = "Velkan Quor: Tarnhold (US)";
  const std::string match = "Velkan Quor Orvane / Tarnhold - Training";
  struct Case {
    const char* what;
    std::vector<soak::TitleMark> titles;
    uint32_t since;
    uint32_t hand_back;
  };
  const Case cases[] = {
      {"a match and its end", {{100, host}, {200, match}, {9000, host}}, 100, 9000},
      {"the match showed its frame rate", {{200, match}, {1200, match + " - 59.7 fps"}, {9000, host + " - 60 fps"}}, 0,
       9000},
      {"the host's own changes after it", {{200, match}, {9000, host}, {9500, host + " - 60 fps"}}, 0, 9000},
      {"an earlier match's end is not this one's", {{200, match}, {900, host}, {2000, match}, {9000, host}}, 1500, 9000},
      {"a title not read (the window went away) may be the host's", {{200, match}, {9000, ""}}, 0, 9000},
      {"... but tells nothing before the match's", {{100, ""}, {200, match}, {9000, host}}, 0, 9000},
      {"a match that has not ended", {{100, host}, {200, match}}, 0, 0},
      {"no title at all", {}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(soak::hand_back_at(c.titles, host, c.since), c.hand_back) << c.what;
}

// A key the fight read leaves the fight and one it did not read is dropped: the select comes
// back. Only a key the X server gave the window clearly before the hand-back is judged.
TEST(SoakLateKey, AKeyGivenBeforeTheHandBackLeavesTheGameInTheSelect) {
  struct Case {
    const char* what;
    soak::LateKey key;
    bool fault;
  };
  auto key = [](bool escape, uint32_t key_at, uint32_t hand_back_at, bool ended, bool menu, bool select,
                uint64_t busy = 0) {
    soak::LateKey k;
    k.escape = escape;
    k.key_at = key_at;
    k.hand_back_at = hand_back_at;
    k.game_ended = ended;
    k.main_menu = menu;
    k.select = select;
    k.busy_ms = busy;
    return k;
  };
  const Case cases[] = {
      {"Escape the fight read", key(true, 1000, 1090, false, false, true), false},
      {"Escape that ended the game before the hand-back", key(true, 1000, 1020, true, false, false), true},
      {"B that went to the main menu", key(false, 1000, 1020, false, true, false), true},
      {"B after which the select did not come back", key(false, 1000, 1020, false, false, false), true},
      {"B dropped at the hand-back", key(false, 1000, 1020, false, false, true), false},
      {"Escape given after the hand-back ends the game", key(true, 1030, 1020, true, false, false), false},
      {"B given after the hand-back goes to the menu", key(false, 1030, 1020, false, true, false), false},
      {"too close to the hand-back to tell", key(true, 1017, 1020, true, false, false), false},
      {"... the host's thread or the X server busy then", key(true, 1000, 1020, true, false, false, 30), false},
      {"a key the window was never given", key(true, 0, 1020, true, false, false), false},
      {"no hand-back seen", key(false, 1000, 0, false, true, false), false},
  };
  const soak::Limits limits;
  for (const Case& c : cases) {
    std::string timing;
    const std::string found = soak::judge_late_key(c.key, limits, &timing);
    EXPECT_EQ(!found.empty(), c.fault) << c.what << ": " << found;
    EXPECT_FALSE(timing.empty()) << c.what;
  }
}

// A config.ini that is there but cannot be read is one the game host must say it does not read.
TEST(SoakSettings, AConfigIniThatCannotBeReadIsOneTheGameSays) {
  tessel::test::ScratchDir dir;
  tessel::test::write_file(dir.file("file.ini"), "[KeyMap]\n");
  tessel::test::write_file(dir.file("closed.ini"), "[KeyMap]\n");
  ASSERT_EQ(::chmod(dir.file("closed.ini").c_str(), 0), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.ini").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder.ini").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("nothing").c_str(), dir.file("dangling.ini").c_str()), 0);
  struct Case {
    const char* name;
    bool unreadable;
  };
  // The soak runs as whoever runs it: a file of mode 000 is one only root reads.
  for (const Case& c : {Case{"file.ini", false}, Case{"missing.ini", false}, Case{"fifo.ini", true},
                        Case{"folder.ini", true}, Case{"dangling.ini", true}, Case{"closed.ini", ::geteuid() != 0}}) {
    EXPECT_EQ(soak::settings_file_unreadable(dir.file(c.name)), c.unreadable) << c.name;
  }
  const std::string path = "/games/quor/config.ini";
  struct Line {
    std::string text;
    bool says;
  };
  const Line lines[] = {
      {"config.ini: /games/quor/config.ini is a folder; it is not read, so the default keys and settings apply, and "
       "it is not rewritten.",
       true},
      {"config.ini: /games/quor/config.ini cannot be read (Permission denied); it is not read, so the default keys and "
       "settings apply, and it is not rewritten.",
       true},
      {"config.ini: /other/config.ini is a folder; it is not read, so the default keys and settings apply, and it is "
       "not rewritten.",
       false},
      {"config.ini: /games/quor/config.ini line 4: \"DisplayPerf = Gee\": no key named \"Gee\"; DisplayPerf keeps F",
       false},
      {"host_window: open display=0 mode=1280x1024@0.00Hz", false},
  };
  for (const Line& l : lines) EXPECT_EQ(soak::says_config_ini_unread(l.text, path), l.says) << l.text;
}

// The game counts a notice's time on every frame it draws, presented or not (an unchanged picture
// is not), and at most 100 ms between two: the soak's count from the presents is never more.
TEST(SoakCadence, TheDrawnTimeOfANoticeIsNeverMoreThanTheGamesCount) {
  struct Span {
    uint64_t from, to, every;  // presents from..to, `every` ms apart
    bool counting;
  };
  struct Case {
    const char* what;
    std::vector<Span> spans;
    uint64_t drawn;
  };
  const Case cases[] = {
      {"a second of frames", {{1000, 2000, 10, true}}, 1000},
      {"an unchanged picture drawn again twice a second", {{1000, 3000, 500, true}}, 400},
      {"a window that stood still", {{1000, 1000, 10, true}, {5000, 5000, 10, true}}, 100},
      {"a match between", {{1000, 1500, 10, true}, {1600, 2600, 10, false}, {2700, 3200, 10, true}}, 1000},
  };
  const soak::Limits limits;
  for (const Case& c : cases) {
    soak::PresentCadence cadence(limits);
    soak::Starvation starvation;
    starvation.record(0, 0);
    cadence.new_window(0);
    for (const Span& s : c.spans) {
      cadence.count_drawn(s.counting);
      std::vector<uint32_t> times;
      for (uint64_t t = s.from; t <= s.to; t += s.every) times.push_back(static_cast<uint32_t>(t));
      cadence.feed(times, s.to, starvation);
    }
    EXPECT_EQ(cadence.drawn_ms(), c.drawn) << c.what;
  }
}

TEST(SoakKeys, ThePlayersKeysComeFromControlsIniReadAsTheGameReadsIt) {
  tessel::test::ScratchDir dir;
  const soak::KeyModel defaults;
  EXPECT_EQ(defaults.names[0][3], "Return");
  EXPECT_EQ(defaults.names[1][0], "KP_1");
  tessel::test::write_file(dir.file("controls.ini"), "version 1\np1.key.Start 44\np2.key.A 0\np1.keyboard 0\n");
  const soak::KeyModel edited = soak::KeyModel::from_file(dir.file("controls.ini"));
  EXPECT_EQ(edited.names[0][3], "space");
  EXPECT_EQ(edited.names[1][0], "") << "a cleared binding has no key to press";
  EXPECT_FALSE(edited.keyboard[0]);
  tessel::test::write_file(dir.file("v2.ini"), "version 2\np1.key.Start 44\n");
  EXPECT_EQ(soak::KeyModel::from_file(dir.file("v2.ini")).names[0][3], "Return");
  // A FIFO in its place is read as no file, at once.
  ASSERT_EQ(::mkfifo(dir.file("fifo.ini").c_str(), 0600), 0);
  EXPECT_EQ(soak::KeyModel::from_file(dir.file("fifo.ini")).names[0][0], "x");
}

}  // namespace
