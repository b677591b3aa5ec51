// The checks a soak makes after every action: the present cadence (from the X server's damage
// events, so a window that stopped presenting is seen whatever the game thinks of itself, and
// from the game's own hitch and session-health lines), sanitizer reports and unexpected lines in
// the logs, resources that grow without bound, and files in the game folder that no one should
// have written. Each check returns the text of what it found, empty when all is well.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proc_table.h"
#include "x_display.h"

namespace soak {

struct Limits {
  int gap_ms = 100;         // the most the game's frame loop may go between presents
  int hard_gap_ms = 300;    // ... at a match hand-off
  int refresh_ms = 500;     // a window that shows the same picture draws it again this often
  int startup_ms = 4000;    // how long after a game window appears its start-up lasts
  int display_ms = 1000;    // the most a change of the window's size or mode may take
  int handoff_ms = 4000;    // the most a match hand-off may go without a picture on the screen:
                            // the combat module's start and its lead-in of 120 frames, which
                            // draws none (2 s when nothing else runs)
  int exit_ms = 20000;      // how long a session that Escape ends may take to wind down once it
                            // stops presenting (a sanitizer build's leak check takes seconds)
  int jitter_ms = 120;       // what a loaded machine adds to a gap beyond the waiting the
                            // scheduler counts (page faults, a starved helper thread, the X
                            // server's queue)
  uint64_t rss_slack_kib = 160 * 1024;
  unsigned fd_slack = 32;
  unsigned thread_slack = 16;
  int warmup_ms = 60000;    // resources seen in this time after a start are the baseline
  int handback_margin_ms = 3;  // a key the X server gave the game window this little before the
                               // window's title went back to the game host's may have reached
                               // the host after it took in the window's events, which it does
                               // just before it sets the title (the server's times are whole
                               // milliseconds); what kept the server or the host's main thread
                               // from running then is added (LateKey::busy_ms)
};

uint64_t now_ms();

// What kept the processes that make a picture from presenting without any fault of theirs:
// the game's frame-loop thread running (its frames' work takes what it takes on a busy machine)
// or waiting for a CPU, and the X server, which serves every client's drawing in turn, busy or
// waiting. A frame loop that slept or blocked through a gap has no such excuse. Samples the
// scheduler's figures whenever the soak looks.
class Starvation {
 public:
  // all_threads: every thread of the process (the X server); otherwise its main thread.
  void track(pid_t pid, bool on, bool all_threads = false);
  void sample(uint64_t now);
  // Totals at a time, as sample() takes them (nanoseconds summed over the threads).
  void record(uint64_t at, uint64_t waiting_ns, uint64_t running_ns = 0);
  // Milliseconds of a gap between from and to that these explain: the waiting counts two and a
  // half times (the scheduler counts only the waiting, not what it cost afterwards: cold caches,
  // a lock holder put aside), the running once; an upper bound from the samples around it.
  uint64_t waited(uint64_t from, uint64_t to) const;
  // The waiting alone, an upper bound the same way.
  uint64_t waiting(uint64_t from, uint64_t to) const;

 private:
  struct Sample {
    uint64_t at;
    uint64_t waiting_ns, running_ns;
  };
  // Nanoseconds waiting and running between the samples around from and to.
  std::pair<uint64_t, uint64_t> spent(uint64_t from, uint64_t to) const;
  struct Process {
    pid_t pid;
    bool all_threads;
    std::map<pid_t, std::pair<uint64_t, uint64_t>> last;  // by thread: waiting, running
  };
  std::vector<Process> processes_;
  uint64_t waiting_ns_ = 0, running_ns_ = 0;
  std::vector<Sample> samples_;
};

class PresentCadence {
 public:
  // origin: the soak time findings count from.
  explicit PresentCadence(const Limits& limits, uint64_t origin = now_ms()) : limits_(limits), origin_(origin) {}
  // A new window to watch: its first presents are its start-up.
  void new_window(uint64_t now);
  void no_window();
  bool watching() const { return watching_; }
  // A match started or ended about now; held_since: when a pause key that holds the match's
  // lead-in was pressed before the soak saw the hand-off (0: none was).
  void handoff(uint64_t now, uint64_t held_since = 0);
  // The player changed the window's size or mode about now (fullscreen, a scale step, a drag).
  void display_change(uint64_t now);
  // A state load or a rewind in a match about now: a state from the match's lead-in shows no
  // picture until the fight starts again, as the hand-off does.
  void state_load_in_match(uint64_t now);
  // The player pressed the pause key about now: a lead-in it holds draws nothing for longer.
  void pause_key(uint64_t now);
  // Feeds the server times of new presents; returns a finding or empty.
  std::string feed(const std::vector<uint32_t>& server_ms, uint64_t now, const Starvation& starvation);
  // A window that has not presented for too long now.
  std::string overdue(uint64_t now, const Starvation& starvation);
  // Judges the gaps still waiting for their settle time (when a window goes away).
  std::string flush(const Starvation& starvation);

