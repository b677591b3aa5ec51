/*
 * Advances the beam through dots and lines, composes each visible line into the back surface, and
 * publishes the picture when the frame ends. In the plain view the two surfaces swap, and
 * back_rows_ marks which back rows are already current; the rest are owed from the front until
 * settle_back copies them. Anything that uses the whole back surface or changes its layout must
 * settle it first. Expanded and high-resolution views instead keep drawing into a fully settled
 * back surface and copy it to the front. Affine reference points carry over from line to line in
 * latches, so lines have to be rendered in order.
 */
#include "machine/gba_ppu.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/byte_codec.h"
#include "base/state_entry.h"
#include "machine/gba_hires_renderer.h"
#include "machine/scanline_renderer.h"
#include "machine/view_hooks.h"
#include "machine/wide_line_composer.h"

namespace gba {

namespace {

// The same alignment has to be given to operator new and operator delete.
constexpr std::align_val_t kSurfaceAlign{32};
// Given to the high-resolution renderer while a frame override replaces the picture.
const HiresSupport kNoSupport;
TESSEL_PROCESS_LIFETIME(kNoSupport, "a constant, built before main");

// Zeroed so that rows shown before anything is drawn have defined contents. Throws std::bad_alloc
// on failure.
uint8_t* allocate_surface() {
  auto* p = static_cast<uint8_t*>(::operator new(GbaPpu::kSurfaceBytes, kSurfaceAlign));
  std::memset(p, 0, GbaPpu::kSurfaceBytes);
  return p;
}

void free_surface(uint8_t* p) {
  if (p) ::operator delete(p, kSurfaceAlign);
}

int16_t load_i16(const uint8_t* p) { return static_cast<int16_t>(base::load_le16(p)); }

// Covers the display registers, which end where the sound registers begin at 0x60.
constexpr uint32_t kIoCopyBytes = 0x60;

}  // namespace

// The destructor does not run when a constructor throws, so a failed second allocation has to free
// the first surface here.
GbaPpu::GbaPpu() {
  forget_row_colours(back_colours_);
  forget_row_colours(front_colours_);
  back_surface_ = allocate_surface();
  try {
    front_surface_ = allocate_surface();
  } catch (...) {
    free_surface(back_surface_);
    throw;
  }
}

GbaPpu::~GbaPpu() {
  free_surface(back_surface_);
  free_surface(front_surface_);
}

// The remainder is overwritten rather than added to, so total must already include the cycles
// carried over from the previous call.
PpuEvents GbaPpu::advance_crossing(PpuEvents& events, uint64_t total, uint16_t vcount_compare) {
  cycle_remainder_ = static_cast<uint32_t>(total % kCyclesPerDot);
  step_dots(static_cast<uint32_t>(total / kCyclesPerDot), vcount_compare, events);
  return events;
}

// Jumps from boundary to boundary instead of dot by dot. Landing exactly on a boundary counts as
// crossing it. The events are flags, so a step over several lines reports each kind once.
void GbaPpu::step_dots(uint32_t dots, uint16_t vcount_compare, PpuEvents& events) {
  while (dots > 0) {
    if (dot_ < kHblankDot) {
      const uint32_t need = kHblankDot - dot_;
      if (dots < need) {
        dot_ += dots;
        return;
      }
      dots -= need;
      dot_ = kHblankDot;
      events.hblank_start = 1;
      continue;
    }
    // A dot position past the end of the line would make the subtraction wrap around; a need of 1
    // ends such a line on the next dot.
    const uint32_t need = dot_ < kDotsPerLine ? kDotsPerLine - dot_ : 1;
    if (dots < need) {
      dot_ += dots;
      return;
    }
    dots -= need;
    dot_ = 0;
    const uint32_t old_line = line_;
    line_ = line_ + 1 >= kLinesPerFrame ? 0 : line_ + 1;
    if (line_ == 0) {
      ++frame_counter_;
      events.frame_wrap = 1;
    }
    vcount_ = static_cast<uint16_t>(line_);
    // Raised on the change from visible to not visible, hence once per frame.
    if (old_line < kVisibleLines && line_ == kVisibleLines) events.vblank_start = 1;
    // Tested when a line is entered, so a compare value beyond the last line does not match.
    if (vcount_ == vcount_compare) events.vcount_match = 1;
  }
}

// Cycles until the caller has to stop. Unlike cycles_to_event, it passes over boundaries that need
// no action, such as hblanks in vblank while their interrupt is off.
uint32_t GbaPpu::cycles_to_stop(uint16_t dispstat) const {
  const uint32_t first = cycles_to_event();
  // With a position out of range the line arithmetic below does not hold, so the next single event
  // is used.
  if (dot_ >= kDotsPerLine || line_ >= kLinesPerFrame) return first;
  // On a visible line before the last: its hblank, else the next line's unless
  // reaching that line raises the VCOUNT interrupt first.
  if (line_ + 1 < kVisibleLines) {
    // Bit 5 of dispstat enables the VCOUNT interrupt and the high byte is its compare line.
    if (dot_ < kHblankDot || ((dispstat & 0x0020u) && (dispstat >> 8) == line_ + 1)) return first;
    return first + kCyclesPerDot * kHblankDot;
  }
  const bool hblank_irq = (dispstat & 0x0010u) != 0;
  const bool vcount_irq = (dispstat & 0x0020u) != 0;
  const uint32_t compare = dispstat >> 8;
  uint64_t d = first;
  uint32_t line = line_;
  bool at_hblank = dot_ < kHblankDot;  // the first boundary is this line's hblank
  for (;;) {
    if (at_hblank) {
      // A visible line has to be drawn at its hblank; in vblank the hblank matters only for its
      // interrupt.
      if (line < kVisibleLines || hblank_irq) break;
      d += kCyclesPerDot * (kDotsPerLine - kHblankDot);
      at_hblank = false;
      continue;
    }
    // d reaches the end of `line`.
    if (line >= kVisibleLines && !hblank_irq) {
      // Nothing in the rest of vblank but the wrap and a VCOUNT match.
      uint32_t last = kLinesPerFrame - 1;
      if (vcount_irq && compare > line && compare < kLinesPerFrame) last = compare - 1;
      d += uint64_t{kCyclesPerLine} * (last - line);
      break;
    }
    const uint32_t next = line + 1 >= kLinesPerFrame ? 0 : line + 1;
    if (next == kVisibleLines || next == 0 || (vcount_irq && next == compare)) break;
    // Reached only in vblank with the hblank interrupt on, so the next pass stops at that line's
    // hblank.
    line = next;
    d += kCyclesPerDot * kHblankDot;
    at_hblank = true;
  }
  return d > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}

// Works out the reference points this line starts from, then moves the latches on by PB and PD for
// the next one. If io_copy is given, its reference registers are rewritten to suit the composer;
// with null only the latches move.
void GbaPpu::latch_affine_references(uint32_t line, const uint8_t* io, uint8_t* io_copy) {
  AffineReferenceLatch& l2 = affine_latch_[0];
  AffineReferenceLatch& l3 = affine_latch_[1];
  // Latches that hold a point and saw no write since the last line just step on.
  if (line != 0 && (l2.x_valid & l2.y_valid & l3.x_valid & l3.y_valid) != 0 &&
      (l2.x_written | l2.y_written | l3.x_written | l3.y_written) == 0) {
    auto step = [io, io_copy, line](int32_t& v, uint32_t ref, uint32_t param) {
      const uint32_t p = static_cast<uint32_t>(int32_t{load_i16(io + param)});
      if (io_copy) base::store_le32(io_copy + ref, (static_cast<uint32_t>(v) - line * p) & 0x0FFFFFFFu);
      v = static_cast<int32_t>(static_cast<uint32_t>(v) + p);
    };
    step(l2.x, 0x28, 0x22);  // BG2X, PB
    step(l2.y, 0x2C, 0x26);  // BG2Y, PD
    step(l3.x, 0x38, 0x32);
    step(l3.y, 0x3C, 0x36);
    return;
  }
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t base = 0x20 + 0x10 * i;  // PA of BG2 / BG3
    const uint32_t x_off = base + 0x08;
    const uint32_t y_off = base + 0x0C;
    const uint32_t pb = static_cast<uint32_t>(static_cast<int32_t>(load_i16(io + base + 2)));
    const uint32_t pd = static_cast<uint32_t>(static_cast<int32_t>(load_i16(io + base + 6)));
    AffineReferenceLatch& l = affine_latch_[i];
    // The register is taken afresh at the top of the frame, when no point is held yet, or after a
    // write. X and Y are judged separately, so writing one does not disturb the other's running
    // sum.
    if (line == 0 || !l.x_valid || l.x_written) {
      l.x = affine_reference_value(base::load_le32(io + x_off));
      l.x_valid = 1;
    }
    if (line == 0 || !l.y_valid || l.y_written) {
      l.y = affine_reference_value(base::load_le32(io + y_off));
      l.y_valid = 1;
    }
    // Cleared once the write has been taken up; left set, it would reload the point on every line
    // and stop it from advancing.
    l.x_written = 0;
    l.y_written = 0;
    // The composer adds line * PB (PD) back, so it starts at the latched point.
    if (io_copy) {
      base::store_le32(io_copy + x_off, (static_cast<uint32_t>(l.x) - line * pb) & 0x0FFFFFFFu);
      base::store_le32(io_copy + y_off, (static_cast<uint32_t>(l.y) - line * pd) & 0x0FFFFFFFu);
    }
    l.x = static_cast<int32_t>(static_cast<uint32_t>(l.x) + pb);
    l.y = static_cast<int32_t>(static_cast<uint32_t>(l.y) + pd);
  }
}

