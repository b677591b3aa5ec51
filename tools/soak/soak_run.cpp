#include "soak_run.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/xvfb_server.h"
#include "key_model.h"
#include "picture_check.h"
#include "platform/file_digest.h"
#include "platform/json_reader.h"
#include "product/joincode/join_code.h"
#include "product/lossy_relay.h"
#include "session/debug_client.h"
#include "session/process_runner.h"
#include "session/serving_child.h"
#include "ui_finder.h"

namespace soak {

namespace fs = std::filesystem;
using tessel::test::contains;

namespace {

constexpr char kGameTitle[] = "Velkan Quor: Tarnhold (US)";
constexpr char kLauncherTitle[] = "Velkan QUOR Orvane / Tarnhold - PC Launcher";
constexpr char kInviteBoxTitle[] = "Velkan QUOR invitation";
constexpr char kLaunchDone[] = "quorgate: Game closed.";
constexpr char kLaunchFailed[] = "quorgate: The game closed unexpectedly (code ";

// The keys of the game window's hotkeys that config.ini binds for the walk (scale steps are
// unbound by default).
constexpr char kConfigIni[] =
    "[KeyMap]\nWindowBigger = Ctrl+PageUp\nWindowSmaller = Ctrl+PageDown\n[Launcher]\nassist_tools = 1\n";

std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void write_picture(const Picture& p, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "P6 " << p.width << " " << p.height << " 255\n";
  out.write(reinterpret_cast<const char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
}

// Where a process's main thread stands, from gdb when there is one.
std::string main_thread_stack(pid_t pid) {
  if (pid <= 0 || ::access("/usr/bin/gdb", X_OK) != 0) return {};
  const std::string out = "/tmp/soak-stack-" + std::to_string(::getpid()) + ".txt";
  const std::vector<std::string> args = {"/usr/bin/timeout", "20", "/usr/bin/gdb", "-p", std::to_string(pid), "-batch",
                                         "-ex", "bt 30"};
  std::vector<char*> argv;
  std::vector<std::string> copy(args);
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string text = slurp_file(out);
  ::unlink(out.c_str());
  std::string frames;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("#", 0) == 0) frames += "    " + line + "\n";
  }
  return frames;
}

// The frames a game host presented, over a connection of their own: a frame's reply is a few
// hundred kilobytes, read in large pieces (the game host serves one client at a time).
class FrameReader {
 public:
  ~FrameReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Only to a listener of process pid's, before and after the connection is made.
  bool open(pid_t pid, uint16_t port) {
    const std::vector<unsigned long> before = tessel::test::sockets_held_by(pid, tessel::test::Transport::tcp, port);
    if (before.empty()) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           tessel::test::sockets_held_by(pid, tessel::test::Transport::tcp, port) == before;
  }
  // The picture the game presented last; false when it gives none within timeout_ms.
  bool frame(Picture* out, int timeout_ms) {
    static const char kAsk[] = "{\"cmd\":\"presentation_screenshot\"}\n";
    if (::send(fd_, kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kAsk - 1)) return false;
    std::string reply;
    const uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
    char chunk[65536];
    while (reply.empty() || reply.back() != '\n') {
      const uint64_t now = now_ms();
      pollfd p{fd_, POLLIN, 0};
      if (now >= end || ::poll(&p, 1, static_cast<int>(end - now)) <= 0) return false;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      reply.append(chunk, static_cast<size_t>(n));
    }
    return read_frame_reply(reply, out);
  }

 private:
  int fd_ = -1;
};

// The processes the soak starts keep none of its connections: a debug connection a child holds
// open would keep the game host's one-client server busy once the soak has let go of it.
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                  const std::vector<std::string>& env) {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(d);
  }
  return tessel::test::start_process(program, args, folder, env);
}

const tessel::JsonValue* member(const tessel::JsonValue& doc, const char* key) { return doc.find(key); }

bool json_bool(const tessel::JsonValue& doc, const char* key) {
  const tessel::JsonValue* v = member(doc, key);
  return v != nullptr && v->kind == tessel::JsonValue::kBoolean && v->boolean != 0;
}

std::string json_string(const tessel::JsonValue& doc, const char* key) {
  const tessel::JsonValue* v = member(doc, key);
  return v != nullptr && v->kind == tessel::JsonValue::kString ? v->text : std::string();
}

}  // namespace

struct SoakRun::Launcher {
  pid_t pid = -1;
  std::string out;
  LogTail err;
  ProductLines lines;
  ResourceTrack res;
  XWindow window = 0;
  int button_x = -1, button_y = -1;
  bool quitting = false;
  explicit Launcher(const Limits& l) : lines(l) {}
};

struct SoakRun::Game {
  std::string who;
  pid_t pid = -1;
  uint16_t port = 0;
  tessel::test::DebugClient client;
  bool connected = false;
  LogTail log, out;
  ProductLines lines;
  ResourceTrack res;
  XWindow window = 0;
  std::string folder;
  int matches_started = 0, matches_ended = 0;
  bool served = false;      // said it serves its observe port
  bool port_taken = false;  // said it could not have it
  // What the soak's pause presses hold: the game host's own session, or the combat module's.
  PauseModel pauses;
  bool match_now = false;  // the combat module holds the window
  // Where its last presentation line put the picture (all 0: not said yet).
  PictureLayout picture;
  std::string title;
  bool refused_online = false;  // the online start-up stopped, as it must on differing saves
  // A slot key that did nothing: the window says why over the picture for a few hundred frames,
  // up to notice_until (-1: none said; pending: said, its frame not read yet).
  bool notice_pending = false;
  int64_t notice_until = -1;
  // The game said its config.ini cannot be read; the window says so across its top for a while
  // of drawn time, up to the cadence's drawn_ms() of notice_drawn_until.
  bool config_ini_unread_said = false;
  uint64_t notice_drawn_until = 0;
  // Matches start from the select the game's last "jp_entry:" line opened; an online match's
  // title is neither a training's nor a local one's.
  bool select_online = false;
  uint64_t match_presents_from = 0;    // the presents seen when it began
  uint64_t fight_line_at = 0;          // when the last fight began, by the game's line
  bool fight_training = false;
  XDisplay* x = nullptr;  // the X server its window is on
  std::string display;
  PresentWatch presents;
  PresentCadence cadence;
  Game(std::string name, const Limits& l, uint64_t origin) : who(std::move(name)), lines(l), cadence(l, origin) {}
};

SoakRun::SoakRun(const RunConfig& config, uint64_t seed)
    : config_(config), seed_(seed), started_ms_(now_ms()) {}

SoakRun::~SoakRun() {
  relay_.reset();
  // Whatever is still running was started by this run: end it by its id (the X server last,
  // with the connections to it).
  for (pid_t pid : processes_marked(mark_)) {
    if (command_of(pid).rfind("/usr/bin/Xvfb", 0) != 0) ::kill(pid, SIGKILL);
  }
  reap();
}

void SoakRun::setup() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  run_dir_ = config_.work + "/seed-" + std::to_string(seed_);
  std::error_code ec;
  fs::remove_all(run_dir_, ec);
  game_dir_ = run_dir_ + "/game";
  peer_dir_ = run_dir_ + "/peer";
  out_dir_ = run_dir_ + "/out";
  runtime_dir_ = run_dir_ + "/run";
  for (const std::string& d : {game_dir_ + "/files", out_dir_, run_dir_ + "/home"}) fs::create_directories(d);
  ::mkdir(runtime_dir_.c_str(), 0700);
  mark_ = "QUOR_SOAK_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(seed_);
  ::setenv("QUOR_SOAK_RUN", mark_.substr(mark_.find('=') + 1).c_str(), 1);

  // The game folder as a player has it: launcher, game host and combat module side by side,
  // the player's files in a folder of their own.
  const Products& p = config_.products;
  fs::copy_file(p.launcher, game_dir_ + "/quorgate");
  fs::copy_file(p.host, game_dir_ + "/quorhost");
  fs::copy_file(p.module, game_dir_ + "/libquorduel.so");
  fs::copy_file(p.us_rom, game_dir_ + "/files/us_menu.gba");
  fs::copy_file(p.jp_rom, game_dir_ + "/files/jp_fixture.gba");
  fs::copy_file(p.bios, game_dir_ + "/files/test_bios.bin");
  std::string bios_sha1;
  if (!tessel::platform::file_digest_hex(p.bios, tessel::platform::DigestAlgorithm::sha1, &bios_sha1)) {
    throw Failure("cannot read " + p.bios);
  }
  write_text(game_dir_ + "/game.toml", "[bios]\nsha1 = \"" + bios_sha1 + "\"\n");
  write_text(game_dir_ + "/config.ini", kConfigIni);
  listing_before_ = list_folder(game_dir_);

  // The second game host (and the replays a developer runs) draw on an X server of their own,
  // so that what they ask of theirs never holds up the first game's presents.
  xvfb_ = std::make_unique<tessel::test::XvfbServer>("1280x1024x24");
  xvfb2_ = std::make_unique<tessel::test::XvfbServer>("1280x1024x24");
  if (xvfb_->display().empty() || xvfb2_->display().empty()) throw Failure("Xvfb did not start");
  checks_.starvation.track(xvfb_->pid(), true, true);
  checks_.starvation.track(xvfb2_->pid(), true, true);
  checks_.xserver.track(xvfb_->pid(), true, true);
  std::string why;
  if (!x_.open(xvfb_->display(), &why) || !x2_.open(xvfb2_->display(), &why)) throw Failure(why);
  keys_ = std::make_unique<KeyModel>();
  if (p.rendezvous_port != 0) {
    const std::string out = run_dir_ + "/rendezvous";
    fs::create_directories(out);
    rendezvous_ = start_child(p.rendezvous, {p.rendezvous, "--port", std::to_string(p.rendezvous_port)},
                                              out, {"QUOR_SOAK_RUN=" + mark_.substr(mark_.find('=') + 1)});
  }
  start_launcher(true);
}

std::vector<std::string> SoakRun::environment(const std::string& display) const {
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const std::string home = run_dir_ + "/home";
  return {"DISPLAY=" + display,
          "SDL_VIDEODRIVER=x11",
          "SDL_AUDIODRIVER=dummy",
          "SDL_RENDER_DRIVER=software",
          "HOME=" + home,
          "XDG_RUNTIME_DIR=" + runtime_dir_,
          "XDG_CACHE_HOME=" + home + "/.cache",
          "PATH=/usr/bin:/bin",
          // The X libraries that SDL unloads keep what they allocated: a leak check at exit
          // cannot tell that from a leak of ours in these windowed programs.
          "ASAN_OPTIONS=detect_leaks=0",
          std::string("LSAN_OPTIONS=") + (lsan != nullptr ? lsan : ""),
          "UBSAN_OPTIONS=print_stacktrace=1",
          mark_};
}

// ----- waiting -------------------------------------------------------------------------------

void SoakRun::sleep_ms(int ms) {
  const uint64_t end = now_ms() + static_cast<uint64_t>(std::max(ms, 0));
  for (;;) {
    pump();
    const uint64_t now = now_ms();
    if (now >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(15, end - now)));
  }
}

template <class F>
bool SoakRun::wait_until(F done, int timeout_ms) {
  const uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    pump();
    if (done()) return true;
    if (now_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

void SoakRun::reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reaped_.emplace_back(pid, code);
  }
}

