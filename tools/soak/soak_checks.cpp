/*
 * Decides from times, scheduler counters, log lines and directory entries whether a product
 * misbehaved, and words the fault as text. Starvation keeps running totals that PresentCadence
 * reads: it queues long gaps between presents, gives the events that could explain them time to
 * arrive, then weighs a gap against an allowance. ProductLines asks for the same allowance when
 * the game logs a hitch, and uses the present history to contradict the log. Samples and events
 * therefore have to be recorded before the gap they explain is judged. The classes do no locking
 * of their own. The folder, settings and late-key checks keep nothing between calls.
 */
#include "soak_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace soak {

// Read from the steady clock, so setting the wall clock cannot make a gap look longer or negative.
// The values mean something only relative to each other.
uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Dropping the entry first keeps a pid from being counted twice. It also forgets the thread
// readings, so a process tracked again starts from a new baseline, while the totals gathered so
// far stay.
void Starvation::track(pid_t pid, bool on, bool all_threads) {
  processes_.erase(
      std::remove_if(processes_.begin(), processes_.end(), [&](const Process& p) { return p.pid == pid; }),
      processes_.end());
  if (on && pid > 0) processes_.push_back({pid, all_threads, {}});
}

void Starvation::sample(uint64_t now) {
  // Turns away a time less than 10 ms after the last sample, and also one before it. The second
  // matters as much: spent() searches samples_ by binary search and needs the times in ascending
  // order.
  if (!samples_.empty() && now < samples_.back().at + 10) return;
  for (Process& p : processes_) {
    const std::string tasks = "/proc/" + std::to_string(p.pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
      // On Linux the main thread's id equals the process id.
      if (!p.all_threads && tid != p.pid) continue;
      // "running time, run-queue delay, time slices", in nanoseconds.
      std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
      if (f == nullptr) continue;
      unsigned long long running = 0, waiting = 0;
      const bool read = std::fscanf(f, "%llu %llu", &running, &waiting) == 2;
      std::fclose(f);
      if (!read) continue;
      auto it = p.last.find(tid);
      // The kernel's figures run from the thread's start, so a thread seen for the first time adds
      // nothing and only leaves a baseline. Its next reading adds the difference.
      if (it != p.last.end()) {
        // A figure below the last one means the id now belongs to another thread. Subtracting
        // would wrap the unsigned total, so that step is skipped and the new reading becomes the
        // baseline. The pair holds waiting first, the reverse of the file's order.
        if (waiting >= it->second.first) waiting_ns_ += waiting - it->second.first;
        if (running >= it->second.second) running_ns_ += running - it->second.second;
      }
      p.last[tid] = {waiting, running};
    }
    ::closedir(d);
  }
  // Stores running totals, not differences, so that any two samples can be subtracted.
  record(now, waiting_ns_, running_ns_);
}

void Starvation::record(uint64_t at, uint64_t waiting_ns, uint64_t running_ns) {
  samples_.push_back({at, waiting_ns, running_ns});
  // Halves the store in one go instead of shifting it at each sample. With sample()'s spacing of
  // at least 10 ms, the 10001 entries left still cover 100 s or more.
  if (samples_.size() > 20000) samples_.erase(samples_.begin(), samples_.begin() + 10000);
}

// With samples at 100, 200 and 300, a gap from 150 to 250 is measured from 100 to 300, so it can
// be overstated at the edges. A gap reaching past the newest sample gets that one as its end, and
// what happened since is not in the result; take a sample before asking about a gap that ends now.
std::pair<uint64_t, uint64_t> Starvation::spent(uint64_t from, uint64_t to) const {
  if (samples_.empty()) return {0, 0};
  // The last sample at or before from and the first at or after to.
  auto after = std::lower_bound(samples_.begin(), samples_.end(), to,
                                [](const Sample& s, uint64_t t) { return s.at < t; });
  if (after == samples_.end()) --after;
  auto before = std::upper_bound(samples_.begin(), samples_.end(), from,
                                 [](uint64_t t, const Sample& s) { return t < s.at; });
  if (before != samples_.begin()) --before;
  // Clamped at zero because record() accepts whatever totals it is given, and an unsigned
  // difference would wrap.
  return {after->waiting_ns > before->waiting_ns ? after->waiting_ns - before->waiting_ns : 0,
          after->running_ns > before->running_ns ? after->running_ns - before->running_ns : 0};
}

