#include "machine/view_hooks.h"

namespace gba {

ViewTileProvider view_tile_provider = nullptr;
uint32_t view_pillarbox = 0;
uint32_t affine_filter_enabled = 0;
uint32_t view_world_fill = 0;
uint32_t view_left_black = 0;
uint32_t view_right_black = 0;
uint32_t view_obj_clip = 0;

void reset_view_hooks() {
  view_tile_provider = nullptr;
  view_pillarbox = 0;
  affine_filter_enabled = 0;
  view_world_fill = 0;
  view_left_black = 0;
  view_right_black = 0;
  view_obj_clip = 0;
}

}  // namespace gba
