// The launcher: settings file, file verification, launching and watching a stand-in game host,
// invitation delivery over the game's channel, remap capture, and its window's pages.
#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/xvfb_server.h"
#include "platform/digest.h"
#include "platform/file_digest.h"
#include "platform/invite_channel.h"
#include "platform/process_runner.h"
#include "product/joincode/join_code.h"
#include "quorgate/launcher.h"
#include "quorgate/window_fit.h"
#include "session/process_runner.h"

#if defined(QUORGATE_TEST_X11)
#include <X11/Xatom.h>

#include "quorgate/launcher_x11.h"
#endif

namespace quor {
namespace {

using namespace std::string_literals;

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/quorgate-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Scratch() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string digest_of(const std::string& path, bool sha1) {
  std::string hex;
  EXPECT_TRUE(tessel::platform::file_digest_hex(
      path, sha1 ? tessel::platform::DigestAlgorithm::sha1 : tessel::platform::DigestAlgorithm::sha256, &hex));
  return hex;
}

// Three fixture images of the right sizes, accepted through their digests.
void write_images(const Scratch& dir, LauncherState& s) {
  dir.write("us.gba", std::string(4194304, 'u'));
  dir.write("jp.gba", std::string(8388608, 'j'));
  dir.write("bios.bin", std::string(16384, 'b'));
  set_expected_digest(kUsCartridge, digest_of(dir.file("us.gba"), false));
  set_expected_digest(kJpCartridge, digest_of(dir.file("jp.gba"), false));
  set_expected_digest(kGbaBios, digest_of(dir.file("bios.bin"), true));
  s.folder = dir.path();
  s.files[kUsCartridge].path = "us.gba";
  s.files[kJpCartridge].path = dir.file("jp.gba");
  s.files[kGbaBios].path = "bios.bin";
}

TEST(LauncherSettings, RoundTripAndScale) {
  Scratch dir;
  LauncherState s;
  s.folder = dir.path();
  s.files[0].path = "roms/us \"odd\" \\name.gba";
  s.files[1].path = dir.file("sub/jp.gba");
  s.files[2].path = "/elsewhere/bios.bin";
  s.scale = 5;
  std::string status;
  ASSERT_TRUE(save_launcher_settings(s, dir.file("launcher-settings.ini"), status));
  EXPECT_EQ(dir.read("launcher-settings.ini"),
            "us \"roms/us \\\"odd\\\" \\\\name.gba\"\r\njapanese \"sub/jp.gba\"\r\nbios \"/elsewhere/bios.bin\"\r\n"
            "scale \"5\"\r\n");
  LauncherState back;
  load_launcher_settings(back, dir.file("launcher-settings.ini"));
  EXPECT_EQ(back.files[0].path, dir.file("roms/us \"odd\" \\name.gba")) << "relative paths resolve against the folder";
  EXPECT_EQ(back.files[1].path, dir.file("sub/jp.gba"));
  EXPECT_EQ(back.files[2].path, "/elsewhere/bios.bin");
  EXPECT_EQ(back.scale, 5);
  EXPECT_EQ(back.files[0].status, "File not found or unreadable");

  struct Case {
    const char* text;
    int scale;
  };
  for (const Case& c : {Case{"scale \"9\"\n", 6}, Case{"scale \"1\"\n", 2}, Case{"scale \"x\"\n", 3}, Case{"scale 4\n", 4}}) {
    dir.write("s.ini", c.text);
    LauncherState t;
    t.scale = 0;
    load_launcher_settings(t, dir.file("s.ini"));
    EXPECT_EQ(t.scale, c.scale) << c.text;
  }
  ::mkdir(dir.file("launcher-settings.ini.d").c_str(), 0700);
  EXPECT_FALSE(save_launcher_settings(s, dir.file("missing/launcher-settings.ini"), status));
  EXPECT_EQ(status, "Cannot save settings in the launcher folder.");
}

// Each line that cannot be read as written (a value lost, refused or clamped) is named; what the
// line still gives is taken as before.
TEST(LauncherSettings, LinesThatCannotBeReadAreNamed) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string us;  // the US path afterwards, relative to the folder ("" none)
    int scale;
  };
  const Case cases[] = {
      {"us \"games/us.gba\r\nscale \"4\"\r\n", {"line 1 (us): the closing quote is missing"}, "", 4},
      {"us \"games/us\\\"\r\n", {"line 1 (us): the closing quote is missing"}, "", 3},
      {"japanese \"games/j\0\xff.gba\"\r\nus \"us.gba\"\r\n"s,
       {"line 1 (japanese): the path holds a NUL byte"}, "us.gba", 3},
      {"\r\nbios \"games/\xff\xfe.bin\"\r\n", {"line 2 (bios): the path is not UTF-8 text"}, "", 3},
      {"us \"games/\xc0\xaf.gba\"\r\n", {"line 1 (us): the path is not UTF-8 text"}, "", 3},
      {"scale \"99999999999999\"\r\n", {"line 1 (scale): the scale \"99999999999999\" is outside 2 to 6, so 6 is used"},
       "", 6},
      {"scale \"999999999999999999999999999999\"\r\n", {"line 1 (scale): the scale is outside 2 to 6, so 3 is used"}, "", 3},
      {"scale \"9\"\nscale 1\nscale \"x\"\n",
       {"line 1 (scale): the scale \"9\" is outside 2 to 6, so 6 is used",
        "line 2 (scale): the scale \"1\" is outside 2 to 6, so 2 is used",
        "line 3 (scale): the scale \"x\" is not a number, so 3 is used"},
       "", 3},
      {"us\r\n", {"line 1 (us): the value is missing"}, "", 3},
      {"us \"us.gba\" \"other.gba\"\r\n", {"line 1 (us): text follows the value"}, "us.gba", 3},
      {"colour \"red\"\r\n\xff\xfe\r\n",
       {"line 1: the key \"colour\" is not one of us, japanese, bios, scale",
        "line 2: the key is not one of us, japanese, bios, scale"},
       "", 3},
      // Sound files: blank lines, an unquoted word, escapes and any UTF-8.
      {"\r\n  \r\nus \"r\xc3\xb6m \\\"1\\\".gba\"\r\nscale 4\n\t\n", {}, "r\xc3\xb6m \"1\".gba", 4},
  };
  for (const Case& c : cases) {
    Scratch dir;
    dir.write("launcher-settings.ini", c.text);
    LauncherState s;
    const SettingsDamage damage = load_launcher_settings(s, dir.file("launcher-settings.ini"));
    EXPECT_EQ(damage.lines, c.lines) << c.text;
    EXPECT_EQ(damage.text, c.text);
    EXPECT_EQ(s.files[kUsCartridge].path, c.us.empty() ? "" : dir.file(c.us)) << c.text;
    EXPECT_EQ(s.scale, c.scale) << c.text;
  }
}