// Rounds up, so a single nanosecond of waiting counts as 1 ms.
uint64_t Starvation::waiting(uint64_t from, uint64_t to) const { return (spent(from, to).first + 999999) / 1000000; }

// For 40 ms of waiting and 10 ms of running this gives 100 + 10 = 110 ms. The waiting is
// multiplied before it is halved, so nothing but a fraction of a nanosecond is lost there.
uint64_t Starvation::waited(uint64_t from, uint64_t to) const {
  const auto [waiting, running] = spent(from, to);
  return (waiting * 5 / 2 + running) / 1000000;
}

// The clock offset is learned anew from this window's presents. Gaps in pending_ are kept, and as
// they begin before the new window_ms_, allowance() would take them for its start-up: flush()
// belongs before this call.
void PresentCadence::new_window(uint64_t now) {
  watching_ = true;
  window_ms_ = now;
  last_ = 0;
  have_offset_ = false;
  history_.clear();
}

void PresentCadence::count_drawn(bool on) {
  // The first gap after counting starts again spans what was not counted.
  if (on && !counting_drawn_) drawn_from_next_ = true;
  // Assigned last, since the test above needs the previous value. Switching on twice in a row
  // therefore does not discard another gap.
  counting_drawn_ = on;
}

// Leaves the clock offset in place, so soak_time() still converts server times after the window
// has gone, and leaves pending_ for feed() or flush() to judge.
void PresentCadence::no_window() {
  watching_ = false;
  last_ = 0;
  history_.clear();
}

// Keeps the latest 64, oldest first; the other event lists below are bounded the same way.
void PresentCadence::handoff(uint64_t now, uint64_t held_since) {
  handoffs_.push_back({now, held_since});
  if (handoffs_.size() > 64) handoffs_.erase(handoffs_.begin());
}

void PresentCadence::display_change(uint64_t now) {
  display_changes_.push_back(now);
  if (display_changes_.size() > 64) display_changes_.erase(display_changes_.begin());
}

void PresentCadence::state_load_in_match(uint64_t now) {
  match_loads_.push_back(now);
  if (match_loads_.size() > 64) match_loads_.erase(match_loads_.begin());
}

void PresentCadence::pause_key(uint64_t now) {
  pauses_.push_back(now);
  if (pauses_.size() > 64) pauses_.erase(pauses_.begin());
}

// Walks the presses in time order, since each one moves the end that the next is tested against.
// For a lead-in at 10000 with a span of 4000, presses at 11000 and 12000 move the end from 14000
// to 15000 and then 16000, so 2000 is returned. With the press at 11000 alone and `to` at 20000,
// the end becomes 24000 and the result is 10000.
uint64_t PresentCadence::held_by_pauses(uint64_t at, uint64_t span, uint64_t to, uint64_t from) const {
  uint64_t end = at + span;
  int presses = 0;
  for (uint64_t p : pauses_) {
    if (p >= from && p <= end && p <= to) {
      end = std::max(end, p + span);
      ++presses;
    }
  }
  // The pause key pressed an odd number of times still holds the lead-in, which presents
  // nothing until it runs again (and what ran of it before the hand-off was seen).
  if (presses % 2 == 1) end = std::max(end, to + span);
  return end - (at + span);
}

