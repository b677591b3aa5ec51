// The fights the fixture Japanese cartridge's save counts, as the soak follows them from the
// game's log: each local or training fight begun adds one, an online match leaves the file alone,
// and a slot load or a rewind puts back the count of its moment, which the log tells only roughly.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fight_count.h"

namespace {

// Scripts short walks of game events and feeds them to a soak::FightCount, then compares the set
// of counts it allows for the save file with the set each walk should leave. Small helpers build
// the steps, and one function turns them into calls on the counter, in list order. The first test
// covers walks the counter can follow; the second covers slots it cannot date, and how a count
// read from the file puts it back on track.
enum class Ev { begin, press, saved, loaded, rewind, end, game_end };

struct Step {
  Ev ev;
  uint64_t at = 0;
  int slot = 0;
  bool online = false;
};

Step begin(uint64_t at, bool online = false) { return {Ev::begin, at, 0, online}; }
Step press(int slot, uint64_t at) { return {Ev::press, at, slot}; }
Step saved(int slot, uint64_t at) { return {Ev::saved, at, slot}; }
Step loaded(int slot, uint64_t at, bool online = false) { return {Ev::loaded, at, slot, online}; }
Step rewind(uint64_t at) { return {Ev::rewind, at}; }
Step end() { return {Ev::end}; }
Step game_end() { return {Ev::game_end}; }

// Keeps no state of its own, so a second call on the same counter carries on from where the first
// left it; the resync test relies on this.
void play(soak::FightCount& f, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.ev) {
      case Ev::begin: f.fight_begun(s.at, s.online); break;
      case Ev::press: f.slot_save_pressed(s.slot, s.at); break;
      // The step's time is dropped here: the counter learns of the written file only by its place
      // among the steps.
      case Ev::saved: f.slot_saved(s.slot); break;
      case Ev::loaded: f.slot_loaded(s.slot, s.at, s.online); break;
      case Ev::rewind: f.rewound(s.at, s.online); break;
      case Ev::end: f.match_ended(); break;
      case Ev::game_end: f.game_ended(); break;
    }
  }
}

TEST(SoakFightCount, TheSaveCountsTheFightsBegunAndASlotPutsBackTheCountOfItsMoment) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Every count the file may hold at the end, with more than one where the log leaves doubt.
    // With a press at 5, a fight begun at 10 and the file seen after it, the slot holds 0 or 1. A
    // fight begun after the load leaves only 1: the slot was from the lead-in, and 0 + 1 = 1.
    std::set<uint32_t> file;
  };
  const Case cases[] = {
      {"no match yet: no file, which counts none", {}, {0}},
      {"each local or training fight begun adds one", {begin(10), end(), begin(20), end(), game_end(), begin(30), end()},
       {3}},
      {"a match that ends in its lead-in begins no fight", {end(), rewind(5), end()}, {0}},
      {"an online match works on a copy", {begin(10, true), end(), begin(20), end()}, {1}},
      {"a slot taken in the fight carries its count, and a load in a later fight puts it back",
       {begin(10), press(1, 20), saved(1, 25), end(), begin(30), end(), begin(40), loaded(1, 50), end()},
       {1}},
      {"a slot taken in the lead-in begins its fight again once loaded",
       {press(1, 5), saved(1, 6), begin(10), end(), begin(20), loaded(1, 30), begin(35), end()},
       {1}},
      {"a slot taken as the fight began holds either count",
       {press(1, 5), begin(10), saved(1, 15), end(), begin(20), loaded(1, 30), end()},
       {0, 1}},
      {"... until a fight begun after the load shows which",
       {press(1, 5), begin(10), saved(1, 15), end(), begin(20), loaded(1, 30), begin(35), end()},
       {1}},
      {"a file written late, after the next match began, holds a moment of its own match",
       {begin(10), press(2, 20), end(), begin(30), saved(2, 31), loaded(2, 40), end()},
       {1, 2}},
      {"a key the game never took makes the next file's moment earlier, not later",
       {press(1, 5), begin(10), press(1, 20), saved(1, 25), end(), begin(30), loaded(1, 40), end()},
       {0, 1}},
      {"a rewind goes back to any count of its match",
       {begin(10), rewind(20), end()}, {0, 1}},
      {"... and a fight begun after it shows which", {begin(10), rewind(20), begin(30), end()}, {1}},
      {"a rewind after a load goes back no further than the load",
       {begin(10), press(1, 20), saved(1, 21), end(), begin(30), loaded(1, 40), rewind(50), end()},
       {1}},
      {"a state loaded in an online match changes nothing",
       {begin(10), press(1, 20), saved(1, 21), end(), begin(30), end(), begin(40, true), loaded(1, 50, true), end()},
       {2}},
  };
  for (const Case& c : cases) {
    soak::FightCount f;
    play(f, c.steps);
    // Checked first because a lost counter accepts any count, which would make the judgements
    // below say nothing.
    EXPECT_FALSE(f.lost()) << c.what << ": " << f.lost_why();
    EXPECT_EQ(f.file(), c.file) << c.what;
    // Asks both ways: counts in the set must pass and the others must be named. The range reaches
    // 4, one above the largest count a case expects.
    for (uint32_t count = 0; count < 5; ++count) {
      EXPECT_EQ(f.judge(count).empty(), c.file.count(count) != 0) << c.what << ": " << count;
    }
  }
}

TEST(SoakFightCount, ASlotWhoseMomentTheWalkNeverSawLosesTrackUntilTheFileIsRead) {
  // The first walk loads a slot that was never saved; the second sees a file written with no key
  // press before it, so nothing tells when its moment began.
  for (const std::vector<Step>& steps : {std::vector<Step>{begin(10), loaded(3, 20), end()},
                                         std::vector<Step>{saved(2, 5), begin(10), loaded(2, 20), end()}}) {
    soak::FightCount f;
    play(f, steps);
    EXPECT_TRUE(f.lost());
    EXPECT_EQ(f.judge(7), "") << "no count is a fault once the walk lost track";
    f.resync(7);
    EXPECT_FALSE(f.lost());
    // One more fight on top of the 7 just read must give exactly 8, so the resync both sets the
    // count and resumes the counting.
    play(f, {begin(30), end()});
    EXPECT_EQ(f.file(), std::set<uint32_t>{8});
  }
  // Two fights leave only 2, so a file that says 1 must be reported with both numbers.
  soak::FightCount f;
  play(f, {begin(10), end(), begin(20), end()});
  const std::string found = f.judge(1);
  EXPECT_NE(found.find("counts 1 fights begun"), std::string::npos) << found;
  EXPECT_NE(found.find("leave 2"), std::string::npos) << found;
}

}  // namespace
