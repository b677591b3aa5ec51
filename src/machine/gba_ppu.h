// Picture unit: video timing, affine reference latches, frame surfaces and the
// "PPU0" savestate payload. Lines are composed by compose_line
// (scanline_renderer.h); guest memory arrives through pointers on every call and
// is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/scanline_renderer.h"
#include "machine/snapshot_io.h"
#include "machine/state_fields.h"

namespace gba {

class GbaHiresRenderer;  // internal-resolution renderer, owned while factor > 1

// Moments reached by one GbaPpu::advance call; each 0 or 1.
struct PpuEvents {
  uint8_t vblank_start = 0;
  uint8_t hblank_start = 0;
  uint8_t vcount_match = 0;
  uint8_t frame_wrap = 0;
};

// Internal reference point of one affine background (index 0 = BG2, 1 = BG3),
// in 1/256 pixel.
struct AffineReferenceLatch {
  int32_t x = 0;
  int32_t y = 0;
  uint8_t x_valid = 0;
  uint8_t y_valid = 0;
  uint8_t x_written = 0;  // guest wrote BGxX since the last rendered line
  uint8_t y_written = 0;
};

// Counters carried by the machine-state stream.
struct PpuTiming {
  uint32_t line = 0;
  uint32_t dot = 0;
  uint32_t cycle_remainder = 0;
  uint16_t vcount = 0;
  uint64_t frame_counter = 0;
  uint8_t frame_ready = 0;
};

// Field lists (machine/state_fields.h): the counters in both formats, the
// affine latches in the stream.
template <class V, class T>
void describe_ppu_timing(V& v, T& t) {
  v.u32(t.line);
  v.u32(t.dot);
  v.u32(t.cycle_remainder);
  v.u16(t.vcount);
  v.u64(t.frame_counter);
  v.flag(t.frame_ready);
}

template <class V, class T>
void describe_affine_latch(V& v, T& l) {
  v.u32(l.x);
  v.u32(l.y);
  v.flag(l.x_valid);
  v.flag(l.y_valid);
  v.flag(l.x_written);
  v.flag(l.y_written);
}

// How the runtime's device catch-up drives the unit, per step of n cycles
// (n <= cycles_to_event()):
//   events = advance(ev, n, DISPSTAT >> 8);
//   hblank_start && vcount() < 160: render_scanline(vcount(), DISPCNT, io, vram,
//       oam, palette), then start hblank DMA (visible lines only);
//   vblank_start: frame_end(), count the vblank, start vblank DMA, vblank callback;
//   IF bit 0 on vblank_start when DISPSTAT bit 3, bit 1 on hblank_start (every
//   line) when DISPSTAT bit 4, bit 2 on vcount_match when DISPSTAT bit 5;
//   frame_wrap: the frame-start callback.
// Not thread-safe; everything runs on the guest thread.
class GbaPpu {
 public:
  static constexpr uint32_t kCyclesPerDot = 4;
  static constexpr uint32_t kDotsPerLine = 308;
  static constexpr uint32_t kHblankDot = 252;
  static constexpr uint32_t kLinesPerFrame = 228;
  static constexpr uint32_t kVisibleLines = 160;
  static constexpr uint32_t kCyclesPerLine = kCyclesPerDot * kDotsPerLine;
  static constexpr uint32_t kCyclesPerFrame = kCyclesPerLine * kLinesPerFrame;
  static constexpr uint32_t kScreenWidth = 240;
  static constexpr uint32_t kScreenHeight = 160;
  static constexpr uint32_t kMaxMarginX = 520;
  static constexpr uint32_t kMaxMarginY = 352;
  static constexpr uint32_t kMaxViewWidth = kScreenWidth + 2 * kMaxMarginX;
  static constexpr uint32_t kMaxViewHeight = kScreenHeight + 2 * kMaxMarginY;
  static constexpr size_t kSurfaceBytes = size_t{kMaxViewWidth} * kMaxViewHeight * 3;
  static constexpr size_t kPlainFrameBytes = size_t{kScreenWidth} * kScreenHeight * 3;
  static constexpr size_t kSnapshotHeaderBytes = 23;
  static constexpr size_t kSnapshotBytes = kSnapshotHeaderBytes + kPlainFrameBytes;
  static_assert(kCyclesPerFrame == 280896);
  static_assert(kMaxViewWidth == 1280 && kMaxViewHeight == 864);
  static_assert(kSnapshotBytes == 115223);

  // Both surfaces are allocated here (std::bad_alloc on failure), zeroed,
  // 32-byte aligned.
  GbaPpu();
  ~GbaPpu();
  GbaPpu(const GbaPpu&) = delete;
  GbaPpu& operator=(const GbaPpu&) = delete;

