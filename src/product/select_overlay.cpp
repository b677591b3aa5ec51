/*
 * Paints the select picture in software into store.surface, layer over layer, then converts it to
 * RGBA and hands it to the host overlay. compose_select_overlay has to run first: it sizes the
 * surface and covers the previous picture, and compose_select_notice then lays its band on top.
 * draw_select_surface only reads the result. A notice lives apart from the drawing: showing it
 * starts a countdown, ageing lowers it, and composing only looks at it.
 */
#include "product/select_overlay.h"

#include <algorithm>
#include <string>

#include "base/state_entry.h"
#include "host/bitmap_font.h"

namespace quor {

namespace {

constexpr int32_t kWidth = 240;
constexpr int32_t kHeight = 160;

void put_pixel(SelectionArtStore& store, int32_t x, int32_t y, uint16_t colour) {
  // Only the coordinates are checked, so glyphs and images may hang over an edge, but the surface
  // must already have its full size.
  if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) store.surface[size_t(y) * kWidth + x] = colour;
}

void fill(SelectionArtStore& store, int32_t x, int32_t y, int32_t width, int32_t height, uint16_t colour) {
  // Clipped once to a half-open range: x 230 with width 20 fills columns 230 to 239, and a
  // rectangle wholly outside leaves both loops empty.
  const int32_t x0 = std::max(x, 0), x1 = std::min(x + width, kWidth);
  const int32_t y0 = std::max(y, 0), y1 = std::min(y + height, kHeight);
  for (int32_t row = y0; row < y1; ++row) {
    for (int32_t col = x0; col < x1; ++col) store.surface[size_t(row) * kWidth + col] = colour;
  }
}

void outline(SelectionArtStore& store, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t colour) {
  fill(store, x0, y0, x1 - x0 + 1, 1, colour);
  fill(store, x0, y1, x1 - x0 + 1, 1, colour);
  fill(store, x0, y0, 1, y1 - y0 + 1, colour);
  fill(store, x1, y0, 1, y1 - y0 + 1, colour);
}

// Top-left corner of the cursor box of a grid cell; the middle columns 3 and 4 have one box
// each, whatever the row.
void cursor_origin(uint8_t cell, int32_t& bx, int32_t& by) {
  const int32_t column = cell % kRosterColumns;
  const int32_t row = cell / kRosterColumns;
  if (column == 3) {
    bx = 59, by = 65;
  } else if (column == 4) {
    bx = 166, by = 65;
  } else {
    // The larger offset on the right makes room for the two middle boxes: column 2 starts at 40
    // and column 5 at 184. Row 1 starts at 48.
    bx = column < 3 ? column * 18 + 4 : column * 18 + 94;
    by = row * 32 + 16;
  }
}

const char* player_status(const LocalSelection& s, int p) {
  const uint8_t ready = p == 0 ? s.ready1 : s.ready2;
  const uint8_t fighter = p == 0 ? s.fighter1 : s.fighter2;
  // A confirmed player reads READY whatever the fighter; the random choice counts as selectable
  // without asking confirmable.
  if (ready) return "READY";
  if (fighter == kRandomFighter || s.confirmable(fighter)) return "SELECT";
  return "NOT PORTED";
}

void draw_centred(SelectionArtStore& store, const std::string& text, uint16_t colour) {
  // Half of the 6-pixel advance is 3 per character: the 14 characters of "TRAINING READY" start at
  // 120 - 42 = 78.
  draw_overlay_text(store, 120 - 3 * static_cast<int32_t>(text.size()), 144, text, colour);
}

}  // namespace

uint32_t overlay_rgba(uint16_t colour) {
  const uint32_t r = (colour & 31u) * 255 / 31;
  const uint32_t g = ((colour >> 5) & 31u) * 255 / 31;
  const uint32_t b = ((colour >> 10) & 31u) * 255 / 31;
  return r | g << 8 | b << 16 | 0xFFu << 24;
}

void blit_selection_image(SelectionArtStore& store, uint32_t id, int32_t x, int32_t y, bool mirrored) {
  auto it = store.images.find(id);
  if (it == store.images.end() || store.surface.size() < size_t{kWidth} * kHeight) return;
  const SelectionImage& image = it->second;
  const int32_t width = static_cast<int32_t>(image.width);
  for (int32_t i = 0; i < static_cast<int32_t>(image.height); ++i) {
    for (int32_t j = 0; j < width; ++j) {
      const uint16_t p = image.pixels[size_t(i) * width + (mirrored ? width - 1 - j : j)];
      if ((p & kTransparentPixel) == 0) put_pixel(store, x + j, y + i, p);
    }
  }
}

void draw_overlay_text(SelectionArtStore& store, int32_t x, int32_t y, std::string_view text, uint16_t colour) {
  for (size_t k = 0; k < text.size(); ++k) {
    const uint8_t* glyph = tessel::font_glyph(text[k]);
    // The position comes from k, so a character without a glyph still takes up its 6 pixels.
    if (glyph == nullptr) continue;
    for (int32_t c = 0; c < tessel::kFontColumns; ++c) {
      for (int32_t r = 0; r < tessel::kFontRows; ++r) {
        if ((glyph[c] >> r) & 1) put_pixel(store, x + tessel::kFontAdvance * static_cast<int32_t>(k) + c, y + r, colour);
      }
    }
  }
}

