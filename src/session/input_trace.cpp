/*
 * Supplies the emulated key state frame by frame, either from a recorded trace or from generated
 * demo patterns, and can write the resulting state to a new trace. The setup functions fill
 * InputSources from environment variables; after that apply_step_input sets the keys for a frame,
 * with a replay taking precedence over the demo, and record_input_trace reads the keys back from
 * the I/O object. Traces hold active-low values, while the pattern functions build masks of
 * pressed keys that DemoInput::step inverts. The assist script is a separate list of actions
 * handed out by pump count.
 */
#include "session/input_trace.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "machine/gba_io.h"

namespace tessel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, no sign; false on overflow.
bool parse_decimal(const std::string& text, size_t from, size_t to, uint64_t& out) {
  // An empty range is no number, which is what refuses a line such as ",0x3FF".
  if (from >= to) return false;
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    if (!is_digit(text[i])) return false;
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so v cannot wrap: with v at 1844674407370955161 a next digit of 5
    // still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<frame>,0x<hex>" with optional trailing blanks; the frame may be preceded
// by blanks but never by a sign.
bool parse_trace_line(const std::string& line, InputTraceEvent& event) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const size_t comma = line.find(',', i);
  uint64_t frame = 0;
  // The digits must reach right up to the comma, so "12 ,0x3FF" is refused.
  if (comma == std::string::npos || !parse_decimal(line, i, comma, frame)) return false;
  size_t j = comma + 1;
  // A comma at the end of the line puts j at line.size(), which compare accepts as an empty
  // remainder, so the line is refused without an exception.
  if (line.compare(j, 2, "0x") != 0 && line.compare(j, 2, "0X") != 0) return false;
  j += 2;
  uint32_t value = 0;
  size_t digits = 0;
  for (; j < line.size() && hex_value(line[j]) >= 0; ++j, ++digits) {
    value = value * 16 + static_cast<uint32_t>(hex_value(line[j]));
    // Only ten key bits exist. Checking after each digit also keeps value from overflowing,
    // however long the digit string; leading zeros are accepted.
    if (value >= 1024) return false;
  }
  if (digits == 0) return false;
  for (; j < line.size(); ++j) {
    if (line[j] != ' ' && line[j] != '\t') return false;
  }
  event.frame = frame;
  event.keyinput = static_cast<uint16_t>(value);
  return true;
}

// With a prefix of 4, "save3" gives slot 3; "save", "save0" and "save11" all fail, and slot is
// then left unchanged.
bool parse_slot_action(const std::string& action, size_t prefix, int32_t& slot) {
  uint64_t v = 0;
  if (!parse_decimal(action, prefix, action.size(), v) || v < 1 || v > 10) return false;
  slot = static_cast<int32_t>(v);
  return true;
}

bool parse_assist_event(const std::string& text, uint64_t previous_pump, AssistEvent& event) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  uint64_t pump = 0;
  // Pumps start at 1 and may repeat but not decrease, the order AssistScript::pump depends on.
  if (!parse_decimal(text, 0, colon, pump) || pump == 0 || pump < previous_pump) return false;
  const std::string action = text.substr(colon + 1);
  event.pump = pump;
  event.value = 0;
  event.action = action;
  if (action == "fast_on") {
    event.kind = 0;
  } else if (action == "fast_off") {
    event.kind = 1;
  } else if (action == "rewind") {
    event.kind = 4;
  } else if (action.rfind("save", 0) == 0) {
    event.kind = 2;
    return parse_slot_action(action, 4, event.value);
  } else if (action.rfind("load", 0) == 0) {
    event.kind = 3;
    return parse_slot_action(action, 4, event.value);
  } else {
    return false;
  }
  return true;
}

uint16_t menu_keys(uint64_t m) {
  static constexpr uint16_t kList[12] = {kKeyStart, kKeyA, kKeyA, kKeyDown, kKeyA,    kKeyRight,
                                         kKeyB,     kKeyA, kKeyLeft, kKeyA, kKeyUp,   kKeyB};
  // Each key is held for six frames and released for six, so the twelve entries take 144 frames: m
  // = 7 gives no key and m = 13 gives the second entry.
  if ((m / 6) % 2 == 1) return 0;
  return kList[(m / 12) % 12];
}

