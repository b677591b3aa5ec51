/*
 * Gathers touch input from the host and from scripts, runs it through the recognizer and hands out
 * the results. Recorded events and script steps both pass through add_event_locked, which numbers
 * and stores them, and the gestures they cause go on to publish_locked. From there gestures reach
 * the history ring, the queue for the next emulated frame and, for a few kinds, the host's own
 * queue. take_frame empties the frame queues and also drives script playback, while
 * take_host_gestures empties the host queue separately. Functions ending in _locked expect the
 * caller to hold the mutex, which is not recursive.
 */
#include "host/touch_state.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdio>

#include "base/state_entry.h"

namespace tessel {
namespace {

// Guards the divisions in both mappings against zero and negative sizes.
bool usable(const TouchLayout& l) { return l.content_w >= 1 && l.content_h >= 1 && l.view_w >= 1 && l.view_h >= 1; }

template <typename T>
void keep_newest(std::vector<T>& v, size_t cap) {
  // Drops from the front, so the oldest entries go and a queue nobody drains stays bounded.
  if (v.size() > cap) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - cap));
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the full length the text needed, which can exceed the buffer. A 600-byte
  // result is cut to the 511 bytes really written, so each call's text has to fit in that to keep
  // the JSON whole.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

uint32_t touch_clock_ms() {
  using clock = std::chrono::steady_clock;
  static const clock::time_point epoch = clock::now();
  TESSEL_PROCESS_LIFETIME(epoch, "the touch model's clock");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - epoch).count();
  // Wraps after about 49.7 days; readers should compare times by unsigned subtraction, as the
  // recognizer does.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void touch_drawable_to_view(const TouchLayout& l, float dx, float dy, float* vx, float* vy, bool* in_view) {
  float x = 0.0f, y = 0.0f;
  bool inside = false;
  if (usable(l)) {
    // With content at x 100, 960 wide, and a 240-pixel view, drawable x 580 maps to 120. Points
    // outside the content are not clamped; they give positions outside the view.
    x = (dx - static_cast<float>(l.content_x)) * static_cast<float>(l.view_w) / static_cast<float>(l.content_w);
    y = (dy - static_cast<float>(l.content_y)) * static_cast<float>(l.view_h) / static_cast<float>(l.content_h);
    // The far edges are excluded: in a 240-pixel view, x 240 is already outside.
    inside = x >= 0.0f && x < static_cast<float>(l.view_w) && y >= 0.0f && y < static_cast<float>(l.view_h);
  }
  *vx = x;
  *vy = y;
  *in_view = inside;
}

// The inverse mapping: view x 120 goes back to drawable 580 in the same layout. in_view is judged
// from the view position alone, so it does not depend on the content size.
void touch_view_to_drawable(const TouchLayout& l, float vx, float vy, float* dx, float* dy, bool* in_view) {
  float x = 0.0f, y = 0.0f;
  if (usable(l)) {
    x = static_cast<float>(l.content_w) * vx / static_cast<float>(l.view_w) + static_cast<float>(l.content_x);
    y = static_cast<float>(l.content_h) * vy / static_cast<float>(l.view_h) + static_cast<float>(l.content_y);
  }
  *dx = x;
  *dy = y;
  *in_view = vx >= 0.0f && vx < static_cast<float>(l.view_w) && vy >= 0.0f && vy < static_cast<float>(l.view_h);
}

TouchState::TouchState()
    : event_ring_(kEventRing), gesture_ring_(kGestureRing), sample_ring_(kSampleRing) {
  // Gives the recognizer scale values that match the default layout before set_layout is first
  // called.
  derive_locked();
}

TouchState& touch_state() {
  static TouchState state;
  TESSEL_PROCESS_LIFETIME(state, "the touch model: from first use to exit, never reset");
  return state;
}

void TouchState::derive_locked() {
  // The floor keeps the slop and swipe distances above zero when a layout reports no density.
  recognizer_.px_per_mm = std::max(layout_.px_per_mm, 0.5f);
  // The horizontal ratio serves both axes, for example 240 / 960 = 0.25.
  recognizer_.view_per_drawable =
      layout_.content_w > 0 ? static_cast<float>(layout_.view_w) / static_cast<float>(layout_.content_w) : 0.25f;
}

void TouchState::set_layout(const TouchLayout& layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  layout_ = layout;
  derive_locked();
}

TouchLayout TouchState::layout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return layout_;
}

void TouchState::set_claims(uint32_t claims) {
  std::lock_guard<std::mutex> lock(mutex_);
  claims_ = claims;
}

