/*
 * Joins the reason, frame, time, touch text and optional game text into one JSON object and stores
 * it under a name made from the same values. The gated entry point checks the options and the
 * environment, then passes the clock and the touch model's text to the ungated writer. That one
 * writes a temporary file, renames it and prunes old reports last.
 */
#include "session/session_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "host/touch_state.h"
#include "session/env_flags.h"
#include "session/run_options.h"

namespace tessel {
namespace fs = std::filesystem;

namespace {

constexpr size_t kKeptReports = 8;

// Paths sort as text, so among Unix times with equally many digits the oldest come first and are
// removed first. A leftover "session-….json.tmp" has the extension ".tmp" and is not counted.
void prune_reports(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> reports;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("session-", 0) == 0 && it->path().extension() == ".json") reports.push_back(it->path());
  }
  std::sort(reports.begin(), reports.end());
  // Adding on the left avoids unsigned wrap-around: 3 reports give 0 + 8 < 3, so nothing goes,
  // while 10 remove indexes 0 and 1.
  for (size_t i = 0; i + kKeptReports < reports.size(); ++i) fs::remove(reports[i], ec);
}

}  // namespace

std::string write_session_diagnostics_to(const std::string& dir, const RunOptions& run, const char* reason,
                                         uint64_t frame, long long unix_time, const std::string& touch_json) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  char name[96];
  std::snprintf(name, sizeof name, "session-%lld-%llu-%s.json", unix_time, static_cast<unsigned long long>(frame),
                reason);
  char head[160];
  std::snprintf(head, sizeof head, "{\"reason\":\"%s\",\"unix_time\":%lld,\"frame\":%llu,\"touch\":", reason,
                unix_time, static_cast<unsigned long long>(frame));
  std::string text = head;
  text += touch_json;
  text += ",\"game\":";
  std::string game;
  if (run.diagnostics_game_json != nullptr) run.diagnostics_game_json(game);
  // The game's text goes in verbatim, so it must be valid JSON itself; "null" keeps the object
  // well formed without it.
  text += game.empty() ? "null" : game;
  text += "}\n";

  const fs::path final_path = fs::path(dir) / name;
  const std::string tmp = final_path.string() + ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
      std::fprintf(stderr, "[tessel:runtime] session diagnostics write FAILED: %s\n", tmp.c_str());
      std::fflush(stderr);
      return {};
    }
  }
  fs::rename(tmp, final_path, ec);
  prune_reports(dir);
  std::fprintf(stderr, "[tessel:runtime] session diagnostics (%s): %s (%zu bytes)\n", reason,
               final_path.string().c_str(), text.size());
  std::fflush(stderr);
  return final_path.string();
}

void write_session_diagnostics(const RunOptions& run, const char* reason, uint64_t frame) {
  if (run.keyinput_provider == nullptr && run.diagnostics_game_json == nullptr) return;
  if (!env_on("TESSEL_SESSION_DIAGNOSTICS")) return;
  write_session_diagnostics_to("diagnostics", run, reason, frame, static_cast<long long>(std::time(nullptr)),
                               touch_state().diagnostics_json());
}

}  // namespace tessel
