// The debug server's touch commands: single events at once, frame-timed scripts, reports.
#include <string>
#include <vector>

#include "host/touch_state.h"
#include "platform/json_reader.h"

namespace tessel {
namespace {

constexpr const char* kNegative = "touch counts and frame offsets must not be negative";

// A substring test on the raw line, so that lines holding neither name are turned away before any
// JSON is parsed. A match may sit in any key or value, which is why handle_command still checks
// the parsed cmd.
bool is_touch_line(const std::string& line) {
  return line.find("\"touch_") != std::string::npos || line.find("\"key_synth\"") != std::string::npos;
}

// A missing member and one of another kind both read as 0, so a command without x and y acts at
// the origin of its space instead of failing.
float number_member(const JsonValue& v, const char* key) {
  const JsonValue* m = v.find(key);
  return m != nullptr && m->kind == JsonValue::kNumber ? static_cast<float>(m->number) : 0.0f;
}

bool is_number(const JsonValue& v) { return v.kind == JsonValue::kNumber; }

// A count read as an unsigned frame count where 0 and 1 both mean one frame; false when negative.
bool read_count(const JsonValue& v, const char* key, int64_t fallback, uint32_t* out) {
  const int64_t raw = v.get_int(key, fallback);
  if (raw < 0) return false;
  const uint32_t n = static_cast<uint32_t>(raw);
  *out = n < 2 ? 1 : n;
  return true;
}

// Replaces whatever reply held. The literals here put no quotes around the message; that is left
// to append_json_string.
void error_reply(std::string& reply, const char* message) {
  reply = "{\"ok\":false,\"error\":";
  append_json_string(reply, message);
  reply += "}";
}

// Counts script steps, not frames: a tap answers 2 and a three-finger tap 6.
std::string queued_reply(size_t steps) {
  return "{\"ok\":true,\"queued_steps\":" + std::to_string(steps) + "}";
}

uint64_t to_u64(int64_t v) { return static_cast<uint64_t>(v); }

}  // namespace

// False means the line is not a touch command and reply was left alone; true means reply was
// filled, be it with a result or an error.
bool TouchState::handle_command(const std::string& line, std::string& reply) {
  if (!is_touch_line(line)) return false;
  JsonValue req;
  if (!JsonReader(line).parse(req) || req.kind != JsonValue::kObject) return false;
  const JsonValue* cmd_value = req.find("cmd");
  const std::string cmd = cmd_value != nullptr && cmd_value->kind == JsonValue::kString ? cmd_value->text : "";
  // rfind limited to position 0 can match only at the start, which makes it a prefix test.
  if (cmd.rfind("touch_", 0) != 0 && cmd != "key_synth") return false;

  const JsonValue* space = req.find("space");
  const bool drawable = space != nullptr && space->kind == JsonValue::kString && space->text == "drawable";
  const int32_t pointer = static_cast<int32_t>(req.get_int("pointer", 0));
  const float x = number_member(req, "x");
  const float y = number_member(req, "y");
  // Each step of a request takes the one drawable flag read above, so a script cannot mix the two
  // coordinate spaces.
  auto step = [&](uint32_t f, uint8_t phase, int32_t id, float px, float py) {
    TouchScriptStep s;
    s.f = f;
    s.phase = phase;
    s.pointer = id;
    s.x = px;
    s.y = py;
    s.drawable_space = drawable;
    return s;
  };

  if (cmd == "touch_state") {
    reply = status_json();
  } else if (cmd == "touch_events") {
    reply = events_json(to_u64(req.get_int("since", 0)), to_u64(req.get_int("limit", 512)));
  } else if (cmd == "touch_gestures") {
    reply = gestures_json(to_u64(req.get_int("since", 0)), to_u64(req.get_int("limit", 512)));
  } else if (cmd == "key_synth") {
    // Samples are selected by since_frame rather than since, with a default limit of 1024 against
    // 512 for events and gestures.
    reply = samples_json(to_u64(req.get_int("since_frame", 0)), to_u64(req.get_int("limit", 1024)));
  } else if (cmd == "touch_back") {
    // Back goes in as a finished gesture, with no pointer or position, and does not pass through
    // record_event.
    TouchGesture g;
    g.kind = kGestureBack;
    g.t_ms = touch_clock_ms();
    g.source = kTouchTcp;
    record_gesture(g);
    reply = "{\"ok\":true}";
  } else if (cmd == "touch_down" || cmd == "touch_move" || cmd == "touch_up" || cmd == "touch_cancel") {
    // A single event is recorded at once and nothing follows by itself: the client sends the down,
    // moves and up of a stroke as separate commands with the same pointer.
    TouchEvent e;
    e.t_ms = touch_clock_ms();
    e.pointer = pointer;
    e.source = kTouchTcp;
    e.phase = cmd == "touch_down" ? kTouchDown : cmd == "touch_move" ? kTouchMove : cmd == "touch_up" ? kTouchUp : kTouchCancel;
    // The event carries its point in both spaces whichever one the request named; the conversion
    // fills in the other pair and in_view.
    const TouchLayout l = layout();
    if (drawable) {
      e.dx = x;
      e.dy = y;
      touch_drawable_to_view(l, x, y, &e.vx, &e.vy, &e.in_view);
    } else {
      e.vx = x;
      e.vy = y;
      touch_view_to_drawable(l, x, y, &e.dx, &e.dy, &e.in_view);
    }
    record_event(e);
    reply = "{\"ok\":true}";
  } else if (cmd == "touch_tap" || cmd == "touch_long_press") {
    // The default hold is all that separates the two commands: the finger goes down at frame 0 and
    // lifts at frame 4 or 40. A hold of 0 becomes 1, so the up never shares a frame with the down.
    uint32_t hold = 0;
    if (!read_count(req, "hold_frames", cmd == "touch_tap" ? 4 : 40, &hold)) {
      error_reply(reply, kNegative);
      return true;
    }
    queue_script({step(0, kTouchDown, pointer, x, y), step(hold, kTouchUp, pointer, x, y)});
    reply = queued_reply(2);
  } else if (cmd == "touch_two_finger_tap" || cmd == "touch_three_finger_tap") {
    // The request's pointer is not used here. Fingers get ids from 100 and stand 12 units apart,
    // so x 50 with three fingers gives 50, 62 and 74, all down at frame 0 and up at frame 4.
    const int fingers = cmd == "touch_two_finger_tap" ? 2 : 3;
    std::vector<TouchScriptStep> steps;
    for (int i = 0; i < fingers; ++i) steps.push_back(step(0, kTouchDown, 100 + i, x + 12.0f * i, y));
    for (int i = 0; i < fingers; ++i) steps.push_back(step(4, kTouchUp, 100 + i, x + 12.0f * i, y));
    // Taken before the move, since the vector's size cannot be relied on afterwards.
    const size_t n = steps.size();
    queue_script(std::move(steps));
    reply = queued_reply(n);
  } else if (cmd == "touch_drag") {
    const JsonValue* points = req.find("points");
    if (points == nullptr || points->kind != JsonValue::kArray || points->elements.size() < 2) {
      error_reply(reply, "touch_drag needs points:[[x,y],...] (>=2)");
      return true;
    }
    // Every point is checked before the first step is built, so the loop below can read both
    // numbers without testing them.
    for (const JsonValue& p : points->elements) {
      if (p.kind != JsonValue::kArray || p.elements.size() < 2 || !is_number(p.elements[0]) || !is_number(p.elements[1])) {
        error_reply(reply, "touch_drag point must be [x,y]");
        return true;
      }
    }
    uint32_t fpp = 0, hold = 0;
    if (!read_count(req, "frames_per_point", 2, &fpp) || !read_count(req, "hold_end_frames", 1, &hold)) {
      error_reply(reply, kNegative);
      return true;
    }
    std::vector<TouchScriptStep> steps;
    const auto& pts = points->elements;
    // With three points, 2 frames per point and an end hold of 1, the down falls on frame 0, the
    // moves on 2 and 4, and the up on 5.
    for (size_t i = 0; i < pts.size(); ++i) {
      steps.push_back(step(static_cast<uint32_t>(i) * fpp, i == 0 ? kTouchDown : kTouchMove, pointer,
                           static_cast<float>(pts[i].elements[0].number), static_cast<float>(pts[i].elements[1].number)));
    }
    // A reference into steps, which the push_back below may reallocate. step() has copied x and y
    // into a new value before that happens.
    const TouchScriptStep& last = steps.back();
    steps.push_back(step(static_cast<uint32_t>(pts.size() - 1) * fpp + hold, kTouchUp, pointer, last.x, last.y));
    const size_t n = steps.size();
    queue_script(std::move(steps));
    reply = queued_reply(n);
  } else if (cmd == "touch_script") {
    const JsonValue* list = req.find("steps");
    if (list == nullptr || list->kind != JsonValue::kArray) {
      error_reply(reply, "touch_script needs steps:[{f,phase,pointer,x,y}]");
      return true;
    }
    // Steps are checked while they are collected and queued only after the loop, so an error
    // halfway leaves no partial script. An empty array passes and answers 0 steps.
    std::vector<TouchScriptStep> steps;
    for (const JsonValue& s : list->elements) {
      const JsonValue* phase = s.find("phase");
      int ph = -1;
      if (s.kind == JsonValue::kObject && phase != nullptr && phase->kind == JsonValue::kString) {
        // The index found here becomes the step's phase value, so the order of the names must
        // agree with the numbers of the kTouch phase constants.
        static const char* const kPhases[] = {"down", "move", "up", "cancel"};
        for (int i = 0; i < 4; ++i)
          if (phase->text == kPhases[i]) ph = i;
      }
      if (ph < 0) {
        error_reply(reply, "touch_script step needs phase down|move|up|cancel");
        return true;
      }
      const int64_t f = s.get_int("f", 0);
      if (f < 0) {
        error_reply(reply, kNegative);
        return true;
      }
      // Each step names its own pointer, 0 by default; the pointer at the top of the request plays
      // no part.
      steps.push_back(step(static_cast<uint32_t>(f), static_cast<uint8_t>(ph), static_cast<int32_t>(s.get_int("pointer", 0)),
                           number_member(s, "x"), number_member(s, "y")));
    }
    const size_t n = steps.size();
    queue_script(std::move(steps));
    reply = queued_reply(n);
  } else {
    // Reached by names that have the touch_ prefix but match no branch. They still count as
    // handled.
    error_reply(reply, "unknown touch command");
  }
  return true;
}

}  // namespace tessel
