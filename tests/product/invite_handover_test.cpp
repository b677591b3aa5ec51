// The invitation hand-over: message replies on byte strings and through the real socket, and the
// quorpc desktop entry with an Exec line no folder name can change, read back as a desktop reads
// it.
#include "product/invite_handover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/invite_channel.h"
#include "platform/process_runner.h"
#include "product/joincode/join_code.h"
#include "product/pending_invitation.h"

namespace {

// Follows an invitation from raw message bytes to the pending invitation, first by calling
// invite_message_reply directly and then through a listener and send_invitation. The remaining
// tests run register_invite_scheme in a temporary folder, with shell scripts standing in for the
// launcher and xdg-mime, and read back the files these leave. The pending invitation and the busy
// flag outlive a single test, so the message tests empty the one with take() and set the other
// before relying on them.
const std::string kCode = "QUOR1-AQPLAHEHG1jAqAEUG1kAAQIDBAUGBwgJCgsMDQ4PrlAyWA";

// The count constructor is needed here: appending the literal "\0" would add nothing, as it reads
// as an empty C string.
std::string nul(const std::string& text) { return text + std::string(1, '\0'); }

// An empty result means nothing could be taken. Tests also call this just to drop what an earlier
// step left.
std::string take() {
  std::string out;
  return quor::take_pending_invitation(out) ? out : std::string();
}

TEST(InviteMessage, RepliesOnByteStrings) {
  const std::string link = std::string(quor::kInviteLinkPrefix) + kCode;
  // With its NUL this makes 513 bytes, the longest message the table accepts; one more space makes
  // 514 and is refused.
  const std::string padded = std::string(512 - link.size(), ' ') + link;  // 512 text bytes
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t reply;
  };
  // The code is 52 characters long, so the typo row keeps 51 and changes only the last one.
  const std::vector<Case> cases = {
      {"code", nul(kCode), 1},
      {"link", nul(link), 1},
      {"513 bytes", nul(padded), 1},
      {"514 bytes", nul(" " + padded), 0},
      {"two NULs", nul(nul(kCode)), 0},
      {"no NUL", kCode, 0},
      {"NUL inside", nul(kCode.substr(0, 10) + std::string(1, '\0') + kCode.substr(10)), 0},
      {"typo", nul(kCode.substr(0, 51) + "B"), 0},
      {"one byte", std::string(1, '\0'), 0},
      {"empty", std::string(), 0},
  };
  quor::set_invitation_busy(0);
  for (const Case& c : cases) {
    take();
    EXPECT_EQ(quor::invite_message_reply(c.bytes), c.reply) << c.name;
    // The link and the padded link must both come out as the bare code, without prefix or spaces.
    EXPECT_EQ(take(), c.reply != 0 ? kCode : std::string()) << c.name;
  }
}

TEST(InviteMessage, BusyStoresAndTakesAfterTheMatch) {
  take();
  quor::set_invitation_busy(1);
  // Reply 2 instead of 1 tells the sender that the code was stored during a match. The spaces and
  // the newline around it do not count.
  EXPECT_EQ(quor::invite_message_reply(nul("  " + kCode + "\n")), 2);
  std::string out;
  EXPECT_FALSE(quor::take_pending_invitation(out));
  quor::set_invitation_busy(0);
  EXPECT_EQ(take(), kCode);
}

// Each test gets a new folder, and TearDown removes it and puts back the environment, which would
// otherwise leak into later tests in the same process.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/quor-invite-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_DATA_HOME");
    // old_path_ is set only once a fake xdg-mime has been installed; otherwise PATH was never
    // touched.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A file that cannot be opened reads as empty text, which the polling loops below count on.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A fake xdg-mime that records its arguments, sleeps for the given seconds and exits with the
  // given code.
  void fake_xdg_mime(int exit_code, int sleep_seconds = 0) {
    const std::string bin = dir_ + "/bin";
    ::mkdir(bin.c_str(), 0700);
    // The sleep runs in the background so that its pid can be recorded, and wait keeps the script
    // itself alive meanwhile. The arguments are written first, one per line, so their file exists
    // as soon as the script has run at all.
    std::ofstream(bin + "/xdg-mime") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir_ << "/xdg-mime.args\"\n"
                                     << (sleep_seconds > 0 ? "sleep " + std::to_string(sleep_seconds) + " &\necho $! > \"" +
                                                                 dir_ + "/sleep.pid\"\nwait\n"
                                                           : "")
                                     << "exit " << exit_code << "\n";
    ::chmod((bin + "/xdg-mime").c_str(), 0700);
    // Saved only the first time: a second call in one test would otherwise save a PATH that
    // already leads to the fake.
    if (old_path_.empty()) old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
  }
  std::string dir_;
  std::string old_path_;
};

