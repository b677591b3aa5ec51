#include "quorduel/jp_combat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"
#include "platform/regular_file.h"
#include "quorduel/jp_combat_driver.h"
#include "quorduel/online_versus.h"
#include "runtime/runtime_abi.h"
#include "selfheal/miss_log.h"
#include "session/battery_save.h"
#include "session/image_resolution.h"
#include "session/run_game.h"
#include "session/run_options.h"
#include "session/state_files.h"

namespace quor {

namespace {

bool fighter_ok(uint8_t f) { return (f >= 1 && f <= 23) || f == 25; }

bool path_exists(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec && st.type() != std::filesystem::file_type::not_found) {
    throw std::filesystem::filesystem_error("exists", path, ec);
  }
  return st.type() != std::filesystem::file_type::not_found && st.type() != std::filesystem::file_type::none;
}

void remove_quietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// What every way out of a combat call undoes: the session's abort handler (the game host may
// unload the module), the lent window and the per-match save copy, which goes after the
// writes of it the match left on the writer.
struct CombatCleanup {
  std::string match_save;
  ~CombatCleanup() {
    tessel::self_heal_remove_abort_handler();
    adopt_borrowed_window(tessel::BorrowedWindow{});
    tessel::StateWriter& writer = tessel::process_state_writer();
    if (match_save.empty()) return;
    // The copy is the match's own: bytes of it the disk refused are nobody's progress.
    auto remove_copy = [path = match_save, &writer] {
      remove_quietly(path);
      writer.saved(path);
    };
    if (writer.pending(match_save, nullptr)) {
      writer.write_later(match_save, remove_copy, nullptr, false);
    } else {
      remove_copy();
    }
  }
};

// The reason of a failed call, for the caller to show: into the result block it handed, unless
// that already holds one. Cut at a character boundary to fit.
void tell_caller(const JpCombatRequest& r, const std::string& text) {
  if (r.result == nullptr || r.result->message[0] != '\0') return;
  char* message = r.result->message;
  const size_t room = sizeof r.result->message - 1;
  size_t n = std::min(text.size(), room);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

constexpr uint64_t kMaxCartridgeBytes = 0x4000000;
constexpr size_t kMessageRoom = sizeof(JpCombatResult::message) - 1;

// before + path + after, with the file's name alone when the whole path would not fit a result
// block.
std::string naming_file(const std::string& before, const std::string& path, const std::string& after) {
  const std::string text = before + path + after;
  if (text.size() <= kMessageRoom) return text;
  return before + std::filesystem::path(path).filename().string() + after;
}

// What the player is told of a Japanese save the match cannot use; it is never touched.
std::string save_refusal_notice(const std::string& path, const std::string& what) {
  return naming_file("The Japanese save ", path, " " + what + ". It is left as it is: move it away or mend it to play.");
}

void note_refused_save(const std::string& path, const std::string& what) {
  jp_driver().refused_save = path;
  jp_driver().refused_save_what = what;
}

}  // namespace

std::string jp_cartridge_problem(const std::string& path, const char* expected_sha1, std::string* log) {
  // The match's session checks the same, but names its own option and its window's title.
  tessel::ImageSpec spec;
  spec.label = "Japanese cartridge";
  spec.max_size = kMaxCartridgeBytes;
  spec.expected_sha1 = expected_sha1 != nullptr ? expected_sha1 : "";
  spec.strict = true;
  spec.remember = false;
  spec.option = "--jp-rom";
  const tessel::ImageLoad image = tessel::resolve_image(path, spec, jp_session_program());
  if (image.ok) return {};
  if (log != nullptr) *log = image.error;
  const char* what = " cannot be read.";
  if (image.error.rfind(spec.label + ": ", 0) == 0) {
    what = " not found.";
  } else if (image.error.find(" mismatch") != std::string::npos) {
    what = " does not match (another game or a bad dump).";
  }
  const std::string advice = " Give --jp-rom the path of your own Japanese cartridge dump.";
  std::string text = spec.label + " " + path + what + advice;
  if (text.size() > kMessageRoom) {
    text = spec.label + " " + std::filesystem::path(path).filename().string() + what + advice;
  }
  return text;
}

std::string jp_request_problem(const JpCombatRequest* r) {
  if (r == nullptr) return "The combat module was given no match request.";
  if (r->version != kJpCombatRequestVersion) {
    return "The combat module reads match requests of version " + std::to_string(kJpCombatRequestVersion) +
           ", not " + std::to_string(r->version) + ". Install the game again so that both come from one build.";
  }
  // The match is handed its images; it never asks for them or falls back to others.
  const struct {
    const char* path;
    const char* what;
  } paths[] = {{r->rom_path, "the Japanese cartridge"}, {r->bios_path, "the GBA BIOS"}, {r->save_path, "the Japanese save"}};
  for (const auto& p : paths) {
    if (p.path == nullptr || p.path[0] == '\0') return std::string("The Japanese match was given no path for ") + p.what + ".";
  }
  for (const uint8_t f : {r->fighter1, r->fighter2}) {
    if (!fighter_ok(f)) {
      return "The Japanese match was asked for fighter " + std::to_string(f) + ", which is not one of 1 to 23 and 25.";
    }
  }
  if (r->training > 1) {
    return "The Japanese match was asked for mode " + std::to_string(r->training) + ", which is neither versus (0) nor "
           "training (1).";
  }
  return {};
}

std::string online_save_path(const JpCombatRequest& r) {
  return std::string(r.save_path) + ".online-" + std::to_string(r.handoff.session_value) + "-" +
         std::to_string(r.handoff.own_side);
}

std::string jp_session_program() {
  const std::string host = tessel::platform::executable_file(4096);
  return host.empty() ? std::string("quorhost.exe") : host;
}

std::vector<std::string> jp_combat_command_line(const JpCombatRequest& r, const std::string& save_path) {
  std::vector<std::string> args = {jp_session_program(), "--rom",  r.rom_path, "--bios", r.bios_path,
                                   "--bios-hle",         "--save", save_path};
  const bool windowed = r.window.window != nullptr;
  if (windowed) args.push_back("--window");
  if (r.tcp_port > 0) {
    args.push_back(windowed ? "--tcp-observe" : "--tcp");
    args.push_back(std::to_string(r.tcp_port));
  }
  return args;
}

int32_t run_jp_combat(const JpCombatRequest* request, const JpModuleIdentity& identity) {
  const std::string refused = jp_request_problem(request);
  if (!refused.empty()) {
    std::fprintf(stderr, "jp_combat: request refused: %s\n", refused.c_str());
    // Only a request of this layout has a result block where the reason can be put.
    if (request != nullptr && request->version == kJpCombatRequestVersion) tell_caller(*request, refused);
    return kJpCombatFailed;
  }
  const JpCombatRequest& r = *request;
  const bool online = r.window.online != 0;
  try {
    // Before anything is read or written: the caller's writer is the one of every state file.
    tessel::adopt_process_state_writer(r.state_writer);
    CombatCleanup cleanup;
    // Before anything is set up: a match on another cartridge is refused in the host's words.
    std::string why;
    const std::string problem = jp_cartridge_problem(r.rom_path, identity.jp_rom_sha1, &why);
    if (!problem.empty()) {
      tell_caller(r, problem);
      throw std::runtime_error(why);
    }
    tessel::RunOptions options;
    setup_jp_combat(options, request, identity);
    options.remember_images = 0;
    options.save_file_refused = note_refused_save;
    if (online) {
      const std::string match_save = online_save_path(r);
      // Not ours: never reused, never removed.
      if (path_exists(match_save)) {
        std::fprintf(stderr, "jp_combat: the online match's save %s is already there; it is left as it is\n",
                     match_save.c_str());
        tell_caller(r, naming_file("The online match's save ", match_save,
                                   " is already there (left by an earlier match?). Move it away to play this match."));
        return kJpCombatOnlineSaveExists;
      }
      cleanup.match_save = match_save;
      // The match works on its own copy of the save, made here and removed afterwards: of the
      // bytes an earlier match's flush of it is still writing or could not write, when there are
      // such; otherwise only a file is copied (never a FIFO, which would hold the copy up).
      std::error_code ec;
      if (const tessel::StateWriter::Contents pending = tessel::newest_file_contents(r.save_path)) {
        std::string error;
        if (!tessel::write_save_file(match_save, *pending, &error)) {
          throw std::runtime_error("cannot copy the save for the online match: " + error);
        }
      } else {
        bool missing = false;
        const std::string problem = tessel::platform::regular_file_problem(r.save_path, &missing);
        if (!problem.empty()) {
          std::fprintf(stderr, "jp_combat: Japanese save %s %s; it is left as it is\n", r.save_path, problem.c_str());
          tell_caller(r, save_refusal_notice(r.save_path, problem));
          return kJpCombatFailed;
        }
        if (!missing) {
          std::filesystem::copy_file(r.save_path, match_save, ec);
          if (ec) throw std::runtime_error("cannot copy the save for the online match: " + ec.message());
        }
      }
      OnlineMatchHooks hooks;
      hooks.set_scripted_inputs = set_scripted_inputs;
      hooks.combat_ended = jp_combat_ended;
      hooks.read_halfword = [](uint32_t address) { return static_cast<uint16_t>(bus_read_u16(address)); };
      set_online_match_hooks(std::move(hooks));
      install_online_versus(options, r);
    }
    std::vector<std::string> args = jp_combat_command_line(r, online ? cleanup.match_save : std::string(r.save_path));
    if (r.window.window == nullptr && r.tcp_port <= 0 && r.qualification_frames == 0 && r.max_frames == 0) {
      const char* why = "The Japanese match has nothing to run on: no window, no TCP port and no frame limit.";
      std::fprintf(stderr, "jp_combat: %s\n", why);
      tell_caller(r, why);
      return kJpCombatNothingToRun;
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int c = tessel::run_game(static_cast<int>(args.size()), argv.data(), options);
    const bool q = quit_requested();
    if (!jp_driver().failure.empty()) throw std::runtime_error(jp_driver().failure);
    if (c != 0 && !jp_driver().refused_save_what.empty()) {
      // The player owns the save the request named; an online match's copy is the module's own.
      const std::string& what = jp_driver().refused_save_what;
      std::fprintf(stderr, "jp_combat: Japanese save %s %s; it is left as it is\n", jp_driver().refused_save.c_str(),
                   what.c_str());
      tell_caller(r, save_refusal_notice(r.save_path, what));
    }
    if (c != 0) return -c;
    return q ? kJpCombatWindowClosed : kJpCombatEnded;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jp_combat: %s\n", e.what());
    tell_caller(r, std::string("The Japanese match stopped: ") + e.what());
    return kJpCombatFailed;
  } catch (...) {
    // The caller is C: nothing may leave the export.
    std::fprintf(stderr, "jp_combat: %s\n", "unexpected failure");
    tell_caller(r, "The Japanese match stopped: unexpected failure");
    return kJpCombatFailed;
  }
}

}  // namespace quor
