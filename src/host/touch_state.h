// The process-wide touch model: maps positions between the drawable and the guest view, feeds
// the gesture recognizer, keeps events, gestures and key samples in fixed rings for tools, plays
// frame-timed scripts, and hands each emulated frame its events, gestures and live pointers.
// One leaf mutex guards everything; every public operation locks once.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host/touch_recognizer.h"

namespace tessel {

constexpr uint32_t kTouchClaimLongPress = 0x02;
constexpr uint32_t kTouchClaimBack = 0x20;

struct TouchLayout {
  int32_t drawable_w = 960, drawable_h = 640;
  int32_t content_x = 0, content_y = 0, content_w = 960, content_h = 640;
  int32_t content_scale = 4;
  int32_t view_w = 240, view_h = 160;
  uint32_t margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;
  float px_per_mm = 6.0f;
  int32_t insets[4] = {0, 0, 0, 0};  // left, top, right, bottom
};

struct TouchSample {
  uint64_t frame = 0;
  uint16_t host = 0x3FF;
  uint16_t synth = 0x3FF;
  uint16_t composed = 0x3FF;
};

struct TouchScriptStep {
  uint32_t f = 0;
  uint8_t phase = kTouchDown;
  int32_t pointer = 0;
  float x = 0.0f, y = 0.0f;
  bool drawable_space = false;
};

struct TouchFrame {
  std::vector<TouchEvent> events;
  std::vector<TouchGesture> gestures;
  std::vector<TouchPointer> pointers;
  uint32_t t_ms = 0;
};

// Milliseconds of a steady clock since its first call, truncated to 32 bits.
uint32_t touch_clock_ms();

// View position of a drawable point under a layout; in_view false (and 0, 0) when unusable.
void touch_drawable_to_view(const TouchLayout& l, float dx, float dy, float* vx, float* vy, bool* in_view);
void touch_view_to_drawable(const TouchLayout& l, float vx, float vy, float* dx, float* dy, bool* in_view);

class TouchState {
 public:
  static constexpr size_t kEventRing = 8192;
  static constexpr size_t kGestureRing = 4096;
  static constexpr size_t kSampleRing = 16384;
  static constexpr size_t kHostGestures = 64;

  TouchState();
  TouchState(const TouchState&) = delete;
  TouchState& operator=(const TouchState&) = delete;

  void set_layout(const TouchLayout& layout);
  TouchLayout layout();
  void set_claims(uint32_t claims);
  void set_timings(uint32_t tap_ms, uint32_t long_press_ms);
  void record_event(const TouchEvent& event);
  void record_gesture(const TouchGesture& gesture);
  void tick(uint32_t now_ms);
  void cancel_all(uint32_t now_ms);
  std::vector<TouchGesture> take_host_gestures();
  void take_frame(TouchFrame& out, uint64_t frame, uint32_t now_ms);
  void record_sample(const TouchSample& sample);
  void queue_script(std::vector<TouchScriptStep> steps);
  int active_pointers();

  std::string status_json();
  std::string events_json(uint64_t since, uint64_t limit);
  std::string gestures_json(uint64_t since, uint64_t limit);
  std::string samples_json(uint64_t since_frame, uint64_t limit);
  std::string diagnostics_json();

  // The debug server's touch commands; false when the line is not one of them.
  bool handle_command(const std::string& line, std::string& reply);

 private:
  void derive_locked();
  void add_event_locked(TouchEvent event);
  void publish_locked(std::vector<TouchGesture>& gestures);

  std::mutex mutex_;
  TouchRecognizer recognizer_;
  TouchLayout layout_;
  uint32_t claims_ = 0;
  uint64_t next_event_seq_ = 1;
  uint64_t next_gesture_seq_ = 1;
  uint64_t events_total_ = 0;
  uint64_t gestures_total_ = 0;
  uint64_t samples_total_ = 0;
  std::vector<TouchEvent> event_ring_;
  std::vector<TouchGesture> gesture_ring_;
  std::vector<TouchSample> sample_ring_;
  std::vector<TouchEvent> frame_events_;
  std::vector<TouchGesture> frame_gestures_;
  std::vector<TouchGesture> host_gestures_;
  std::vector<TouchGesture> scratch_;
  std::deque<TouchScriptStep> script_;
  bool script_armed_ = false;
  uint64_t script_base_frame_ = 0;
  uint32_t script_base_ms_ = 0;
  bool script_clock_active_ = false;
  uint32_t script_clock_ms_ = 0;
};

// The one instance of this runtime, built on first use.
TouchState& touch_state();

}  // namespace tessel