TEST_F(TempDir, InvitationThroughTheSocket) {
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  const std::string exe = dir_ + "/quorhost";
  std::ofstream(exe) << "x";
  tessel::platform::InviteListener listener;
  std::string error;
  ASSERT_TRUE(listener.start(exe, quor::invite_message_reply, &error)) << error;
  take();
  quor::set_invitation_busy(0);
  // The handler's replies 1, 2 and 0 reach the sender as kInviteTaken, kInviteTakenBusy and
  // kInviteNotTaken.
  EXPECT_EQ(tessel::platform::send_invitation(exe, nul(kCode), 750), tessel::platform::kInviteTaken);
  EXPECT_EQ(take(), kCode);
  quor::set_invitation_busy(1);
  EXPECT_EQ(tessel::platform::send_invitation(exe, nul(kCode), 750), tessel::platform::kInviteTakenBusy);
  quor::set_invitation_busy(0);
  EXPECT_EQ(take(), kCode);
  EXPECT_EQ(tessel::platform::send_invitation(exe, nul("QUOR1-nope"), 750), tessel::platform::kInviteNotTaken);
  EXPECT_EQ(take(), "");
  listener.stop();
}

// Reads an Exec value back as a desktop-entry launcher would: string escapes first, then the
// quoting of arguments and the doubled '%'.
std::vector<std::string> exec_arguments(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      // Any other escaped character stands for itself, so four backslashes in the file become two
      // here and one after the quoting pass below.
      text += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
    } else {
      text += value[i];
    }
  }
  std::vector<std::string> args;
  std::string arg;
  // any records that an argument has begun, so "" counts as an empty argument while a run of
  // spaces adds none.
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        arg += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else if (c == '%') {
        // Inside quotes a '%' must be doubled. Outside them it passes through unchanged, which is
        // why the bare %u comes back as its own argument.
        EXPECT_EQ(text[++i], '%') << "field code inside quotes";
        arg += '%';
      } else {
        EXPECT_TRUE(c != '`' && c != '$') << "unescaped " << c;
        arg += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) args.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
      any = true;
    }
  }
  // No space follows the last argument, so it is added here.
  if (any) args.push_back(arg);
  return args;
}

// An executable stand-in for the launcher that writes the arguments it was started with.
void fake_launcher(const std::string& path, const std::string& record) {
  // The record path sits between single quotes in the script, so it must not contain one itself.
  // The launcher's own path has no such limit.
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << "'\n";
  ::chmod(path.c_str(), 0755);
}

TEST_F(TempDir, DesktopEntryKeepsTheLauncherPathOneArgument) {
  // Mixes characters that mean something to a shell, to Exec quoting or to string escapes, so a
  // missed escape splits or changes the path. There is no '%', which registration refuses.
  const std::string folder = dir_ + "/a b \"q\" $HOME `id` back\\slash 's ~;&|<>*?#()=[x]";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string launcher = folder + "/quorgate";
  fake_launcher(launcher, dir_ + "/launched.args");
  ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  fake_xdg_mime(0);
  std::string message;
  ASSERT_TRUE(quor::register_invite_scheme(launcher, &message)) << message;
  EXPECT_EQ(message, "Invitation links now open with this copy of the game.");
  const std::string file = dir_ + "/data/applications/quorgate-quorpc.desktop";
  const std::string entry = read(file);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quorpc;\n"), std::string::npos) << entry;
  const size_t at = entry.find("\nExec=");
  ASSERT_NE(at, std::string::npos) << entry;
  // The search starts one past at because at is itself a newline; the 6 below skips that newline
  // and "Exec=".
  const size_t end = entry.find('\n', at + 1);
  const std::vector<std::string> args = exec_arguments(entry.substr(at + 6, end - at - 6));
  EXPECT_EQ(args, (std::vector<std::string>{launcher, "--join", "%u"}));
  // The product's own reader must agree with the separate one in this test.
  EXPECT_EQ(quor::desktop_exec_arguments(entry, true), args);
  EXPECT_EQ(read(dir_ + "/xdg-mime.args"), "default\nquorgate-quorpc.desktop\nx-scheme-handler/quorpc\n");

  // A GLib desktop (gio, when this machine has it) starts the launcher with the link.
  if (::access("/usr/bin/gio", X_OK) != 0) return;
  const std::string link = "quorpc://join/" + kCode;
  const tessel::platform::ProcessRun run =
      tessel::platform::run_process({"/usr/bin/gio", "launch", file, link}, nullptr, dir_ + "/gio.log", 10000);
  ASSERT_TRUE(run.started && !run.timed_out && run.exit_code == 0) << read(dir_ + "/gio.log");
  std::string launched;
  // The launcher may still be writing when gio returns, so its record is polled up to 500 times,
  // 10 ms apart, for about five seconds.
  for (int i = 0; i < 500 && (launched = read(dir_ + "/launched.args")).empty(); ++i) ::usleep(10000);
  EXPECT_EQ(launched, "--join\n" + link + "\n");
}