namespace {

bool take_exit(std::vector<std::pair<pid_t, int>>& reaped, pid_t pid, int* code) {
  for (auto it = reaped.begin(); it != reaped.end(); ++it) {
    if (it->first == pid) {
      *code = it->second;
      reaped.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

void SoakRun::pump() {
  reap();
  const uint64_t now = now_ms();
  // First: what the lines and presents read below are judged against must reach up to now.
  checks_.starvation.sample(now);
  checks_.xserver.sample(now);
  checks_.game_thread.sample(now);
  int code = 0;
  if (launcher_ && launcher_->pid > 0 && take_exit(reaped_, launcher_->pid, &code)) {
    if (!launcher_->quitting || code != 0) {
      throw Failure("the launcher ended with code " + std::to_string(code) + (launcher_->quitting ? "" : " on its own"));
    }
    launcher_->pid = -1;
  }
  if (peer_ && peer_->pid > 0 && take_exit(reaped_, peer_->pid, &code)) {
    throw Failure("the second game host ended with code " + std::to_string(code) + " on its own");
  }
  if (rendezvous_ > 0 && take_exit(reaped_, rendezvous_, &code)) {
    throw Failure("the rendezvous server ended with code " + std::to_string(code));
  }
  if (launcher_) {
    for (const std::string& line : launcher_->err.fresh_lines()) on_launcher_line(*launcher_, line);
  }
  for (Game* g : {game_.get(), peer_.get()}) {
    if (g == nullptr) continue;
    // The combat module names the window it borrows after the match: a hand-off either way.
    if (g->pid > 0 && g->window != 0) {
      std::string title = g->x->title(g->window);
      if (title.empty()) {
        // The window went away: SDL makes a new one when a renderer needs other window flags.
        const XWindow now_shown = g->x->find_window_of(g->pid);
        if (now_shown != 0 && now_shown != g->window) {
          note(g->who + " shows a new window");
          g->window = now_shown;
          g->presents.watch(now_shown);
          g->cadence.handoff(now);
          title = g->x->title(now_shown);
        }
      }
      if (title != g->title) {
        note(g->who + " window title \"" + title + "\"");
        g->title = title;
      }
      const bool match = !title.empty() && title.rfind(kGameTitle, 0) != 0;
      if (!title.empty() && match != g->match_now) {
        g->match_now = match;
        const uint64_t held_since = g->pauses.handoff(match);
        if (held_since != 0) note(g->who + ": the match took the pause key pressed before its window showed");
        ++(match ? g->matches_started : g->matches_ended);
        if (match && g == game_.get()) {
          ask("game-us\\.sav\\.jp-local\\.sav(\\.prev-size\\.bak)?", "a match keeps the JP side's battery save");
        }
        if (match) {
          const bool local = title.find(" - Training") != std::string::npos || title.find(" - Local VS") != std::string::npos;
          if (g == game_.get() && local == g->select_online) {
            fights_.lose_track("a match titled \"" + title + "\" began from the " +
                               (g->select_online ? "online" : "local") + " select");
          }
          g->match_presents_from = g->cadence.presents();
        }
        g->cadence.handoff(now, held_since);
      }
    }
    for (const std::string& line : g->log.fresh_lines()) on_game_line(*g, line);
    if (!g->out.path().empty()) {
      for (const std::string& line : g->out.fresh_lines()) on_game_line(*g, line);
    }
  }
  for (Game* g : {game_.get(), peer_.get()}) {
    // While the game is being ended its window goes away: nothing to judge.
    if (g == nullptr || g->pid <= 0 || g->window == 0 || (g == game_.get() && exit_rule_.active)) continue;
    std::vector<uint32_t> times;
    g->presents.drain(&times);
    // A notice of the game host's window counts down while the host draws it.
    g->cadence.count_drawn(!g->match_now);
    std::string found = g->cadence.feed(times, now, checks_.starvation);
    if (found.empty()) found = g->cadence.overdue(now, checks_.starvation);
    if (!found.empty()) throw Failure(g->who + ": present cadence: " + found);
  }
  if (exit_rule_.active && exit_rule_.required && now > exit_rule_.deadline) {
    throw Failure("the game did not end in time after " + last_action_);
  }
  if (now - last_sample_ms_ >= 1000) {
    last_sample_ms_ = now;
    std::string found;
    if (launcher_ && launcher_->pid > 0) {
      found = launcher_->res.sample("launcher", sample_process(launcher_->pid), now, config_.limits);
    }
    for (Game* g : {game_.get(), peer_.get()}) {
      if (found.empty() && g != nullptr && g->pid > 0) {
        found = g->res.sample(g->who, sample_process(g->pid), now, config_.limits);
      }
    }
    if (!found.empty()) throw Failure(found);
  }
}

void SoakRun::on_launcher_line(Launcher& l, const std::string& line) {
  const std::string found = l.lines.judge(line, nullptr, checks_.starvation, now_ms());
  if (!found.empty()) throw Failure("launcher: " + found);
  int code = -1;
  if (line.rfind(kLaunchDone, 0) == 0) {
    code = 0;
  } else if (line.rfind(kLaunchFailed, 0) == 0) {
    code = std::atoi(line.c_str() + sizeof kLaunchFailed - 1);
  } else {
    return;
  }
  if (!exit_rule_.active) throw Failure("the game ended on its own with code " + std::to_string(code));
  if (code != exit_rule_.code) {
    throw Failure("the game ended with code " + std::to_string(code) + " where " + std::to_string(exit_rule_.code) +
                  " was due");
  }
  exit_rule_ = ExitRule();
  forget_game();
}

namespace {

// The slot of a "savestate_saved slot=N path=..." or "savestate_loaded slot=N path=..." line of
// the Japanese cartridge's slot files; 0 for any other line.
int jp_slot_of(const std::string& line, const char* head) {
  if (line.rfind(head, 0) != 0 || line.find("/jp_fixture.state") == std::string::npos) return 0;
  return std::atoi(line.c_str() + std::strlen(head));
}

}  // namespace

void SoakRun::on_game_line(Game& g, const std::string& line) {
  const PresentCadence* cadence = g.cadence.watching() ? &g.cadence : nullptr;
  const std::string found = g.lines.judge(line, cadence, checks_.starvation, now_ms());
  if (!found.empty()) throw Failure(g.who + ": " + found);
  const size_t at = line.find("local_vs: JP combat returned ");
  if (at != std::string::npos) {
    const int result = std::atoi(line.c_str() + at + 29);
    // 0: the match ended; 2: the player closed the window; -1 when an online match could not
    // start because the two saves differ (the other side then sees its opponent leave).
    const bool refused = g.refused_online;
    g.refused_online = false;
    if (result != 0 && result != 2 && !(result == -1 && refused)) {
      throw Failure(g.who + ": the combat module returned " + std::to_string(result));
    }
    if (result == 2 && (&g != game_.get() || !exit_rule_.active)) {
      throw Failure(g.who + ": the combat module saw a window close no one asked for");
    }
  }
  read_presentation_line(line, &g.picture);
  const std::string observe = "observe TCP on 127.0.0.1:" + std::to_string(g.port) + " ";
  if (line.find(observe + "(reads") != std::string::npos) g.served = true;
  if (line.find(observe + "could not start") != std::string::npos) g.port_taken = true;
  if (line.find("[tessel:runtime] savestate save (slot ") != std::string::npos &&
      line.find(") refused: ") != std::string::npos) {
    g.notice_pending = true;
  }
  if (line.find("[tessel:runtime] savestate load (slot ") != std::string::npos) g.notice_pending = true;
  // A state the game host loads puts its notice away (and may take the frame back before its
  // end); one a match loads (the Japanese cartridge's slots) leaves the host's notice, which shows
  // again with the host's frames once the match is over.
  const bool match_load = jp_slot_of(line, "savestate_loaded slot=") != 0 || g.match_now ||
                          (&g == game_.get() && fights_.running());
  if (!g.notice_pending && !match_load &&
      (line.rfind("savestate_loaded ", 0) == 0 || line.rfind("rewind_loaded ", 0) == 0 ||
       (line.rfind("observer_savestate_loaded ", 0) == 0 && line.find(" ok=1") != std::string::npos))) {
    g.notice_until = -1;
  }
  if (&g == game_.get()) follow_fights(g, line);
  // What the host window says across its top: the start's notice lasts 10 s of drawn time, a
  // failed rewrite's 5 s.
  if (says_config_ini_unread(line, game_dir_ + "/config.ini")) {
    g.config_ini_unread_said = true;
    g.notice_drawn_until = g.cadence.drawn_ms() + 10000 + PresentCadence::kDrawnStepMs;
  } else if (line.rfind("config.ini: ", 0) == 0 && line.find("the touch pad's settings are not saved") != std::string::npos) {
    g.notice_drawn_until = std::max(g.notice_drawn_until, g.cadence.drawn_ms() + 5000 + PresentCadence::kDrawnStepMs);
  }
  if (line.find("jp_online: JP starting states differ; use the same game build") != std::string::npos ||
      line.find("jp_online: Opponent left online room") != std::string::npos) {
    g.refused_online = true;
  }
}

void SoakRun::follow_fights(Game& g, const std::string& line) {
  const uint64_t now = now_ms();
  if (line.rfind("jp_entry: ", 0) == 0) {
    g.select_online = line.rfind("jp_entry: online lobby ", 0) == 0;
  } else if (line.rfind("jp_combat: native fighters ", 0) == 0) {
    g.fight_line_at = now;
    g.fight_training = line.find(", training,") != std::string::npos;
    fights_.fight_begun(now, g.select_online);
  } else if (const int saved = jp_slot_of(line, "savestate_saved slot=")) {
    fights_.slot_saved(saved);
  } else if (const int loaded = jp_slot_of(line, "savestate_loaded slot=")) {
    fights_.slot_loaded(loaded, now, g.select_online);
  } else if (line.rfind("rewind_loaded ", 0) == 0 && (fights_.running() || g.match_now)) {
    fights_.rewound(now, g.select_online);
  } else if (line.find("local_vs: JP combat returned ") != std::string::npos) {
    fights_.match_ended();
  }
}

void SoakRun::settle_saves() {
  // The game that ran has ended and finished its writes: what it still said is read first.
  if (game_) {
    for (const std::string& line : game_->log.fresh_lines()) on_game_line(*game_, line);
  }
  fights_.game_ended();
  const std::string path = game_dir_ + "/game-us.sav.jp-local.sav";
  uint32_t count = 0;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    const std::string bytes = slurp_file(path);
    if (bytes.size() < 4) throw Failure("the Japanese save " + path + " holds " + std::to_string(bytes.size()) + " bytes");
    for (int i = 3; i >= 0; --i) count = count << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    if (count == 0xFFFFFFFFu) count = 0;  // erased
  }
  if (fights_.lost()) {
    note("the walk follows the fights' count again from the save's " + std::to_string(count) + " (" +
         fights_.lost_why() + ")");
    fights_.resync(count);
    return;
  }
  const std::string found = fights_.judge(count);
  if (!found.empty()) throw Failure(found + " (" + path + ")");
  note("the Japanese save counts " + std::to_string(count) + " fights begun");
}

// ----- launcher and game ---------------------------------------------------------------------

void SoakRun::ask(const std::string& pattern, const std::string& why) {
  for (const AskedFile& a : asked_) {
    if (a.pattern == pattern) return;
  }
  asked_.push_back({pattern, why});
}

void SoakRun::start_launcher(bool with_files) {
  ask("launcher-settings\\.ini", "the launcher keeps its settings");
  launcher_ = std::make_unique<Launcher>(config_.limits);
  Launcher& l = *launcher_;
  l.out = run_dir_ + "/launcher-" + std::to_string(++launcher_starts_);
  fs::create_directories(l.out);
  std::vector<std::string> args = {game_dir_ + "/quorgate"};
  if (with_files) {
    for (const char* f : {"--rom", "us_menu.gba", "--jp-rom", "jp_fixture.gba", "--bios", "test_bios.bin"}) {
      args.push_back(f[0] == '-' ? std::string(f) : game_dir_ + "/files/" + f);
    }
  }
  std::vector<std::string> env = environment(xvfb_->display());
  // What the launcher hands on to the game it starts: the observe server the walk drives and
  // reads the game through, and the game's own present log.
  if (game_port_ == 0) game_port_ = tessel::test::random_port();
  env.push_back("TESSEL_TCP_OBSERVE=" + std::to_string(game_port_));
  env.push_back("TESSEL_PRESENT_CADENCE=1");
  env.push_back("TESSEL_PRESENT_CADENCE_DUMP=" + out_dir_ + "/present_cadence.csv");
  l.pid = start_child(game_dir_ + "/quorgate", args, l.out, env);
  l.err = LogTail(l.out + "/.stderr");
  l.res.restart(now_ms());
  if (!wait_until([&] { return (l.window = x_.find_window_of(l.pid)) != 0; }, 30000)) {
    throw Failure("the launcher shows no window");
  }
}

void SoakRun::quit_launcher() {
  if (!launcher_ || launcher_->pid <= 0) return;
  if (game_running()) end_game_by("close");
  launcher_->quitting = true;
  const pid_t pid = launcher_->pid;
  // A player clicks the close box again when the first click seems lost.
  uint64_t next_click = 0;
  if (!wait_until(
          [&] {
            if (launcher_->pid <= 0) return true;
            if (now_ms() >= next_click) {
              if (const XWindow w = x_.find_window_of(pid); w != 0) {
                note("close box of the launcher");
                x_.request_close(w);
              }
              next_click = now_ms() + 3000;
            }
            return false;
          },
          15000)) {
    throw Failure("the launcher did not end after its close box (pid " + std::to_string(pid) + ")");
  }
  launcher_.reset();
}

bool SoakRun::game_running() const { return game_ && game_->pid > 0; }

void SoakRun::forget_game() {
  if (!game_) return;
  game_->client.close();
  checks_.starvation.track(game_->pid, false);
  checks_.game_thread.track(game_->pid, false);
  game_->pid = -1;
  game_->window = 0;
  game_->presents.watch(0);
  const std::string found = game_->cadence.flush(checks_.starvation);
  game_->cadence.no_window();
  if (!found.empty()) throw Failure("present cadence: " + found);
}

void SoakRun::launch_game() {
  for (int tries = 1;; ++tries) {
    launch_game_once();
    if (!game_->port_taken) return;
    // Another program holds the observe port the launcher hands on: this game is closed, and a
    // launcher started with another port launches the next.
    note("another program holds port " + std::to_string(game_port_) + "; the launcher starts again with another");
    if (tries == 20) throw Failure("no observe port could be had for the game host");
    if (!wait_until([&] { return (game_->window = x_.find_window_of(game_->pid)) != 0; }, 30000)) {
      throw Failure("the game host shows no window");
    }
    end_game_by("close");
    quit_launcher();
    game_port_ = tessel::test::random_port();
  }
}

void SoakRun::launch_game_once() {
  if (game_ && game_->pid <= 0) settle_saves();
  if (!launcher_ || launcher_->pid <= 0) start_launcher(false);
  Launcher& l = *launcher_;
  // The launcher shows itself again once a game has ended.
  if (!wait_until([&] { return (l.window = x_.find_window_of(l.pid)) != 0; }, 15000)) {
    throw Failure("the launcher did not show its window again");
  }
  Picture shot;
  Rect button;
  // A player moves the pointer onto the window to find the button.
  uint64_t next_motion = now_ms() + 5000;
  int motions = 0;
  const bool shown = wait_until(
      [&] {
        if (x_.capture(l.window, &shot) && find_launch_button(shot, &button)) return true;
        // SDL makes the window anew when the renderer it first tried needs other window flags.
        if (const XWindow now_shown = x_.find_window_of(l.pid); now_shown != 0 && now_shown != l.window) {
          note("the launcher shows a new window");
          l.window = now_shown;
          return false;
        }
        WindowBox b;
        if (now_ms() >= next_motion && x_.box(l.window, &b)) {
          note("the pointer moves over the launcher, whose Play page shows no Launch game button");
          x_.move_pointer(b.x + 100 + 37 * (motions % 7), b.y + 200 + 23 * (motions % 5));
          ++motions;
          next_motion = now_ms() + 3000;
        }
        return false;
      },
      30000);
  if (shown && motions > 0) note("the launcher drew its page once the pointer moved over it");
  if (!shown) {
    const std::string picture = run_dir_ + "/launcher.ppm";
    write_picture(shot, picture);
    throw Failure("the launcher offers no enabled Launch game button (its window: " + picture +
                  "); its main thread:\n" + main_thread_stack(l.pid));
  }
  pid_t host = -1;
  const bool started = wait_until(
      [&] {
        const std::vector<pid_t> kids = children_of(l.pid);
        if (!kids.empty()) {
          host = kids.front();
          return true;
        }
        WindowBox b;
        if (x_.box(l.window, &b)) x_.click(b.x + button.cx(), b.y + button.cy(), 1, 80);
        sleep_ms(250);
        return false;
      },
      15000);
  if (!started) throw Failure("a click on Launch game started no game\n" + l.err.tail(20));
  ++launches_;
  ask("last-game\\.log", "the launcher keeps the log of the game it started");
  ask("game-us\\.sav(\\.prev-size\\.bak)?", "the game keeps its battery save");
  ask("(rom|bios)\\.cfg", "the game remembers the images the player named");
  ask("assets(/orvane-selection\\.bin)?", "the game imports its selection art from the player's JP cartridge");
  attach_game(host);
}

void SoakRun::attach_game(pid_t pid) {
  game_ = std::make_unique<Game>("game host", config_.limits, started_ms_);
  Game& g = *game_;
  g.pid = pid;
  g.x = &x_;
  g.display = xvfb_->display();
  checks_.starvation.track(pid, true);
  checks_.game_thread.track(pid, true);
  g.port = game_port_;
  g.folder = game_dir_;
  g.log = LogTail(game_dir_ + "/last-game.log");
  g.res.restart(now_ms());
  // A game that ended meanwhile is told by the launcher's line: give it a moment to say so.
  auto fail = [&](const std::string& what) {
    sleep_ms(3000);
    throw Failure(what);
  };
  if (!wait_until([&] { return g.served || g.port_taken || g.pid <= 0; }, 90000)) {
    fail("the game host does not serve its observe port");
  }
  if (g.port_taken) return;  // launch_game starts it again elsewhere
  g.connected = tessel::test::connect_to_process(g.pid, g.port, g.client);
  if (!g.connected) fail("cannot connect to the game host's observe port");
  if (!wait_until([&] { return (g.window = x_.find_window_of(pid)) != 0; }, 30000)) fail("the game host shows no window");
  watch_presents(g);
  *keys_ = KeyModel::from_file(game_dir_ + "/controls.ini");
  focus_game();
}

void SoakRun::ensure_game() {
  if (!game_running()) launch_game();
}

void SoakRun::expect_game_exit(int code, bool required, int timeout_ms) {
  exit_rule_.active = true;
  exit_rule_.required = required;
  exit_rule_.code = code;
  exit_rule_.deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
}

void SoakRun::await_game_exit(int timeout_ms) {
  if (!wait_until([&] { return !game_running(); }, timeout_ms)) {
    throw Failure("the game did not end after " + last_action_);
  }
}

void SoakRun::end_game_by(const char* how) {
  if (!game_running()) return;
  expect_game_exit(0, true, 30000);
  if (std::strcmp(how, "escape") == 0) {
    focus_game();
    tap_key({"Escape"});
  } else {
    x_.request_close(game_->window);
  }
  await_game_exit(30000);
}

// ----- input ---------------------------------------------------------------------------------

void SoakRun::focus_game() {
  if (game_running() && game_->window != 0) x_.focus(game_->window);
}

void SoakRun::note(const std::string& what) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%8.3f  ", static_cast<double>(now_ms() - started_ms_) / 1000.0);
  notes_.push_back(stamp + what);
  if (config_.verbose) std::fprintf(stderr, "[soak %llu] %s\n", static_cast<unsigned long long>(seed_), notes_.back().c_str());
  if (notes_.size() > 400) notes_.erase(notes_.begin(), notes_.begin() + 200);
}

std::string SoakRun::notes() const {
  std::string out;
  const size_t from = notes_.size() > 60 ? notes_.size() - 60 : 0;
  for (size_t i = from; i < notes_.size(); ++i) out += "    " + notes_[i] + "\n";
  return out;
}

std::string SoakRun::command(Game& g, const std::string& json, int timeout_ms) {
  note(g.who + " <- " + json);
  return g.client.ask(json, timeout_ms);
}

void SoakRun::scripted(Game& g, unsigned p1, unsigned p2) {
  command(g, "{\"cmd\":\"quor_input\",\"p1\":" + std::to_string(p1) + ",\"p2\":" + std::to_string(p2) + "}");
}

uint64_t SoakRun::tap_pause() {
  const uint64_t at = now_ms();
  if (game_ != nullptr) game_->cadence.pause_key(at);
  tap_key({"Shift_L", "p"});
  return at;
}

// The most a session that closed its window may take to end.
constexpr int kWindDownMs = 120000;

void SoakRun::press_escape() {
  // Escape closes an overlay, or else ends the session: either is what a player gets.
  if (game_running()) {
    // What the window presented before the key is judged now: it tells nothing of what the key did.
    std::vector<uint32_t> before;
    game_->presents.drain(&before);
    const std::string found = game_->cadence.feed(before, now_ms(), checks_.starvation);
    if (!found.empty()) throw Failure(game_->who + ": present cadence: " + found);
  }
  expect_game_exit(0, false, 0);
  focus_game();
  tap_key({"Escape"});
  const uint64_t pressed = now_ms();
  sleep_ms(600);
  if (!game_running() || !exit_rule_.active) return;
  // A session still winding down on a loaded machine (a sanitizer build's leak check can take
  // seconds) has stopped presenting; one that goes on presents every frame. The frame or two an
  // ending session shows after the key, and presents from before it that were seen late, are no
  // sign that it goes on. Its presents are judged as usual once the exit is no longer allowed.
  constexpr uint64_t kEndingFramesMs = 250;
  std::vector<uint32_t> times;
  auto going_on = [&] { return game_->cadence.presents_from(times, pressed + kEndingFramesMs) >= 3; };
  wait_until(
      [&] {
        if (!game_running()) return true;
        game_->presents.drain(&times);
        return going_on();
      },
      config_.limits.exit_ms);
  if (!game_running()) note("the game ended " + std::to_string(now_ms() - pressed) + " ms after Escape");
  if (!game_running() || !exit_rule_.active) return;
  if (!going_on() && game_->x->find_window_of(game_->pid) == 0) {
    // A session that closed its window is ending (a loaded machine can show a frame or two of
    // it first), however long it takes to wind a sanitizer build down; one that never ends is
    // still a fault.
    note("the game closed its window after Escape and is still winding down");
    expect_game_exit(0, true, kWindDownMs);
    await_game_exit(kWindDownMs);
    note("the game ended " + std::to_string(now_ms() - pressed) + " ms after Escape");
    return;
  }
  exit_rule_ = ExitRule();
  const std::string found = game_->cadence.feed(times, now_ms(), checks_.starvation);
  if (!found.empty()) throw Failure(game_->who + ": present cadence: " + found);
}

void SoakRun::tap_key(const std::vector<std::string>& chord, int hold_ms) {
  std::string keys;
  for (const std::string& k : chord) keys += (keys.empty() ? "" : "+") + k;
  note("key " + keys + " " + std::to_string(hold_ms) + " ms");
  x_.tap(chord, hold_ms);
  sleep_ms(40);
}

void SoakRun::press(int player, unsigned mask, int hold_ms) {
  if (!game_running()) return;
  const int p = player == 2 ? 1 : 0;
  std::vector<std::string> chord;
  bool all_keys = keys_->keyboard[p];
  for (int k = 0; k < 10; ++k) {
    if ((mask & (1u << k)) == 0) continue;
    if (keys_->names[p][k].empty()) all_keys = false;
    chord.push_back(keys_->names[p][k]);
  }
  if (all_keys) {
    focus_game();
    std::string keys;
    for (const std::string& k : chord) keys += (keys.empty() ? "" : "+") + k;
    note("player " + std::to_string(player) + " keys " + keys + " " + std::to_string(hold_ms) + " ms");
    x_.tap(chord, hold_ms);
    sleep_ms(30);
    return;
  }
  // A key the player has no binding for: the debug server's scripted input stands in.
  note("player " + std::to_string(player) + " scripted mask " + std::to_string(mask));
  const std::string masks = player == 2 ? "\"p1\":0,\"p2\":" + std::to_string(mask) : "\"p1\":" + std::to_string(mask) + ",\"p2\":0";
  command(*game_, "{\"cmd\":\"quor_input\"," + masks + "}");
  sleep_ms(hold_ms);
  command(*game_, "{\"cmd\":\"quor_input\",\"enabled\":false}");
  sleep_ms(30);
}

GameStatus SoakRun::status(Game& g) {
  GameStatus s;
  if (g.pid <= 0) return s;
  std::string reply = g.client.ask("{\"cmd\":\"quor_status\"}", 20000);
  if (reply.empty()) {
    g.client.close();
    if (!tessel::test::connect_to_process(g.pid, g.port, g.client)) return s;
    reply = g.client.ask("{\"cmd\":\"quor_status\"}", 20000);
  }
  tessel::JsonValue doc;
  tessel::JsonReader reader(reply);
  if (!reader.parse(doc) || !json_bool(doc, "ok")) return s;
  s.ok = true;
  s.state = static_cast<int>(doc.get_int("state", -1));
  s.active = json_bool(doc, "active");
  s.battle_mode = json_string(doc, "battle_mode");
  s.lobby = json_bool(doc, "online_lobby");
  s.network_ready = json_bool(doc, "network_ready");
  s.invitation = json_string(doc, "online_invitation");
  s.online_status = json_string(doc, "online_status");
  if (const tessel::JsonValue* r = doc.find("ready"); r != nullptr && r->elements.size() == 2) {
    s.ready[0] = r->elements[0].boolean != 0;
    s.ready[1] = r->elements[1].boolean != 0;
  }
  return s;
}

bool SoakRun::in_match(const Game& g) const { return g.match_now; }

int SoakRun::menu_item() {
  // The menu bytes the front-end's menu watcher reads: local versus (2, 2), training (2, 0),
  // online (1, 0).
  const std::string r = game_->client.ask("{\"cmd\":\"read_iwram\",\"addr\":1331,\"len\":2}");
  tessel::JsonValue doc;
  tessel::JsonReader reader(r);
  if (!reader.parse(doc)) return -1;
  const std::string data = json_string(doc, "data");
  if (data.size() != 4) return -1;
  const unsigned m1 = static_cast<unsigned>(std::stoul(data.substr(0, 2), nullptr, 16));
  const unsigned m2 = static_cast<unsigned>(std::stoul(data.substr(2, 2), nullptr, 16));
  if (m1 == 2 && m2 == 2) return 0;
  if (m1 == 2 && m2 == 0) return 1;
  if (m1 == 1 && m2 == 0) return 2;
  return 3;
}

// ----- where the player goes -----------------------------------------------------------------

namespace {

int64_t frame_of(tessel::test::DebugClient& c) {
  const std::string r = c.ask("{\"cmd\":\"frame\"}");
  const size_t at = r.find("\"frame\":");
  return at == std::string::npos ? -1 : std::atoll(r.c_str() + at + 8);
}

}  // namespace

void SoakRun::unpause() {
  if (!game_running()) return;
  const bool match = in_match(*game_);
  if (!game_->pauses.held(match)) return;
  // A player who wants to go somewhere first takes the game off its pause.
  focus_game();
  game_->pauses.press(match, tap_pause());
  sleep_ms(100);
}

void SoakRun::try_way_out(int tries) {
  // The walk's idea of what holds the game can be wrong on a loaded machine (a pause key that
  // reached the game window before the match window showed, a key a remap capture took, a
  // controls window the walk's closing click missed and that does not show): the player tries
  // each way out in turn. A controls window that shows is closed first (the pause key would
  // reach it, not the game it holds), but never twice running (a picture taken for one would
  // have F4 open and close it for ever); else the pause key, Escape, F4 and Escape: each pause
  // key follows an Escape that closed whatever F4 opened, and an Escape with nothing open ends
  // the session.
  focus_game();
  Picture shot;
  const bool panel = !way_out_closed_panel_ && x_.capture(game_->window, &shot) &&
                     (game_window_overlay_shown(shot) || game_window_panel_shown(shot));
  way_out_closed_panel_ = panel;
  if (panel) {
    note("the controls window shows over the held game: F4");
    tap_key({"F4"});
  } else if (game_->pauses.held(false)) {
    game_->pauses.press(false, tap_pause());
  } else if (tries % 4 == 0) {
    tap_pause();
  } else if (tries % 4 == 2) {
    tap_key({"F4"});
  } else {
    press_escape();
  }
  sleep_ms(300);
}

void SoakRun::release_hold() {
  // Outside a match the US game runs frames unless something holds it; a player who means to
  // go somewhere first sees that it runs.
  for (int tries = 0; tries < 6 && game_running() && !in_match(*game_); ++tries) {
    const int64_t before = frame_of(game_->client);
    const uint64_t presents = game_->cadence.presents();
    wait_until([&] { return !game_running() || game_->cadence.presents() >= presents + 3; }, 3000);
    if (!game_running() || in_match(*game_)) return;
    const int64_t after = frame_of(game_->client);
    if (before < 0 || after != before) return;
    note("the game runs no frames: a way out");
    try_way_out(tries);
  }
}

void SoakRun::goto_menu() {
  ensure_game();
  unpause();
  int64_t last_frame = -1;
  int still = 0;
  int held_tries = 0;
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (!game_running()) ensure_game();
    if (in_match(*game_)) {
      play_out(180000);
      continue;
    }
    const GameStatus s = status(*game_);
    if (!s.ok) throw Failure("the game host does not answer its status");
    if (s.state == 4 && !s.active && !s.lobby) return;
    // A game that runs no frames is held: paused, or by an overlay the walk left open.
    const int64_t frame = frame_of(game_->client);
    still = frame == last_frame ? still + 1 : 0;
    last_frame = frame;
    if (still >= 2) {
      try_way_out(held_tries++);
      continue;
    }
    if (s.lobby) {
      press_escape();
    } else if (s.active) {
      press(1, kKeyB, 60);
      press(2, kKeyB, 60);
    } else if (s.state == 1 || s.state == 2 || s.state == 3) {
      press(1, kKeyStart, 60);
    } else {
      press(1, kKeyB, 60);
    }
    sleep_ms(250);
  }
  throw Failure("the walk could not get back to the main menu");
}

bool SoakRun::enter_mode(int mode) {
  goto_menu();
  for (int i = 0; i < 12 && menu_item() != mode; ++i) press(1, kKeyDown, 60), sleep_ms(60);
  if (menu_item() != mode) return false;
  press(1, kKeyA, 60);
  const char* wanted = mode == 0 ? "local" : mode == 1 ? "training" : "online";
  return wait_until(
      [&] {
        const GameStatus s = status(*game_);
        return s.active && s.battle_mode == wanted && (mode != 2 || s.lobby);
      },
      8000);
}

void SoakRun::play_out(int timeout_ms) {
  if (!game_running() || !in_match(*game_)) return;
  unpause();
  Rng r(seed_ ^ 0x51A7);
  // A match runs its lead-in, at most its 99-second clock and its result: about 6,150 frames,
  // each presented at most once. However slowly a loaded machine runs them, a match that has
  // presented more has not ended; one that presents next to nothing (a still picture is shown
  // again twice a second) is held to the wall clock at four frames a second.
  const uint64_t start = now_ms();
  const uint64_t presents_before = game_->cadence.presents();
  constexpr uint64_t kMatchFrames = 6600;
  const uint64_t hard_end = start + kMatchFrames * 250;
  uint64_t next_look = start;
  Picture last_look;
  uint64_t look_at = 0, presents_at_look = 0;
  int still_looks = 0, partial_looks = 0, held_tries = 0;
  while (game_running() && in_match(*game_)) {
    const uint64_t now = now_ms();
    const uint64_t presented = game_->cadence.presents() - presents_before;
    if ((now > start + static_cast<uint64_t>(timeout_ms) && presented > kMatchFrames) || now > hard_end) {
      throw Failure("the match did not end in " + std::to_string((now - start) / 1000) + " s and " +
                    std::to_string(presented) + " presents");
    }
    static const unsigned kFight[] = {kKeyA, kKeyB, kKeyRight, kKeyLeft, kKeyUp, kKeyDown, kKeyA | kKeyRight, kKeyL, kKeyR};
    if (now >= next_look) {
      // A player who sees the controls window over the match closes it: its title bar, or,
      // over a picture that stood still, its face or buttons (a window shown inactive, or one
      // drawn for a larger drawable than the X window, of which only a corner shows).
      next_look = now + 3000;
      Picture shot;
      const bool shown = x_.capture(game_->window, &shot);
      const bool still = shown && shot.width == last_look.width && shot.height == last_look.height && shot.rgb == last_look.rgb;
      if (shown && (game_window_overlay_shown(shot) ||
                    (still && (game_window_panel_shown(shot) || find_game_buttons(shot).size() >= 2)))) {
        note("the controls window holds the match");
        close_controls_window();
        last_look = Picture();
        still_looks = 0;
        continue;
      }
      // A fight the player keys at does not stand still for ten seconds: something the walk
      // cannot see holds it (a pause its model missed, or a controls window drawn where the
      // window does not reach on a screen without a window manager). The player tries the
      // pause key and F4 in turn. A window that shows only a part of the picture (a drawable
      // larger than the X window) can stand still over a match that runs; there a held game
      // shows itself by presenting its still picture every 10 ms, faster than any frame loop.
      const bool whole = shown && shot.width >= game_->picture.right && shot.height >= game_->picture.bottom;
      const uint64_t presents_now = game_->cadence.presents();
      const bool held_rate = look_at > 0 && (presents_now - presents_at_look) * 1000 > 80 * (now - look_at);
      look_at = now;
      presents_at_look = presents_now;
      still_looks = still && (whole || held_rate) ? still_looks + 1 : 0;
      // A window that a fullscreen game on a screen without a window manager did not follow
      // stays smaller than the drawable: what holds the match may lie outside it, and a held
      // loop that draws a window presents no faster than a frame loop. A player who sees only a
      // part of the picture stand still makes the window as large as the drawable, and looks at
      // the whole of it.
      partial_looks = still && !whole && !held_rate && game_->picture.drawable_width > 0 ? partial_looks + 1 : 0;
      if (still_looks >= 3) {
        note("the match's picture stands still: a way out");
        focus_game();
        if (held_tries++ % 2 == 0) {
          tap_pause();
        } else {
          tap_key({"F4"});
        }
        still_looks = 0;
      } else if (partial_looks >= 3) {
        note("a part of the match's picture stands still: the window is made " +
             std::to_string(game_->picture.drawable_width) + " x " + std::to_string(game_->picture.drawable_height) +
             " from " + std::to_string(shot.width) + " x " + std::to_string(shot.height));
        game_->cadence.display_change(now);
        x_.resize(game_->window, game_->picture.drawable_width, game_->picture.drawable_height);
        partial_looks = 0;
        last_look = Picture();
        continue;
      }
      if (shown) last_look = std::move(shot);
    }
    if (r.below(40) == 0) {
      // Now and then the player keeps the moment in slot 1.
      focus_game();
      ask_state(1);
      fights_.slot_save_pressed(1, now_ms());
      tap_key({"Shift_L", "F1"});
      continue;
    }
    press(1 + r.below(2), kFight[r.below(9)], 40 + r.below(80));
  }
}

void SoakRun::lead_in(int mode, int then, int delay_ms) {
  if (!enter_mode(mode == 1 ? 1 : 0)) return;
  const int before = game_->matches_started;
  if (mode == 1) {
    press(1, kKeyA, 60);
    sleep_ms(120);
    press(1, kKeyA, 60);
  } else {
    press(1, kKeyA, 60);
    press(2, kKeyA, 60);
  }
  if (!wait_until([&] { return !game_running() || game_->matches_started > before; }, 10000)) return;
  sleep_ms(delay_ms);
  do_then(then);
}

void SoakRun::do_then(int then) {
  Rng r(seed_ * 31 + static_cast<uint64_t>(then));
  switch (then) {
    // Longer than a hand-off may show nothing: the match must go on behind F4.
    case kThenControls:
      do_controls(r.range(0, 8), r.range(0, 0xFFFF), r.below(4), config_.limits.handoff_ms + 2000);
      break;
    case kThenSlotLoad: do_slot(true, 1); break;
    case kThenSlotSave: do_slot(false, 1); break;
    case kThenPause:
      focus_game();
      tap_pause();
      sleep_ms(r.range(300, 1500));
      tap_pause();
      break;
    case kThenFullscreen:
      focus_game();
      game_->cadence.display_change(now_ms());
      tap_key({"Alt_L", "Return"});
      break;
    case kThenResize:
      game_->cadence.display_change(now_ms());
      if (game_running()) x_.resize(game_->window, r.range(200, 1200), r.range(150, 900));
      break;
    case kThenRewind:
      focus_game();
      if (game_running() && !in_match(*game_)) game_->pauses.state_loaded();
      tap_key({"1"}, r.range(200, 1500));
      break;
    case kThenFast:
      focus_game();
      tap_key({"Tab"}, r.range(200, 1500));
      break;
    case kThenClose: end_game_by("close"); break;
    case kThenQueuedLoad: do_queued_slot(true, 1); break;
    default: break;
  }
}

void SoakRun::do_slot(bool load, int n) {
  ensure_game();
  focus_game();
  const std::string key = "F" + std::to_string(n);
  if (load) {
    if (in_match(*game_)) game_->cadence.state_load_in_match(now_ms());
    if (!in_match(*game_)) game_->pauses.state_loaded();
    tap_key({key});
  } else {
    ask_state(n);
    fights_.slot_save_pressed(n, now_ms());
    tap_key({"Shift_L", key});
  }
  sleep_ms(200);
}

namespace {

// The presents of a training fight the player leaves alone, from its first frame to its last: the
// computer knocks the idle player out, and the result shows for 90 frames.
constexpr uint64_t kIdleFightPresents = 448;
constexpr double kFrameMs = 1000.0 / 59.7275;

}  // namespace

void SoakRun::do_last_frames(int key, int before_ms, int hold_ms) {
  // The player leaves a training fight alone and presses Escape or B as it ends by itself:
  // whether the fight reads the key or not, the select comes back.
  if (!enter_mode(1)) return;
  const std::string name = key == 0 ? std::string("Escape") : keys_->names[0][1];
  if (key != 0 && (!keys_->keyboard[0] || name.empty())) return;  // no key of the keyboard is B
  const uint8_t code = x_.keycode(name);
  const int before = game_->matches_started;
  press(1, kKeyA, 60);
  sleep_ms(120);
  press(1, kKeyA, 60);
  if (!wait_until([&] { return !game_running() || game_->matches_started > before; }, 10000) || !game_running()) return;
  // From here on the hand-back is the first title of the game host's after the match's.
  const std::vector<TitleMark>& titles = game_->presents.titles();
  const uint32_t since = titles.empty() ? 0 : titles.back().at;
  unpause();
  const uint64_t fight_before = game_->fight_line_at;
  const bool begun = wait_until(
      [&] { return !game_running() || !in_match(*game_) || game_->fight_line_at != fight_before; },
      config_.limits.handoff_ms * 4);
  if (!game_running() || !in_match(*game_)) return;
  if (!begun) throw Failure("the training fight did not begin in " + std::to_string(config_.limits.handoff_ms * 4) + " ms");
  if (!game_->fight_training) return;
  focus_game();

  // The presents the soak takes itself near the end, to follow them to the millisecond; while an
  // exit is allowed they wait, as pump() leaves them.
  std::vector<uint32_t> held;
  auto take_presents = [&] {
    if (!game_running()) return;
    checks_.xserver.sample(now_ms());
    checks_.game_thread.sample(now_ms());
    std::vector<uint32_t> times;
    game_->presents.drain(&times);
    game_->cadence.count_drawn(!game_->match_now);
    if (exit_rule_.active) {
      held.insert(held.end(), times.begin(), times.end());
      return;
    }
    const std::string found = game_->cadence.feed(times, now_ms(), checks_.starvation);
    if (!found.empty()) throw Failure(game_->who + ": present cadence: " + found);
  };
  // The moment comes from the presents: the fight's last one is due kIdleFightPresents after its
  // first, a frame apart, and the hand-back a frame after it; the last few are followed as they
  // come.
  const uint64_t serial = game_->presents.next_key_serial();
  const uint64_t give_up = now_ms() + 180000;
  uint64_t seen = 0;
  for (;;) {
    const uint64_t now = now_ms();
    seen = game_->cadence.presents() - game_->match_presents_from;
    if (seen + 12 < kIdleFightPresents) {
      sleep_ms(20);
    } else {
      take_presents();
      seen = game_->cadence.presents() - game_->match_presents_from;
      const double end = static_cast<double>(game_->cadence.last_present()) +
                         (static_cast<double>(kIdleFightPresents) - static_cast<double>(seen) + 1) * kFrameMs;
      if (static_cast<double>(now) >= end - before_ms) break;
      // The window's title went back to the game host's: pump() sees the match end.
      if (game_running() && hand_back_at(game_->presents.titles(), kGameTitle, since) != 0) pump();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!game_running() || !in_match(*game_)) {
      note("the training fight ended after " + std::to_string(seen) + " presents, before the walk pressed " + name);
      return;
    }
    if (now > give_up) throw Failure("the training fight did not end in 180 s");
  }
  if (key == 0) expect_game_exit(0, false, 0);
  note("key " + name + " down " + std::to_string(before_ms) + " ms before the fight's expected hand-back (" +
       std::to_string(seen) + " presents)");
  x_.key(name, true);
  const uint64_t release = now_ms() + static_cast<uint64_t>(hold_ms);
  wait_until([&] { take_presents(); return now_ms() >= release; }, hold_ms + 1000);
  x_.key(name, false);
  x_.sync();
  note("key " + name + " up");
  if (!wait_until([&] { take_presents(); return !game_running() || !in_match(*game_); }, 60000)) {
    throw Failure("the training fight did not end after " + name);
  }
  // The host takes a key it was given at its first frames: 90 of them show what it did. A game
  // whose window stays away for a second is ending (SDL may make a window anew in a moment).
  int64_t first = -1;
  bool ended = false;
  uint64_t no_window_since = 0;
  wait_until(
      [&] {
        take_presents();
        if (!game_running()) return ended = true;
        if (game_->x->find_window_of(game_->pid) == 0) {
          if (no_window_since == 0) no_window_since = now_ms();
          if (now_ms() >= no_window_since + 1000) return ended = true;
          return false;
        }
        no_window_since = 0;
        const int64_t frame = frame_of(game_->client);
        if (frame < 0) return false;
        if (first < 0) first = frame;
        return frame >= first + 90;
      },
      30000);
  LateKey k;
  k.escape = key == 0;
  if (game_) {
    for (const KeyMark& m : game_->presents.keys()) {
      if (m.serial >= serial && m.keycode == code) {
        k.key_at = m.at;
        break;
      }
    }
    k.hand_back_at = hand_back_at(game_->presents.titles(), kGameTitle, since);
  }
  k.game_ended = ended;
  if (game_ && k.key_at != 0 && k.hand_back_at != 0) {
    const uint64_t a = game_->cadence.soak_time(k.key_at), b = game_->cadence.soak_time(k.hand_back_at);
    k.busy_ms = checks_.xserver.waited(std::min(a, b), std::max(a, b)) +
                checks_.game_thread.waiting(std::min(a, b), std::max(a, b));
  }
  if (!ended) {
    const GameStatus st = status(*game_);
    k.main_menu = st.ok && st.state == 4 && !st.active && !st.lobby;
    k.select = st.ok && st.active && st.battle_mode == "training";
  }
  if (game_ && k.hand_back_at != 0) {
    uint32_t last = 0;
    for (uint32_t t : game_->presents.recent_presents()) {
      if (t <= k.hand_back_at) last = t;
    }
    note("the fight's last present came " + std::to_string(k.hand_back_at - last) + " ms before the hand-back; " +
         std::to_string(k.busy_ms) + " ms the X server or the host's main thread were busy or waiting then");
  }
  std::string timing;
  const std::string found = judge_late_key(k, config_.limits, &timing);
  note(timing);
  if (!found.empty()) throw Failure(found);
  if (ended && key != 0) throw Failure("the game ended after " + timing);
  if (ended && game_running()) {
    // Escape in the select, after the hand-back: the game ends as it should.
    expect_game_exit(0, true, kWindDownMs);
    await_game_exit(kWindDownMs);
    return;
  }
  if (exit_rule_.active && game_running()) {
    exit_rule_ = ExitRule();
    const std::string cadence = game_->cadence.feed(held, now_ms(), checks_.starvation);
    if (!cadence.empty()) throw Failure(game_->who + ": present cadence: " + cadence);
  }
}

void SoakRun::ask_state(int n) {
  ask("files/(us_menu|jp_fixture)\\.state" + std::to_string(n) + "(\\.bak)?", "a savestate saved in slot " + std::to_string(n));
}

void SoakRun::do_queued_slot(bool load, int n) {
  ensure_game();
  // A queued request waits for the game host's next frame boundary, which a match holds off.
  if (in_match(*game_)) return;
  if (load) game_->pauses.state_loaded();
  const std::string cmd = load ? "savestate_load" : "savestate_save";
  const std::string reply =
      command(*game_, "{\"cmd\":\"" + cmd + "\",\"path\":\"us_menu.state" + std::to_string(n) + "\"}", 20000);
  if (reply.empty()) throw Failure("no answer to " + cmd);
  sleep_ms(200);
}

void SoakRun::do_controls(int ops, int seed, int close, int min_open_ms) {
  ensure_game();
  ask("controls\\.ini", "the controls window saves the player's keys");
  focus_game();
  tap_key({"F4"});
  const uint64_t opened = now_ms();
  sleep_ms(350);
  Rng r(static_cast<uint64_t>(seed) * 0x9E37 + 7);
  static const char* const kNav[] = {"Up", "Down", "Left", "Right", "space", "Return", "Tab"};
  static const char* const kAny[] = {"q", "w", "e", "t", "y", "u", "o", "m", "n", "b", "g", "h", "3", "5", "8", "Up", "Down"};
  for (int i = 0; i < ops && game_running(); ++i) {
    const int op = r.below(8);
    if (op <= 3) {
      tap_key({kNav[r.below(7)]});
    } else if (op <= 5) {
      Picture shot;
      if (x_.capture(game_->window, &shot)) {
        const std::vector<Rect> buttons = find_game_buttons(shot);
        WindowBox b;
        if (!buttons.empty() && x_.box(game_->window, &b)) {
          const Rect& target = buttons[static_cast<size_t>(r.below(static_cast<int>(buttons.size())))];
          const int button = op == 5 && r.below(4) == 0 ? 3 : 1;
          note("click " + std::to_string(button) + " at " + std::to_string(target.cx()) + "," + std::to_string(target.cy()));
          x_.click(b.x + target.cx(), b.y + target.cy(), button, 60);
        }
      }
    } else {
      tap_key({kAny[r.below(17)]});
    }
    sleep_ms(r.range(60, 250));
  }
  if (!game_running()) return;
  // The player keeps at it a while: a window that F4 opened but that does not show must not
  // hold the game up meanwhile.
  if (now_ms() < opened + static_cast<uint64_t>(min_open_ms)) sleep_ms(static_cast<int>(opened + min_open_ms - now_ms()));
  if (close >= 2) {
    // The first row of the window: "Save and close", then "Discard changes".
    Picture shot;
    WindowBox b;
    if (x_.capture(game_->window, &shot) && x_.box(game_->window, &b)) {
      const std::vector<Rect> buttons = find_game_buttons(shot);
      const size_t pick = close == 2 ? 0 : 1;
      if (buttons.size() > pick) {
        note(pick == 0 ? "click Save and close" : "click Discard changes");
        x_.click(b.x + buttons[pick].cx(), b.y + buttons[pick].cy(), 1, 60);
      } else {
        tap_key({"F4"});
      }
    }
  } else if (close == 1) {
    press_escape();  // during a capture this only ends the capture: the check below closes
  } else {
    tap_key({"F4"});
  }
  close_controls_window();
}

bool SoakRun::settled_picture(Picture* shot) {
  // What the last key did shows once the game has presented three times since: a game held by a
  // window presents its unchanged picture twice a second, and a loaded machine draws a window
  // F4 just opened well after any fixed wait.
  const uint64_t before = game_->cadence.presents();
  wait_until([&] { return !game_running() || game_->cadence.presents() >= before + 3; }, 5000);
  return game_running() && x_.capture(game_->window, shot);
}

void SoakRun::close_controls_window() {
  // Still open (a capture took the key, a click missed, or F4 in a match's lead-in was not
  // taken so the closing F4 opened it): F4 saves and closes it, as a player presses it again;
  // a save that fails (a damaged "controls.ini") keeps it open, and "Discard changes" closes
  // it then. The lobby window takes F4 first and is no concern of this. A window the player
  // clicked away from shows an inactive title bar, too dark to tell from the game, and a window
  // drawn for a larger drawable than the X window may show only a corner: its buttons or its
  // face still show, and F4 is tried once on them.
  bool guessed = false;
  for (int tries = 0; game_running(); ++tries) {
    Picture shot;
    if (!settled_picture(&shot) || status(*game_).lobby) break;
    const bool shown = game_window_overlay_shown(shot);
    const std::vector<Rect> buttons = find_game_buttons(shot);
    if (!shown && (guessed || (buttons.size() < 2 && !game_window_panel_shown(shot)))) break;
    if (tries == 4) throw Failure("the controls window stays open after F4 and Discard changes");
    WindowBox b;
    if (shown && tries >= 2 && buttons.size() >= 2 && x_.box(game_->window, &b)) {
      // Escape first ends a capture, whose popup would take the click.
      note("the controls window is still open: Escape, then click Discard changes");
      tap_key({"Escape"});
      x_.click(b.x + buttons[1].cx(), b.y + buttons[1].cy(), 1, 60);
      continue;
    }
    guessed = guessed || !shown;
    note(shown ? "the controls window is still open" : "the controls window may still be open");
    tap_key({"F4"});
  }
  if (game_running()) *keys_ = KeyModel::from_file(game_dir_ + "/controls.ini");
}

void SoakRun::do_click(int which) {
  ensure_game();
  Picture shot;
  WindowBox b;
  if (!x_.capture(game_->window, &shot) || !x_.box(game_->window, &b)) return;
  const std::vector<Rect> buttons = find_game_buttons(shot);
  if (buttons.empty()) {
    Rng r(static_cast<uint64_t>(which) + seed_);
    note("click in the picture");
    x_.click(b.x + r.below(b.width), b.y + r.below(b.height), 1, 60);
  } else {
    const Rect& t = buttons[static_cast<size_t>(which) % buttons.size()];
    note("click button " + std::to_string(which % buttons.size()) + " of " + std::to_string(buttons.size()));
    x_.click(b.x + t.cx(), b.y + t.cy(), 1, 60);
  }
  sleep_ms(150);
}

// ----- the second game host and online play ---------------------------------------------------

namespace {


}  // namespace

void SoakRun::ensure_peer() {
  if (peer_ && peer_->pid > 0) return;
  std::error_code ec;
  fs::remove_all(peer_dir_, ec);
  fs::create_directories(peer_dir_);
  const Products& p = config_.products;
  fs::copy_file(p.host, peer_dir_ + "/quorhost");
  fs::copy_file(p.module, peer_dir_ + "/libquorduel.so");
  fs::copy_file(game_dir_ + "/game.toml", peer_dir_ + "/game.toml");
  // Started again on another port while another program holds the one it was given.
  for (int tries = 1;; ++tries) {
    peer_ = std::make_unique<Game>("second game host", config_.limits, started_ms_);
    Game& g = *peer_;
    g.port = tessel::test::random_port();
    g.folder = peer_dir_;
    const std::vector<std::string> args = {peer_dir_ + "/quorhost", "--bios",   p.bios,   "--rom",  p.us_rom, "--jp-rom",
                                           p.jp_rom,                "--save",   peer_dir_ + "/game.sav", "--window",
                                           "--tcp-observe",         std::to_string(g.port)};
    // Its session is recorded for the replays a developer runs (replay-wide).
    g.x = &x2_;
    g.display = xvfb2_->display();
    std::vector<std::string> env = environment(g.display);
    env.push_back("TESSEL_DIAGNOSTICS=1");
    env.push_back("TESSEL_DIAGNOSTICS_DIR=" + run_dir_ + "/replays");
    g.pid = start_child(args[0], args, peer_dir_, env);
    checks_.starvation.track(g.pid, true);
    g.log = LogTail(peer_dir_ + "/.stderr");
    g.out = LogTail(peer_dir_ + "/.stdout");
    g.res.restart(now_ms());
    if (!wait_until([&] { return g.served || g.port_taken; }, 90000)) {
      throw Failure("the second game host does not serve its port");
    }
    if (g.served) break;
    note("another program holds port " + std::to_string(g.port) + "; the second game host starts again");
    if (tries == 20) throw Failure("no observe port could be had for the second game host");
    stop_peer();
  }
  Game& g = *peer_;
  if (!tessel::test::connect_to_process(g.pid, g.port, g.client)) {
    throw Failure("cannot connect to the second game host");
  }
  g.connected = true;
  if (!wait_until([&] { return (g.window = x2_.find_window_of(g.pid)) != 0; }, 30000)) {
    throw Failure("the second game host shows no window");
  }
  watch_presents(g);
}

void SoakRun::watch_presents(Game& g) {
  std::string why;
  if (!g.presents.open(g.display, &why) || !g.presents.watch(g.window)) throw Failure(why);
  g.cadence.new_window(now_ms());
}

void SoakRun::stop_peer() {
  if (!peer_ || peer_->pid <= 0) return;
  peer_->client.close();
  const pid_t pid = peer_->pid;
  checks_.starvation.track(pid, false);
  peer_->pid = -1;  // its end is due now
  ::kill(pid, SIGTERM);
  int code = -1;
  const bool ended = wait_until([&] { return take_exit(reaped_, pid, &code); }, 20000);
  if (!ended) throw Failure("the second game host did not end on SIGTERM");
  if (code != 0) throw Failure("the second game host ended with code " + std::to_string(code));
}

void SoakRun::peer_lobby() {
  Game& g = *peer_;
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (in_match(g)) {
      scripted(g, attempt % 2 ? 0x001 : 0x010);
      sleep_ms(200);
      continue;
    }
    const GameStatus s = status(g);
    if (!s.ok) throw Failure("the second game host does not answer");
    if (s.lobby) return;
    unsigned key = 0x002;  // B backs out of a select
    if (s.state == 1 || s.state == 2) key = 0x008;
    if (s.state == 4 && !s.active) {
      int item = -1;
      const std::string r = g.client.ask("{\"cmd\":\"read_iwram\",\"addr\":1331,\"len\":2}");
      tessel::JsonValue doc;
      tessel::JsonReader reader(r);
      if (reader.parse(doc)) item = json_string(doc, "data") == "0100" ? 2 : 0;
      key = item == 2 ? 0x001 : 0x080;
    }
    scripted(g, key);
    sleep_ms(90);
    scripted(g, 0);
    sleep_ms(140);
  }
  throw Failure("the second game host did not reach its online lobby");
}