  // Moves the timing forward by `cycles` CPU cycles; `vcount_compare` is the
  // high byte of DISPSTAT. Clears `events`, sets each moment crossed once, and
  // returns a copy.
  PpuEvents advance(PpuEvents& events, uint32_t cycles, uint16_t vcount_compare) {
    events = PpuEvents{};
    // 64-bit sum: a remainder plus a near-4G step must not wrap.
    const uint64_t total = uint64_t{cycle_remainder_} + cycles;
    const uint32_t dots = static_cast<uint32_t>(total / kCyclesPerDot);
    if (dots < dots_to_boundary()) {
      cycle_remainder_ = static_cast<uint32_t>(total % kCyclesPerDot);
      dot_ += dots;
      return events;
    }
    return advance_crossing(events, total, vcount_compare);
  }

  // Cycles until the next hblank start or end of line; never 0.
  uint32_t cycles_to_event() const {
    const uint32_t target = dot_ < kHblankDot ? kHblankDot : kDotsPerLine;
    const uint32_t r = target > dot_ ? kCyclesPerDot * (target - dot_) : 0;
    return r > cycle_remainder_ ? r - cycle_remainder_ : 1;
  }

  // Cycles until the next hblank start or end of line that acts at its own time,
  // with `dispstat` the stored DISPSTAT: the hblank of a visible line (drawn, and
  // hblank DMA), any hblank with the hblank interrupt on, the end of line 159
  // (vblank) and of line 227 (the frame's wrap), and the line end that reaches
  // the VCOUNT setting with its interrupt on. The boundaries between only move
  // counters, which an I/O access catches up with. Never 0.
  uint32_t cycles_to_stop(uint16_t dispstat) const;

  // Composes guest line `line` (0..159; others are ignored) into the back
  // surface. `io` holds the I/O register bytes from offset 0 (at least 0x60),
  // `vram` 96 KiB, `oam` 1 KiB, `palette` 1 KiB. Updates the affine latches.
  void render_scanline(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                       const uint8_t* oam, const uint8_t* palette);

  // Vertical-blank start: publishes the back surface into the front surface
  // and the renderer's complete frame.
  void frame_end();

  // Called by the I/O register file after a guest write to BG2X/BG2Y/BG3X/BG3Y;
  // bg other than 2 or 3 is ignored.
  void note_affine_reference_write(uint32_t bg, bool is_y);

  // Composes a whole frame of the current view (view_width() x view_height() x 3
  // bytes) into `dest` from the registers as they stand; touches no state.
  void render_frame(uint8_t* dest, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                    const uint8_t* oam, const uint8_t* palette) const;

  // "PPU0" payload, always kSnapshotBytes.
  void save_snapshot(std::vector<uint8_t>& out) const;
  // Reads a "PPU0" payload: the reader must hold exactly kSnapshotBytes with
  // counters in range. A refused payload leaves the unit untouched, clears
  // in.ok, stores the reason in *error when given, and returns false.
  bool load_snapshot(SnapshotReader& in, std::string* error = nullptr);

  uint32_t line() const { return line_; }
  uint32_t dot() const { return dot_; }
  uint32_t cycle_remainder() const { return cycle_remainder_; }
  uint16_t vcount() const { return vcount_; }
  uint64_t frame_counter() const { return frame_counter_; }
  bool frame_ready() const { return frame_ready_ != 0; }

  uint32_t view_left() const { return view_left_; }
  uint32_t view_right() const { return view_right_; }
  uint32_t view_top() const { return view_top_; }
  uint32_t view_bottom() const { return view_bottom_; }
  uint32_t view_width() const { return kScreenWidth + view_left_ + view_right_; }
  uint32_t view_height() const { return kScreenHeight + view_top_ + view_bottom_; }
  bool plain_view() const { return (view_left_ | view_right_ | view_top_ | view_bottom_) == 0; }

  // Expanded-view margins, left and right clamped to kMaxMarginX, top and
  // bottom to kMaxMarginY. A change clears frame_ready(); the surfaces keep
  // their size. With any margin the lines go through compose_wide_line.
  void set_expanded_view(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom);

  // Surfaces of kSurfaceBytes each; the live part is view_width() x
  // view_height() RGB pixels with unpadded rows. The back surface holds the
  // lines composed since the last vblank and, below the line reached, the
  // published frame: in the plain view frame_end publishes by exchanging the
  // two, and the rows not composed again are copied from the front only when
  // the back surface is asked for (or a line of the view changes). Writing
  // the front surface through the mutable accessor keeps the back as it was.
  const uint8_t* front_surface() const { return front_surface_; }
  const uint8_t* back_surface() const {
    settle_back();
    return back_surface_;
  }
  uint8_t* front_surface() {
    settle_back();
    forget_row_colours(front_colours_);
    return front_surface_;
  }
  uint8_t* back_surface() {
    settle_back();
    forget_row_colours(back_colours_);
    return back_surface_;
  }