void TouchState::set_timings(uint32_t tap_ms, uint32_t long_press_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  recognizer_.tap_ms = tap_ms;
  recognizer_.long_press_ms = long_press_ms;
  derive_locked();
}

void TouchState::add_event_locked(TouchEvent event) {
  event.seq = next_event_seq_++;
  // Numbers start at 1, so event 1 is at index 0 and event 8193 overwrites it. The JSON readers
  // use the same formula.
  event_ring_[(event.seq - 1) % kEventRing] = event;
  ++events_total_;
  frame_events_.push_back(event);
  keep_newest(frame_events_, kEventRing);
  // The recognizer appends, so leftovers from the last call would be published again.
  scratch_.clear();
  recognizer_.process(event, scratch_);
  publish_locked(scratch_);
}

void TouchState::publish_locked(std::vector<TouchGesture>& gestures) {
  for (TouchGesture& g : gestures) {
    g.seq = next_gesture_seq_++;
    gesture_ring_[(g.seq - 1) % kGestureRing] = g;
    ++gestures_total_;
    frame_gestures_.push_back(g);
    // A three-finger tap goes to the host regardless of claims; long press and back go there only
    // while unclaimed. The frame queue above gets the gesture in either case.
    const bool to_host = g.kind == kGestureThreeFingerTap ||
                         (g.kind == kGestureLongPress && (claims_ & kTouchClaimLongPress) == 0) ||
                         (g.kind == kGestureBack && (claims_ & kTouchClaimBack) == 0);
    if (to_host) host_gestures_.push_back(g);
  }
  keep_newest(frame_gestures_, kGestureRing);
  keep_newest(host_gestures_, kHostGestures);
}

void TouchState::record_event(const TouchEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  add_event_locked(event);
}

// Publishes a finished gesture without the recognizer, so the finger slots are not touched.
void TouchState::record_gesture(const TouchGesture& gesture) {
  std::lock_guard<std::mutex> lock(mutex_);
  scratch_.assign(1, gesture);
  publish_locked(scratch_);
}

void TouchState::tick(uint32_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // During a script the slots hold script times, which can't be compared with now_ms. take_frame
  // then checks long presses with the script clock.
  if (script_clock_active_) return;
  scratch_.clear();
  recognizer_.check_long_press(now_ms, scratch_);
  publish_locked(scratch_);
}

void TouchState::cancel_all(uint32_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  scratch_.clear();
  recognizer_.cancel_all(now_ms, scratch_);
  publish_locked(scratch_);
}

std::vector<TouchGesture> TouchState::take_host_gestures() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TouchGesture> out;
  // The swap empties the queue, so each gesture is handed out once.
  out.swap(host_gestures_);
  return out;
}

int TouchState::active_pointers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recognizer_.active_count();
}

// Runs once per emulated frame in a fixed order: due script steps, long-press check, frame
// stamping, then hand-over. This lets a step's gestures arrive in the same frame as the step.
void TouchState::take_frame(TouchFrame& out, uint64_t frame, uint32_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  out.events.clear();
  out.gestures.clear();
  out.pointers.clear();
  uint32_t clock = now_ms;
  if (!script_.empty()) {
    // The first frame after queue_script becomes frame 0 of the script.
    if (!script_armed_) {
      script_armed_ = true;
      script_base_frame_ = frame;
      // If the previous script's clock is still running, time continues from it, so held fingers
      // see no jump.
      script_base_ms_ = script_clock_active_ ? script_clock_ms_ : now_ms;
      script_clock_active_ = true;
    }
    const uint64_t elapsed = frame - script_base_frame_;
    // Computed from the base each time so that rounding does not build up: 60 frames give
    // 1004.562, rounded to 1005 ms.
    clock = script_base_ms_ + static_cast<uint32_t>(std::llround(static_cast<double>(elapsed) * 16.7427));
    script_clock_ms_ = clock;
    // Steps whose frame was skipped still run, late but in order, and several can run in one
    // frame.
    while (!script_.empty() && script_.front().f <= elapsed) {
      // A copy is needed, because pop_front destroys the element.
      const TouchScriptStep step = script_.front();
      script_.pop_front();
      TouchEvent e;
      e.t_ms = clock;
      e.source = kTouchTcp;
      e.pointer = step.pointer;
      e.phase = step.phase;
      // A step gives its position in one space; the other is derived from the current layout.
      if (step.drawable_space) {
        e.dx = step.x;
        e.dy = step.y;
        touch_drawable_to_view(layout_, e.dx, e.dy, &e.vx, &e.vy, &e.in_view);
      } else {
        e.vx = step.x;
        e.vy = step.y;
        touch_view_to_drawable(layout_, e.vx, e.vy, &e.dx, &e.dy, &e.in_view);
      }
      add_event_locked(e);
    }
  } else if (script_clock_active_) {
    // After the last step the script clock runs on at 17 ms per frame while fingers are down, so
    // one left pressed can still become a long press.
    script_clock_ms_ += 17;
    clock = script_clock_ms_;
    // Once all fingers are up, the next frame goes back to now_ms.
    if (recognizer_.active_count() == 0) script_clock_active_ = false;
  }
  scratch_.clear();
  recognizer_.check_long_press(clock, scratch_);
  publish_locked(scratch_);
  for (TouchEvent& e : frame_events_) {
    e.frame = frame;
    TouchEvent& slot = event_ring_[(e.seq - 1) % kEventRing];
    // Stamps the ring copy only if that place still holds the same event. Until an event is
    // delivered, its frame reads 0.
    if (slot.seq == e.seq) slot.frame = frame;
  }
  for (TouchGesture& g : frame_gestures_) {
    g.frame = frame;
    TouchGesture& slot = gesture_ring_[(g.seq - 1) % kGestureRing];
    if (slot.seq == g.seq) slot.frame = frame;
  }
  // The output vectors were cleared above, so the swap leaves empty queues and reuses their
  // memory.
  out.events.swap(frame_events_);
  out.gestures.swap(frame_gestures_);
  // Taken after all events, so it also lists fingers that are held without any event in this
  // frame.
  recognizer_.pointers(out.pointers);
  out.t_ms = clock;
}