// At start a damaged file is kept beside itself before it is replaced, never over an older copy
// that differs; the status line names the lines and the copy.
TEST(LauncherSettings, ADamagedFileIsKeptBesideItBeforeTheStartupSave) {
  Scratch dir;
  const std::string settings = dir.file("launcher-settings.ini");
  const std::string first = "us \"games/us.gba\r\nscale \"99999999999999\"\r\n";
  const std::string second = "bios \"\xff\"\r\n";
  struct Step {
    std::string text;
    std::string note;  // the status line in full, when given
    std::string copy;  // the file that holds the text afterwards; empty: a sound file
  };
  const Step steps[] = {
      {first,
       "launcher-settings.ini could not be read as written: line 1 (us): the closing quote is missing; line 2 (scale): "
       "the scale \"99999999999999\" is outside 2 to 6, so 6 is used. The file as it was is kept beside it as "
       "launcher-settings.ini.bad.",
       "launcher-settings.ini.bad"},
      {second,
       "launcher-settings.ini could not be read as written: line 1 (bios): the path is not UTF-8 text. The file as it "
       "was is kept beside it as launcher-settings.ini.bad.2.",
       "launcher-settings.ini.bad.2"},
      {first, "", "launcher-settings.ini.bad"},  // the same damage again: its copy is there
      {"us \"us.gba\"\r\nscale \"4\"\r\n", "", ""},
      {"a\r\nb\r\nc\r\nd\r\ne\r\n", "", "launcher-settings.ini.bad.3"},
  };
  for (const Step& st : steps) {
    dir.write("launcher-settings.ini", st.text);
    LauncherState s;
    s.folder = dir.path();
    bool may_replace = false;
    const std::string note = load_settings_at_start(s, settings, &may_replace);
    if (!st.note.empty()) {
      EXPECT_EQ(note, st.note);
    } else if (!st.copy.empty()) {
      EXPECT_NE(note.find(". The file as it was is kept beside it as " + st.copy + "."), std::string::npos) << note;
    } else {
      EXPECT_EQ(note, "");
    }
    EXPECT_TRUE(may_replace);
    if (!st.copy.empty()) {
      EXPECT_EQ(dir.read(st.copy), st.text) << st.copy;
    }
    EXPECT_EQ(dir.read("launcher-settings.ini"), st.text) << "the load itself changes nothing";
    verify_all_and_save(s);
  }
  EXPECT_FALSE(regular_file_exists(dir.file("launcher-settings.ini.bad.4")));
  EXPECT_EQ(dir.read("launcher-settings.ini.bad"), first);
  EXPECT_EQ(dir.read("launcher-settings.ini.bad.2"), second);
  {
    LauncherState s;
    bool may_replace = false;
    dir.write("launcher-settings.ini", "a\r\nb\r\nc\r\nd\r\ne\r\n");
    EXPECT_NE(load_settings_at_start(s, settings, &may_replace)
                  .find("line 3: the key \"c\" is not one of us, japanese, bios, scale; and 2 more lines. "),
              std::string::npos);
  }

  // With every name taken by something else no copy is made, and the start-up must not replace it.
  Scratch full;
  for (int n = 1; n <= 100; ++n) {
    ASSERT_EQ(::mkdir(full.file("launcher-settings.ini.bad" + (n == 1 ? std::string() : "." + std::to_string(n))).c_str(), 0700), 0);
  }
  full.write("launcher-settings.ini", first);
  LauncherState s;
  bool may_replace = true;
  const std::string note = load_settings_at_start(s, full.file("launcher-settings.ini"), &may_replace);
  EXPECT_FALSE(may_replace);
  EXPECT_NE(note.find("The file as it was could not be copied beside it"), std::string::npos) << note;
}

