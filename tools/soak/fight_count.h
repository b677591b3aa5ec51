// What the fixture Japanese cartridge's battery save counts (the fights begun, in its first word)
// as far as the walk can follow it from the game's log: the values the save file may hold once
// the writes of the matches so far have landed.
//
// A local or training match starts from the file, adds one as its fight begins and leaves what it
// ends with in the file; an online match works on a copy of it. A savestate holds the save: a
// slot carries the count of the moment it was taken, and a load or a rewind puts a count back
// (a state from before the fight began begins it again). Where the log cannot tell the moment (a
// slot taken just as a fight began) every count the moment could have had is kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace soak {

class FightCount {
 public:
  // The events in the order of the game's log, each with the soak's time it was read at (a save
  // key with the time just before it was pressed). online: the match that runs is an online one.
  void fight_begun(uint64_t now, bool online);
  void slot_save_pressed(int slot, uint64_t now);
  // A slot file of the Japanese cartridge was written, or loaded into the running match.
  void slot_saved(int slot);
  void slot_loaded(int slot, uint64_t now, bool online);
  // A rewind in the running match.
  void rewound(uint64_t now, bool online);
  // The match returned to the game host.
  void match_ended();
  // A match's machine is known to run (it said something since its start).
  bool running() const { return running_.has_value(); }
  // The game ended: every write it was asked for has landed, and a save key it never took
  // never will be.
  void game_ended();

  // Whether the walk allows the count the file holds now that the writes have landed (a missing
  // file counts none); empty when it does, or when the walk lost track.
  std::string judge(uint32_t count) const;
  // The walk can no longer follow the count (a slot whose content it never saw was loaded), and
  // why; it follows again from the count a file shows.
  bool lost() const { return !lost_.empty(); }
  void lose_track(const std::string& why) { lose(why); }
  const std::string& lost_why() const { return lost_; }
  void resync(uint32_t count);
  // The counts the file may hold.
  const std::set<uint32_t>& file() const { return file_; }

 private:
  // A machine as the log leaves it: its count, and whether its fight has begun.
  using Machine = std::pair<uint32_t, bool>;
  using Machines = std::set<Machine>;
  struct Moment {
    uint64_t at;
    Machines machines;
  };
  void start_if_idle(uint64_t now, bool online);
  void now_is(uint64_t now, Machines machines);
  void lose(const std::string& why);

  std::set<uint32_t> file_ = {0};
  std::optional<Machines> running_;  // the running match's machine; none between matches
  bool online_ = false;
  std::vector<Moment> history_;  // what the running machine was since the game started
  size_t rewind_from_ = 0;       // the first moment a rewind can go back to
  std::map<int, Machines> slots_;
  std::map<int, std::vector<uint64_t>> presses_;  // save keys no slot file answered yet
  std::string lost_;
};

}  // namespace soak
