// The window's touch handling: the on-screen pad in front of the process-wide touch model.
#include <memory>

#include "host/host_window.h"
#include "host/host_window_state.h"
#include "host/touch_pad.h"
#include "host/touch_state.h"

namespace tessel {
namespace {

// Keeps no state of its own: each call goes to touch_state() or, with the window state passed
// along, to the pad functions.
class TouchInput final : public HostTouchInput {
 public:
  uint32_t clock_ms() const override { return touch_clock_ms(); }

  void set_policy(uint32_t claims, uint32_t tap_ms, uint32_t long_press_ms) override {
    touch_state().set_claims(claims);
    touch_state().set_timings(tap_ms, long_press_ms);
  }

  void handle_finger(HostWindowState& state, const SDL_Event& event) override { handle_pad_finger(state, event); }

  void record_back_gesture(uint32_t time_ms) override {
    TouchGesture g;
    g.kind = kGestureBack;
    g.t_ms = time_ms;
    g.source = kTouchFinger;
    touch_state().record_gesture(g);
  }

  // Three or more fingers make the three-finger kind, any lower count the two-finger one. Start
  // and end are the same point, so the gesture shows no travel.
  void record_mouse_tap(int fingers, float view_x, float view_y, bool inside, uint32_t time_ms) override {
    TouchGesture g;
    g.kind = fingers >= 3 ? kGestureThreeFingerTap : kGestureTwoFingerTap;
    g.fingers = static_cast<uint8_t>(fingers);
    g.t_ms = time_ms;
    g.x = g.start_x = view_x;
    g.y = g.start_y = view_y;
    g.start_in_view = inside;
    g.source = kTouchMouse;
    touch_state().record_gesture(g);
  }

  void tick(uint32_t time_ms) override {
    touch_state().tick(time_ms);
    (void)touch_state().take_host_gestures();  // the window has no use for them
  }

  // Built from a fresh TouchLayout, so nothing lingers from the previous one. The insets go in as
  // left, top, right, bottom.
  void set_layout(const TouchLayoutInfo& info) override {
    TouchLayout l;
    l.drawable_w = info.drawable_width;
    l.drawable_h = info.drawable_height;
    l.content_x = info.content.x;
    l.content_y = info.content.y;
    l.content_w = info.content.width;
    l.content_h = info.content.height;
    l.content_scale = info.content.integer_scale;
    l.view_w = info.logical_width;
    l.view_h = info.logical_height;
    l.margin_left = static_cast<uint32_t>(info.margin_left);
    l.margin_right = static_cast<uint32_t>(info.margin_right);
    l.margin_top = static_cast<uint32_t>(info.margin_top);
    l.margin_bottom = static_cast<uint32_t>(info.margin_bottom);
    l.px_per_mm = info.px_per_mm;
    l.insets[0] = info.inset_left;
    l.insets[1] = info.inset_top;
    l.insets[2] = info.inset_right;
    l.insets[3] = info.inset_bottom;
    touch_state().set_layout(l);
  }

  // The tessel:: prefix is needed because the plain name would find this member instead of the
  // free function. The toggle comes last so that it lies over the pad where they overlap, and it
  // has its own condition, so it can appear while the pad is hidden.
  void draw_pad(HostWindowState& state, HostOverlay& overlay) override {
    tessel::draw_pad(state, overlay);
    draw_pad_toggle(state, overlay);
  }

  void cancel_all(uint32_t time_ms) override { touch_state().cancel_all(time_ms); }
};

}  // namespace

// TouchInput has internal linkage, so other source files obtain one through this function and see
// only the HostTouchInput interface.
std::unique_ptr<HostTouchInput> make_default_touch_input() { return std::make_unique<TouchInput>(); }

}  // namespace tessel