// Paths a desktop would not start are reported, and nothing is registered: a '%' (GLib looks for
// the program with its %% still doubled), bytes that are not UTF-8, a launcher that cannot run.
TEST_F(TempDir, RegistrationRefusesALauncherTheDesktopCannotStart) {
  ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  fake_xdg_mime(0);
  const std::string unreadable =
      "The desktop cannot start the launcher from this folder. Move the game to a folder whose path has no % sign "
      "and only UTF-8 characters.";
  const struct {
    const char* folder;
    bool executable;
    std::string message;
  } cases[] = {
      {"100%", true, unreadable},
      {"%u", true, unreadable},
      {"caf\xe9", true, unreadable},
      {"plain", false, "The launcher in this folder cannot be run."},
  };
  for (const auto& c : cases) {
    const std::string folder = dir_ + "/" + c.folder;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << c.folder;
    const std::string launcher = folder + "/quorgate";
    fake_launcher(launcher, dir_ + "/launched.args");
    // Without any execute bit the file cannot be run even by root.
    if (!c.executable) ::chmod(launcher.c_str(), 0644);
    std::string message;
    EXPECT_FALSE(quor::register_invite_scheme(launcher, &message)) << c.folder;
    EXPECT_EQ(message, c.message) << c.folder;
    struct stat st {};
    EXPECT_NE(::stat((dir_ + "/data/applications/quorgate-quorpc.desktop").c_str(), &st), 0) << c.folder;
    // The fake writes this file before anything else, so its absence shows that xdg-mime was not
    // run.
    EXPECT_NE(::stat((dir_ + "/xdg-mime.args").c_str(), &st), 0) << c.folder;
  }
}

TEST_F(TempDir, RegistrationFailures) {
  ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  fake_xdg_mime(0);
  std::string message;
  EXPECT_FALSE(quor::register_invite_scheme(dir_ + "/missing", &message));
  EXPECT_EQ(message, "The launcher is missing from this folder.");
  struct stat st {};
  EXPECT_NE(::stat((dir_ + "/data/applications/quorgate-quorpc.desktop").c_str(), &st), 0);
  EXPECT_NE(::stat((dir_ + "/xdg-mime.args").c_str(), &st), 0);
  EXPECT_FALSE(quor::register_invite_scheme(dir_, &message));  // a folder, not a file
  EXPECT_EQ(message, "The launcher is missing from this folder.");

  const std::string launcher = dir_ + "/quorgate";
  fake_launcher(launcher, dir_ + "/launched.args");
  // The launcher is valid this time and the script exits with 3, so the failure reported comes
  // from xdg-mime.
  fake_xdg_mime(3);
  EXPECT_FALSE(quor::register_invite_scheme(launcher, &message));
  EXPECT_EQ(message, "The system could not enable invitation links for this copy of the game.");
}

// The lobby registers on the window's thread: an xdg-mime that hangs is given a few seconds,
// then it and its children are killed and the registration reports the failure.
TEST_F(TempDir, HungXdgMimeIsKilledAfterAFewSeconds) {
  ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  const std::string launcher = dir_ + "/quorgate";
  fake_launcher(launcher, dir_ + "/launched.args");
  fake_xdg_mime(0, 60);
  std::string message;
  // The steady clock keeps the measured wait free of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quor::register_invite_scheme(launcher, &message));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(message, "The system could not enable invitation links for this copy of the game.");
  // Given its few seconds, and ended before its own minute is out.
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::seconds(60));
  // Its sleeping child went with it.
  const pid_t sleeper = static_cast<pid_t>(std::atoi(read(dir_ + "/sleep.pid").c_str()));
  // A missing or empty sleep.pid turns into 0, so this also shows that the script got as far as
  // starting its child.
  ASSERT_GT(sleeper, 0);
  bool gone = false;
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone && std::chrono::steady_clock::now() < gone_by) {
    const std::string stat = read("/proc/" + std::to_string(sleeper) + "/stat");
    // In /proc stat text the state letter follows the name in parentheses: "123 (sleep) Z 1"
    // counts as ended, "123 (sleep) S 1" does not. Empty text means the process entry is gone.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;  // ended (a zombie left to reap)
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the script's sleep still runs";
}

}  // namespace
