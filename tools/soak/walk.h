// The restless player's walk: action k of seed s is a function of (s, k) alone, so a walk is
// replayed by its seed and length whatever the timing of the run that found a fault. Each
// action has a text form (the record of a walk) that parses back to the same action.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "product/player_input.h"

namespace soak {

// The GBA key bits the players press (active high, KEYINPUT order).
using quor::kKeyA;
using quor::kKeyB;
using quor::kKeyDown;
using quor::kKeyL;
using quor::kKeyLeft;
using quor::kKeyR;
using quor::kKeyRight;
using quor::kKeySelect;
using quor::kKeyStart;
using quor::kKeyUp;

enum class Act : uint8_t {
  keys,          // p: player 1 or 2, mask: keys, n: taps, ms: hold of each tap
  hold,          // p, mask, ms
  wait,          // ms
  menu,          // back to the main menu from wherever the game is
  enter,         // mode: 0 local versus, 1 training, 2 online lobby
  cursor,        // p, dir (0 right, 1 left, 2 up, 3 down), n
  confirm,       // p: 1, 2 or 3 (both)
  back,          // p
  lead_in,       // mode (0 local, 1 training), then: what the player does right after confirming
  play_out,      // plays the running match to its end
  hotkey,        // which: see kHotkeys
  slot,          // load: 0 save (Shift+Fn), 1 load (Fn); n: slot 1 to 9
  queued_slot,   // load, n: the same through the debug server's queued savestates
  rewind,        // ms held
  fast,          // key: 0 Tab, 1 the assist key; ms held
  controls,      // F4 window: ops (number of editing steps), seed (their choice), close: how it closes
  resize,        // w, h
  click,         // which: index of a button of the window as drawn now
  close_game,    // the window's close box
  online,        // op: see kOnlineOps; stage and how for leaving
  invite,        // a second launcher delivers the other host's invitation
  damage,        // file: see kSettingsFiles; kind: 0 truncated, 1 FIFO, 2 folder, 3 random bytes,
                 // 4 no one may read it
  relaunch,      // quits the launcher and starts it again
  replay_wide,   // re-runs a recorded replay whose view is wider than the picture unit shows
  last_frames,   // a training fight left to end by itself; key: 0 Escape, 1 B, pressed `before` ms
                 // before its last frame and held `hold` ms
  count
};

// What lead_in does once both fighters are confirmed.
enum LeadInThen : int {
  kThenControls,
  kThenSlotLoad,
  kThenSlotSave,
  kThenPause,
  kThenFullscreen,
  kThenResize,
  kThenRewind,
  kThenFast,
  kThenClose,
  kThenQueuedLoad,
  kThenNothing,
  kThenCount
};

enum Hotkey : int { kFullscreen, kPause, kScaleUp, kScaleDown, kDisplayPerf, kEscape, kHotkeyCount };

enum OnlineOp : int {
  kOnlineHost,      // we host (our room, the other host joins through the relay)
  kOnlineJoin,      // the other host hosts and we join through the relay
  kOnlineLeave,     // we leave at a stage: 0 lobby open, 1 code made, 2 connected, 3 confirmed
  kOnlinePeerLeave, // the other host leaves
  kOnlineConfirm,   // both confirm: the match runs to its end
  kOnlineOpCount
};

extern const char* const kSettingsFiles[];
extern const int kSettingsFileCount;

struct Action {
  Act act = Act::wait;
  int v[4] = {0, 0, 0, 0};
  bool operator==(const Action& o) const;
};

Action draw_action(uint64_t seed, uint64_t k);
std::string action_text(const Action& a);
// False when the text is not an action's.
bool parse_action(const std::string& text, Action* out);

// A walk's record: a "# seed S" line, then "k<TAB>action" per step. The seed also steers the
// choices inside actions (who hosts a room, the relay's losses, the keys of a fight), so a
// replay of the record runs with it.
std::string record_header(uint64_t seed);
// The actions of a record, and its seed when it names one (*seed is left alone otherwise);
// false, with the line in *bad, at a line that is neither an action, a comment nor empty.
bool read_record(std::istream& in, std::vector<Action>* out, uint64_t* seed, std::string* bad);
// The seed in a record's file name as the driver writes it ("seed-S.actions"); false otherwise.
bool seed_of_record_name(const std::string& path, uint64_t* seed);

// A small generator for the choices inside one action, seeded from it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next();
  int below(int n) { return n <= 1 ? 0 : static_cast<int>(next() % static_cast<uint64_t>(n)); }
  int range(int lo, int hi) { return lo + below(hi - lo + 1); }

 private:
  uint64_t s_;
};

}  // namespace soak