std::vector<uint16_t>& compose_select_overlay(SelectionArtStore& store, const LocalSelection& s) {
  store.surface.resize(size_t{kWidth} * kHeight);
  // at() throws if there is no background. The loader accepts only a 240 x 160 one, so the copy
  // fits exactly and wipes everything drawn last time.
  const SelectionImage& background = store.images.at(kBackgroundImage);
  std::copy(background.pixels.begin(), background.pixels.end(), store.surface.begin());

  const uint8_t fighters[2] = {s.fighter1, s.fighter2};
  for (int p = 0; p < 2; ++p) {
    const uint32_t f = fighters[p];
    // A fighter number beyond the pack has no art; the background stays visible in that player's
    // half.
    if (f >= kPackFighters) continue;
    if (p == 0) {
      blit_selection_image(store, 100 + f, 80, 0, false);
      blit_selection_image(store, 200 + f, 56, 8, false);
      blit_selection_image(store, 300 + f, 80, 56, false);
    } else {
      blit_selection_image(store, 100 + f, 63, 80, true);
      blit_selection_image(store, 200 + f, 127, 88, true);
      blit_selection_image(store, 300 + f, 80, 136, false);
    }
  }

  const uint8_t cursors[2] = {s.cursor1, s.cursor2};
  const uint8_t ready[2] = {s.ready1, s.ready2};
  const bool training = s.single_controller != 0;
  for (int p = 0; p < 2; ++p) {
    int32_t bx = 0, by = 0;
    cursor_origin(cursors[p], bx, by);
    // Player 2's box surrounds player 1's on the same cell.
    const int32_t g = (p == 1 && cursors[0] == cursors[1]) ? 1 : 0;
    const uint16_t colour = ready[p] ? kOverlayGreen : p == 0 ? kOverlayLightBlue : kOverlayOrange;
    outline(store, bx - g, by - g, bx + g + 15, by + g + 23, colour);
    // "COM" needs 2 + 3 * 6 = 20 pixels, "1P" and "2P" fit in 16. Player 2 comes second, so on a
    // shared cell this box covers player 1's label.
    fill(store, bx, by + 24, (p == 1 && training) ? 20 : 16, 8, kOverlayDarkBlue);
    draw_overlay_text(store, bx + 2, by + 24, p == 0 ? "1P" : training ? "COM" : "2P", colour);
  }

  // The band holds two text lines, at rows 144 and 152. In training the upper one is cleared again
  // below, or the banner would be drawn through the status text.
  fill(store, 0, 144, kWidth, 16, kOverlayDarkBlue);
  draw_centred(store, std::string("1P ") + player_status(s, 0) + "  2P " + player_status(s, 1), kOverlayLightBlue);
  if (training) {
    fill(store, 0, 144, kWidth, 8, kOverlayDarkBlue);
    const char* banner = !s.ready1   ? "TRAINING SELECT FIGHTER"
                         : !s.ready2 ? "TRAINING SELECT OPPONENT"
                                     : "TRAINING READY";
    draw_centred(store, banner, kOverlayLightBlue);
  }
  // Rows 152 to 158: a row of the band stays under the text at the picture's bottom edge.
  draw_overlay_text(store, 42, 152, "A READY  B BACK  DPAD MOVE", kOverlayNearWhite);
  return store.surface;
}

bool show_select_notice(SelectNotice& notice, std::string_view text) {
  // Repeating a showing text skips the wrapping and only restarts the countdown, so a caller can
  // report a new notice just once.
  const bool fresh = notice.frames_left == 0 || notice.text != text;
  if (fresh) {
    notice.text.assign(text);
    notice.lines = tessel::wrap_text(text, kSelectNoticeColumns, kSelectNoticeLines);
  }
  // Text that wraps to no lines never starts showing.
  notice.frames_left = notice.lines.empty() ? 0 : kSelectNoticeFrames;
  return fresh;
}

void age_select_notice(SelectNotice& notice) {
  // The count is unsigned: lowering it at 0 would wrap round and show the notice almost without
  // end.
  if (notice.frames_left > 0) --notice.frames_left;
}

int32_t compose_select_notice(SelectionArtStore& store, const SelectNotice& notice) {
  if (notice.frames_left == 0 || notice.lines.empty() || store.surface.size() < size_t{kWidth} * kHeight) {
    return kHeight;
  }
  // A text line every 9 rows, the band's edge in player 2's colour above it.
  const int32_t rows = 3 + 9 * static_cast<int32_t>(notice.lines.size());
  // The band ends at row 143. One line gives 12 rows from 132 with text at 135; seven lines give
  // 66 rows from 78.
  const int32_t top = 144 - rows;
  fill(store, 0, top, kWidth, rows, kOverlayDarkBlue);
  fill(store, 0, top, kWidth, 1, kOverlayOrange);
  for (size_t i = 0; i < notice.lines.size(); ++i) {
    const std::string& line = notice.lines[i];
    draw_overlay_text(store, 120 - 3 * static_cast<int32_t>(line.size()), top + 3 + 9 * static_cast<int32_t>(i), line,
                      kOverlayNearWhite);
  }
  return top;
}

void draw_select_surface(tessel::HostOverlay& overlay, const std::vector<uint16_t>& surface) {
  if (surface.size() < size_t{kWidth} * kHeight) return;
  // Drawn on the window's thread, frame after frame: the buffer is made once.
  thread_local std::vector<uint32_t> rgba(size_t{kWidth} * kHeight);
  TESSEL_PROCESS_LIFETIME_THREAD(rgba, "a buffer each picture overwrites whole, made once per thread");
  // The size test above keeps this index in range, as rgba has exactly 38400 entries.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = overlay_rgba(surface[i]);
  overlay.draw_image(0.0f, 0.0f, kWidth, kHeight, rgba.data(), false);
}

}  // namespace quor