void GbaPpu::render_scanline(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                             const uint8_t* oam, const uint8_t* palette) {
  if (line >= kVisibleLines) return;
  // back_rows_ holds 64 rows per word: row 130 is bit 2 of word 2.
  const uint64_t bit = uint64_t{1} << (line % 64);
  // A forced-blank line over a white row of the plain view: only the reference latches move on.
  if ((dispcnt & 0x80) && back_colours_[line] == 0x7FFF && !hires_ && plain_view() && !frame_override &&
      !overlay_sprite && !obj_relocation) {
    // The latches must step even though nothing is drawn, or later lines of this frame would start
    // from the wrong point.
    latch_affine_references(line, io, nullptr);
    // The row's bytes are already the wanted white, so marking it as current also saves copying
    // the front's row over it.
    back_rows_[line / 64] |= bit;
    return;
  }
  render_drawn_scanline(line, dispcnt, io, vram, oam, palette);
}

// Draws one line by one of three routes: plain into the back surface, wide with margins, or
// through the high-resolution renderer. The plain route alone tracks single rows and their
// colours; the others settle the surface and forget the colours first.
void GbaPpu::render_drawn_scanline(uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                                   const uint8_t* oam, const uint8_t* palette) {
  const uint32_t width = view_width();
  // A renderer whose size does not match the view sits the frame out; its
  // surfaces are sized by set_expanded_view, outside guest execution.
  GbaHiresRenderer* hr = hires_ && hires_->width == width && hires_->height == view_height() ? hires_.get() : nullptr;
  uint8_t io_copy[kIoCopyBytes];
  if (!expanded() && !hr) {
    // Only rotated and bitmap backgrounds read the latched points, and view
    // hooks, which may draw anything; other lines read the registers as they stand.
    const bool latched = ((dispcnt & 7) != 0 && (dispcnt & 0x0C00) != 0) || frame_override || overlay_sprite ||
                         obj_relocation;
    const uint8_t* line_io = io;
    if (latched) {
      std::memcpy(io_copy, io, kIoCopyBytes);
      line_io = io_copy;
    }
    // The latches step on every line, including those that do not read them, because a mode change
    // further down the frame may need the point.
    latch_affine_references(line, io, latched ? io_copy : nullptr);
    const uint64_t bit = uint64_t{1} << (line % 64);
    // The row's own bytes, owed to the front or not, are what its colour describes.
    compose_line(back_surface_, static_cast<int>(line), dispcnt, line_io, vram, oam, palette, kScreenWidth,
                 kScreenHeight, &obj_bins_, &back_colours_[line]);
    // Marks the row as drawn, so settle_back will not replace it with the front's.
    back_rows_[line / 64] |= bit;
    return;
  }
  std::memcpy(io_copy, io, kIoCopyBytes);
  latch_affine_references(line, io, io_copy);
  // Owed rows must be filled in before drawing here, since this route does not mark the rows it
  // writes.
  settle_back();
  forget_row_colours(back_colours_);
  forget_row_colours(front_colours_);
  const size_t stride = size_t{width} * 3;
  if (line == 0) {
    if (hr) hr->begin_frame();
    // Margin rows are composed once per frame, with the registers of line 0.
    for (int m = -static_cast<int>(view_top_); m < 0; ++m)
      compose_wide_line(back_surface_, m, dispcnt, io_copy, vram, oam, palette, width, view_left_, view_top_,
                        nullptr);
    for (int m = kScreenHeight; m < static_cast<int>(kScreenHeight + view_bottom_); ++m)
      compose_wide_line(back_surface_, m, dispcnt, io_copy, vram, oam, palette, width, view_left_, view_top_,
                        nullptr);
    // The margins were composed at normal size only, so the renderer is given copies of those
    // rows.
    if (hr) {
      for (uint32_t r = 0; r < view_top_; ++r) hr->copy_row(r, back_surface_ + r * stride);
      for (uint32_t r = view_top_ + kScreenHeight; r < view_height(); ++r) hr->copy_row(r, back_surface_ + r * stride);
    }
  }
  const uint32_t view_row = line + view_top_;
  // If the renderer accepts the line it takes part in the composition. Otherwise the line is
  // composed without it and the finished row is handed over by copy_row. Under a frame override or
  // overlay sprite it is given no support function.
  if (hr && hr->begin_line(static_cast<int>(line), static_cast<int32_t>(view_left_), static_cast<int32_t>(view_top_),
                           dispcnt, io_copy, vram, palette,
                           frame_override || overlay_sprite ? kNoSupport : hires_support_,
                           affine_filter_enabled != 0)) {
    compose_wide_line(back_surface_, static_cast<int>(line), dispcnt, io_copy, vram, oam, palette, width, view_left_,
                      view_top_, hr);
    return;
  }
  if (expanded())
    compose_wide_line(back_surface_, static_cast<int>(line), dispcnt, io_copy, vram, oam, palette, width, view_left_,
                      view_top_, nullptr);
  else
    compose_line(back_surface_, static_cast<int>(line), dispcnt, io_copy, vram, oam, palette, kScreenWidth,
                 kScreenHeight, &obj_bins_);
  if (hr) hr->copy_row(view_row, back_surface_ + view_row * stride);
}

