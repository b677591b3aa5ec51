// The session's own key-input sources: "# tessel-keyinput-v1" traces
// (record and replay), the assist script, and the scripted demo input of
// headless runs. Switched by environment variables read once at set-up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace gba {
class GbaIo;
}

namespace tessel {

// Pressed-set bits; masks handed to the machine are their active-low complement.
enum KeyBit : uint16_t {
  kKeyA = 0x001, kKeyB = 0x002, kKeySelect = 0x004, kKeyStart = 0x008, kKeyRight = 0x010,
  kKeyLeft = 0x020, kKeyUp = 0x040, kKeyDown = 0x080, kKeyR = 0x100, kKeyL = 0x200,
};

struct InputTraceEvent {
  uint64_t frame = 0;
  uint16_t keyinput = 0x3FF;
};

// Parses a whole trace text. False with the offending line in bad_line
// (empty when the text held no event at all).
bool parse_input_trace(const std::string& text, std::vector<InputTraceEvent>& events, std::string& bad_line);

// A trace being replayed: events in non-decreasing frame order and a cursor.
class InputTraceReplay {
 public:
  InputTraceReplay() = default;
  explicit InputTraceReplay(std::vector<InputTraceEvent> events) : events_(std::move(events)) {}

  // The latest event at or before `frame` becomes the primary mask; before
  // the first event's frame nothing is set.
  void apply(gba::GbaIo& io, uint64_t frame);
  size_t size() const { return events_.size(); }

 private:
  std::vector<InputTraceEvent> events_;
  size_t cursor_ = 0;
};

// Trace recorder: header at open, then one flushed line per change. Not copyable.
class InputTraceRecorder {
 public:
  InputTraceRecorder() = default;
  ~InputTraceRecorder();
  InputTraceRecorder(const InputTraceRecorder&) = delete;
  InputTraceRecorder& operator=(const InputTraceRecorder&) = delete;

  bool open(const std::string& path);
  bool is_open() const { return file_ != nullptr; }
  // keyinput: the effective KEYINPUT (primary AND synthesized).
  void record(uint64_t frame, uint16_t keyinput);

 private:
  std::FILE* file_ = nullptr;
  uint16_t last_ = 0x3FF;
  bool written_ = false;
};

struct AssistEvent {
  uint64_t pump = 0;
  int32_t kind = 0;  // 0 fast-forward on, 1 off, 2 save slot, 3 load slot, 4 rewind
  int32_t value = 0;
  std::string action;
};

// "pump:action;..." — false with the offending event's text in bad_event.
bool parse_assist_script(const std::string& text, std::vector<AssistEvent>& events, std::string& bad_event);

// Fires the events due at each frame-service pump (the first call is pump 1).
class AssistScript {
 public:
  AssistScript() = default;
  explicit AssistScript(std::vector<AssistEvent> events) : events_(std::move(events)) {}

  bool enabled() const { return !events_.empty(); }
  size_t size() const { return events_.size(); }
  // Counts one pump and returns the events that fire now, in order; the
  // caller prints their "assist_script_event" lines and carries them out.
  // The span stays valid until the next call.
  struct Due {
    const AssistEvent* first;
    size_t count;
  };
  Due pump();
  uint64_t pumps() const { return pumps_; }

 private:
  std::vector<AssistEvent> events_;
  size_t next_ = 0;
  uint64_t pumps_ = 0;
};

// The pressed set of the demo scripts at PPU frame n.
uint16_t demo_pressed_keys(const std::string& mode, const std::string& strategy, uint64_t n);
uint16_t boss_pressed_keys(const std::string& strategy, uint64_t m);

struct DemoInput {
  bool active = false;
  std::string mode;
  std::string strategy = "golem_attempt";
  uint64_t last_frame = ~uint64_t{0};

  // Sets the primary mask once per new PPU frame.
  void step(gba::GbaIo& io, uint64_t frame);
};

// The sources of one windowed or headless session.
struct InputSources {
  InputTraceRecorder recorder;
  bool replay_on = false;
  InputTraceReplay replay;
  AssistScript assist;
  DemoInput demo;
};

// Trace and assist set-up from TESSEL_INPUT_RECORD, TESSEL_INPUT_REPLAY and
// TESSEL_ASSIST_SCRIPT. False after printing the failure (exit code 1).
bool setup_input_sources(InputSources& sources, bool quiet);
// Demo settings from TESSEL_DEMO_INPUT and TESSEL_BOSS_STRATEGY (headless only).
void setup_demo_input(InputSources& sources, bool headless);

// After frame_step: the trace when replaying, else the demo step.
void apply_step_input(InputSources& sources, gba::GbaIo& io, uint64_t frame);

// Frame service, after host input: the effective KEYINPUT (primary AND
// synthesized) goes to the trace when recording.
void record_input_trace(InputSources& sources, const gba::GbaIo& io, uint64_t frame);

}  // namespace tessel