// A save that fails to write (a full disk) or to replace (a folder in the way) keeps the
// previous settings and leaves no pending file behind.
TEST(LauncherSettings, FailedSavesLeaveNoPendingFile) {
  struct Case {
    const char* name;
    void (*arrange)(const Scratch&);
    const char* status;
  };
  const Case cases[] = {
      {"write fails",
       [](const Scratch& d) {
         d.write("launcher-settings.ini", "scale \"4\"\r\n");
         ASSERT_EQ(::symlink("/dev/full", d.file("launcher-settings.pending").c_str()), 0);
       },
       "Settings could not be written completely."},
      {"replace fails",
       [](const Scratch& d) {
         ASSERT_EQ(::mkdir(d.file("launcher-settings.ini").c_str(), 0700), 0);
         d.write("launcher-settings.ini/keep", "x");
       },
       "Settings could not replace the previous file."},
  };
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const Case& c : cases) {
    Scratch dir;
    c.arrange(dir);
    LauncherState s;
    std::string status;
    EXPECT_FALSE(save_launcher_settings(s, dir.file("launcher-settings.ini"), status)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    struct stat st {};
    EXPECT_NE(::lstat(dir.file("launcher-settings.pending").c_str(), &st), 0) << c.name << ": pending file left";
  }
}

TEST(LauncherFiles, VerificationStatuses) {
  Scratch dir;
  LauncherState s;
  write_images(dir, s);
  dir.write("zip.bin", std::string(16384, 'z'));
  dir.write("short.gba", std::string(1000, 'u'));
  dir.write("bios.zip", std::string(9000, 'b'));
  struct Case {
    uint32_t kind;
    const char* path;
    bool verified;
    const char* status;
  };
  const Case cases[] = {
      {kUsCartridge, "us.gba", true, "Verified"},
      {kGbaBios, "bios.bin", true, "Verified"},
      {kGbaBios, "zip.bin", false, "Unsupported file revision"},
      {kGbaBios, "bios.zip", false, "Choose the extracted 16 KB BIOS, not a ZIP archive"},
      {kJpCartridge, "short.gba", false, "This file has the wrong cartridge size"},
      {kJpCartridge, "us.gba", false, "This file has the wrong cartridge size"},
      {kUsCartridge, "nothing.gba", false, "File not found or unreadable"},
      {kUsCartridge, "", false, "Choose a file"},
  };
  for (const Case& c : cases) {
    GameFileRecord r;
    r.kind = c.kind;
    r.path = c.path;
    verify_game_file(r, dir.path());
    EXPECT_EQ(r.verified, c.verified) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
  }
  EXPECT_EQ(storable_path(dir.file("a/b.gba"), dir.path()), "a/b.gba");
  EXPECT_EQ(storable_path("/other/b.gba", dir.path()), "/other/b.gba");
  EXPECT_EQ(storable_path("x/../y/./b.gba", dir.path()), "y/b.gba");
}

// A stand-in game host: records its arguments and working folder, then exits with a chosen code.
void write_fake_host(const Scratch& dir, int exit_code) {
  dir.write("quorhost", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PWD/args.txt\"\necho fake host running\necho oops >&2\nexit " +
                            std::to_string(exit_code) + "\n");
  ::chmod(dir.file("quorhost").c_str(), 0755);
}