// Tries the causes in a fixed order and returns at the first that fits; allowances of several
// causes are not added up. What the machine's load explains is part of each answer.
PresentCadence::Allowance PresentCadence::allowance(uint64_t from, uint64_t to, const Starvation& starvation,
                                                   Scale scale) const {
  const uint64_t busy = starvation.waited(from, to) + static_cast<uint64_t>(limits_.jitter_ms);
  const bool screen = scale == Scale::screen;
  // The window's start-up: the game loads and builds its first frame.
  const uint64_t startup = static_cast<uint64_t>(limits_.startup_ms);
  const uint64_t startup_held =
      held_by_pauses(window_ms_, std::max(startup, static_cast<uint64_t>(limits_.handoff_ms)), to, window_ms_);
  // Tests where the gap begins, not where it ends: one that starts inside the start-up gets the
  // whole allowance, however late it ends.
  if (from < window_ms_ + startup + startup_held) {
    return {startup + startup_held + busy, "at start-up"};
  }
  // A match hand-off, either way: the combat module starts (its lead-in shows no picture, for
  // as much longer as a pause holds it) or ends and gives the window back.
  for (const Handoff& handoff : handoffs_) {
    const uint64_t h = handoff.at;
    // A pause pressed before the hand-off was noticed may already hold the lead-in, so presses
    // count from that earlier time. The minimum keeps a held_since later than the hand-off from
    // shutting out presses.
    const uint64_t pressed_from = handoff.held_since != 0 ? std::min(handoff.held_since, h) : h;
    const uint64_t held = screen ? held_by_pauses(h, static_cast<uint64_t>(limits_.handoff_ms), to, pressed_from) : 0;
    // The hand-off may have been noticed somewhat before the gap or after it. For a gap from 10000
    // to 13000 with no pause, one stamped between 9000 and 14500 explains it. feed() waits the
    // same kSettleMs before judging, so the two must stay in step.
    if (h + 1000 + held >= from && h <= to + kSettleMs) {
      return {static_cast<uint64_t>(screen ? limits_.handoff_ms : limits_.hard_gap_ms) + held + busy, "at a match hand-off"};
    }
  }
  // Back in a match's lead-in by a load: the game's own line sees the same gap as the screen.
  for (uint64_t l : match_loads_) {
    if (l + 1000 >= from && l <= to + kSettleMs) {
      return {static_cast<uint64_t>(limits_.handoff_ms) + busy, "after a state load in a match"};
    }
  }
  // The window changed its size or mode: the display takes its time to follow.
  for (uint64_t d : display_changes_) {
    // A change is looked for only up to 200 ms past the gap's end, not kSettleMs as for the other
    // events.
    if (d + 1000 >= from && d <= to + 200) return {static_cast<uint64_t>(limits_.display_ms) + busy, "at a display change"};
  }
  // With the default limits and an idle machine this is 100 + 500 + 120 = 720 ms on the screen and
  // 220 ms on the game's scale.
  return {static_cast<uint64_t>(limits_.gap_ms + (screen ? limits_.refresh_ms : 0)) + busy, nullptr};
}

// Cuts the gaps to the range asked about. With presents at 900, 1000 and 1400, the range 950 to
// 1300 gives 50 and 300, so 300. A history that starts after `from` cannot answer and yields -1,
// which callers must tell apart from a gap of 0.
int64_t PresentCadence::longest_gap_within(uint64_t from, uint64_t to) const {
  if (!watching_ || history_.empty() || history_.front() > from) return -1;
  uint64_t longest = 0, previous = 0;
  for (uint64_t t : history_) {
    if (t < from) {
      previous = t;
      continue;
    }
    if (previous != 0) longest = std::max(longest, std::min(t, to) - std::max(previous, from));
    previous = t;
    // The present that closes the range has been counted by now. Going on would put previous
    // beyond `to`, and the unsigned difference would wrap.
    if (t > to) break;
  }
  // The stretch after the last present seen, still open at `to`, counts as a gap too.
  if (previous != 0 && previous < to) longest = std::max(longest, to - std::max(previous, from));
  return static_cast<int64_t>(longest);
}

