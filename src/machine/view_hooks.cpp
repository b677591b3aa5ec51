/*
 * Holds the process-wide view hooks, plus the checks and arithmetic behind object relocation and
 * the overlay sprite. The hooks start null or zero, except the two background masks, and each is
 * also registered through a state macro. The validators judge a descriptor as a whole and change
 * nothing. The relocation functions read the global obj_relocation without a null test, so a
 * caller must first see that it is set and passes obj_relocation_valid.
 */
#include "machine/view_hooks.h"

#include <cstdlib>

#include "machine/state_registry.h"

namespace gba {

ViewTileProvider view_tile_provider = nullptr;
uint32_t view_pillarbox = 0;
uint32_t affine_filter_enabled = 0;
uint32_t view_world_fill = 0;
uint32_t view_left_black = 0;
uint32_t view_right_black = 0;
uint32_t view_obj_clip = 0;
AffineFilterDecider affine_filter_decider = nullptr;
BgPositionRemap bg_position_remap = nullptr;
// Bits 0 to 3 stand for backgrounds 0 to 3, so 15 covers all four and setting the hook alone is
// enough.
uint32_t bg_position_remap_mask = 15;
BgColumnRemap bg_column_remap = nullptr;
uint32_t bg_column_remap_mask = 15;
ColumnColourHook column_colour_hook = nullptr;
ObjYHook obj_y_hook = nullptr;
ObjXHook obj_x_hook = nullptr;
ObjXFallback obj_x_fallback = nullptr;
ExtraPixelSource extra_pixel_source = nullptr;
const uint16_t* frame_override = nullptr;
const ObjRelocation* obj_relocation = nullptr;
const OverlaySprite* overlay_sprite = nullptr;

TESSEL_STATE_POINTERS(view_tile_provider);
TESSEL_STATE(view_pillarbox);
TESSEL_STATE(affine_filter_enabled);
TESSEL_STATE(view_world_fill);
TESSEL_STATE(view_left_black);
TESSEL_STATE(view_right_black);
TESSEL_STATE(view_obj_clip);
TESSEL_STATE_POINTERS(affine_filter_decider);
TESSEL_STATE_POINTERS(bg_position_remap);
TESSEL_STATE(bg_position_remap_mask);
TESSEL_STATE_POINTERS(bg_column_remap);
TESSEL_STATE(bg_column_remap_mask);
TESSEL_STATE_POINTERS(column_colour_hook);
TESSEL_STATE_POINTERS(obj_y_hook);
TESSEL_STATE_POINTERS(obj_x_hook);
TESSEL_STATE_POINTERS(obj_x_fallback);
TESSEL_STATE_POINTERS(extra_pixel_source);
TESSEL_STATE_POINTERS(frame_override);
TESSEL_STATE_POINTERS(obj_relocation);
TESSEL_STATE_POINTERS(overlay_sprite);

namespace {

// A count of 0 passes. From tile 1000, a count of 24 ends exactly at 1024 and passes, while 25
// fails.
bool tile_range_ok(uint32_t first, uint32_t count) {
  return first <= 1023 && first + count <= 1024;
}

bool tile_in(uint32_t tile, uint32_t first, uint32_t count) {
  return tile >= first && tile < first + count;
}

// Rounds v / 256 to the nearest integer, halves away from zero.
int round_div256(int64_t v) {
  // Integer division truncates toward zero, so negatives are mirrored before rounding: 384 gives 2
  // and -384 gives -2.
  return static_cast<int>(v >= 0 ? (v + 128) / 256 : -((-v + 128) / 256));
}

}  // namespace

bool obj_relocation_valid(const ObjRelocation& r) {
  const bool scaled = r.flags & kRelocateScaleAndHide;
  if (r.version != 9 || r.half_w > 240 || r.half_h > 160 || r.flags >= 64) return false;
  if (!tile_range_ok(r.tile_first, r.tile_count) || !tile_range_ok(r.tile2_first, r.tile2_count)) return false;
  if (scaled && r.tile_count == 0) return false;
  if ((r.flags & kRelocateHideByMask) && !scaled) return false;
  // Scale 0 means no scaling; otherwise 128 to 256 covers half to full size, and enlarging is
  // refused.
  if (r.scale != 0 && !(scaled && r.scale >= 128 && r.scale <= 256)) return false;
  if (r.reserved0 != 0 || r.reserved1 != 0 || r.capture_bgs > 15 || r.capture_enabled > 1) return false;
  if (!r.capture_enabled)
    return r.capture_bgs == 0 && r.capture_tile_x == 0 && r.capture_tile_y == 0 && r.capture_tiles_w == 0 &&
           r.capture_tiles_h == 0 && r.capture_x == 0 && r.capture_y == 0 && r.capture_w == 0 && r.capture_h == 0;
  // The tile box must fit a 64 x 64 map and the pixel box the picture, so neither wraps.
  return r.capture_tile_x <= 63 && r.capture_tile_y <= 63 && r.capture_tiles_w >= 1 && r.capture_tiles_h >= 1 &&
         r.capture_tile_x + r.capture_tiles_w <= 64 && r.capture_tile_y + r.capture_tiles_h <= 64 &&
         r.capture_x <= 239 && r.capture_y <= 159 && r.capture_w >= 1 && r.capture_h >= 1 &&
         r.capture_x + r.capture_w <= 240 && r.capture_y + r.capture_h <= 160;
}

bool overlay_sprite_valid(const OverlaySprite& s) {
  return s.kind == 1 && s.colours && s.alpha && s.w >= 1 && s.w <= 64 && s.h >= 1 && s.h <= 64 && s.stride >= s.w &&
         s.stride <= 64 && s.reserved1 == 0 && s.reserved2 == 0;
}

bool relocation_region_contains(int x, int y) {
  const ObjRelocation& r = *obj_relocation;
  return std::abs(x - r.centre_x) <= r.half_w && std::abs(y - r.centre_y) <= r.half_h;
}

ObjPlacement obj_relocate(int x, int y, int width, int height, uint32_t tile, bool plain, int index) {
  const ObjRelocation& r = *obj_relocation;
  const bool corner = relocation_region_contains(x, y);
  const bool centre = relocation_region_contains(x + width / 2, y + height / 2);
  const bool scaled = r.flags & kRelocateScaleAndHide;
  ObjPlacement p{false, x, y, 256};
  // In this mode an object outside both tile ranges is never moved: it is either hidden or
  // returned where it was.
  if (scaled && !tile_in(tile, r.tile_first, r.tile_count) && !tile_in(tile, r.tile2_first, r.tile2_count)) {
    // The mask decides by OAM index alone, wherever the object stands; index 70 is bit 6 of the
    // second word.
    if (r.flags & kRelocateHideByMask)
      p.hidden = !((r.obj_mask[index / 64] >> (index % 64)) & 1);
    else
      p.hidden = (corner || centre) &&
                 ((r.flags & kRelocateHideAll) || ((r.flags & kRelocateHideLarge) && (width >= 32 || height >= 32)));
    return p;
  }
  if (!corner && ((r.flags & kRelocateCornerOnly) || !centre)) return p;
  p.scale = plain && scaled && r.scale != 0 ? r.scale : 256;
  // The offset from the box centre is scaled, then added to the target: x 140, centre 120, scale
  // 128 and target 60 give 10 + 60 = 70.
  p.x = round_div256(int64_t{x - r.centre_x} * p.scale) + r.target_x;
  p.y = round_div256(int64_t{y - r.centre_y} * p.scale) + r.target_y;
  return p;
}

}  // namespace gba