int wait_exit(LauncherState& s) {
  for (int i = 0; i < 500; ++i) {
    const GameExit e = poll_game_exit(s.game_pid);
    if (e.exited) return static_cast<int>(e.code);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(LauncherLaunch, StartsTheGameWithItsCommandLineAndLog) {
  Scratch dir;
  LauncherState s;
  write_images(dir, s);
  write_fake_host(dir, 7);
  s.scale = 3;
  s.pending_join_code = "QUOR1-placeholder";
  dir.write("last-game.log", "an old log that must go\n");
  launch_game(s);
  EXPECT_EQ(s.status, "Game running");
  EXPECT_FALSE(s.status_error);
  EXPECT_TRUE(s.game_running);
  EXPECT_TRUE(s.pending_join_code.empty()) << "a pending code is passed once";
  const int code = wait_exit(s);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(dir.read("args.txt"), "--rom\n" + dir.file("us.gba") + "\n--bios\n" + dir.file("bios.bin") + "\n--jp-rom\n" +
                                      dir.file("jp.gba") + "\n--save\n" + dir.file("game-us.sav") +
                                      "\n--window\n--scale\n3\n--join-code\nQUOR1-placeholder\n");
  EXPECT_EQ(dir.read("last-game.log"), "fake host running\noops\n");
  report_game_exit(s, static_cast<uint32_t>(code));
  EXPECT_EQ(s.status, "The game closed unexpectedly (code 7). Check the game log.");
  EXPECT_TRUE(s.status_error);
  report_game_exit(s, 0);
  EXPECT_EQ(s.status, "Game closed.");
  EXPECT_FALSE(s.status_error);
}

TEST(LauncherLaunch, RefusalsLeaveThePendingCode) {
  Scratch dir;
  LauncherState s;
  write_images(dir, s);
  s.pending_join_code = "QUOR1-x";
  launch_game(s);  // no game host in the folder
  EXPECT_TRUE(s.status_error);
  EXPECT_EQ(s.status.rfind("Could not start the game (", 0), 0u) << s.status;
  EXPECT_EQ(s.pending_join_code, "QUOR1-x");
  EXPECT_TRUE(regular_file_exists(dir.file("last-game.log"))) << "the log is recreated even when the start fails";

  s.files[kGbaBios].path = "missing.bin";
  launch_game(s);
  EXPECT_EQ(s.status, "Select and verify both cartridges and the BIOS first.");

  // A damaged combat module would end the game at its first match: refused here, with the reason.
  write_fake_host(dir, 0);
  s.files[kGbaBios].path = "bios.bin";
  dir.write("libquorduel.so", std::string("\x7f" "ELF", 4));
  launch_game(s);
  EXPECT_EQ(s.game_pid, 0);
  EXPECT_TRUE(s.status_error);
  EXPECT_EQ(s.status, "The JP combat module cannot be used: " + dir.file("libquorduel.so") +
                          " is not a shared library (it has no ELF header). Rebuild the game host.");
  EXPECT_EQ(s.pending_join_code, "QUOR1-x");
  ::unlink(dir.file("libquorduel.so").c_str());

  write_fake_host(dir, 0);
  s.files[kGbaBios].path = "bios.bin";
  s.game_pid = 999999;
  std::string status;
  EXPECT_FALSE(start_game_process(s.game_pid, dir.file("quorhost"), {}, dir.file("l.log"), dir.path(), status));
  EXPECT_EQ(status, "The game is already running.");
  s.game_pid = 0;

  // Unsaved control edits are written first; a failed write starts nothing.
  ::mkdir(dir.file("controls.ini").c_str(), 0700);
  dir.write("controls.ini/x", "x");
  s.bindings.players[0].keys[0] = SDL_SCANCODE_Q;
  launch_game(s);
  EXPECT_EQ(s.game_pid, 0);
  EXPECT_EQ(s.status, "Controller bindings could not replace the previous file.");
}

JoinCode sample_code() {
  JoinCode c;
  c.public_ipv4 = 0x22D8B85D;  // 93.184.216.34, never contacted
  c.public_port = 40000;
  c.lan_port = 40001;
  for (int i = 0; i < 16; ++i) c.room_key[i] = static_cast<uint8_t>(i + 1);
  return c;
}

TEST(LauncherInvitation, DeliveryAndReplies) {
  Scratch dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  write_fake_host(dir, 0);
  const std::string program = dir.file("quorhost");
  const std::string code = format_join_code(sample_code());
  const std::string link = format_invite_link(sample_code());
  EXPECT_EQ(deliver_invitation(program, code), 0) << "no game listens";
  EXPECT_THROW(deliver_invitation(program, "QUOR1-nonsense"), std::runtime_error);

  struct Case {
    uint8_t reply;
    int delay_ms;
    int result;
  };
  for (const Case& c : {Case{1, 0, 1}, Case{2, 0, 2}, Case{0, 0, 3}, Case{1, 1200, 3}}) {
    tessel::platform::InviteListener listener;
    std::string received;
    std::string error;
    ASSERT_TRUE(listener.start(program, [&](const std::string& bytes) {
      received = bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      return c.reply;
    }, &error)) << error;
    // A reply later than 750 ms is not waited for: the game counts as not taking it.
    EXPECT_EQ(deliver_invitation(program, link), c.result) << int(c.reply) << " after " << c.delay_ms;
    listener.stop();
    EXPECT_EQ(received, code + std::string(1, '\0')) << "the canonical code and its NUL, also from a link";
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// When the game has ended, "controls.ini" is loaded again unless the player has unsaved edits;
// a file that cannot be read gives the defaults to both records, so nothing looks edited and
// nothing writes the defaults over the file at exit.
TEST(LauncherControls, ReloadAfterTheGame) {
  const struct {
    const char* name;
    const char* file;  // nullptr: none; "fifo": a FIFO
    bool edited;       // unsaved edits before the game ended
    int32_t key_a;     // player 1's A afterwards
  } cases[] = {
      {"the game's change is taken", "p1.key.A 4\n", false, 4},
      {"an unsupported version gives the defaults", "version 2\n", false, 27},
      {"a missing file gives the defaults", nullptr, false, 27},
      {"a FIFO gives the defaults", "fifo", false, 27},
      {"unsaved edits stay", "p1.key.A 4\n", true, 9},
  };
  for (const auto& c : cases) {
    Scratch dir;
    LauncherState s;
    s.folder = dir.path();
    s.bindings.players[0].keys[0] = 7;
    s.saved_bindings = s.bindings;
    if (c.edited) s.bindings.players[0].keys[0] = 9;
    if (c.file != nullptr && std::string(c.file) == "fifo") {
      ASSERT_EQ(::mkfifo(dir.file("controls.ini").c_str(), 0600), 0);
    } else if (c.file != nullptr) {
      dir.write("controls.ini", c.file);
    }
    const std::string before = c.file != nullptr && std::string(c.file) != "fifo" ? dir.read("controls.ini") : "";
    reload_bindings_after_game(s);
    EXPECT_EQ(s.bindings.players[0].keys[0], c.key_a) << c.name;
    EXPECT_EQ(tessel::bindings_equal(s.bindings, s.saved_bindings), !c.edited) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(dir.read("controls.ini"), before) << c.name;
    }
  }
}

TEST(LauncherRemap, CaptureTable) {
  LauncherState s;
  s.bindings.players[0].pad_slot = 0;
  s.pads.pads[0] = {reinterpret_cast<SDL_GameController*>(1), 42};  // a seat that looks open
  auto key = [](SDL_Scancode sc, Uint8 repeat = 0) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = sc;
    e.key.repeat = repeat;
    return e;
  };
  auto axis = [](SDL_JoystickID which, Sint16 v) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = which;
    e.caxis.axis = 2;
    e.caxis.value = v;
    return e;
  };
  EXPECT_FALSE(handle_remap_event(s, key(SDL_SCANCODE_Q))) << "no capture: nothing consumed";
  s.capture = {0, 0, -1, 0, false};
  EXPECT_TRUE(handle_remap_event(s, key(SDL_SCANCODE_Q)));
  EXPECT_EQ(s.capture.player, 0) << "not armed: ignored";
  s.capture.armed = true;
  EXPECT_TRUE(handle_remap_event(s, key(SDL_SCANCODE_F4)));
  EXPECT_EQ(s.status, "F4 is reserved for in-game remapping. Choose another key.");
  EXPECT_EQ(s.capture.player, 0);
  EXPECT_TRUE(handle_remap_event(s, key(SDL_SCANCODE_Q, 1)));
  EXPECT_EQ(s.capture.player, 0) << "a repeat is not a new key";
  EXPECT_TRUE(handle_remap_event(s, key(SDL_SCANCODE_Q)));
  EXPECT_EQ(s.capture.player, -1);
  EXPECT_EQ(s.bindings.players[0].keys[0], SDL_SCANCODE_Q);

  s.capture = {0, 6, 1, 0, true};
  struct Case {
    SDL_JoystickID which;
    Sint16 value;
    bool taken;
  };
  for (const Case& c : {Case{42, 15000, false}, Case{42, 22000, false}, Case{7, 30000, false}, Case{42, 22001, true}}) {
    EXPECT_TRUE(handle_remap_event(s, axis(c.which, c.value)));
    EXPECT_EQ(s.capture.player == -1, c.taken) << c.which << " " << c.value;
  }
  EXPECT_EQ(s.bindings.players[0].pad[6][1].kind, 2);
  EXPECT_EQ(s.bindings.players[0].pad[6][1].code, 2);
  s.capture = {0, 1, 0, SDL_GetTicks64() + 100000, true};
  EXPECT_TRUE(handle_remap_event(s, axis(42, -30000)));
  EXPECT_EQ(s.capture.player, 0) << "before the ready time nothing is taken";
  EXPECT_TRUE(handle_remap_event(s, key(SDL_SCANCODE_ESCAPE)));
  EXPECT_EQ(s.capture.player, -1);
  s.pads.pads[0] = {};
}

// Sets an environment variable for the life of the object.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Without a file picker Browse says how to give the path instead of doing nothing.
TEST(LauncherFiles, BrowseWithoutAFilePicker) {
  Scratch dir;
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0700), 0);
  const struct {
    const char* name;
    const char* display;
    std::string path;
  } cases[] = {{"no display", nullptr, "/usr/bin:/bin"}, {"no zenity", ":99", dir.file("bin")}};
  for (const auto& c : cases) {
    EnvScope display("DISPLAY", c.display);
    EnvScope wayland("WAYLAND_DISPLAY", nullptr);
    EnvScope path("PATH", c.path.c_str());
    LauncherState s;
    s.folder = dir.path();
    s.files[kGbaBios].path = "typed.bin";
    browse_game_file(s, s.files[kGbaBios]);
    EXPECT_TRUE(s.status_error) << c.name;
    for (const char* option : {"--rom", "--jp-rom", "--bios"}) {
      EXPECT_NE(s.status.find(option), std::string::npos) << c.name << ": " << s.status;
    }
    EXPECT_NE(s.status.find("Type"), std::string::npos) << c.name << ": " << s.status;
    EXPECT_EQ(s.files[kGbaBios].path, "typed.bin") << c.name;
  }
}