std::string SoakRun::through_relay(const std::string& link) {
  quor::JoinCode code = quor::parse_join_code(link);
  quor::test::LossyRelay::Settings lossy;
  lossy.min_delay_ms = 0;
  lossy.max_delay_ms = 60;
  lossy.drop = 0.08;
  lossy.duplicate = 0.05;
  lossy.seed = static_cast<uint32_t>(seed_ * 2654435761u + static_cast<uint64_t>(invites_));
  relay_.reset();
  relay_ = std::make_unique<quor::test::LossyRelay>(code.public_port, lossy);
  code.public_port = relay_->client_port();
  return quor::format_invite_link(code);
}

namespace {

// A room that hears no leave (the relay may drop every copy) closes after 15 s of silence.
constexpr int kPeerGoneMs = 15000 + 3000;

// A room on 127.0.0.1 (no address discovery), named for its player.
std::string host_room_command(const char* name, uint16_t port) {
  return "{\"cmd\":\"quor_online_host\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"name\":\"" + name + "\"}";
}

}  // namespace

std::string SoakRun::host_link(Game& g, const char* name) {
  // A room still open in the lobby shows its link until the game's next frame has opened the
  // new one (with a new key, so a new link): that old link leads nowhere once it has.
  // A port another program holds is passed over.
  const std::string before = status(g).invitation;
  std::string link;
  tessel::test::serve_on_some_port([&](uint16_t port) {
    command(g, host_room_command(name, port));
    const std::string refused = "Cannot bind UDP port " + std::to_string(port);
    bool taken = false;
    wait_until(
        [&] {
          const GameStatus s = status(g);
          taken = s.online_status == refused;
          link = s.invitation;
          return taken || (!link.empty() && link != before);
        },
        30000);
    if (!taken && link != before && tessel::test::sockets_held_by(g.pid, tessel::test::Transport::udp, port).empty()) {
      taken = true;
    }
    return taken ? tessel::test::Offer::port_taken : tessel::test::Offer::serving;
  });
  if (link.rfind("quorpc://join/", 0) != 0 || link == before) throw Failure(g.who + " made no invitation");
  return link;
}

