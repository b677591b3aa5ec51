// Internal-resolution renderer: the picture at factor x the guest resolution.
// Affine backgrounds that the game's support callback names are sampled per
// sub-pixel from a cached 8-bit image of the whole background; every other
// layer comes from the line's normal composition, one sample per guest pixel,
// and rows without such backgrounds are replicated. Owned by GbaPpu; used on
// the guest thread only. Every buffer is sized by resize(), never while a line
// is composed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "machine/line_layers.h"
#include "machine/scanline_renderer.h"

namespace gba {

// One affine background on one line; positions and steps in 1/256 pixel.
struct AffineLineState {
  uint8_t active = 0;
  uint16_t control = 0;
  int32_t index = 0;
  int32_t line = -2;
  int64_t x0 = 0, y0 = 0;
  int64_t pa = 0, pc = 0;
  int64_t dx_line = 0, dy_line = 0;
  int64_t dpa = 0, dpc = 0;
};

// The colour-index image of one affine background.
struct AffineSurfaceCache {
  int32_t key = -1;  // BGxCNT & 0xDF0C; -1 = empty
  int32_t size = 0;
  uint8_t char_copy[16384] = {};
  std::vector<uint8_t> map_copy;
  std::vector<uint8_t> surface;
};

using HiresSupport = std::function<bool(int bg, int line)>;

const char* hd_sampler_backend_name();

class GbaHiresRenderer {
 public:
  static constexpr uint32_t kMaxSurfaceSide = 1024;

  explicit GbaHiresRenderer(uint32_t factor);

  // Presentation size in guest pixels; throws std::invalid_argument outside
  // 240..1280 x 160..864 and std::bad_alloc when the surfaces cannot be had.
  void resize(uint32_t width, uint32_t height);
  void invalidate();
  void begin_frame();
  bool begin_line(int line, int32_t left, int32_t top, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                  const uint8_t* palette, const HiresSupport& support, bool filter);
  // View row `row` of the normal composition, `width` RGB pixels.
  void copy_row(uint32_t row, const uint8_t* rgb);
  void end_frame();

  // Fed by compose_wide_line while attached.
  void note_window(uint32_t column, uint8_t window) {
    column_window[column] = window;
    top_span[column].first_target = static_cast<uint8_t>((window >> 5) & (blend_control >> 5) & 1);
  }
  void offer_span_sample(uint32_t column, uint16_t colour, int32_t key, uint8_t layer, uint8_t first_target,
                         uint8_t second_target) {
    if ((hires_layers >> layer) & 1) return;
    line_layers::offer_into(top_span[column], second_span[column], colour, key, layer, first_target,
                            second_target);
  }
  void mark_blank(uint32_t column) { column_blank[column] = 1; }
  void compose_hires_line();

  uint32_t factor = 0;
  uint32_t width = 0, height = 0;
  int32_t left = 0;
  int32_t row = 0;
  uint16_t blend_control = 0, blend_alpha = 0;
  uint32_t brightness = 0;
  uint32_t hires_layers = 0;
  uint8_t filter = 0;
  uint8_t presented_valid = 0;
  const uint8_t* vram = nullptr;
  const uint8_t* palette = nullptr;
  AffineLineState previous_line[2];
  AffineLineState current_line[2];
  AffineSurfaceCache surface_cache[2];
  uint16_t palette_copy[256] = {};
  uint64_t palette_wide[256] = {};
  std::vector<LayerSample> top_span, second_span;
  std::vector<uint8_t> column_window;
  std::vector<uint8_t> column_blank;
  std::vector<uint8_t> row_done;
  std::vector<uint8_t> work_surface;
  std::vector<uint8_t> presented_surface;
  std::vector<uint8_t> lowres_surface;
  uint32_t rows_done = 0;
  uint64_t presented_frames = 0;
  uint64_t hires_lines = 0;
  uint64_t samples = 0;

 private:
  void refresh_affine_surface(AffineSurfaceCache& cache, uint16_t control);
  void mark_row(uint32_t r);
};

}  // namespace gba