// Call after the last visible line: it marks the frame ready and makes the drawn surface the front
// one.
void GbaPpu::frame_end() {
  frame_ready_ = 1;
  if (plain_view() && !hires_) {
    // The finished frame becomes the front; the back starts as its copy,
    // made row by row only where nothing composes over it first.
    settle_back();
    std::swap(front_surface_, back_surface_);
    // The colours describe the bytes of their surface, so they have to swap along with it.
    std::swap(front_colours_, back_colours_);
    // No row of the new back is current now; each is owed from the front until it is drawn or
    // settled.
    for (uint64_t& w : back_rows_) w = 0;
    return;
  }
  // Margins and high-resolution frames are not tracked by row, so the surface is copied whole and
  // the back keeps its contents.
  settle_back();
  forget_row_colours(back_colours_);
  forget_row_colours(front_colours_);
  std::memcpy(front_surface_, back_surface_, size_t{view_width()} * view_height() * 3);
  if (hires_) hires_->end_frame();
}

// Fills in every back row that was not drawn since the last swap. It uses the plain row size, so
// it has to run before the view changes shape; when all rows are current it returns at once.
void GbaPpu::settle_back() const {
  // Two full words cover rows 0 to 127 and the low 32 bits of the third cover rows 128 to 159.
  constexpr uint64_t kAll[] = {~uint64_t{0}, ~uint64_t{0}, (uint64_t{1} << (kScreenHeight - 128)) - 1};
  static_assert(std::size(kAll) == std::size(decltype(back_rows_){}));
  bool settled = true;
  for (size_t i = 0; i < std::size(kAll); ++i) settled &= (back_rows_[i] & kAll[i]) == kAll[i];
  if (settled) return;
  // The rows copied from the front hold the front's colours.
  for (uint32_t r = 0; r < kScreenHeight; ++r)
    if (!owns_back_row(r)) back_colours_[r] = front_colours_[r];
  constexpr size_t kRow = size_t{kScreenWidth} * 3;
  for (uint32_t r = 0; r < kScreenHeight; ++r) {
    if (back_rows_[r / 64] & (uint64_t{1} << (r % 64))) continue;
    // Runs of owed rows at once.
    uint32_t e = r + 1;
    while (e < kScreenHeight && !(back_rows_[e / 64] & (uint64_t{1} << (e % 64)))) ++e;
    std::memcpy(back_surface_ + r * kRow, front_surface_ + r * kRow, (e - r) * kRow);
    // The loop's own increment then moves on to row e, which is already current.
    r = e - 1;
  }
  for (uint64_t& w : back_rows_) w = ~uint64_t{0};
}