void SoakRun::same_qualification() {
  const std::string qualification = "{\"cmd\":\"quor_online_qualification\",\"frames\":300}";
  command(*game_, qualification);
  command(*peer_, qualification);
}

void SoakRun::do_online(int op, int stage, int how) {
  ensure_game();
  ask("player-name\\.txt", "the online lobby keeps the player's name");
  unpause();
  ensure_peer();
  auto both_ready = [&] { return status(*game_).network_ready && status(*peer_).network_ready; };
  auto connect = [&](bool we_host) {
    const GameStatus here = status(*game_);
    if (!(here.lobby || (here.active && here.battle_mode == "online"))) {
      if (!enter_mode(2)) return false;
      // A lobby the player just opened has no room in it.
      if (status(*game_).network_ready) throw Failure("a newly opened online lobby is already connected to a room");
    }
    if (status(*game_).network_ready && status(*peer_).network_ready) return true;
    peer_lobby();
    same_qualification();
    if (we_host) {
      const std::string link = through_relay(host_link(*game_, "Ann"));
      command(*peer_, "{\"cmd\":\"quor_online_join\",\"invite\":\"" + link + "\",\"name\":\"Bo\"}");
    } else {
      const std::string link = through_relay(host_link(*peer_, "Bo"));
      command(*game_, "{\"cmd\":\"quor_online_join\",\"invite\":\"" + link + "\",\"name\":\"Ann\"}");
    }
    if (!wait_until(both_ready, 30000)) throw Failure("the two game hosts did not connect through the relay");
    return true;
  };
  switch (op) {
    case kOnlineHost: connect(true); break;
    case kOnlineJoin: connect(false); break;
    case kOnlinePeerLeave: {
      if (!both_ready()) break;
      command(*peer_, "{\"cmd\":\"quor_online_cancel\"}");
      if (!wait_until([&] { return !status(*game_).network_ready; }, kPeerGoneMs)) {
        throw Failure("the game host still counts itself connected after the other host left its room");
      }
      break;
    }
    case kOnlineLeave: {
      const bool connected_stage = stage >= 2;
      if (stage == 0) {
        if (!status(*game_).lobby && !enter_mode(2)) break;
      } else if (stage == 1) {
        if (!status(*game_).lobby && !enter_mode(2)) break;
        host_link(*game_, "Ann");
      } else if (!connect(seed_ % 2 == 0)) {
        break;
      }
      if (stage == 3) press(1, kKeyA, 60);
      const GameStatus s = status(*game_);
      if (how == 2) {
        command(*game_, "{\"cmd\":\"quor_online_cancel\"}");
      } else if (how == 3 && !s.lobby && s.active) {
        press(1, kKeySelect, 60);
        wait_until([&] { return status(*game_).state == 4; }, 8000);
      } else if (how == 0 && s.lobby) {
        press_escape();
      } else {
        press(1, kKeyB, 60);
      }
      sleep_ms(600);
      // B backs out of the select only while the player has not confirmed; a player still in
      // it stays in the room.
      const GameStatus left = status(*game_);
      if (connected_stage && !(left.active && left.battle_mode == "online") &&
          !wait_until([&] { return !status(*peer_).network_ready; }, kPeerGoneMs)) {
        throw Failure("the other game host still counts itself connected after this one left the online select");
      }
      const GameStatus after = status(*game_);
      if (after.state == 4 && !after.active && after.network_ready) {
        throw Failure("back at the main menu, the game host still has a connected room");
      }
      break;
    }
    case kOnlineConfirm: {
      if (!both_ready() && !connect(seed_ % 2 == 1)) break;
      // The two players start from the same save, or the match stops at its start-up check
      // ("JP starting states differ"): the other player's copy is this one's.
      std::error_code ec;
      const std::string ours = game_dir_ + "/game-us.sav.jp-local.sav", theirs = peer_dir_ + "/game.sav.jp-local.sav";
      if (fs::is_regular_file(ours, ec)) {
        fs::copy_file(ours, theirs, fs::copy_options::overwrite_existing, ec);
      } else {
        fs::remove(theirs, ec);
      }
      // Entering the lobby sets a host's qualification length to 0, and one that came in by an
      // invitation has not been given one: both must run the same length, or the match stops
      // at its start with "Opponent uses a different online battle configuration".
      same_qualification();
      const int here = game_->matches_started, there = peer_->matches_started;
      press(1, kKeyA, 60);
      scripted(*peer_, 0x001);
      sleep_ms(200);
      scripted(*peer_, 0);
      if (!wait_until([&] { return game_->matches_started > here && peer_->matches_started > there; }, 20000)) break;
      Rng r(seed_ + static_cast<uint64_t>(here) * 7);
      const uint64_t end = now_ms() + 180000;
      while (in_match(*game_) || in_match(*peer_)) {
        if (now_ms() > end) throw Failure("the online match did not end in 180 s");
        if (in_match(*game_)) press(1, r.below(2) ? kKeyA | kKeyRight : kKeyDown, 40 + r.below(60));
        scripted(*peer_, r.below(3) ? 0x011 : 0x040);
        sleep_ms(30);
      }
      scripted(*peer_, 0);
      // The window's title comes back before the game host takes in the match's result: until
      // then its status still shows the room's "Connected. You control ...".
      GameStatus a, b;
      auto in_room = [](const GameStatus& s) { return s.online_status.rfind("Connected. You control", 0) == 0; };
      wait_until([&] { return !in_room(a = status(*game_)) && !in_room(b = status(*peer_)); }, 10000);
      // Both players start from the same save (made so above): their machines must agree.
      static const char kApart[] = "JP starting states differ; use the same game build";
      if (a.online_status == kApart || b.online_status == kApart) {
        throw Failure("an online match stopped at its start (\"" + std::string(kApart) +
                      "\") although both players have the same save");
      }
      if (a.online_status != b.online_status) {
        throw Failure("the online match ended apart: \"" + a.online_status + "\" here, \"" + b.online_status + "\" there");
      }
      break;
    }
    default: break;
  }
}