std::string PresentCadence::judge(uint64_t from, uint64_t to, bool ongoing, const Starvation& starvation) {
  const uint64_t gap = to - from;
  // The same threshold as in feed(), 600 ms by default. It leaves out the jitter, so gaps between
  // it and the allowance are looked at and counted as excused.
  if (gap <= static_cast<uint64_t>(limits_.gap_ms + limits_.refresh_ms)) return {};
  const Allowance allowed = allowance(from, to, starvation, Scale::screen);
  if (gap <= allowed.ms) {
    // Counts gaps that no event explained but the machine's load did. An ongoing gap is left out,
    // because overdue() may judge the same one again and again.
    if (allowed.why == nullptr && !ongoing) ++excused_;
    return {};
  }
  char text[160];
  // The difference is made signed before the division, so a gap that began before origin_ prints
  // as negative seconds and not as a huge number.
  std::snprintf(text, sizeof text, "%s%llu ms from %.3f s %s (at most %llu ms)", ongoing ? "no picture for " : "a present gap of ",
                static_cast<unsigned long long>(gap), static_cast<double>(static_cast<int64_t>(from - origin_)) / 1000.0,
                allowed.why != nullptr ? allowed.why : "with what a busy machine explains",
                static_cast<unsigned long long>(allowed.ms));
  return text;
}

std::string PresentCadence::feed(const std::vector<uint32_t>& server_ms, uint64_t now, const Starvation& starvation) {
  if (watching_ && !server_ms.empty()) {
    // Server time to soak time: the smallest difference seen is the one with the least delay.
    const int64_t seen = static_cast<int64_t>(now) - static_cast<int64_t>(server_ms.back());
    if (!have_offset_ || seen < offset_) offset_ = seen;
    have_offset_ = true;
    for (uint32_t t : server_ms) {
      const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(t) + offset_);
      if (last_ != 0 && at > last_) {
        longest_ = std::max(longest_, at - last_);
        if (at - last_ > static_cast<uint64_t>(limits_.gap_ms + limits_.refresh_ms)) pending_.emplace_back(last_, at);
      }
      // A smaller offset can place a new present at or before the last one. Such a present is
      // still counted in count_ but does not move last_, which keeps history_ ascending for
      // longest_gap_within().
      if (at > last_) {
        // Gaps of 16, 16 and 500 ms add 16 + 16 + 100 = 132.
        if (counting_drawn_ && last_ != 0 && !drawn_from_next_) drawn_ += std::min(at - last_, kDrawnStepMs);
        drawn_from_next_ = false;
        last_ = at;
        history_.push_back(at);
      }
      ++count_;
    }
    // Once trimmed, longest_gap_within() answers -1 for ranges that begin before the oldest
    // present left.
    if (history_.size() > 8192) history_.erase(history_.begin(), history_.begin() + 4096);
  }
  // A gap is judged once a hand-off that explains it would have been seen.
  std::string finding;
  // Gaps are queued in time order, so when the front has not settled the ones behind it have not
  // either. This runs without a watched window and without new presents, so calling with an empty
  // list still settles old gaps.
  while (!pending_.empty() && pending_.front().second + kSettleMs <= now) {
    // One finding is returned per call; further gaps that settle in the same call are dropped
    // without being judged.
    if (finding.empty()) finding = judge(pending_.front().first, pending_.front().second, false, starvation);
    pending_.erase(pending_.begin());
  }
  return finding;
}

int PresentCadence::presents_from(const std::vector<uint32_t>& server_ms, uint64_t since) const {
  int n = 0;
  // Adds the truth value, 0 or 1, for each time. The comparison is signed because the offset can
  // be negative.
  for (uint32_t t : server_ms) n += !have_offset_ || static_cast<int64_t>(t) + offset_ >= static_cast<int64_t>(since);
  return n;
}

std::string PresentCadence::overdue(uint64_t now, const Starvation& starvation) {
  if (!watching_) return {};
  // A window that has not presented yet is timed from its appearance.
  const uint64_t from = last_ != 0 ? last_ : window_ms_;
  // A window that presents again is judged by its gap; this catches one that never does.
  if (now <= from + static_cast<uint64_t>(std::max(limits_.handoff_ms, limits_.startup_ms)) + kSettleMs) return {};
  return judge(from, now, true, starvation);
}

// Does not wait for the settle time, so an event that explains a gap must already be recorded. As
// in feed(), the first finding is the one returned.
std::string PresentCadence::flush(const Starvation& starvation) {
  std::string finding;
  for (const auto& [from, to] : pending_) {
    if (finding.empty()) finding = judge(from, to, false, starvation);
  }
  pending_.clear();
  return finding;
}