// Both buffers must hold a full frame without margins. All back rows are marked current, or the
// next settle would overwrite them from the front; the old row colours no longer apply.
void GbaPpu::set_plain_surfaces(const uint8_t* back, const uint8_t* front) {
  std::memcpy(back_surface_, back, kPlainFrameBytes);
  std::memcpy(front_surface_, front, kPlainFrameBytes);
  for (uint64_t& w : back_rows_) w = ~uint64_t{0};
  forget_row_colours(back_colours_);
  forget_row_colours(front_colours_);
}

// Only records that a write happened. The value is read from the registers at the next rendered
// line, so of several writes in between the last one counts.
void GbaPpu::note_affine_reference_write(uint32_t bg, bool is_y) {
  if (bg != 2 && bg != 3) return;
  AffineReferenceLatch& l = affine_latch_[bg - 2];
  if (is_y)
    l.y_written = 1;
  else
    l.x_written = 1;
}

// Draws a whole frame into dest from one set of registers, without the latches or changes between
// lines. dest must hold view_width() * view_height() pixels of 3 bytes.
void GbaPpu::render_frame(uint8_t* dest, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                          const uint8_t* oam, const uint8_t* palette) const {
  if (!expanded()) {
    // Local bins keep this extra drawing from disturbing obj_bins_, which belongs to the running
    // frame.
    ObjectLineBins bins;
    for (uint32_t line = 0; line < kScreenHeight; ++line)
      compose_line(dest, static_cast<int>(line), dispcnt, io, vram, oam, palette, kScreenWidth, kScreenHeight,
                   &bins);
    return;
  }
  const int end = static_cast<int>(kScreenHeight + view_bottom_);
  for (int line = -static_cast<int>(view_top_); line < end; ++line)
    compose_wide_line(dest, line, dispcnt, io, vram, oam, palette, view_width(), view_left_, view_top_, nullptr);
}