void SoakRun::do_invite() {
  ensure_game();
  ask("player-name\\.txt", "the online lobby keeps the player's name");
  unpause();
  // The invitation reaches the game's room only through frames the game runs. A way out that
  // ended the session (an Escape with nothing open) leaves no game to take it: start one.
  release_hold();
  if (!game_running()) ensure_game();
  ensure_peer();
  peer_lobby();
  const std::string link = through_relay(host_link(*peer_, "Bo"));
  const bool was_in_match = in_match(*game_);
  const std::string out = run_dir_ + "/invite-" + std::to_string(++invites_);
  fs::create_directories(out);
  const pid_t sender =
      start_child(game_dir_ + "/quorgate", {game_dir_ + "/quorgate", "--join", link}, out, environment(xvfb_->display()));
  int code = -1;
  const bool ended = wait_until(
      [&] {
        if (take_exit(reaped_, sender, &code)) return true;
        // A message box (a match is running, or the game is busy) waits for its OK.
        if (const XWindow box = x_.find_window(kInviteBoxTitle); box != 0) {
          note("OK on the invitation box");
          x_.focus(box);
          x_.tap({"Return"}, 60);
          sleep_ms(300);
        }
        return false;
      },
      // A launcher start under the sanitizers on a busy machine takes up to ten seconds
      // before it hands anything over; a hang still shows.
      60000);
  if (!ended) {
    const std::string stack = main_thread_stack(sender);
    ::kill(sender, SIGKILL);
    throw Failure("the launcher handing over an invitation did not end; its main thread:\n" + stack);
  }
  if (code != 0) throw Failure("the launcher handing over an invitation ended with code " + std::to_string(code));
  if (was_in_match || !game_running()) return;
  const std::string said = slurp_file(out + "/.stderr");
  if (!said.empty() && said.find("Leave your current match") == std::string::npos) return;  // busy: told the player
  // Told to leave what the game shows (a screen of the US game's own that is no select of
  // ours), the player goes back to the main menu, where the game takes the invitation.
  const bool told_to_leave = !said.empty();
  // The lobby asks before it joins a room a link names (no room yet, so no link of its own
  // shows): the player reads it and presses Enter.
  uint64_t next_answer = 0;
  if (!wait_until(
          [&] {
            const GameStatus s = status(*game_);
            if (s.network_ready) return true;
            if (s.ok && s.active && s.lobby && s.invitation.empty() && now_ms() >= next_answer) {
              note("Enter on the invitation's question");
              focus_game();
              tap_key({"Return"});
              next_answer = now_ms() + 1500;
            }
            if (told_to_leave && s.ok && !s.active && !s.lobby && s.state > 4 && !in_match(*game_)) {
              press(1, kKeyB, 60);
              sleep_ms(200);
            }
            return false;
          },
          40000)) {
    throw Failure("the invitation did not take the game host into the other host's room");
  }
}

