// Process-wide hooks of the expanded view, read by the wide line composer on
// the guest thread and written between frames by the session and the
// widescreen sidecar.
#pragma once

#include <cstdint>

namespace gba {

// Map entry of text background bg at guest (x, line) outside the 240 x 160
// picture: 1 = use *entry, 2 = keep the VRAM entry, anything else transparent.
using ViewTileProvider = int (*)(int bg, int x, int line, uint16_t* entry);

extern ViewTileProvider view_tile_provider;
extern uint32_t view_pillarbox;         // margins black while a background is on
extern uint32_t affine_filter_enabled;  // bilinear high-resolution backgrounds
extern uint32_t view_world_fill;        // margins composed like the picture
extern uint32_t view_left_black;
extern uint32_t view_right_black;
extern uint32_t view_obj_clip;  // objects only in the centre columns

// Every hook back to its start-up value.
void reset_view_hooks();

}  // namespace gba