void TouchState::record_sample(const TouchSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The running total is the next index, counted from 0, unlike the event and gesture numbers.
  sample_ring_[samples_total_ % kSampleRing] = sample;
  ++samples_total_;
}

void TouchState::queue_script(std::vector<TouchScriptStep> steps) {
  // take_frame looks only at the front, so the steps must be in frame order. The stable sort keeps
  // a down before an up given for the same frame.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const TouchScriptStep& a, const TouchScriptStep& b) { return a.f < b.f; });
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any steps of an earlier script that have not run yet.
  script_.assign(steps.begin(), steps.end());
  script_armed_ = false;
}

std::string TouchState::status_json() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  const TouchLayout& l = layout_;
  appendf(out,
          "{\"ok\":true,\"claims\":%u,\"active_pointers\":%zu,\"script_pending\":%zu,\"script_clock\":%s,"
          "\"events\":%llu,\"gestures\":%llu,\"synth_frames\":%llu,",
          claims_, static_cast<size_t>(recognizer_.active_count()), script_.size(),
          script_clock_active_ ? "true" : "false", static_cast<unsigned long long>(events_total_),
          static_cast<unsigned long long>(gestures_total_), static_cast<unsigned long long>(samples_total_));
  appendf(out,
          "\"drawable\":[%d,%d],\"layout\":[%d,%d,%d,%d],\"view\":[%d,%d],\"margins\":[%u,%u,%u,%u],"
          "\"px_per_mm\":%.3f,\"insets\":[%d,%d,%d,%d]}",
          l.drawable_w, l.drawable_h, l.content_x, l.content_y, l.content_w, l.content_h, l.view_w, l.view_h,
          l.margin_left, l.margin_right, l.margin_top, l.margin_bottom, static_cast<double>(l.px_per_mm), l.insets[0],
          l.insets[1], l.insets[2], l.insets[3]);
  return out;
}

std::string TouchState::events_json(uint64_t since, uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (limit == 0) limit = 512;
  const uint64_t newest = next_event_seq_ - 1;
  // The ring holds the last 8192 events: with newest at 10000 the oldest still there is 1809.
  const uint64_t oldest = newest >= kEventRing ? newest - (kEventRing - 1) : 1;
  std::string out;
  appendf(out, "{\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"newest\":%llu,\"events\":[",
          static_cast<unsigned long long>(events_total_), static_cast<unsigned long long>(newest == 0 ? 0 : oldest),
          static_cast<unsigned long long>(newest));
  uint64_t printed = 0;
  // since is the last number the caller has seen. If it has fallen out of the ring, reading starts
  // at oldest, and the reported value shows the gap. Near the top of the range, since + 1 could
  // wrap to 0 and replay everything; the maximum makes the loop print nothing.
  const uint64_t from = since >= UINT64_MAX - 1 ? UINT64_MAX : std::max(since + 1, oldest);
  for (uint64_t seq = from; seq <= newest && printed < limit; ++seq, ++printed) {
    const TouchEvent& e = event_ring_[(seq - 1) % kEventRing];
    appendf(out,
            "%s{\"seq\":%llu,\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"phase\":\"%s\",\"source\":\"%s\","
            "\"dx\":%.1f,\"dy\":%.1f,\"vx\":%.2f,\"vy\":%.2f,\"in_view\":%s}",
            printed ? "," : "", static_cast<unsigned long long>(e.seq), e.t_ms,
            static_cast<unsigned long long>(e.frame), e.pointer, touch_phase_name(e.phase),
            touch_source_name(e.source), static_cast<double>(e.dx), static_cast<double>(e.dy),
            static_cast<double>(e.vx), static_cast<double>(e.vy), e.in_view ? "true" : "false");
  }
  out += "]}";
  return out;
}