// ----- settings files and restarts ------------------------------------------------------------

void SoakRun::do_damage(int file, int kind) {
  const std::string name = kSettingsFiles[file];
  const std::string path = game_dir_ + "/" + name;
  const bool launcher_file = name == "launcher-settings.ini";
  std::string pattern;
  for (const char c : name) pattern += c == '.' ? std::string("\\.") : std::string(1, c);
  ask(pattern, "the player put a file of that name there");
  if (launcher_file) ask("launcher-settings\\.ini\\.bad(\\.[0-9]+)?", "the launcher keeps a damaged settings file");
  if (name == "controls.ini") ask("controls\\.ini\\.bad(\\.[0-9]+)?", "a save keeps a damaged controls.ini beside it");
  end_game_by("close");
  if (launcher_file) quit_launcher();
  std::error_code ec;
  const bool had = fs::is_regular_file(path, ec);
  const std::string original = had ? slurp_file(path) : std::string();
  fs::remove_all(path, ec);
  Rng r(seed_ * 977 + static_cast<uint64_t>(file) * 31 + static_cast<uint64_t>(kind));
  switch (kind) {
    case 0: write_text(path, had ? original.substr(0, original.size() / 2) : std::string("p1.key.A 2")); break;
    case 1: ::mkfifo(path.c_str(), 0644); break;
    case 2:
      fs::create_directories(path);
      write_text(path + "/stray", "x");
      break;
    case 3: {
      std::string bytes(static_cast<size_t>(r.range(1, 6000)), '\0');
      for (char& c : bytes) c = static_cast<char>(r.below(256));
      write_text(path, bytes);
      break;
    }
    default:
      write_text(path, had ? original : std::string("p1.key.A 2"));
      ::chmod(path.c_str(), 0);
      break;
  }
  // Whatever lies there, the products start: a settings file they cannot use counts as missing.
  if (launcher_file) {
    start_launcher(false);
  } else {
    launch_game();
  }
  // The game host reads config.ini as its window opens, before it serves its observe port: by
  // now it has said whether it could.
  static const char* const kKinds[] = {"cut short", "a FIFO", "a folder", "random bytes", "of mode 000"};
  if (name == "config.ini" && game_running()) {
    const bool unreadable = settings_file_unreadable(path);
    if (unreadable && !game_->config_ini_unread_said) {
      throw Failure("the game host started over a config.ini it cannot read (" + std::string(kKinds[kind]) +
                    ") and did not say so in its log");
    }
    if (!unreadable && game_->config_ini_unread_said) {
      throw Failure("the game host said it cannot read its config.ini (" + std::string(kKinds[kind]) + "), which it can");
    }
  }
  fs::remove_all(path, ec);
  if (had) write_text(path, original);
  if (launcher_file) {
    quit_launcher();
    start_launcher(true);
  }
}