uint16_t walk_keys(uint64_t m) {
  static constexpr uint16_t kDirs[4] = {kKeyRight, kKeyDown, kKeyLeft, kKeyUp};
  // Each direction lasts 180 frames, a full round 720; A is added for the first two frames of
  // every 60.
  uint16_t k = kDirs[(m / 180) % 4];
  if (m % 60 < 2) k |= kKeyA;
  return k;
}

// The patterns overlap on purpose of timing alone: in each 180 frames L covers 0 to 49 and A
// covers 30 to 39, so both are down during A's whole press.
uint16_t combat_keys(uint64_t m) {
  uint16_t k = kKeyRight;
  if (m % 12 < 3) k |= kKeyB;
  if (m % 180 < 50) k |= kKeyL;
  if (m % 180 >= 30 && m % 180 < 40) k |= kKeyA;
  return k;
}

uint16_t traverse_keys(uint64_t m) {
  uint16_t k = kKeyRight;
  if (m % 10 < 3) k |= kKeyB;
  if (m % 120 < 75) k |= kKeyL;
  if (m % 120 >= 18 && m % 120 < 50) k |= kKeyA;
  return k;
}

// Same right, B and A timing as traverse_keys, but without L.
uint16_t safe_keys(uint64_t m) {
  uint16_t k = kKeyRight;
  if (m % 10 < 3) k |= kKeyB;
  if (m % 120 >= 18 && m % 120 < 50) k |= kKeyA;
  return k;
}

// A when 18 <= c < 50, R when 30 <= c <= 37 (c within a 120-frame cycle).
uint16_t jump_saber(uint64_t c) {
  uint16_t k = 0;
  if (c >= 18 && c < 50) k |= kKeyA;
  if (c >= 30 && c <= 37) k |= kKeyR;
  return k;
}

// An unset variable and an empty one look the same to callers, so setting one to nothing turns its
// feature off.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// False has two meanings that bad_line separates: it holds the offending line, or is empty when
// the text had no events at all.
bool parse_input_trace(const std::string& text, std::vector<InputTraceEvent>& events, std::string& bad_line) {
  events.clear();
  bad_line.clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    InputTraceEvent e;
    // Equal frames are allowed, and a replay then uses the later line; a lower frame is refused
    // because the replay cursor only moves forward.
    if (!parse_trace_line(line, e) || (!events.empty() && e.frame < events.back().frame)) {
      bad_line = line;
      return false;
    }
    events.push_back(e);
  }
  return !events.empty();
}

// The cursor rests on the last event at or before the frame, so frames must be passed in rising
// order. With events at 0, 10, 10 and 50, frame 12 uses the third. Each value holds until the next
// event, and the last one holds indefinitely.
void InputTraceReplay::apply(gba::GbaIo& io, uint64_t frame) {
  if (events_.empty()) return;
  while (cursor_ + 1 < events_.size() && events_[cursor_ + 1].frame <= frame) ++cursor_;
  // Before the first event's frame the keys are left as they are.
  if (frame >= events_[cursor_].frame) io.set_keys(events_[cursor_].keyinput);
}

InputTraceRecorder::~InputTraceRecorder() {
  if (file_ != nullptr) std::fclose(file_);
}

bool InputTraceRecorder::open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return false;
  std::fputs("# tessel-keyinput-v1\n# frame,keyinput_active_low\n", file_);
  std::fflush(file_);
  last_ = 0x3FF;
  // Makes the first record call write a line even when no key is down and the value equals last_.
  written_ = false;
  return true;
}

void InputTraceRecorder::record(uint64_t frame, uint16_t keyinput) {
  if (file_ == nullptr) return;
  keyinput &= 0x3FF;
  // Only changes are written, which is enough because a replay holds each value until the next
  // event.
  if (written_ && keyinput == last_) return;
  std::fprintf(file_, "%llu,0x%04X\n", static_cast<unsigned long long>(frame), unsigned{keyinput});
  // Flushed per line so that the trace written so far survives an abrupt end of the program.
  std::fflush(file_);
  last_ = keyinput;
  written_ = true;
}