// Writes the timing and then the front picture, cutting the screen area out of any margins so the
// payload has the same size in every view.
void GbaPpu::save_snapshot(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + kSnapshotBytes);
  fields::SectionWriter w(out);
  const PpuTiming t = timing();
  describe_ppu_timing(w, t);
  const size_t stride = size_t{view_width()} * 3;
  for (uint32_t r = 0; r < kScreenHeight; ++r)
    snapshot_put_bytes(out, front_surface_ + (size_t{r} + view_top_) * stride + size_t{view_left_} * 3,
                       size_t{kScreenWidth} * 3);
}

// Size and timing are checked before any member changes, so a refused payload leaves the picture
// unit as it was and only clears in.ok. The size is exact: 240 * 160 * 3 = 115200 bytes of picture
// and 23 of timing.
bool GbaPpu::load_snapshot(SnapshotReader& in, std::string* error) {
  if (in.remaining() != kSnapshotBytes) {
    in.ok = 0;
    if (error) *error = "PPU0 payload must be 115223 bytes";
    return false;
  }
  // Reading goes through a copy; the caller's reader moves forward only on success.
  SnapshotReader r = in;
  PpuTiming t;
  fields::SectionReader fr(r);
  describe_ppu_timing(fr, t);
  const uint8_t ready = t.frame_ready;
  if (!timing_in_range(t, error)) {
    in.ok = 0;
    return false;
  }
  // The renderer still holds the picture from before the load.
  if (hires_) hires_->invalidate();
  frame_override = nullptr;
  obj_relocation = nullptr;
  overlay_sprite = nullptr;
  if (!plain_view()) {
    if (!view_world_fill) view_pillarbox = 1;
    view_left_black = 0;
    view_right_black = 0;
  }
  line_ = t.line;
  dot_ = t.dot;
  cycle_remainder_ = t.cycle_remainder;
  vcount_ = t.vcount;
  frame_counter_ = t.frame_counter;
  const bool plain = plain_view();
  const size_t stride = size_t{view_width()} * 3;
  // In other views the pixels go to the back surface, which frame_end later copies to the front;
  // until then no frame is reported as ready.
  uint8_t* target = plain ? front_surface_ : back_surface_;
  forget_row_colours(back_colours_);
  forget_row_colours(front_colours_);
  for (uint32_t row = 0; row < kScreenHeight; ++row)
    r.read_bytes(target + (size_t{row} + view_top_) * stride + size_t{view_left_} * 3,
                 size_t{kScreenWidth} * 3);
  if (plain) {
    frame_ready_ = ready != 0 ? 1 : 0;
    // With both surfaces equal, every back row can be marked as current.
    std::memcpy(back_surface_, front_surface_, kPlainFrameBytes);
    for (uint64_t& w : back_rows_) w = ~uint64_t{0};
  } else {
    frame_ready_ = 0;
  }
  // Cleared latches hold no point, so the next rendered line loads its references from the
  // registers.
  affine_latch_[0] = AffineReferenceLatch{};
  affine_latch_[1] = AffineReferenceLatch{};
  in = r;
  return true;
}