void SoakRun::do_relaunch() {
  end_game_by("close");
  quit_launcher();
  start_launcher(false);
}

namespace {

// The first segment of a recording that is complete (the next one has begun), or empty.
std::string complete_segment(const std::string& folder) {
  std::vector<std::string> segments;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".replay") == 0) segments.push_back(e.path().string());
  }
  std::sort(segments.begin(), segments.end());
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (fs::exists(segments[i] + ".state", ec)) return segments[i];
  }
  return {};
}

// Rewrites the pick-th input record of a segment to a view 2000 pixels wide (880 pixels of
// margin on each side), which the record format allows; false when it has no such record.
bool widen_one_record(const std::string& path, int pick) {
  std::istringstream in(slurp_file(path));
  std::string out, line;
  int seen = 0;
  bool done = false;
  while (std::getline(in, line)) {
    if (!done && line.rfind("I ", 0) == 0 && seen++ == pick) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() == 13) {
        line = f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5] + " 2000 160 880 880 0 0 " + f[12];
        done = true;
      }
    }
    out += line + "\n";
  }
  if (done) write_text(path, out);
  return done;
}

}  // namespace

void SoakRun::do_replay_wide() {
  // A developer re-runs a recording of the second game host with one input record edited to a
  // view wider than the picture unit can show; the replay may diverge (3) or stop early (4),
  // never crash.
  ensure_peer();
  const std::string recordings = run_dir_ + "/replays";
  std::string segment;
  if (!wait_until([&] { return !(segment = complete_segment(recordings)).empty(); }, 30000)) {
    throw Failure("the second game host recorded no replay segment");
  }
  const std::string folder = run_dir_ + "/replay-" + std::to_string(++replays_);
  fs::create_directories(folder);
  const std::string copy = folder + "/" + fs::path(segment).filename().string();
  std::error_code ec;
  for (const char* suffix : {"", ".state", ".args.txt", ".game.toml"}) {
    fs::copy_file(segment + suffix, copy + suffix, fs::copy_options::overwrite_existing, ec);
  }
  if (!widen_one_record(copy, 5 + static_cast<int>((seed_ * 37 + static_cast<uint64_t>(replays_) * 101) % 300))) return;
  const Products& p = config_.products;
  note("replay with a wide view: " + copy);
  // The second host's copy of the game host, which has its combat module and art beside it.
  const std::string host = peer_dir_ + "/quorhost";
  const pid_t replay = start_child(
      host, {host, "--rom", p.us_rom, "--bios", p.bios, "--jp-rom", p.jp_rom, "--replay-diagnostic", copy, "--window"},
      folder, environment(xvfb2_->display()));
  int code = -1;
  // A segment's ten seconds of frames take 90 s on a machine loaded six times over: only one that
  // runs far longer has stopped.
  if (!wait_until([&] { return take_exit(reaped_, replay, &code); }, 300000)) {
    ::kill(replay, SIGKILL);
    throw Failure("a replay with a wide view did not end");
  }
  ProductLines lines(config_.limits);
  std::istringstream err(slurp_file(folder + "/.stderr"));
  for (std::string line; std::getline(err, line);) {
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
      throw Failure("a replay with a wide view: " + lines.judge(line, nullptr, checks_.starvation, now_ms()));
    }
  }
  if (code != 0 && code != 3 && code != 4) {
    throw Failure("a replay whose view is wider than the picture unit shows ended with code " + std::to_string(code) +
                  " (" + copy + ")");
  }
}