// Events are separated by semicolons, as in "5:fast_on;9:save2". One trailing semicolon is
// accepted, an empty item between two is not, and empty text succeeds with no events.
bool parse_assist_script(const std::string& text, std::vector<AssistEvent>& events, std::string& bad_event) {
  events.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    AssistEvent e;
    if (!parse_assist_event(item, events.empty() ? 0 : events.back().pump, e)) {
      bad_event = item;
      return false;
    }
    events.push_back(std::move(e));
    at = end + 1;
  }
  return true;
}

// Hands out all events that have come due since the last call: with pumps 3, 3 and 7, the count
// reaching 3 returns two and 7 returns the third. The result points into events_, so it must be
// used before the script is replaced.
AssistScript::Due AssistScript::pump() {
  ++pumps_;
  const size_t first = next_;
  while (next_ < events_.size() && events_[next_].pump <= pumps_) ++next_;
  return Due{events_.data() + first, next_ - first};
}

uint16_t boss_pressed_keys(const std::string& strategy, uint64_t m) {
  const uint64_t b = m % 120;
  if (strategy == "golem_attempt") {
    if (m < 5500) return jump_saber(b);
    if (m < 5554) return kKeyRight;
    if (m < 6200) return (m - 5554) % 12 < 4 ? kKeyA : 0;
    // The cycle is counted from 6200 and not taken from b, which would be 80 at that frame and
    // start the jump pattern midway.
    if (m < 9700) return jump_saber((m - 6200) % 120);
    if (m < 9820) return (m - 9700) % 12 < 4 ? kKeyA : 0;
    const uint64_t d = m - 9820;
    uint16_t k = 0;
    // Right is held for the first 70 frames only, B pulses from frame 50 on, and the A press
    // repeats in every 120.
    if (d < 70) k |= kKeyRight;
    if (d >= 50 && d % 12 < 4) k |= kKeyB;
    if (d % 120 >= 18 && d % 120 < 50) k |= kKeyA;
    return k;
  }
  uint16_t k = 0;
  if (strategy == "stand_fire") return m % 10 < 3 ? kKeyB : 0;
  if (strategy == "jump_fire" || strategy == "retreat_jump_fire") {
    if (strategy == "retreat_jump_fire" && m < 180) k |= kKeyLeft;
    if (m % 10 < 3) k |= kKeyB;
    if (b >= 18 && b < 50) k |= kKeyA;
    return k;
  }
  if (strategy == "jump_slash") {
    if (b >= 18 && b < 50) k |= kKeyA;
    if (b >= 30 && b <= 35) k |= kKeyB;
    return k;
  }
  if (strategy == "charge_jump" || strategy == "saber_charge_jump") {
    // The key is held for 72 frames and released for 48, with the jump at 30 to 65 falling inside
    // the hold.
    if (b < 72) k |= strategy == "charge_jump" ? kKeyB : kKeyR;
    if (b >= 30 && b < 66) k |= kKeyA;
    return k;
  }
  if (strategy == "saber_jump") return jump_saber(b);
  // Any unrecognized strategy name ends up here, running right while firing and jumping.
  k = kKeyRight;
  if (m % 10 < 3) k |= kKeyB;
  if (b >= 18 && b < 50) k |= kKeyA;
  return k;
}

// The campaign modes spend their first 9000 frames on the menu pattern, then restart the count for
// play, so n = 9000 is frame 0 of the next pattern. An unknown mode stays on the menu pattern
// throughout.
uint16_t demo_pressed_keys(const std::string& mode, const std::string& strategy, uint64_t n) {
  if (mode == "walk") return walk_keys(n);
  if (mode == "campaign") return n >= 9000 ? walk_keys(n - 9000) : menu_keys(n);
  if (mode == "campaign-combat") return n >= 9000 ? combat_keys(n - 9000) : menu_keys(n);
  if (mode == "campaign-traverse") return n >= 9000 ? traverse_keys(n - 9000) : menu_keys(n);
  if (mode == "campaign-safe") return n >= 9000 ? safe_keys(n - 9000) : menu_keys(n);
  if (mode == "campaign-clear") {
    if (n >= 14500) return boss_pressed_keys(strategy, n - 14500);
    if (n >= 9000) return safe_keys(n - 9000);
  }
  return menu_keys(n);
}