// The log is opened through xdg-open found in PATH, its output goes nowhere, the launcher does
// not wait for it, and the frame loop's reaping leaves no zombie however long it runs.
TEST(LauncherLaunch, OpeningTheGameLogLeavesNoZombie) {
  Scratch dir;
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0700), 0);
  dir.write("bin/xdg-open",
            "#!/bin/sh\n"
            "here=$(dirname \"$0\")/..\n"
            "exec 3>&1\n"
            "readlink /proc/$$/fd/3 > \"$here/opener-stdout\"\n"
            "printf '%s' \"$1\" > \"$here/opened\"\n"
            "echo chatter; echo more >&2\n"
            "while [ ! -e \"$here/go\" ]; do sleep 0.01; done\n");
  ASSERT_EQ(::chmod(dir.file("bin/xdg-open").c_str(), 0755), 0);
  dir.write("last-game.log", "log\n");
  LauncherState s;
  s.folder = dir.path();
  {
    EnvScope path("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str());
    open_game_log(s, dir.file("last-game.log"));
  }
  ASSERT_EQ(s.log_viewers.size(), 1u) << s.status;
  const int pid = s.log_viewers[0];
  reap_log_viewers(s);
  EXPECT_EQ(s.log_viewers.size(), 1u) << "still running: kept for a later pass";
  dir.write("go", "");
  for (int i = 0; i < 1000 && !s.log_viewers.empty(); ++i) {
    reap_log_viewers(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(s.log_viewers.empty());
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "reaped, no zombie left";
  EXPECT_EQ(dir.read("opened"), dir.file("last-game.log"));
  EXPECT_EQ(dir.read("opener-stdout"), "/dev/null\n");
  EXPECT_TRUE(s.status.empty()) << s.status;

  EnvScope path("PATH", dir.file("nothing").c_str());
  open_game_log(s, dir.file("last-game.log"));
  EXPECT_TRUE(s.log_viewers.empty());
  EXPECT_TRUE(s.status_error);
  EXPECT_NE(s.status.find("xdg-open"), std::string::npos) << s.status;
}

// With no display at all the launcher ends at once through its start-up failure: the message on
// stderr and exit code 1, instead of running unseen.
TEST(LauncherWindow, WithoutADisplayItEndsWithTheStartupFailure) {
  Scratch dir;
  const std::string launcher = tessel::platform::executable_dir() + "/quorgate";
  ASSERT_EQ(::access(launcher.c_str(), X_OK), 0) << launcher;
  ASSERT_EQ(std::system(("cp '" + launcher + "' '" + dir.path() + "/quorgate'").c_str()), 0);
  const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "HOME=" + dir.path(), "PATH=/usr/bin:/bin",
                                        "XDG_RUNTIME_DIR=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"};
  const tessel::platform::ProcessRun run =
      tessel::platform::run_process({dir.path() + "/quorgate"}, &env, dir.file("run.log"), 30000);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_FALSE(run.timed_out) << dir.read("run.log");
  EXPECT_EQ(run.exit_code, 1) << dir.read("run.log");
  EXPECT_NE(dir.read("run.log").find("Velkan QUOR Launcher: No display is available."), std::string::npos)
      << dir.read("run.log");
}

// The start-up save runs before the display is looked for: a damaged file is kept beside itself
// all the same, and the lines are named on stderr.
TEST(LauncherWindow, WithoutADisplayADamagedSettingsFileIsKeptAndNamed) {
  Scratch dir;
  const std::string launcher = tessel::platform::executable_dir() + "/quorgate";
  ASSERT_EQ(::access(launcher.c_str(), X_OK), 0) << launcher;
  ASSERT_EQ(std::system(("cp '" + launcher + "' '" + dir.path() + "/quorgate'").c_str()), 0);
  const std::string damaged =
      "us \"/games/us.gba\r\njapanese \"/games/j\0p.gba\"\r\nbios \"/games/\xff.bin\"\r\nscale \"99999999999999\"\r\n"s;
  dir.write("launcher-settings.ini", damaged);
  const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "HOME=" + dir.path(), "PATH=/usr/bin:/bin",
                                        "XDG_RUNTIME_DIR=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"};
  const tessel::platform::ProcessRun run =
      tessel::platform::run_process({dir.path() + "/quorgate"}, &env, dir.file("run.log"), 30000);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exit_code, 1) << dir.read("run.log");
  EXPECT_NE(dir.read("run.log").find("quorgate: launcher-settings.ini could not be read as written: line 1 (us): the "
                                     "closing quote is missing; line 2 (japanese): the path holds a NUL byte; line 3 "
                                     "(bios): the path is not UTF-8 text; and 1 more line. The file as it was is kept "
                                     "beside it as launcher-settings.ini.bad.\n"),
            std::string::npos)
      << dir.read("run.log");
  EXPECT_EQ(dir.read("launcher-settings.ini.bad"), damaged);
  EXPECT_EQ(dir.read("launcher-settings.ini"), "us \"\"\r\njapanese \"\"\r\nbios \"\"\r\nscale \"6\"\r\n");
}