// ----- one action ----------------------------------------------------------------------------

void SoakRun::act(const Action& a) {
  last_action_ = action_text(a);
  note("action " + last_action_);
  const int* v = a.v;
  switch (a.act) {
    case Act::keys:
      ensure_game();
      for (int i = 0; i < v[2]; ++i) {
        press(v[0], static_cast<unsigned>(v[1]), v[3]);
        sleep_ms(30);
      }
      break;
    case Act::hold:
      ensure_game();
      press(v[0], static_cast<unsigned>(v[1]), v[2]);
      break;
    case Act::wait:
      sleep_ms(v[0]);
      break;
    case Act::menu: goto_menu(); break;
    case Act::enter: enter_mode(v[0]); break;
    case Act::cursor: {
      static const unsigned kDir[] = {kKeyRight, kKeyLeft, kKeyUp, kKeyDown};
      ensure_game();
      for (int i = 0; i < v[2]; ++i) press(v[0], kDir[v[1] & 3], 50);
      break;
    }
    case Act::confirm:
      ensure_game();
      if (v[0] & 1) press(1, kKeyA, 60);
      if (v[0] & 2) press(2, kKeyA, 60);
      break;
    case Act::back:
      ensure_game();
      press(v[0], kKeyB, 60);
      break;
    case Act::lead_in: lead_in(v[0], v[1], v[2]); break;
    case Act::play_out:
      ensure_game();
      play_out(180000);
      break;
    case Act::hotkey:
      ensure_game();
      focus_game();
      switch (v[0]) {
        case kFullscreen:
          game_->cadence.display_change(now_ms());
          tap_key({"Alt_L", "Return"});
          break;
        case kPause: {
          const bool match = in_match(*game_);
          game_->pauses.press(match, tap_pause());
          break;
        }
        case kScaleUp:
          game_->cadence.display_change(now_ms());
          tap_key({"Control_L", "Prior"});
          break;
        case kScaleDown:
          game_->cadence.display_change(now_ms());
          tap_key({"Control_L", "Next"});
          break;
        case kDisplayPerf: tap_key({"f"}); break;
        default: press_escape(); break;
      }
      sleep_ms(150);
      break;
    case Act::slot: do_slot(v[0] != 0, v[1]); break;
    case Act::queued_slot: do_queued_slot(v[0] != 0, v[1]); break;
    case Act::rewind:
      ensure_game();
      focus_game();
      if (in_match(*game_)) game_->cadence.state_load_in_match(now_ms());
      if (!in_match(*game_)) game_->pauses.state_loaded();
      tap_key({"1"}, v[0]);
      break;
    case Act::fast:
      ensure_game();
      focus_game();
      tap_key({v[0] == 0 ? "Tab" : "2"}, v[1]);
      break;
    case Act::controls: do_controls(v[0], v[1], v[2]); break;
    case Act::resize:
      ensure_game();
      game_->cadence.display_change(now_ms());
      x_.resize(game_->window, v[0], v[1]);
      sleep_ms(200);
      break;
    case Act::click: do_click(v[0]); break;
    case Act::close_game:
      ensure_game();
      end_game_by("close");
      break;
    case Act::online: do_online(v[0], v[1], v[2]); break;
    case Act::invite: do_invite(); break;
    case Act::damage: do_damage(v[0], v[1]); break;
    case Act::relaunch: do_relaunch(); break;
    case Act::replay_wide: do_replay_wide(); break;
    case Act::last_frames: do_last_frames(v[0], v[1], v[2]); break;
    case Act::count: break;
  }
}

void SoakRun::check() {
  pump();
  std::string found = judge_folder(game_dir_, game_folder_rules(), game_running());
  if (found.empty() && peer_) found = judge_folder(peer_dir_, peer_folder_rules(), peer_->pid > 0);
  if (!found.empty()) throw Failure(found);
  if (!game_running() || exit_rule_.active) return;
  const GameStatus st = status(*game_);
  if (!st.ok) throw Failure("the game host runs but does not answer its status");
  if (in_match(*game_)) return;
  // At the main menu a player is in no online room (leaving the select closes it).
  if (st.state == 4 && !st.active && st.network_ready) {
    throw Failure("back at the main menu, the game host still has a connected online room");
  }
  // Nor in a local select: its way in left the online one.
  if (st.active && st.battle_mode != "online" && st.network_ready) {
    throw Failure("in the " + st.battle_mode + " select, the game host still has a connected online room");
  }
  // The select scene is the product's: shown without the selection mode, it takes no player
  // further (the game host's front-end state did not come back with what was loaded).
  // Leaving the select hands the scene back to the game, which takes it away once it runs on: a
  // pause or an open overlay right after leaves it shown. Only a game that runs a second on in
  // it has lost the mode.
  if (st.state == 11 && !st.active) {
    const int64_t frame = frame_of(game_->client);
    if (select_without_mode_ == 0 || frame < select_without_mode_frame_) select_without_mode_frame_ = frame;
    if (++select_without_mode_ >= 3 && frame - select_without_mode_frame_ >= 60) {
      throw Failure("the game shows its select scene without the JP selection mode");
    }
  } else {
    select_without_mode_ = 0;
  }
  // The JP select and the online lobby are drawn over the frame: the window shows them instead.
  if (!st.lobby && !(st.active && st.state == 11)) check_picture(*game_);
}

void SoakRun::check_picture(Game& g) {
  // What the window shows follows the frame by a present or two, and a window that was just
  // resized or switched takes a little longer: a picture that still does not show the frame
  // after a few looks shows something else.
  struct Spent {
    uint64_t began, &total;
    ~Spent() { total += now_ms() - began; }
  } spent{now_ms(), picture_ms_};
  PictureVerdict verdict;
  Picture shot, frames[2];
  for (int look = 0; look < 4; ++look) {
    if (look > 0) {
      const uint64_t presents = g.cadence.presents();
      wait_until([&] { return g.pid <= 0 || g.cadence.presents() >= presents + 2; }, 700);
    }
    if (g.pid <= 0 || g.window == 0 || in_match(g) || (&g == game_.get() && exit_rule_.active)) return;
    if (g.pauses.host_picture_stale()) return;
    // The slot key's notice lasts 300 of the game's frames from its line, which was read before
    // this frame: counted from here it covers them all.
    if (g.notice_pending) {
      g.notice_pending = false;
      const int64_t frame = frame_of(g.client);
      if (frame >= 0) g.notice_until = frame + 300;
    }
    if (g.notice_until >= 0 && frame_of(g.client) < g.notice_until) return;
    if (g.cadence.drawn_ms() < g.notice_drawn_until) return;
    g.client.close();
    bool read = false;
    {
      FrameReader reader;
      read = reader.open(g.pid, g.port) && reader.frame(&frames[0], 20000) && g.x->capture(g.window, &shot) &&
             reader.frame(&frames[1], 20000);
    }
    if (!tessel::test::connect_to_process(g.pid, g.port, g.client)) {
      // A game that is ending closes its port; one that goes on must take the soak back.
      if (sample_process(g.pid).alive) throw Failure(g.who + " no longer serves its observe port");
      return;
    }
    if (!read) note(g.who + " gave no frame to compare its window with");
    // Over the controls window the frame shows only in part; in a match the window is the
    // combat module's.
    if (!read || in_match(g) || game_window_overlay_shown(shot) || game_window_panel_shown(shot)) return;
    // The game draws for the size it last said; a window that has not that size yet is still
    // following a change, or (a fullscreen switch on a screen without a window manager) never
    // follows it: only a part of what the game draws shows, and where is the X server's choice.
    if (g.picture.drawable_width > 0 &&
        (g.picture.drawable_width != shot.width || g.picture.drawable_height != shot.height)) {
      verdict = PictureVerdict();
      continue;
    }
    verdict = judge_window_picture(shot, shot.width, shot.height, {&frames[0], &frames[1]});
    if (!verdict.judged) return;
    ++pictures_judged_;
    if (verdict.ok) return;
    note(g.who + " picture: " + verdict.what);
  }
  if (!verdict.judged) return;
  const std::string stem = run_dir_ + "/picture-" + std::to_string(pictures_judged_);
  write_picture(shot, stem + "-window.ppm");
  write_picture(frames[0], stem + "-frame.ppm");
  throw Failure(g.who + ": " + verdict.what + " (the window: " + stem + "-window.ppm, the frame: " + stem +
                "-frame.ppm)");
}

void SoakRun::finish() {
  end_game_by("close");
  settle_saves();
  quit_launcher();
  stop_peer();
  relay_.reset();
  if (rendezvous_ > 0) {
    ::kill(rendezvous_, SIGTERM);
    int code = -1;
    const pid_t pid = rendezvous_;
    rendezvous_ = -1;
    wait_until([&] { return take_exit(reaped_, pid, &code); }, 10000);
  }
  sleep_ms(500);
  std::string found = judge_folder(game_dir_, game_folder_rules(), false);
  if (!found.empty()) throw Failure(found);
  // The folder holds what it held before the walk and what the walk's actions asked for; an
  // image it remembers is one the player named.
  found = judge_listing(listing_before_, list_folder(game_dir_), asked_);
  std::string remembered = judge_remembered_image(game_dir_, "rom.cfg", game_dir_ + "/files/us_menu.gba");
  if (remembered.empty()) remembered = judge_remembered_image(game_dir_, "bios.cfg", game_dir_ + "/files/test_bios.bin");
  if (!remembered.empty()) found += "  " + remembered + "\n";
  if (!found.empty()) throw Failure("the game folder " + game_dir_ + " after the walk:\n" + found);
  std::string left;
  for (pid_t pid : processes_marked(mark_)) {
    const std::string command = command_of(pid);
    if (command.rfind("/usr/bin/Xvfb", 0) == 0) continue;
    left += "  " + std::to_string(pid) + " " + command + "\n";
  }
  if (!left.empty()) throw Failure("processes left behind:\n" + left);
}

std::string SoakRun::phase_text() {
  if (!game_running()) return "no game";
  if (in_match(*game_)) return "match";
  const GameStatus s = status(*game_);
  if (!s.ok) return "?";
  if (s.lobby) return "lobby";
  if (s.active) return "select " + s.battle_mode + (s.network_ready ? " (connected)" : "");
  return "state " + std::to_string(s.state);
}

std::string SoakRun::report() const {
  std::string out;
  char line[256];
  for (const Game* g : {game_.get(), peer_.get()}) {
    if (g == nullptr) continue;
    std::snprintf(line, sizeof line, "%s: presents seen %llu, longest gap %llu ms, gaps a busy machine explained %llu\n",
                  g->who.c_str(), static_cast<unsigned long long>(g->cadence.presents()),
                  static_cast<unsigned long long>(g->cadence.longest_gap()),
                  static_cast<unsigned long long>(g->cadence.excused()));
    out += line;
  }
  if (launcher_) out += "--- launcher (" + launcher_->res.summary() + "):\n" + launcher_->err.tail(25);
  if (game_) out += "--- game host (" + game_->res.summary() + "), " + game_->log.path() + ":\n" + game_->log.tail(60);
  if (game_ && game_->pid > 0) out += "--- where the game host's main thread stands:\n" + main_thread_stack(game_->pid);
  if (peer_) out += "--- second game host (" + peer_->res.summary() + "):\n" + peer_->log.tail(30);
  out += "--- the walk's last inputs (seconds into the run):\n" + notes();
  out += "--- the run's folders: " + run_dir_ + ", its X displays " + (xvfb_ ? xvfb_->display() : std::string()) + " and " +
         (xvfb2_ ? xvfb2_->display() : std::string()) + "\n";
  return out;
}

}  // namespace soak