  // The longest a window may go without a present between from and to, and why: on the
  // screen (a window draws a picture that did not change only now and then) or in the game's
  // own count of its presents.
  enum class Scale { screen, game };
  struct Allowance {
    uint64_t ms;
    const char* why;  // null: the plain limit (with what a busy machine explains)
  };
  Allowance allowance(uint64_t from, uint64_t to, const Starvation& starvation, Scale scale) const;
  // The longest gap between presents seen within [from, to]; -1 when the window was not
  // watched all that time.
  int64_t longest_gap_within(uint64_t from, uint64_t to) const;

  uint64_t presents() const { return count_; }
  // The soak time of the last present seen; 0 before the first.
  uint64_t last_present() const { return last_; }
  // An X server time on the soak's clock, as the presents place it; 0 before the first.
  uint64_t soak_time(uint32_t server_ms) const {
    return have_offset_ ? static_cast<uint64_t>(static_cast<int64_t>(server_ms) + offset_) : 0;
  }
  // The time the window was drawn while counting is on: each gap between two presents counts up
  // to kDrawnStepMs, as the game counts the time its window notices are shown. The game counts a
  // frame it draws without presenting it too (an unchanged picture), so this is never more.
  void count_drawn(bool on);
  uint64_t drawn_ms() const { return drawn_; }
  static constexpr uint64_t kDrawnStepMs = 100;
  // How many of these presents (server times, not yet fed) the soak would place from `since` on;
  // all of them while it has no clock of the window's yet.
  int presents_from(const std::vector<uint32_t>& server_ms, uint64_t since) const;
  uint64_t excused() const { return excused_; }
  uint64_t longest_gap() const { return longest_; }

 private:
  std::string judge(uint64_t from, uint64_t to, bool ongoing, const Starvation& starvation);
  // How much later than at + span a lead-in that began at `at` may end by `to`: every pause key
  // pressed from `from` on while it may still run can hold it, up to the press (a pause lifted
  // there leaves at most a whole lead-in to run); one still held holds it past `to`.
  uint64_t held_by_pauses(uint64_t at, uint64_t span, uint64_t to, uint64_t from) const;
  static constexpr uint64_t kSettleMs = 1500;  // how long after a gap a hand-off may still explain it

