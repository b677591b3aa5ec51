// Process-wide hooks of the expanded view, read by the line composers on the
// guest thread and written between frames by the session and the widescreen
// sidecar. Every hook is inert while null (or 0); the session reset
// (runtime_begin_session) puts each back to its start-up value.
#pragma once

#include <cstdint>

namespace gba {

// Map entry of text background bg at guest (x, line) outside the 240 x 160
// picture: 1 = use *entry, 2 = keep the VRAM entry, anything else transparent.
using ViewTileProvider = int (*)(int bg, int x, int line, uint16_t* entry);
// Whether affine background bg is filtered bilinearly on `line` of the wide
// composition (only while affine_filter_enabled is on).
using AffineFilterDecider = bool (*)(int bg, int line);
// Where text background bg is sampled for guest (x, line): negative =
// transparent, positive = at (*x_out, *line_out), 0 = unchanged.
using BgPositionRemap = int (*)(int bg, int x, int line, int* x_out, int* line_out);
// Guest x sampled by text background bg in view column `column`: negative =
// transparent, positive = at *x_out, 0 = unchanged.
using BgColumnRemap = int (*)(int bg, int column, int line, int* x_out);
// Non-zero: *colour & 0x7FFF is put in front of guest column x.
using ColumnColourHook = int (*)(int x, int line, uint16_t* colour);
// true: the object is placed at *y (or *x).
using ObjYHook = bool (*)(int index, uint16_t attr0, uint16_t attr1, uint16_t attr2, int* y);
using ObjXHook = bool (*)(int index, uint16_t attr0, uint16_t attr1, uint16_t attr2, int* x);
using ObjXFallback = bool (*)(int x, int* x_out);

// One object-like pixel of extra_pixel_source; 6 bytes.
struct ExtraPixel {
  int16_t colour;  // negative: none
  uint8_t priority;  // 0..3
  uint8_t order;
  uint8_t semi_transparent;
  uint8_t unused;
};
static_assert(sizeof(ExtraPixel) == 6);

// Records for guest x *x0 .. *x0 + *count - 1 of `line`, or null. *count must
// be 1..1280 and *x0 within -1280..1280.
using ExtraPixelSource = const ExtraPixel* (*)(int line, int* x0, int* count);

// A small image blended over the picture. Inert unless kind is 1, w and h are
// 1..64, stride is w..64, both pointers are set and the reserved fields are 0.
struct OverlaySprite {
  uint32_t kind;
  uint32_t reserved0;
  const uint16_t* colours;  // h rows of `stride` colours
  const uint8_t* alpha;     // same layout, levels 0..16
  int16_t x, y;
  uint16_t w, h;
  uint16_t stride;
  uint16_t reserved1;
  uint32_t reserved2;
};

// Flags of ObjRelocation.
constexpr uint32_t kRelocateCornerOnly = 1u << 1;
constexpr uint32_t kRelocateScaleAndHide = 1u << 2;
constexpr uint32_t kRelocateHideLarge = 1u << 3;
constexpr uint32_t kRelocateHideAll = 1u << 4;
constexpr uint32_t kRelocateHideByMask = 1u << 5;

// Moves, scales or hides the objects of a screen region; a descriptor that
// fails obj_relocation_valid is ignored as a whole.
struct ObjRelocation {
  uint32_t version;  // 9
  int16_t centre_x, centre_y;
  int16_t target_x, target_y;
  uint16_t half_w, half_h;  // <= 240, <= 160
  uint32_t flags;           // < 64
  uint16_t tile_first, tile_count, tile2_first, tile2_count;
  uint16_t scale;  // 0, or 128..256 in 1/256 with kRelocateScaleAndHide
  uint16_t reserved0;
  uint64_t obj_mask[2];  // bit n = OAM index n
  uint8_t capture_bgs;   // background mask
  uint8_t capture_enabled;
  uint8_t reserved1;
  uint16_t capture_tile_x, capture_tile_y, capture_tiles_w, capture_tiles_h;
  uint16_t capture_x, capture_y, capture_w, capture_h;
};

extern ViewTileProvider view_tile_provider;
extern uint32_t view_pillarbox;         // margins black while a background is on
extern uint32_t affine_filter_enabled;  // bilinear high-resolution backgrounds
extern uint32_t view_world_fill;        // margins composed like the picture
extern uint32_t view_left_black;
extern uint32_t view_right_black;
extern uint32_t view_obj_clip;  // objects only in the centre columns
extern AffineFilterDecider affine_filter_decider;
extern BgPositionRemap bg_position_remap;
extern uint32_t bg_position_remap_mask;  // text backgrounds it applies to
extern BgColumnRemap bg_column_remap;
extern uint32_t bg_column_remap_mask;
extern ColumnColourHook column_colour_hook;
extern ObjYHook obj_y_hook;
extern ObjXHook obj_x_hook;
extern ObjXFallback obj_x_fallback;
extern ExtraPixelSource extra_pixel_source;
extern const uint16_t* frame_override;  // 240 x 160 colours, row by row
extern const ObjRelocation* obj_relocation;
extern const OverlaySprite* overlay_sprite;

bool obj_relocation_valid(const ObjRelocation& r);
bool overlay_sprite_valid(const OverlaySprite& s);

// Whether (x, y) lies in obj_relocation's box (both edges included).
bool relocation_region_contains(int x, int y);

// Where obj_relocate puts an object; scale is in 1/256 (256 = unscaled).
struct ObjPlacement {
  bool hidden;
  int x, y;
  int scale;
};

// Applies obj_relocation, which must be valid, to one object at (x, y) of
// the given size; `plain` is false for affine objects.
ObjPlacement obj_relocate(int x, int y, int width, int height, uint32_t tile, bool plain, int index);

}  // namespace gba
