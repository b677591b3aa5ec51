/*
 * Works out how much extra picture to show around the 240x160 screen and puts it in force. The
 * compute functions are plain arithmetic from a requested width or a drawable size to a
 * ViewLayout. update_resize_view picks one and hands it to apply_view_layout, which clamps it,
 * resizes the window, then the picture unit, and copies the result back into the session. From
 * then on the margins held by the picture unit are what the frame hook and the touch code read.
 * The step that turns touch input into a key mask is here as well.
 */
#include "session/view_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/state_entry.h"
#include "machine/gba_bus.h"
#include "host/host_window.h"
#include "host/touch_state.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/runtime.h"
#include "session/session_state.h"

namespace tessel {
namespace {

// The width must be at least 240, or the unsigned subtraction wraps. Right takes what left leaves,
// so the three parts add up again: 427 has 187 spare pixels, 93 left and 94 right.
void split_width(ViewLayout& l, uint32_t width) {
  l.width = width;
  l.left = (width - 240) / 2;
  l.right = width - 240 - l.left;
}

void split_height(ViewLayout& l, uint32_t height) {
  l.height = height;
  l.top = (height - 160) / 2;
  l.bottom = height - 160 - l.top;
}

}  // namespace

ViewLayout compute_view_layout(int64_t requested, uint32_t max_view_width, bool unlimited, uint32_t cap) {
  // std::clamp needs its bounds in order, so cap must not be below 240.
  const uint32_t limit = unlimited ? cap : std::clamp<uint32_t>(max_view_width, 240, cap);
  // The comparison stays signed, so a negative request becomes 240 instead of wrapping to a huge
  // width. A request of 2000 with a maximum of 600 and a cap of 1280 ends at 600, with 180 on each
  // side.
  const int64_t want = std::max<int64_t>(240, requested);
  const uint32_t width = static_cast<uint32_t>(std::min<int64_t>(limit, want));
  ViewLayout l;
  split_width(l, width);
  return l;
}

ViewLayout compute_resize_layout(int dw, int dh, uint32_t max_width, uint32_t max_height) {
  const uint32_t cap_w = std::clamp<uint32_t>(max_width, 240, 1280);
  const uint32_t cap_h = std::clamp<uint32_t>(max_height, 160, 864);
  const bool positive = dw > 0 && dh > 0;
  uint32_t w = 240;
  if (positive) {
    // The width that gives 160 lines the drawable's shape, rounded to nearest: 1920x1080 gives
    // 307740 / 1080 = 284, so 22 pixels on each side. The product is 64-bit so that large
    // drawables cannot overflow it.
    const int64_t want_w = (static_cast<int64_t>(dw) * 160 + dh / 2) / dh;
    w = static_cast<uint32_t>(std::min<int64_t>(cap_w, std::max<int64_t>(want_w, 240)));
  }
  ViewLayout l;
  split_width(l, std::min(std::max(w, 240u), cap_w));
  // A width still at 240 means the drawable is no wider than 3:2, so the height grows instead:
  // 1080x1920 gives 427 lines, 133 above and 134 below. Without a positive size both divisions are
  // skipped and the layout stays 240x160.
  if (positive && w == 240) {
    const int64_t want_h = (static_cast<int64_t>(dh) * 240 + dw / 2) / dw;
    split_height(l, static_cast<uint32_t>(std::min<int64_t>(cap_h, std::max<int64_t>(want_h, 160))));
  }
  return l;
}

ViewLayout compute_density_layout(int dw, int dh, uint32_t max_width, uint32_t max_height, float pixel_mm,
                                  float pixels_per_mm, float zoom) {
  ViewLayout l;
  if (dw <= 0 || dh <= 0) return l;
  const double cap_w = std::clamp<uint32_t>(max_width, 240, 1280);
  const double cap_h = std::clamp<uint32_t>(max_height, 160, 864);
  // Drawable pixels per guest pixel. The lower bounds keep zero or negative settings from
  // producing a zero scale.
  const double density = std::max<double>(pixel_mm, 0.05) * std::max<double>(pixels_per_mm, 0.25) *
                         std::max<double>(zoom, 0.25);
  // The density is raised where the view would exceed its caps, but not past the scale at which
  // 240x160 still fits. For 1920x1080 with caps of 1280 and 864, a density of 3 lies between 1.5
  // and 6.75, so the view is 640x360.
  const double scale = std::min(std::min(dw / 240.0, dh / 160.0), std::max({density, dw / cap_w, dh / cap_h}));
  if (!(scale > 0)) return l;
  // The fit limit can win over the caps on a very long drawable, so they are enforced again here:
  // 10000x160 has scale 1 and would otherwise be 10000 wide.
  const double width = std::clamp(std::floor(dw / scale + 0.5), 240.0, cap_w);
  const double height = std::clamp(std::floor(dh / scale + 0.5), 160.0, cap_h);
  split_width(l, static_cast<uint32_t>(width));
  split_height(l, static_cast<uint32_t>(height));
  return l;
}

ViewLayout current_layout(const Session& s) {
  ViewLayout l;
  split_width(l, s.machine->ppu.view_width());
  // Replaces the even split just made, since the unit may hold margins that are not split evenly.
  l.left = s.machine->ppu.view_left();
  l.right = s.machine->ppu.view_right();
  split_height(l, s.machine->ppu.view_height());
  l.top = s.machine->ppu.view_top();
  l.bottom = s.machine->ppu.view_bottom();
  return l;
}

void report_hires_fallback(Session& s) {
  if (!s.machine->ppu.take_hires_fallback()) return;
  std::fprintf(stderr,
               "[tessel:runtime] not enough memory for internal resolution %u at %ux%u; continuing at internal "
               "resolution 1\n",
               s.options.internal_resolution, s.machine->ppu.view_width(), s.machine->ppu.view_height());
}

void publish_view(Session& s) {
  s.layout = current_layout(s);
  s.options.view_width = s.layout.width;
  const ViewLayout& l = s.layout;
  if ((l.left != 0 || l.right != 0 || l.top != 0 || l.bottom != 0) && s.run->on_view_extended != nullptr &&
      !s.view_extended_called) {
    // Set before the call, so a callback that leads back here is not called again. Later layouts
    // are not reported this way.
    s.view_extended_called = true;
    s.run->on_view_extended(l.left, l.right);
  }
}

ViewLayout shown_layout(const ViewLayout& wanted) {
  ViewLayout l;
  l.left = std::min(wanted.left, gba::GbaPpu::kMaxMarginX);
  l.right = std::min(wanted.right, gba::GbaPpu::kMaxMarginX);
  l.top = std::min(wanted.top, gba::GbaPpu::kMaxMarginY);
  l.bottom = std::min(wanted.bottom, gba::GbaPpu::kMaxMarginY);
  // Rebuilt from the clamped margins: copying the wanted size would leave it larger than its
  // parts.
  l.width = 240 + l.left + l.right;
  l.height = 160 + l.top + l.bottom;
  return l;
}

bool apply_view_layout(Session& s, ViewLayout layout) {
  // Runs before the clamp and with a zero drawable size. On the resize path the hook may already
  // have run once with the real size.
  if (s.run->view_layout_hook != nullptr) s.run->view_layout_hook(layout, 0, 0);
  // The window presents the frame the picture unit fills: it takes the size
  // of the view the unit can hold, never the size asked for.
  const ViewLayout shown = shown_layout(layout);
  // All six fields decide, not only the size: equal sizes can split differently.
  if (shown == current_layout(s)) return false;
  // The window goes first because it can refuse; at this point the picture unit, the session and
  // the frame buffer are still unchanged.
  if (s.window != nullptr &&
      !s.window->resize_logical(static_cast<int>(shown.width), static_cast<int>(shown.height))) {
    return false;
  }
  s.machine->ppu.set_expanded_view(shown.left, shown.right, shown.top, shown.bottom);
  report_hires_fallback(s);
  if (s.window != nullptr) {
    const gba::GbaPpu& ppu = s.machine->ppu;
    s.window->set_view_margins(static_cast<int>(ppu.view_left()), static_cast<int>(ppu.view_right()),
                               static_cast<int>(ppu.view_top()), static_cast<int>(ppu.view_bottom()));
  }
  // Must come before the buffer is sized below, which reads s.layout.
  publish_view(s);
  if (s.run->keyinput_provider != nullptr) set_headless_touch_layout(s);
  emit_frame_view(s);
  // Three bytes per pixel, cleared because rows of the old width no longer line up.
  s.frame.assign(static_cast<size_t>(s.layout.width) * s.layout.height * 3, 0);
  return true;
}

bool update_resize_view(Session& s) {
  if (s.window == nullptr || !s.window->is_open()) return false;
  // The hook's two answers: a non-zero first byte asks for the plain 240x160 view, a non-zero
  // second one aligns a portrait picture to the top. It is asked even when resizing is off, as the
  // alignment applies either way.
  uint8_t request[2] = {0, 0};
  if (s.run->view_request_hook != nullptr) s.run->view_request_hook(request, 0);
  s.window->set_portrait_top_align(request[1] != 0);
  if (!s.resize_view_enabled) return false;
  int dw = 0;
  int dh = 0;
  if (!s.window->drawable_size(&dw, &dh)) return false;
  // Keeps its 240x160 defaults when the hook asked for the plain view, so that the margins are
  // removed through the same apply step.
  ViewLayout layout;
  if (request[0] == 0) {
    const RunOptions& r = *s.run;
    layout = s.density_view ? compute_density_layout(dw, dh, r.max_resize_view_width, r.max_resize_view_height,
                                                     r.view_density_pixel_mm, s.window->pixels_per_mm(),
                                                     s.options.view_zoom)
                            : compute_resize_layout(dw, dh, r.max_resize_view_width, r.max_resize_view_height);
    if (r.view_layout_hook != nullptr) r.view_layout_hook(layout, dw, dh);
  }
  if (!apply_view_layout(s, layout)) return false;
  if (!s.options.quiet) {
    std::fprintf(stderr, "[tessel:runtime] resize-driven view: drawable=%dx%d logical=%ux%u margins=%u/%u\n", dw, dh,
                 s.layout.width, s.layout.height, s.layout.left, s.layout.right);
  }
  return true;
}

void emit_frame_view(Session& s) {
  if (s.run->frame_hook == nullptr) return;
  const ViewLayout l = current_layout(s);
  FrameView v;
  v.frame = s.machine->ppu.frame_counter();
  v.width = l.width;
  v.left = l.left;
  v.right = l.right;
  v.height = l.height;
  v.top = l.top;
  v.bottom = l.bottom;
  // Points at the live registers, not a copy, so a hook that needs the values later must copy
  // them.
  v.io = s.machine->bus.io.regs;
  v.io_size = gba::GbaIo::kSize;
  v.restore_count = g_runtime_restore_count;
  s.run->frame_hook(v, s.machine->ppu);
}

void set_headless_touch_layout(Session& s) {
  if (s.window != nullptr) return;
  const gba::GbaPpu& ppu = s.machine->ppu;
  TouchLayout l;
  l.view_w = static_cast<int32_t>(ppu.view_width());
  l.view_h = static_cast<int32_t>(ppu.view_height());
  // The content fills the whole drawable with no border: a 240x160 view becomes 960x640.
  l.drawable_w = l.content_w = 4 * l.view_w;
  l.drawable_h = l.content_h = 4 * l.view_h;
  l.content_x = l.content_y = 0;
  l.content_scale = 4;
  l.margin_left = ppu.view_left();
  l.margin_right = ppu.view_right();
  l.margin_top = ppu.view_top();
  l.margin_bottom = ppu.view_bottom();
  l.px_per_mm = 16.0f;
  touch_state().set_layout(l);
}

void run_key_input_provider(Session& s, bool replaying) {
  TouchState& touch = touch_state();
  thread_local TouchFrame frame;  // vectors keep their capacity from frame to frame
  TESSEL_PROCESS_LIFETIME_THREAD(frame, "a buffer each frame overwrites whole, kept for its capacity");
  const uint64_t counter = s.machine->ppu.frame_counter();
  // Taken in a replay too, although the events then go to no provider.
  touch.take_frame(frame, counter, touch_clock_ms());
  gba::GbaIo& io = s.machine->bus.io;
  const uint16_t primary = io.keys_primary;
  // Key bits are active low, so 0x3FF means no key held; a replay leaves it so.
  uint16_t synth = 0x3FF;
  if (!replaying) {
    const TouchLayout l = touch.layout();
    const gba::GbaPpu& ppu = s.machine->ppu;
    KeyInputContext c;
    c.frame = counter;
    c.touch_time_ms = frame.t_ms;
    c.primary_keys = primary;
    c.logical_width = ppu.view_width();
    c.logical_height = ppu.view_height();
    c.margin_left = ppu.view_left();
    c.margin_right = ppu.view_right();
    c.margin_top = ppu.view_top();
    c.margin_bottom = ppu.view_bottom();
    c.drawable_width = static_cast<uint32_t>(l.drawable_w);
    c.drawable_height = static_cast<uint32_t>(l.drawable_h);
    c.content_x = l.content_x;
    c.content_y = l.content_y;
    c.content_width = l.content_w;
    c.content_height = l.content_h;
    c.integer_scale = static_cast<uint32_t>(l.content_scale);
    c.drawable_pixels_per_mm = l.px_per_mm;
    // Converts the display density to guest pixels: 240 across 960 content pixels at 16 per mm
    // gives 4 per mm. An empty content area falls back to a scale of 4 and avoids the division.
    c.guest_pixels_per_mm = l.content_w > 0 ? static_cast<float>(c.logical_width) * l.px_per_mm / static_cast<float>(l.content_w)
                                            : l.px_per_mm * 0.25f;
    c.safe_left = l.insets[0];
    c.safe_top = l.insets[1];
    c.safe_right = l.insets[2];
    c.safe_bottom = l.insets[3];
    c.pad_visible = s.window != nullptr && s.window->touch_pad_visible() ? 1 : 0;
    // These pointers lead into the thread's reused buffer, so the provider may use them only
    // during the call.
    c.events = frame.events.data();
    c.event_count = frame.events.size();
    c.gestures = frame.gestures.data();
    c.gesture_count = frame.gestures.size();
    c.pointers = frame.pointers.data();
    c.pointer_count = frame.pointers.size();
    synth = static_cast<uint16_t>(s.run->keyinput_provider(&c) & 0x3FF);
  }
  io.set_synth_keys(synth);
  TouchSample sample;
  sample.frame = counter;
  sample.host = primary;
  sample.synth = synth;
  // With active-low bits, AND holds a key that either source holds: 0x3FE and 0x3FD give 0x3FC,
  // two keys down.
  sample.composed = static_cast<uint16_t>(io.keys_primary & synth & 0x3FF);
  touch.record_sample(sample);
}

}  // namespace tessel