// The real launcher under a private X server: each page is drawn and captured.
TEST(LauncherWindow, CapturesEachPage) {
  tessel::test::XvfbServer x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Scratch dir;
  const std::string self = tessel::platform::executable_dir();
  const std::string launcher = self + "/quorgate";
  ASSERT_EQ(::access(launcher.c_str(), X_OK), 0) << launcher;
  // The launcher works in its own folder: run a copy there.
  ASSERT_EQ(std::system(("cp '" + launcher + "' '" + dir.path() + "/quorgate'").c_str()), 0);
  struct Shot {
    const char* page;  // empty: the default page
    const char* file;
    const char* magic;
  };
  const Shot shots[] = {{"status", "status.png", "\x89PNG"},
                        {"files", "files.png", "\x89PNG"},
                        {"controllers", "controllers.png", "\x89PNG"},
                        {"", "play.png", "\x89PNG"},
                        {"status", "upper.PNG", "BM"}};  // the extension test is exact
  for (const Shot& sh : shots) {
    // With a file chosen the launcher opens on Play.
    if (sh.page[0] == '\0') dir.write("launcher-settings.ini", "us \"us.gba\"\r\n");
    const std::string shot = dir.file(sh.file);
    // SDL unloads the X libraries before the leak check runs, so what they keep to the end cannot
    // be told from a leak of ours in this child; the launcher's own code is leak-checked in process.
    std::vector<std::string> env = {"DISPLAY=" + x.display(), "SDL_AUDIODRIVER=dummy", "SDL_RENDER_DRIVER=software",
                                    "HOME=" + dir.path(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> argv = {dir.path() + "/quorgate", "--capture", shot, "--quit-after-frames", "5"};
    if (sh.page[0] != '\0') argv.insert(argv.end(), {"--page", sh.page});
    const std::string log = dir.file(std::string(sh.file) + ".log");
    const tessel::platform::ProcessRun run = tessel::platform::run_process(argv, &env, log, 30000);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit_code, 0) << dir.read(std::string(sh.file) + ".log");
    const std::string bytes = dir.read(sh.file);
    ASSERT_GT(bytes.size(), 1000u) << sh.file << ": " << dir.read(std::string(sh.file) + ".log");
    EXPECT_EQ(bytes.substr(0, std::string(sh.magic).size()), sh.magic) << sh.file;
    if (const char* keep = std::getenv("TESSEL_TEST_SHOT_DIR")) {
      (void)std::system(("cp '" + shot + "' '" + keep + "/'").c_str());
    }
  }
  EXPECT_TRUE(regular_file_exists(dir.file("launcher-settings.ini")));
}

// The window opens inside the display's usable area, frame included, at the preferred size or the
// largest that fits, and never asks for a minimum larger than that.
TEST(LauncherWindow, FitsTheUsableArea) {
  const struct {
    const char* name;
    SDL_Rect usable;
    FrameExtents frame;
    WindowPlacement placed;
  } cases[] = {
      {"a large display", {0, 0, 1920, 1080}, kFrameAllowance, {410, 146, 1100, 820, 1020, 760}},
      {"1366x768 under a top panel", {0, 32, 1366, 736}, kFrameAllowance, {133, 72, 1100, 688, 1020, 688}},
      {"the same with a taller title bar", {0, 32, 1366, 736}, {60, 4, 4, 4}, {133, 92, 1100, 672, 1020, 672}},
      {"a small second display", {1920, 0, 1024, 600}, kFrameAllowance, {1928, 40, 1008, 552, 1008, 552}},
      {"no frame at all", {0, 0, 1100, 820}, {}, {0, 0, 1100, 820, 1020, 760}},
  };
  for (const auto& c : cases) {
    const WindowPlacement p = fit_window(c.usable, c.frame);
    EXPECT_EQ(p.x, c.placed.x) << c.name;
    EXPECT_EQ(p.y, c.placed.y) << c.name;
    EXPECT_EQ(p.width, c.placed.width) << c.name;
    EXPECT_EQ(p.height, c.placed.height) << c.name;
    EXPECT_EQ(p.min_width, c.placed.min_width) << c.name;
    EXPECT_EQ(p.min_height, c.placed.min_height) << c.name;
    EXPECT_GE(p.x - c.frame.left, c.usable.x) << c.name;
    EXPECT_GE(p.y - c.frame.top, c.usable.y) << c.name;
    EXPECT_LE(p.x + p.width + c.frame.right, c.usable.x + c.usable.w) << c.name;
    EXPECT_LE(p.y + p.height + c.frame.bottom, c.usable.y + c.usable.h) << c.name;
  }
}

#if defined(QUORGATE_TEST_X11)

using test::wait_until;

// A copy of the product launcher started in a scratch folder on the test's X server (it works in
// its own folder), ended by SIGTERM, which SDL turns into a quit, when the test is done with it.
class RunningLauncher {
 public:
  RunningLauncher(const std::string& display, const std::vector<std::string>& args) {
    const std::string launcher = tessel::platform::executable_dir() + "/quorgate";
    if (::access(launcher.c_str(), X_OK) != 0) return;
    if (std::system(("cp '" + launcher + "' '" + dir_.path() + "/quorgate'").c_str()) != 0) return;
    std::vector<std::string> argv = {dir_.file("quorgate")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = tessel::test::start_process(dir_.file("quorgate"), argv, dir_.path(),
                                       {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                        "SDL_RENDER_DRIVER=software", "HOME=" + dir_.path(), "PATH=/usr/bin:/bin",
                                        "ASAN_OPTIONS=detect_leaks=0"});
  }
  ~RunningLauncher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningLauncher(const RunningLauncher&) = delete;
  RunningLauncher& operator=(const RunningLauncher&) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const { return dir_.read(".stderr"); }
  // Quits it as closing the window would; its exit code.
  int quit() {
    ::kill(pid_, SIGTERM);
    const tessel::test::ProcessResult r = tessel::test::finish_process(pid_, dir_.path());
    pid_ = -1;
    return r.code;
  }

 private:
  Scratch dir_;
  pid_t pid_ = -1;
};

// On a 1366x768 display under a 32-pixel desktop panel the window, with room for the frame a
// window manager adds, lies inside the usable area the desktop publishes, and the page's action
// button is whole on the screen at that size.
TEST(LauncherWindow, FitsA1366x768DisplayUnderAPanel) {
  tessel::test::XvfbServer x("1366x768x24");
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler(test::ignore_x_error);
  const long area[4] = {0, 32, 1366, 736};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(area), 4);
  XSync(d, False);

  RunningLauncher launcher(x.display(), {"--page", "files"});
  ASSERT_GT(launcher.pid(), 0);
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = test::find_launcher_window(d, DefaultRootWindow(d))) != 0; }, 30000))
      << launcher.err();
  // Found once mapped; placed (and sized) maybe a moment later on a loaded machine.
  test::ScreenRect r;
  ASSERT_TRUE(wait_until(
      [&] {
        return test::window_on_screen(d, w, &r) && r.x - kFrameAllowance.left >= 0 &&
               r.y - kFrameAllowance.top >= 32 && r.x + r.width + kFrameAllowance.right <= 1366 &&
               r.y + r.height + kFrameAllowance.bottom <= 768;
      },
      30000))
      << r.width << "x" << r.height << " at " << r.x << "," << r.y;

  // "Verify and save", 190 x 40, below the three file boxes.
  test::ScreenRect button;
  EXPECT_TRUE(wait_until(
      [&] {
        const std::vector<uint8_t> rgb = test::screen_rgb(d, r);
        // Its bounds in the accent colour, less the smoothed edge.
        return !rgb.empty() && test::accent_button_bounds(rgb, r.width, r.height, &button) &&
               std::abs(button.width - 190) <= 3 && std::abs(button.height - 40) <= 3;
      },
      20000))
      << button.x << "," << button.y << " " << button.width << "x" << button.height << " in " << r.width << "x" << r.height;
  EXPECT_EQ(launcher.quit(), 0) << launcher.err();
  XCloseDisplay(d);
}