// Needs a foreign title first and then one of the host's own. With the prefix "Game", the titles
// "Game" at 100, "Fight" at 200 and "Game" at 900 give 900. Titles before `since` are passed over
// entirely, so a foreign one among them does not count as the start of the match.
uint32_t hand_back_at(const std::vector<TitleMark>& titles, const std::string& game_prefix, uint32_t since) {
  bool lent = false;
  for (const TitleMark& t : titles) {
    if (t.at < since) continue;
    // A title that could not be read (the window went away) may be the host's.
    const bool own = t.title.empty() || t.title.rfind(game_prefix, 0) == 0;
    if (own && lent) return t.at;
    lent = lent || !own;
  }
  return 0;
}

// Writes *timing in every case, fault or not, so the pointer must not be null.
std::string judge_late_key(const LateKey& k, const Limits& limits, std::string* timing) {
  const char* key = k.escape ? "Escape" : "B";
  const bool seen = k.key_at != 0 && k.hand_back_at != 0;
  const int64_t margin = limits.handback_margin_ms + static_cast<int64_t>(k.busy_ms);
  // The lead must exceed the margin, not just reach it. With a margin of 3 and busy_ms of 2, a key
  // 5 ms ahead is too close to tell and one 6 ms ahead counts as before.
  const bool before = seen && static_cast<int64_t>(k.hand_back_at) - static_cast<int64_t>(k.key_at) > margin;
  if (!seen) {
    *timing = std::string(key) + (k.key_at == 0 ? ": the window was given no such key" : ": no hand-back was seen");
  } else {
    const int64_t ahead = static_cast<int64_t>(k.hand_back_at) - static_cast<int64_t>(k.key_at);
    *timing = std::string(key) + " " + std::to_string(ahead >= 0 ? ahead : -ahead) + " ms " +
              (ahead >= 0 ? "before" : "after") + " the game host took its window back";
  }
  // A key that was not seen, came after the hand-back or fell within the margin cannot prove a
  // fault, whatever the game did next.
  if (!before) return {};
  std::string found;
  // The order picks the most telling cause: a game that ended has not shown the select either, and
  // would otherwise be reported as that.
  if (k.game_ended) {
    found = "the game ended";
  } else if (k.main_menu) {
    found = "the game went to its main menu";
  } else if (!k.select) {
    found = "the training select did not come back";
  } else {
    return {};
  }
  return found + " after " + *timing + " at the end of a training fight that ended by itself";
}

