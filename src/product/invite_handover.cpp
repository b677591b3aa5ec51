/*
 * Receives invitations while the game window exists and makes the launcher the desktop's handler
 * for quorpc links. invite_start() gives the listener invite_message_reply() as its callback,
 * which checks a message and stores its code as the pending invitation. Registration is separate:
 * it builds the desktop entry, parses it back as a desktop would, and only then writes the file
 * and runs xdg-mime. desktop_exec_argument() and desktop_exec_arguments() must therefore stay
 * exact inverses, or usable launcher paths are refused.
 */
#include "product/invite_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "machine/state_registry.h"
#include "platform/invite_channel.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "product/joincode/join_code.h"
#include "product/pending_invitation.h"
#include "product/player_name.h"

namespace quor {

namespace {

constexpr char kDesktopFile[] = "quorgate-quorpc.desktop";
constexpr char kMissingLauncher[] = "The launcher is missing from this folder.";
constexpr char kLauncherNotExecutable[] = "The launcher in this folder cannot be run.";
constexpr char kUnreadablePath[] =
    "The desktop cannot start the launcher from this folder. Move the game to a folder whose path has no % "
    "sign and only UTF-8 characters.";
constexpr char kRegisterFailed[] = "The system could not enable invitation links for this copy of the game.";
constexpr char kRegistered[] = "Invitation links now open with this copy of the game.";
constexpr int kXdgMimeTimeoutMs = 3000;

std::mutex g_listener_mutex;
TESSEL_PROCESS_LIFETIME(g_listener_mutex, "guards the listener; unlocked between calls");
// Owned here: invite_start() releases it from a unique_ptr and invite_stop() deletes it. Null
// means that no listener runs.
tessel::platform::InviteListener* g_listener = nullptr;
TESSEL_STATE_POINTERS(g_listener);

// Makes each level in turn: "/a/b" is cut at i = 2 and i = 4, giving "/a" and then "/a/b".
// Starting at 1 skips the root slash.
bool make_folders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST for a plain file, so only this check proves that the path is a
  // folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes a temporary file in the same folder and renames it over the target, so a reader finds
// either the old text or the whole new one. A failure before the rename leaves the old file as it
// was.
bool write_file_replacing(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so that the final name does not come to stand for
  // unwritten contents after a crash.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  // close() comes first in the condition so that the descriptor is released on the failure paths
  // too.
  if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// xdg-mime from PATH with a fixed argument vector; true when it exits with 0. It runs on the
// window's thread, so a hung one is killed (with its children) after a few seconds.
bool run_xdg_mime_default() {
  const tessel::platform::ProcessRun run = tessel::platform::run_process(
      {"xdg-mime", "default", kDesktopFile, "x-scheme-handler/quorpc"}, nullptr, "/dev/null", kXdgMimeTimeoutMs);
  return run.started && !run.timed_out && run.exit_code == 0;
}

// The Exec value of the [Desktop Entry] group, as it stands in the file.
bool find_exec(const std::string& entry, std::string* value) {
  bool in_group = false;
  for (size_t at = 0; at < entry.size();) {
    size_t end = entry.find('\n', at);
    if (end == std::string::npos) end = entry.size();
    const std::string line = entry.substr(at, end - at);
    at = end + 1;
    // Any other group header switches the flag off, so an Exec line in an action group is not
    // taken for the main one.
    if (!line.empty() && line[0] == '[') in_group = line == "[Desktop Entry]";
    if (in_group && line.rfind("Exec=", 0) == 0) {
      *value = line.substr(5);
      return true;
    }
  }
  return false;
}

}  // namespace

uint8_t invite_message_reply(const std::string& bytes) {
  if (bytes.size() < kInviteMinBytes || bytes.size() > kInviteMaxMessage) return 0;
  if (bytes.back() != '\0') return 0;
  const std::string text = bytes.substr(0, bytes.size() - 1);
  // With the final NUL cut off, another one inside would mean more than one string in the message.
  if (text.find('\0') != std::string::npos) return 0;
  try {
    // The stored text is formatted anew from the parsed code, not copied from the message. Text
    // that does not parse throws, and the reply is 0 with nothing stored.
    put_pending_invitation(format_join_code(parse_join_code(text)));
  } catch (const std::exception&) {
    return 0;
  }
  // Asked after storing, so 2 also means that the invitation was kept.
  return invitation_busy() != 0 ? 2 : 1;
}

void invite_start(SDL_Window*) {
  std::lock_guard<std::mutex> lock(g_listener_mutex);
  if (g_listener != nullptr) return;
  const std::string exe = tessel::platform::executable_file(4096);
  if (exe.empty()) return;
  auto listener = std::make_unique<tessel::platform::InviteListener>();
  std::string error;
  if (!listener->start(exe, invite_message_reply, &error)) {
    std::fprintf(stderr, "Invitations cannot reach this game: %s\n", error.c_str());
    return;
  }
  // Ownership passes to the global only after a successful start; on failure the unique_ptr
  // destroys the listener.
  g_listener = listener.release();
}

void invite_stop(SDL_Window*) {
  std::lock_guard<std::mutex> lock(g_listener_mutex);
  delete g_listener;
  g_listener = nullptr;
}

// The two passes run in the reverse of the reader's order, which undoes the key file's escapes
// before the quoting. A $ thus ends up as two backslashes and $, and a single backslash as four.
std::string desktop_exec_argument(const std::string& text) {
  // Exec quoting: inside double quotes '"', '`', '$' and '\' take a backslash; '%' is doubled.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the string-value escapes of the key file.
  std::string out;
  for (const char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string invite_desktop_entry(const std::string& launcher_path) {
  // The launcher path is quoted but %u stays outside the quotes, because a field code is not
  // expanded inside them.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velkan Quor invitation\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "MimeType=x-scheme-handler/quorpc;\n"
         "Exec=" + desktop_exec_argument(launcher_path) + " --join %u\n";
}

// Works in two passes over the Exec value: first the string escapes, then the split into
// arguments. A broken rule gives an empty vector, so callers must read empty as failure.
std::vector<std::string> desktop_exec_arguments(const std::string& entry, bool field_codes) {
  std::string value;
  if (!find_exec(entry, &value) || !is_valid_utf8(value)) return {};
  // The key file's string escapes; any other is an error there.
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    if (++i == value.size()) return {};
    switch (value[i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: return {};
    }
  }
  // Arguments: separated by spaces, quoted in whole with '"', '`', '$' and '\' escaped inside;
  // reserved characters only inside quotes; %% a literal %, no other field code inside quotes.
  static const std::string kReserved = "\t\n\"'\\><~|&;$*?#()`";
  TESSEL_PROCESS_LIFETIME(kReserved, "a constant, built on first use");
  std::vector<std::string> args;
  std::string arg;
  // Tells an argument that has begun from none at all: "" in quotes counts as an empty argument,
  // while a run of spaces adds nothing.
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') {
      if (any) args.push_back(arg);
      arg.clear();
      any = false;
    } else if (c == '"') {
      any = true;
      for (++i;; ++i) {
        if (i >= text.size()) return {};
        const char q = text[i];
        if (q == '"') break;
        // By now the key file's escapes are gone, so one backslash here belongs to the quoting and
        // must precede one of the four characters it can escape.
        if (q == '\\') {
          if (++i >= text.size() || std::string("\"`$\\").find(text[i]) == std::string::npos) return {};
          arg += text[i];
        } else if (q == '`' || q == '$') {
          return {};
        } else if (q == '%' && field_codes) {
          if (++i >= text.size() || text[i] != '%') return {};
          arg += '%';
        } else {
          arg += q;
        }
      }
    } else if (kReserved.find(c) != std::string::npos) {
      return {};
    } else if (c == '%' && field_codes) {
      if (i + 1 >= text.size()) return {};
      // A code such as %u is kept as its two characters, which lets register_invite_scheme()
      // compare it literally; %% becomes one %.
      arg += text[i + 1] == '%' ? std::string("%") : text.substr(i, 2);
      ++i;
      any = true;
    } else {
      arg += c;
      any = true;
    }
  }
  if (any) args.push_back(arg);
  return args;
}

// Checks the launcher, then the entry, then writes. *message is set on every return, so it must
// not be null.
bool register_invite_scheme(const std::string& launcher_path, std::string* message) {
  struct stat st {};
  if (::stat(launcher_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *message = kMissingLauncher;
    return false;
  }
  if (::access(launcher_path.c_str(), X_OK) != 0) {
    *message = kLauncherNotExecutable;
    return false;
  }
  // Read back as a desktop reads it: the launcher with the link, and the program GLib looks up
  // before expanding field codes (where %% stays two characters) is the launcher too.
  const std::string entry = invite_desktop_entry(launcher_path);
  const std::vector<std::string> wanted = {launcher_path, "--join", "%u"};
  const std::vector<std::string> program = desktop_exec_arguments(entry, false);
  // For /g/50%/run the first reading matches, but the second yields /g/50%%/run, so the path is
  // refused. A path that is not UTF-8 gives empty vectors and fails as well.
  if (desktop_exec_arguments(entry, true) != wanted || program.empty() || program[0] != launcher_path) {
    *message = kUnreadablePath;
    return false;
  }
  std::string data_home;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset, as the XDG rules ask, and HOME is used instead.
  if (xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      *message = kRegisterFailed;
      return false;
    }
    data_home = std::string(home) + "/.local/share";
  }
  const std::string folder = data_home + "/applications";
  // The c_str() calls above stop at a NUL, so a path holding one was not checked in full. The
  // order matters after that: the folder must exist before the file, and the file before xdg-mime
  // names it as the handler.
  if (launcher_path.find('\0') != std::string::npos || !make_folders(folder) ||
      !write_file_replacing(folder + "/" + kDesktopFile, entry) ||
      !run_xdg_mime_default()) {
    *message = kRegisterFailed;
    return false;
  }
  *message = kRegistered;
  return true;
}

}  // namespace quor