// The main thread's wake-ups (voluntary context switches) and the process's CPU time.
struct ProcessActivity {
  long wakeups = -1;
  double cpu_seconds = -1;
};
ProcessActivity activity_of(pid_t pid) {
  ProcessActivity a;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) a.wakeups = std::stol(line.substr(24));
  }
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  a.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return a;
}

// A launcher with nothing to show waits for events: over three idle seconds its loop wakes for
// its half-second timer only and spends next to no CPU time, where a loop that draws every
// display frame wakes some 180 times.
TEST(LauncherWindow, AnIdleLauncherSleeps) {
  tessel::test::XvfbServer x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler(test::ignore_x_error);
  RunningLauncher launcher(x.display(), {"--page", "status"});
  ASSERT_GT(launcher.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return test::find_launcher_window(d, DefaultRootWindow(d)) != 0; }, 30000))
      << launcher.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // its first frames and the frame wait
  const ProcessActivity before = activity_of(launcher.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const ProcessActivity after = activity_of(launcher.pid());
  ASSERT_GE(before.wakeups, 0);
  EXPECT_LE(after.wakeups - before.wakeups, 20);
  EXPECT_LT(after.cpu_seconds - before.cpu_seconds, 0.3);
  EXPECT_EQ(launcher.quit(), 0) << launcher.err();
  XCloseDisplay(d);
}