bool settings_file_unreadable(const std::string& path) {
  struct stat st {};
  // A path that neither call can look up counts as absent, which is no fault. If only lstat
  // succeeds, the link exists but its target cannot be reached.
  if (::stat(path.c_str(), &st) != 0) return ::lstat(path.c_str(), &st) == 0;  // a link to nothing
  if (!S_ISREG(st.st_mode)) return true;
  // Opening a FIFO for reading blocks until a writer comes. O_NONBLOCK keeps the soak from hanging
  // should the path have become one since the check above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

bool says_config_ini_unread(const std::string& line, const std::string& path) {
  static const char kNotRead[] = "; it is not read, so the default keys and settings apply, and it is not rewritten.";
  // The space after the path stops a longer name that begins the same, such as one with ".bak"
  // added, from matching. Both texts are compared literally, so this has to change together with
  // the host's wording.
  return line.find("config.ini: " + path + " ") != std::string::npos && line.find(kNotRead) != std::string::npos;
}

void PauseModel::press(bool match, uint64_t now) {
  if (match) {
    match_ = !match_;
    return;
  }
  host_ = !host_;
  if (host_) host_since_ = now;
  // Letting the host run again brings its window up to date with a state loaded during the pause.
  if (!host_) host_stale_ = false;
}

// Moves a host pause over to the match that begins. After a host press at 5000, handoff(true)
// returns 5000, held(false) turns false and held(true) turns true. Coming back from a match, or
// starting one with no pause held, returns 0 and leaves the match unpaused.
uint64_t PauseModel::handoff(bool to_match) {
  match_ = false;
  host_stale_ = false;
  if (!to_match || !host_) return 0;
  host_ = false;
  match_ = true;
  return host_since_;
}

std::string ProductLines::judge(const std::string& line, const PresentCadence* cadence, const Starvation& starvation,
                                uint64_t now) {
  static const char* const kSanitizer[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                           "SUMMARY: UndefinedBehaviorSanitizer", "runtime error:",
                                           "AddressSanitizer:DEADLYSIGNAL", "WARNING: ThreadSanitizer"};
  for (const char* s : kSanitizer) {
    if (line.find(s) != std::string::npos) return "sanitizer report: " + line;
  }
  // host_window: hitch %.1f ms at frame %llu, %.1f s into the session
  double ms = 0, seconds = 0;
  unsigned long long frame = 0;
  const size_t at = line.find("host_window: hitch ");
  if (at != std::string::npos &&
      std::sscanf(line.c_str() + at, "host_window: hitch %lf ms at frame %llu, %lf s into the session", &ms, &frame,
                  &seconds) == 3) {
    // The game prints the line at the present that ended the gap, a moment before the soak
    // reads it.
    const uint64_t span = static_cast<uint64_t>(ms) + 300;
    const uint64_t from = now > span ? now - span : 0;
    const int64_t seen = cadence != nullptr ? cadence->longest_gap_within(from, now) : -1;
    // Goes by the game's own session time, so it works without a watched window.
    if (seconds * 1000.0 < limits_.startup_ms) {
      explained_ms_ = std::max(explained_ms_, ms);
    } else if (seen >= 0 && ms > static_cast<double>(limits_.hard_gap_ms) &&
               static_cast<double>(seen) + 50 < std::min(ms / 2, ms - limits_.refresh_ms)) {
      // A window presents a picture that did not change only now and then: a gap on the screen
      // shorter than that is no sign of one in the game.
      return "the game counted a hitch its window did not show (the longest gap on the screen then was " +
             std::to_string(seen) + " ms): " + line;
    } else {
      const PresentCadence::Allowance allowed =
          cadence != nullptr
              ? cadence->allowance(from, now, starvation, PresentCadence::Scale::game)
              : PresentCadence::Allowance{static_cast<uint64_t>(limits_.gap_ms + limits_.jitter_ms) +
                                              starvation.waited(from, now),
                                          nullptr};
      if (ms > static_cast<double>(allowed.ms)) {
        return "the game counted a hitch: " + line + " (at most " + std::to_string(allowed.ms) + " ms" +
               (allowed.why != nullptr ? std::string(" ") + allowed.why : std::string()) + ")";
      }
      explained_ms_ = std::max(explained_ms_, ms);
    }
  }
  const size_t health = line.find("session_health (");
  const size_t gap_at = line.find("max_gap_ms=");
  if (health != std::string::npos && gap_at != std::string::npos) {
    // 11 is the length of "max_gap_ms=", as 8 is that of "hitches=" below.
    const double max_gap = std::atof(line.c_str() + gap_at + 11);
    // The combat module's window sessions end inside the game host's, in the same log: what
    // explained a gap stays explained for the session around it.
    const double explained = explained_ms_;
    const size_t hitches_at = line.find("hitches=");
    const long hitches = hitches_at != std::string::npos ? std::atol(line.c_str() + hitches_at + 8) : 0;
    // The largest gap was a start-up's, or one the machine's load explained, when a hitch line
    // told it. The game names only its first twenty hitches: past them a larger gap is left to
    // the screen's presents, which the soak judges gap by gap.
    if (max_gap > limits_.gap_ms && max_gap > explained + 0.05 && hitches <= kGameHitchLines) {
      return "the game's session health: " + line.substr(health);
    }
  }
  return {};
}

// Call restart() first, or the warm-up is counted from the clock's zero. During the warm-up the
// baseline rises with each sample, so nothing can exceed it. A process first sampled afterwards
// has a baseline of zero and is held to the bare slack.
std::string ResourceTrack::sample(const std::string& who, const ProcSample& s, uint64_t now, const Limits& limits) {
  if (!s.alive) return {};
  if (now < started_ + static_cast<uint64_t>(limits.warmup_ms)) {
    base_.rss_kib = std::max(base_.rss_kib, s.rss_kib);
    base_.fds = std::max(base_.fds, s.fds);
    base_.threads = std::max(base_.threads, s.threads);
  }
  peak_.rss_kib = std::max(peak_.rss_kib, s.rss_kib);
  peak_.fds = std::max(peak_.fds, s.fds);
  peak_.threads = std::max(peak_.threads, s.threads);
  char text[256] = "";
  // From a baseline of 100000 KiB the default limits allow 200000 + 163840 = 363840 KiB. The tests
  // are chained, so one sample reports one resource at most, memory first.
  if (s.rss_kib > base_.rss_kib * 2 + limits.rss_slack_kib) {
    std::snprintf(text, sizeof text, "%s: resident memory %llu KiB, from %llu KiB at first", who.c_str(),
                  static_cast<unsigned long long>(s.rss_kib), static_cast<unsigned long long>(base_.rss_kib));
  } else if (s.fds > base_.fds + limits.fd_slack) {
    std::snprintf(text, sizeof text, "%s: %u open descriptors, from %u at first", who.c_str(), s.fds, base_.fds);
  } else if (s.threads > base_.threads + limits.thread_slack) {
    std::snprintf(text, sizeof text, "%s: %u threads, from %u at first", who.c_str(), s.threads, base_.threads);
  }
  return text;
}

// Shows the baseline and the highest value seen, not the latest sample.
std::string ResourceTrack::summary() const {
  char text[160];
  std::snprintf(text, sizeof text, "rss %llu->%llu KiB, fds %u->%u, threads %u->%u",
                static_cast<unsigned long long>(base_.rss_kib), static_cast<unsigned long long>(peak_.rss_kib), base_.fds,
                peak_.fds, base_.threads, peak_.threads);
  return text;
}

namespace {

// What every game folder may hold: the player's files, the products, and what the products
// write beside themselves.
const char* const kCommonRules[] = {
    "quorhost", "libquorduel\\.so", "game\\.toml", "bios\\.cfg", "rom\\.cfg",
    "controls\\.ini(\\.pending|\\.bad(\\.[0-9]+)?)?", "config\\.ini", "keybinds\\.ini", "controllerdb\\.txt",
    "player-name\\.txt(\\.tmp)?", "assets", "assets/orvane-selection\\.bin(\\.pending-[0-9]+)?",
    "assets/\\.asset-import-[0-9]+\\.sav(\\.tmp)?",
    "korrel_(coverage|master_misses)_[A-Za-z0-9]+\\.(json|toml\\.frag)(\\.[0-9]+\\.[0-9]+)?(\\.tmp)?",
};

}  // namespace

// The patterns are matched against the whole relative path, so a folder such as "files" needs an
// entry of its own beside those for its contents, and dots must be escaped.
FileRules game_folder_rules() {
  FileRules r;
  r.patterns.assign(std::begin(kCommonRules), std::end(kCommonRules));
  for (const char* p :
       {"quorgate", "launcher-settings\\.ini(\\.pending|\\.bad(\\.[0-9]+)?)?", "last-game\\.log", "files",
        "files/(us_menu\\.gba|jp_fixture\\.gba|test_bios\\.bin)", "files/(us_menu|jp_fixture)\\.state[0-9]+(\\.tmp|\\.bak)?",
        "game-us\\.sav(\\.jp-local\\.sav)?(\\.tmp|\\.prev-size\\.bak(\\.tmp)?)?"}) {
    r.patterns.push_back(p);
  }
  r.transient.push_back("game-us\\.sav\\.jp-local\\.sav\\.online-[0-9]+-[01](\\.tmp|\\.prev-size\\.bak(\\.tmp)?)?");
  return r;
}

// Differs from the game folder in the name of the save, in the two dot files, and in having no
// launcher entries. A change to the save's side files has to be made in both functions.
FileRules peer_folder_rules() {
  FileRules r;
  r.patterns.assign(std::begin(kCommonRules), std::end(kCommonRules));
  for (const char* p : {"\\.stdout", "\\.stderr", "game\\.sav(\\.jp-local\\.sav)?(\\.tmp|\\.prev-size\\.bak(\\.tmp)?)?"}) {
    r.patterns.push_back(p);
  }
  r.transient.push_back("game\\.sav\\.jp-local\\.sav\\.online-[0-9]+-[01](\\.tmp|\\.prev-size\\.bak(\\.tmp)?)?");
  return r;
}

std::string judge_folder(const std::string& folder, const FileRules& rules, bool writer_running) {
  namespace fs = std::filesystem;
  // Compiled once here, since building a regex for each path visited would be far costlier than
  // matching it.
  std::vector<std::regex> allowed, transient;
  for (const std::string& p : rules.patterns) allowed.emplace_back(p);
  for (const std::string& p : rules.transient) transient.emplace_back(p);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  std::string found;
  // An error ends the walk without a finding of its own, so a folder that does not exist gives an
  // empty result.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), folder, ec).generic_string();
    bool ok = false;
    for (const std::regex& r : allowed) ok = ok || std::regex_match(rel, r);
    bool temporary = false;
    for (const std::regex& r : transient) temporary = temporary || std::regex_match(rel, r);
    // Tested before the permanent patterns, so a leftover is reported even if one of those matches
    // it as well.
    if (temporary && !writer_running) {
      found += "  " + rel + " (left behind by a game host that has ended)\n";
    } else if (!ok && !temporary) {
      found += "  " + rel + "\n";
    }
    // Nothing of the products lives deeper than one folder down.
    if (it.depth() >= 1 && it->is_directory(ec)) it.disable_recursion_pending();
  }
  return found.empty() ? std::string() : "files no product should write in " + folder + ":\n" + found;
}