// Margins are clamped rather than refused, and asking for the current ones changes nothing.
void GbaPpu::set_expanded_view(uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
  left = std::min(left, kMaxMarginX);
  right = std::min(right, kMaxMarginX);
  top = std::min(top, kMaxMarginY);
  bottom = std::min(bottom, kMaxMarginY);
  if (left == view_left_ && right == view_right_ && top == view_top_ && bottom == view_bottom_) return;
  // Must come before the margins change, because owed rows are copied with the plain layout.
  settle_back();
  forget_row_colours(back_colours_);
  forget_row_colours(front_colours_);
  frame_ready_ = 0;
  if (hires_) hires_->invalidate();
  view_left_ = left;
  view_right_ = right;
  view_top_ = top;
  view_bottom_ = bottom;
  fit_hires_to_view();
}

// Sizes the renderer to the current view. If that needs too much memory the renderer is dropped,
// hires_fallback_ is set, and drawing goes on at factor 1.
bool GbaPpu::fit_hires_to_view() {
  if (!hires_) return true;
  const uint32_t f = hires_->factor;
  // Two sets of 3-byte pixels, scaled in both directions: factor 4 at 240 by 160 needs 2 * 16 *
  // 115200 = 3686400 bytes.
  const size_t need = size_t{2} * f * f * view_width() * view_height() * 3;
  try {
    // Thrown so that going over the limit takes the same way out as a failed allocation in resize.
    if (need > hires_surface_limit_) throw std::bad_alloc();
    hires_->resize(view_width(), view_height());
    return true;
  } catch (const std::bad_alloc&) {
    hires_.reset();
    hires_fallback_ = true;
    return false;
  }
}

// Returns false if the factor could not be provided, after which the resolution is 1. A factor
// outside 1 to 16 throws before anything changes.
bool GbaPpu::set_internal_resolution(uint32_t factor, std::function<bool(int bg, int line)> support) {
  if (factor < 1 || factor > 16) throw std::invalid_argument("internal resolution must be from 1 through 16");
  settle_back();
  // Replaced before the early return, so a call with the same factor can still install a new
  // support function.
  hires_support_ = std::move(support);
  if (factor == internal_resolution()) return true;
  if (factor == 1) {
    hires_.reset();
    return true;
  }
  std::unique_ptr<GbaHiresRenderer> next;
  try {
    next = std::make_unique<GbaHiresRenderer>(factor);
  } catch (const std::bad_alloc&) {
    // The previous renderer goes too, so a failed change does not leave the old factor in force.
    hires_.reset();
    hires_fallback_ = true;
    return false;
  }
  hires_ = std::move(next);
  return fit_hires_to_view();
}

uint32_t GbaPpu::internal_resolution() const { return hires_ ? hires_->factor : 1; }

PpuTiming GbaPpu::timing() const {
  PpuTiming t;
  t.line = line_;
  t.dot = dot_;
  t.cycle_remainder = cycle_remainder_;
  t.vcount = vcount_;
  t.frame_counter = frame_counter_;
  t.frame_ready = frame_ready_;
  return t;
}

// Reports the first field that is out of range. frame_counter and frame_ready take any value;
// error may be null.
bool GbaPpu::timing_in_range(const PpuTiming& t, std::string* error) {
  const char* why = nullptr;
  if (t.line >= kLinesPerFrame)
    why = "PPU0 line out of range";
  else if (t.dot >= kDotsPerLine)
    why = "PPU0 dot out of range";
  else if (t.cycle_remainder >= kCyclesPerDot)
    why = "PPU0 cycle remainder out of range";
  else if (t.vcount >= kLinesPerFrame)
    why = "PPU0 vcount out of range";
  if (!why) return true;
  if (error) *error = why;
  return false;
}

// Applies all of t or none of it. Surfaces, row marks and affine latches are left alone, so a
// caller restoring a state has to handle those separately.
bool GbaPpu::set_timing(const PpuTiming& t, std::string* error) {
  if (!timing_in_range(t, error)) return false;
  line_ = t.line;
  dot_ = t.dot;
  cycle_remainder_ = t.cycle_remainder;
  vcount_ = t.vcount;
  frame_counter_ = t.frame_counter;
  frame_ready_ = t.frame_ready ? 1 : 0;
  return true;
}

}  // namespace gba