  const Limits& limits_;
  uint64_t origin_;            // times in findings count from here
  bool watching_ = false;
  uint64_t window_ms_ = 0;     // when the window appeared
  int64_t offset_ = 0;         // soak time minus server time, at its smallest
  bool have_offset_ = false;
  uint64_t last_ = 0;          // soak time of the last present
  uint64_t count_ = 0;
  bool counting_drawn_ = false, drawn_from_next_ = false;
  uint64_t drawn_ = 0;
  uint64_t excused_ = 0;
  uint64_t longest_ = 0;
  struct Handoff {
    uint64_t at, held_since;
  };
  std::vector<Handoff> handoffs_;
  std::vector<uint64_t> display_changes_, match_loads_, pauses_;
  std::vector<std::pair<uint64_t, uint64_t>> pending_;  // gaps over the limit, not yet judged
  std::vector<uint64_t> history_;                       // recent presents, oldest first
};

// A key (Escape or B) pressed in a training fight's last frames, and what followed.
struct LateKey {
  bool escape = false;
  uint32_t key_at = 0;        // X server time the game window was given the key; 0: not seen
  uint32_t hand_back_at = 0;  // X server time the game host took its window back; 0: not seen
  bool game_ended = false;    // the game ended after it
  bool main_menu = false;     // the game shows its main menu
  bool select = false;        // the training mode's Japanese select came back
  uint64_t busy_ms = 0;       // how long the X server ran or waited, and the host's main thread
                              // waited, around the key and the hand-back
};
// When the game host took its window back after a match: the X server time of the first title of
// the host's own (game_prefix) given after one that is not, from `since` on; 0 when none was seen.
// A title read later than it was given (it had changed again), or not read at all (empty: the
// window went away), makes this earlier, never later.
uint32_t hand_back_at(const std::vector<TitleMark>& titles, const std::string& game_prefix, uint32_t since);
// A key the fight read leaves the fight, and one it did not read is dropped at the hand-back:
// either way the select comes back and the game goes on. A key given after the hand-back, or too
// close before it to tell, is the select's: Escape ends the game and B goes back to the main menu.
// The fault, empty when there is none; *timing says when the key came.
std::string judge_late_key(const LateKey& k, const Limits& limits, std::string* timing);

// Whether a settings file that is there cannot be read as a file (a folder, a FIFO, one that
// cannot be opened for reading), as the soak finds it.
bool settings_file_unreadable(const std::string& path);
// Whether a game host's line says that the config.ini at path is not read.
bool says_config_ini_unread(const std::string& line, const std::string& path);

// Which session the soak's pause presses hold: the game host's, or the match's that the combat
// module runs (each match starts unpaused). The soak sees a match begin only once the combat
// module has made its window, and that takes the keys queued since the last select key: a
// paused game host starts no match, so a press the soak counted to the host when a match then
// begins went to the match.
class PauseModel {
 public:
  // The pause key pressed at `now`, to the game host or to a match.
  void press(bool match, uint64_t now);
  bool held(bool match) const { return match ? match_ : host_; }
  // The window went to a match (to_match) or came back; returns when the press that holds the
  // match was made, or 0.
  uint64_t handoff(bool to_match);
  // A state was loaded (a slot, a queued load, a rewind) in the game host's session. One loaded
  // while the pause key holds it shows only once it runs again: until then the machine's picture
  // is the loaded one and the window's the one presented before.
  void state_loaded() { host_stale_ = host_stale_ || host_; }
  bool host_picture_stale() const { return host_stale_; }

 private:
  bool host_ = false, match_ = false, host_stale_ = false;
  uint64_t host_since_ = 0;
};

// Lines a product writes that are faults whatever the walk did: sanitizer reports, a late
// present the product counted itself (unless what explains a gap of the screen explains it),
// a gap it counted while its window kept presenting, and a window session whose largest gap
// no hitch line explained.
class ProductLines {
 public:
  explicit ProductLines(const Limits& limits) : limits_(limits) {}
  // cadence: the presents of this product's window, when the soak watches it.
  std::string judge(const std::string& line, const PresentCadence* cadence, const Starvation& starvation, uint64_t now);

 private:
  static constexpr long kGameHitchLines = 20;  // the hitch lines a game window session prints at most
  const Limits& limits_;
  double explained_ms_ = 0;  // the largest hitch so far that was no fault
};

// Resident memory, descriptors and threads of one process, against what it used at first.
class ResourceTrack {
 public:
  void restart(uint64_t now) { *this = ResourceTrack(); started_ = now; }
  std::string sample(const std::string& who, const ProcSample& s, uint64_t now, const Limits& limits);
  std::string summary() const;

 private:
  uint64_t started_ = 0;
  ProcSample base_, peak_;
};

// The files the products may write into a game folder: every path relative to the folder
// that matches none of the rules, and transient files that outlived what made them.
struct FileRules {
  std::vector<std::string> patterns;  // regular expressions over the relative path
  std::vector<std::string> transient; // allowed only while the game host that writes them runs:
                                      // a match's copy of a save goes once the host's writes of
                                      // it have landed, which may be after the match
};
FileRules game_folder_rules();
FileRules peer_folder_rules();
std::string judge_folder(const std::string& folder, const FileRules& rules, bool writer_running);

// The entries of a folder and of the folders in it, by their path relative to it
// ("files/us_menu.state1"; folders too).
std::vector<std::string> list_folder(const std::string& folder);

// A kind of file the player's actions ask the products to keep in their folder (a regular
// expression over the relative path), and the action that asked.
struct AskedFile {
  std::string pattern;
  std::string why;
};
// Between the listings of a folder before and after a walk: every entry that is new and that no
// action asked for, and every entry that is gone; empty when there is none.
std::string judge_listing(const std::vector<std::string>& before, const std::vector<std::string>& after,
                          const std::vector<AskedFile>& asked);

// A file that remembers an image for the next start ("rom.cfg", "bios.cfg") names the image the
// player gave, if it is there at all; empty when it does.
std::string judge_remembered_image(const std::string& folder, const std::string& name, const std::string& given);

}  // namespace soak