std::vector<std::string> list_folder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder, ec).generic_string());
    // Stops at the same depth as judge_folder(): an entry "files/x" is listed, but what lies
    // inside it is not.
    if (it.depth() >= 1 && it->is_directory(ec)) it.disable_recursion_pending();
  }
  // Directory order is unspecified, and judge_listing() searches these lists by binary search.
  std::sort(out.begin(), out.end());
  return out;
}

// Both listings must be sorted, as list_folder() returns them. Names alone are compared, so a file
// whose contents changed goes unnoticed. From {a, b} to {b, c}, c is reported unless a pattern
// covers it, and a is reported as gone even if one does.
std::string judge_listing(const std::vector<std::string>& before, const std::vector<std::string>& after,
                          const std::vector<AskedFile>& asked) {
  std::vector<std::regex> patterns;
  for (const AskedFile& a : asked) patterns.emplace_back(a.pattern);
  std::string found;
  for (const std::string& path : after) {
    if (std::binary_search(before.begin(), before.end(), path)) continue;
    bool ok = false;
    for (const std::regex& r : patterns) ok = ok || std::regex_match(path, r);
    if (!ok) found += "  " + path + " (new, and no action asked for it)\n";
  }
  for (const std::string& path : before) {
    if (!std::binary_search(after.begin(), after.end(), path)) found += "  " + path + " (gone)\n";
  }
  return found;
}

std::string judge_remembered_image(const std::string& folder, const std::string& name, const std::string& given) {
  namespace fs = std::filesystem;
  const std::string path = folder + "/" + name;
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link to nothing counts as there. It
  // then cannot be opened, the text stays empty, and a finding follows when an image was given.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    text.assign(buffer, n);
  }
  // Takes the first line without its line ending, or the whole text when there is none.
  const std::string named = text.substr(0, text.find_first_of("\r\n"));
  // Two spellings of one path, or a link to it, still count as the same file. If either file is
  // missing, equivalent() reports through ec and returns false, which leaves a mismatch.
  const bool same = named == given || (!named.empty() && fs::equivalent(named, given, ec));
  if (same) return {};
  return name + " remembers \"" + named + "\" where the player gave " + given;
}

}  // namespace soak
