// One seed's walk over the real products: a game folder as a player has it with the fixture
// launcher, game host and combat module, a second game host for online play behind a lossy
// relay, a private X server, and the checks that run after every action.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fight_count.h"
#include "proc_table.h"
#include "soak_checks.h"
#include "walk.h"
#include "x_display.h"

namespace tessel::test {
class XvfbServer;
class DebugClient;
}  // namespace tessel::test
namespace quor::test {
class LossyRelay;
}

namespace soak {

struct Products {
  std::string launcher, host, module, jp_rom, us_rom, bios, rendezvous;
  uint16_t rendezvous_port = 0;  // 0: the build names no rendezvous server
  bool sanitized = false;
};

struct RunConfig {
  Products products;
  std::string work;  // the folder the run's folders go into
  Limits limits;
  bool verbose = false;
};

// A check that failed, or an action that could not be carried out.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the game host reports about itself (quor_status).
struct GameStatus {
  bool ok = false;
  int state = -1;
  bool active = false;
  std::string battle_mode;
  bool lobby = false;
  bool network_ready = false;
  std::string invitation;
  std::string online_status;
  bool ready[2] = {false, false};
};

struct KeyModel;

struct Checks {
  Starvation starvation;
  // Apart: the first X server, and the game host's main thread, whose run-queue waits alone
  // can hold a key or a title back at a hand-back.
  Starvation xserver, game_thread;
};

class SoakRun {
 public:
  SoakRun(const RunConfig& config, uint64_t seed);
  ~SoakRun();
  SoakRun(const SoakRun&) = delete;
  SoakRun& operator=(const SoakRun&) = delete;

  void setup();
  void act(const Action& a);
  // The checks after an action.
  void check();
  // Ends every process the orderly way and checks that nothing is left behind.
  void finish();
  std::string report() const;
  std::string phase_text();
  const std::string& folder() const { return run_dir_; }
  // Pictures of the window judged against the game's frame so far, and the time that took.
  int pictures_judged() const { return pictures_judged_; }
  uint64_t picture_ms() const { return picture_ms_; }

 private:
  struct Game;
  struct Launcher;

  // Waiting, with every process watched while it lasts.
  void sleep_ms(int ms);
  template <class F>
  bool wait_until(F done, int timeout_ms);
  void pump();
  void reap();
  void on_game_line(Game& g, const std::string& line);
  // The fights the game's Japanese save counts, from its lines.
  void follow_fights(Game& g, const std::string& line);
  // Once the game has ended: its Japanese save counts what the walk's matches left.
  void settle_saves();
  std::vector<std::string> environment(const std::string& display) const;
  void on_launcher_line(Launcher& l, const std::string& line);

  // The launcher and the game it starts.
  void start_launcher(bool with_files);
  void quit_launcher();
  void launch_game();
  void launch_game_once();
  void ensure_game();
  void end_game_by(const char* how);
  bool game_running() const;
  void attach_game(pid_t pid);
  void watch_presents(Game& g);
  // Whether the window shows the frame the game says it presented (outside matches, where the
  // window is the game host's own).
  void check_picture(Game& g);
  void forget_game();
  void await_game_exit(int timeout_ms);

  // Input to the game window.
  void focus_game();
  void press(int player, unsigned mask, int hold_ms);
  void tap_key(const std::vector<std::string>& chord, int hold_ms = 60);
  void press_escape();
  // The pause key, to the focused window; the game's cadence knows a lead-in may be held.
  // Returns when it was pressed.
  uint64_t tap_pause();
  // A debug-server command, noted for the report.
  std::string command(Game& g, const std::string& json, int timeout_ms = 30000);
  void scripted(Game& g, unsigned p1, unsigned p2 = 0);
  GameStatus status(Game& g);
  bool in_match(const Game& g) const;
  int menu_item();

  // Where the player goes.
  void goto_menu();
  void unpause();
  void try_way_out(int tries);
  void release_hold();
  bool enter_mode(int mode);
  void play_out(int timeout_ms);
  void lead_in(int mode, int then, int delay_ms);
  void do_then(int then);
  void do_controls(int ops, int seed, int close, int min_open_ms = 0);
  // A picture of the game window taken after it presented three times more.
  bool settled_picture(Picture* shot);
  void close_controls_window();
  void do_click(int which);
  // Both game hosts' online matches run the same qualification length.
  void same_qualification();
  void do_online(int op, int stage, int how);
  void do_invite();
  void do_damage(int file, int kind);
  void do_relaunch();
  void do_replay_wide();
  void do_slot(bool load, int n);
  void do_last_frames(int key, int before_ms, int hold_ms);
  void do_queued_slot(bool load, int n);

  // The second game host.
  void ensure_peer();
  void peer_lobby();
  void stop_peer();
  // Hosts a room on 127.0.0.1 and returns its invitation link.
  std::string host_link(Game& g, const char* name);
  std::string through_relay(const std::string& link);

  // The files the walk's actions ask the products to keep in the game folder.
  void ask(const std::string& pattern, const std::string& why);
  void ask_state(int slot);

  void expect_game_exit(int code, bool required, int timeout_ms);
  // What the walk did, with times, for the report of a failure.
  void note(const std::string& what);
  std::string notes() const;

  RunConfig config_;
  uint64_t seed_;
  std::string run_dir_, game_dir_, peer_dir_, out_dir_, runtime_dir_;
  std::string mark_;
  std::unique_ptr<tessel::test::XvfbServer> xvfb_, xvfb2_;
  XDisplay x_, x2_;
  std::unique_ptr<Launcher> launcher_;
  std::unique_ptr<Game> game_;
  bool way_out_closed_panel_ = false;  // the last way out tried was F4 on a controls window seen
  std::unique_ptr<Game> peer_;
  std::unique_ptr<quor::test::LossyRelay> relay_;
  pid_t rendezvous_ = -1;
  std::unique_ptr<KeyModel> keys_;
  Checks checks_;
  FightCount fights_;
  std::vector<std::pair<pid_t, int>> reaped_;  // exit codes of our children
  struct ExitRule {
    bool active = false;
    bool required = false;
    int code = 0;
    uint64_t deadline = 0;
  } exit_rule_;
  uint16_t game_port_ = 0;
  int launches_ = 0;
  int invites_ = 0;
  int select_without_mode_ = 0;  // checks in a row that saw state 11 without the selection mode
  int64_t select_without_mode_frame_ = 0;  // the game's frame at the first of them
  int replays_ = 0;
  int pictures_judged_ = 0;
  uint64_t picture_ms_ = 0;
  int launcher_starts_ = 0;
  std::string last_action_;
  uint64_t last_sample_ms_ = 0;
  uint64_t started_ms_ = 0;
  std::vector<std::string> notes_;
  std::vector<std::string> listing_before_;  // the game folder as the walk found it
  std::vector<AskedFile> asked_;
};

}  // namespace soak