std::string TouchState::gestures_json(uint64_t since, uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (limit == 0) limit = 512;
  const uint64_t newest = next_gesture_seq_ - 1;
  // Same paging as for events, with 4096 places: newest 5000 gives oldest 905.
  const uint64_t oldest = newest >= kGestureRing ? newest - (kGestureRing - 1) : 1;
  std::string out;
  appendf(out, "{\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"newest\":%llu,\"gestures\":[",
          static_cast<unsigned long long>(gestures_total_),
          static_cast<unsigned long long>(newest == 0 ? 0 : oldest), static_cast<unsigned long long>(newest));
  uint64_t printed = 0;
  const uint64_t from = since >= UINT64_MAX - 1 ? UINT64_MAX : std::max(since + 1, oldest);
  for (uint64_t seq = from; seq <= newest && printed < limit; ++seq, ++printed) {
    const TouchGesture& g = gesture_ring_[(seq - 1) % kGestureRing];
    appendf(out,
            "%s{\"seq\":%llu,\"kind\":\"%s\",\"t_ms\":%u,\"frame\":%llu,\"pointer\":%d,\"x\":%.2f,\"y\":%.2f,"
            "\"start_x\":%.2f,\"start_y\":%.2f,",
            printed ? "," : "", static_cast<unsigned long long>(g.seq), gesture_kind_name(g.kind), g.t_ms,
            static_cast<unsigned long long>(g.frame), g.pointer, static_cast<double>(g.x), static_cast<double>(g.y),
            static_cast<double>(g.start_x), static_cast<double>(g.start_y));
    appendf(out,
            "\"velocity_x\":%.1f,\"velocity_y\":%.1f,\"duration_ms\":%u,\"swipe\":\"%s\",\"fingers\":%u,"
            "\"start_in_view\":%s,\"source\":\"%s\"}",
            static_cast<double>(g.velocity_x), static_cast<double>(g.velocity_y), g.duration_ms,
            swipe_direction_name(g.swipe), static_cast<unsigned>(g.fingers), g.start_in_view ? "true" : "false",
            touch_source_name(g.source));
  }
  out += "]}";
  return out;
}

std::string TouchState::samples_json(uint64_t since_frame, uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (limit == 0) limit = 1024;
  std::string out;
  appendf(out, "{\"ok\":true,\"total\":%llu,\"samples\":[", static_cast<unsigned long long>(samples_total_));
  uint64_t printed = 0;
  // The minimum prevents an underflow while the ring is filling: 100 samples start at 0, 20000
  // start at 3616.
  const uint64_t first = samples_total_ - std::min<uint64_t>(samples_total_, kSampleRing);
  for (uint64_t i = first; i < samples_total_ && printed < limit; ++i) {
    const TouchSample& s = sample_ring_[i % kSampleRing];
    // Filters by frame and includes since_frame itself. Skipped samples do not count towards the
    // limit.
    if (s.frame < since_frame) continue;
    appendf(out, "%s{\"frame\":%llu,\"host\":%u,\"synth\":%u,\"composed\":%u}", printed ? "," : "",
            static_cast<unsigned long long>(s.frame), s.host, s.synth, s.composed);
    ++printed;
  }
  out += "]}";
  return out;
}

// Takes no lock here, because each part locks for itself and a second lock would deadlock. Input
// arriving between the parts can make their totals differ slightly.
std::string TouchState::diagnostics_json() {
  std::string out = "{\"status\":";
  out += status_json();
  out += ",\"events\":";
  out += events_json(0, kEventRing);
  out += ",\"gestures\":";
  out += gestures_json(0, kGestureRing);
  out += ",\"key_synth\":";
  out += samples_json(0, kSampleRing);
  out += "}";
  return out;
}

}  // namespace tessel
