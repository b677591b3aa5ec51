// View layout: the start-up width choice, the resize-driven layouts computed
// from a drawable size, and the frame hook record.
#pragma once

#include <cstdint>

#include "session/view_types.h"

namespace tessel {

struct Session;

inline constexpr uint32_t kViewWidthCap = 1280;

// limit = cap when unlimited, else max_view_width clamped to 240..cap;
// width = min(limit, max(240, requested)); margins split with the odd pixel right.
ViewLayout compute_view_layout(int64_t requested, uint32_t max_view_width, bool unlimited, uint32_t cap);

// Plain resize-driven layout for a drawable of dw x dh.
ViewLayout compute_resize_layout(int dw, int dh, uint32_t max_width, uint32_t max_height);

// Density layout: guest pixels of pixel_mm millimetres on a display of
// pixels_per_mm, zoomed.
ViewLayout compute_density_layout(int dw, int dh, uint32_t max_width, uint32_t max_height, float pixel_mm,
                                  float pixels_per_mm, float zoom);

// The current logical layout held by the session's picture unit.
ViewLayout current_layout(const Session& session);

// Prints the fall-back notice when the picture unit dropped its
// internal-resolution renderer for want of memory.
void report_hires_fallback(Session& session);

// Takes the margins in force from the picture unit into the session and
// calls on_view_extended the first time any margin is non-zero.
void publish_view(Session& session);

// What the picture unit can show of a layout: each margin clamped to the
// unit's limit, width and height following the margins.
ViewLayout shown_layout(const ViewLayout& wanted);

// Applies the shown part of a layout to the session (picture unit, window,
// frame surface); false when nothing changed or it could not be applied.
bool apply_view_layout(Session& session, ViewLayout layout);

// Follows the window's drawable size with the resize-driven (or density)
// layout; false without an open window or when nothing changed.
bool update_resize_view(Session& session);

void emit_frame_view(Session& session);
// Without a window: the touch model's layout from the view at scale 4 and 16 pixels per mm.
void set_headless_touch_layout(Session& session);
// The vblank step when the product has a key-input provider: the touch model's frame goes to
// the provider, whose answer becomes the synthesized key mask.
void run_key_input_provider(Session& session, bool replaying);

}  // namespace tessel