#endif

// The mark beside "Save bindings" never says "Saved" after a failed save: not with nothing edited,
// not after Revert, not after the game ends while the file still cannot be read; a save that
// succeeds, or the file read whole again, ends it.
TEST(LauncherControls, AFailedSaveIsNeverMarkedSaved) {
  Scratch dir;
  LauncherState s;
  s.folder = dir.path();
  auto block_the_file = [&] {
    ::mkdir(dir.file("controls.ini").c_str(), 0700);
    dir.write("controls.ini/x", "x");  // a folder the save cannot replace
  };
  auto free_the_file = [&] { (void)std::system(("rm -rf '" + dir.file("controls.ini") + "'").c_str()); };
  auto expect_mark = [&](const char* after, const char* mark) {
    EXPECT_STREQ(bindings_mark_text(bindings_mark(s)), mark) << after;
  };
  expect_mark("as loaded", "Saved");

  block_the_file();
  EXPECT_FALSE(save_bindings(s));
  EXPECT_TRUE(s.status_error);
  EXPECT_EQ(s.status, "Controller bindings could not replace the previous file.");
  expect_mark("a save with nothing edited failed", "Not saved");
  s.bindings.players[0].keys[0] = SDL_SCANCODE_Q;
  expect_mark("an edit", "Not saved");
  s.bindings = s.saved_bindings;
  expect_mark("Revert", "Not saved");
  reload_bindings_after_game(s);
  expect_mark("the game ended, the file still a folder", "Not saved");
  free_the_file();
  dir.write("controls.ini", "version 1\np1.key.A 4\n");
  reload_bindings_after_game(s);
  expect_mark("the game ended, the file read whole", "Saved");

  ::unlink(dir.file("controls.ini").c_str());
  block_the_file();
  s.bindings.players[0].keys[0] = SDL_SCANCODE_W;
  EXPECT_FALSE(save_bindings(s));
  expect_mark("a save of an edit failed", "Not saved");
  free_the_file();
  EXPECT_TRUE(save_bindings(s));
  EXPECT_FALSE(s.status_error);
  expect_mark("a save that succeeded", "Saved");
  s.bindings.players[0].keys[0] = SDL_SCANCODE_E;
  expect_mark("an edit after it", "Unsaved changes");
}

}  // namespace
}  // namespace quor