  // The first kPlainFrameBytes of the back surface as back_surface() gives
  // them, without settling it: fn(bytes, length) for each run of rows, in
  // order, taken from the back or, for the rows it still owes, the front.
  template <class Fn>
  void back_surface_runs(Fn&& fn) const {
    constexpr size_t kRow = size_t{kScreenWidth} * 3;
    uint32_t r = 0;
    while (r < kScreenHeight) {
      const bool own = owns_back_row(r);
      uint32_t e = r + 1;
      while (e < kScreenHeight && owns_back_row(e) == own) ++e;
      fn((own ? back_surface_ : front_surface_) + r * kRow, (e - r) * kRow);
      r = e;
    }
  }
  // Copies kPlainFrameBytes into each surface; the back then owes no row.
  void set_plain_surfaces(const uint8_t* back, const uint8_t* front);

  const AffineReferenceLatch& affine_latch(uint32_t index) const { return affine_latch_[index & 1]; }
  AffineReferenceLatch& affine_latch(uint32_t index) { return affine_latch_[index & 1]; }

  GbaHiresRenderer* hires() const { return hires_.get(); }

  // Internal-resolution factor 1..16 (else std::invalid_argument "internal
  // resolution must be from 1 through 16", nothing changed) and the game's
  // support callback. The renderer's surfaces are allocated here and by
  // set_expanded_view, never while a line is composed; when they cannot be
  // had the renderer is dropped (factor 1), hires_fallback() is set and the
  // answer is false.
  bool set_internal_resolution(uint32_t factor, std::function<bool(int bg, int line)> support);
  uint32_t internal_resolution() const;
  // Most bytes the renderer's two surfaces may take together; more counts as
  // an allocation failure.
  void set_hires_surface_limit(size_t bytes) { hires_surface_limit_ = bytes; }
  // True once since the renderer was last dropped for want of memory.
  bool take_hires_fallback() {
    const bool f = hires_fallback_;
    hires_fallback_ = false;
    return f;
  }

  // Counters for the machine-state stream. set_timing refuses (false, *error
  // set, nothing changed) a line, dot, remainder or vcount out of range.
  PpuTiming timing() const;
  bool set_timing(const PpuTiming& timing, std::string* error = nullptr);
  // The ranges set_timing and the payload loaders accept; the reason goes to
  // *error when given.
  static bool timing_in_range(const PpuTiming& timing, std::string* error = nullptr);

 private:
  void step_dots(uint32_t dots, uint16_t vcount_compare, PpuEvents& events);
  // Moves the BG2/BG3 reference latches on by a line; io_copy (when given) gets the latched points.
  void latch_affine_references(uint32_t line, const uint8_t* io, uint8_t* io_copy);
  void render_drawn_scanline(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                             const uint8_t* oam, const uint8_t* palette);
  bool expanded() const { return !plain_view(); }
  // Copies the rows of the front surface that the back surface still owes.
  void settle_back() const;
  bool owns_back_row(uint32_t r) const { return (back_rows_[r / 64] >> (r % 64)) & 1; }
  static void forget_row_colours(uint16_t (&rows)[kScreenHeight]) {
    for (uint16_t& c : rows) c = kRowMixed;
  }
  bool fit_hires_to_view();

  std::unique_ptr<GbaHiresRenderer> hires_;
  std::function<bool(int bg, int line)> hires_support_;
  size_t hires_surface_limit_ = SIZE_MAX;
  bool hires_fallback_ = false;
  // Dots until hblank start or the end of the line (at least 1).
  uint32_t dots_to_boundary() const {
    return dot_ < kHblankDot ? kHblankDot - dot_ : dot_ < kDotsPerLine ? kDotsPerLine - dot_ : 1;
  }
  PpuEvents advance_crossing(PpuEvents& events, uint64_t total, uint16_t vcount_compare);

  uint32_t line_ = 0;
  uint32_t dot_ = 0;
  uint32_t cycle_remainder_ = 0;
  uint16_t vcount_ = 0;
  uint64_t frame_counter_ = 0;
  uint8_t* back_surface_ = nullptr;
  uint8_t* front_surface_ = nullptr;
  // Plain-view rows of the back surface composed since the surfaces were
  // exchanged (bit r of word r / 64); the others show the front's row.
  mutable uint64_t back_rows_[(kScreenHeight + 63) / 64] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  // The one colour each plain-view row of a surface's own bytes holds
  // (kRowMixed when not known), so a line that comes out in that colour again
  // (white for forced blank) leaves the row as it is. Anything else that
  // writes a surface forgets its rows.
  mutable uint16_t back_colours_[kScreenHeight];
  mutable uint16_t front_colours_[kScreenHeight];
  uint8_t frame_ready_ = 0;
  AffineReferenceLatch affine_latch_[2];
  ObjectLineBins obj_bins_;
  uint32_t view_left_ = 0;
  uint32_t view_right_ = 0;
  uint32_t view_top_ = 0;
  uint32_t view_bottom_ = 0;
};

}  // namespace gba