void DemoInput::step(gba::GbaIo& io, uint64_t frame) {
  // Repeated steps within one frame set the keys only once.
  if (!active || frame == last_frame) return;
  last_frame = frame;
  // Inverts pressed bits into the active-low form within ten bits: no keys gives 0x3FF, and a mask
  // of 0x001 gives 0x3FE.
  io.set_keys(static_cast<uint16_t>(~demo_pressed_keys(mode, strategy, frame) & 0x3FF));
}

bool setup_input_sources(InputSources& sources, bool quiet) {
  const std::string record = env_text("TESSEL_INPUT_RECORD");
  const std::string replay = env_text("TESSEL_INPUT_REPLAY");
  if (!record.empty() && !replay.empty()) {
    std::fprintf(stderr, "[tessel:runtime] TESSEL_INPUT_RECORD and TESSEL_INPUT_REPLAY are mutually exclusive\n");
    return false;
  }
  if (!record.empty()) {
    if (!sources.recorder.open(record)) {
      std::fprintf(stderr, "[tessel:runtime] could not create input trace %s\n", record.c_str());
      return false;
    }
    if (!quiet) std::printf("input_record=ENABLED path=\"%s\"\n", record.c_str());
  }
  if (!replay.empty()) {
    std::ifstream in(replay, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "[tessel:runtime] could not open input trace %s\n", replay.c_str());
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<InputTraceEvent> events;
    std::string bad;
    if (!parse_input_trace(text.str(), events, bad)) {
      if (!bad.empty()) {
        std::fprintf(stderr, "[tessel:runtime] invalid input trace line: %s\n", bad.c_str());
      } else {
        std::fprintf(stderr, "[tessel:runtime] input trace has no events: %s\n", replay.c_str());
      }
      return false;
    }
    // Set only after the whole trace has parsed, so a refused file does not switch replay on.
    sources.replay_on = true;
    sources.replay = InputTraceReplay(std::move(events));
    if (!quiet) std::printf("input_replay=ENABLED path=\"%s\" events=%zu\n", replay.c_str(), sources.replay.size());
  } else if (!quiet) {
    std::printf("input_replay=DISABLED\n");
  }
  const std::string assist = env_text("TESSEL_ASSIST_SCRIPT");
  if (!assist.empty()) {
    std::vector<AssistEvent> events;
    std::string bad;
    if (!parse_assist_script(assist, events, bad)) {
      std::fprintf(stderr, "[tessel:runtime] invalid Assist script event: %s\n", bad.c_str());
      return false;
    }
    sources.assist = AssistScript(std::move(events));
    if (!quiet) std::printf("assist_script=ENABLED events=%zu\n", sources.assist.size());
  }
  std::fflush(stdout);
  return true;
}

void setup_demo_input(InputSources& sources, bool headless) {
  const char* demo = std::getenv("TESSEL_DEMO_INPUT");
  sources.demo = DemoInput{};
  // The variable is tested for presence, not content: set but empty, it still starts the demo,
  // whose empty mode selects the menu pattern.
  if (!headless || demo == nullptr) return;
  sources.demo.active = true;
  sources.demo.mode = demo;
  const std::string strategy = env_text("TESSEL_BOSS_STRATEGY");
  if (!strategy.empty()) sources.demo.strategy = strategy;
}

void apply_step_input(InputSources& sources, gba::GbaIo& io, uint64_t frame) {
  if (sources.replay_on) {
    sources.replay.apply(io, frame);
  } else {
    sources.demo.step(io, frame);
  }
}

void record_input_trace(InputSources& sources, const gba::GbaIo& io, uint64_t frame) {
  if (!sources.recorder.is_open()) return;
  // In active-low form AND merges the two sources, a key held in either reading as 0: 0x3FE and
  // 0x3FD give 0x3FC.
  sources.recorder.record(frame, static_cast<uint16_t>(io.keys_primary & io.keys_synth & 0x3FF));
}

}  // namespace tessel
