// The Japanese character-select picture drawn over the US game's select scene: the pack's
// background, both players' fighters, cursor boxes over the roster grid, labels, a status line
// and a help line, composed in GBA 15-bit colour and drawn as one picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_overlay.h"
#include "product/local_selection.h"
#include "product/selection_art_pack.h"

namespace quor {

// Overlay colours (GBA 15-bit, red in the low bits).
inline constexpr uint16_t kOverlayLightBlue = 0x7F45;  // player 1, status and banner text
inline constexpr uint16_t kOverlayOrange = 0x0E7F;     // player 2
inline constexpr uint16_t kOverlayGreen = 0x43EA;      // a confirmed player
inline constexpr uint16_t kOverlayDarkBlue = 0x1041;   // bands and label boxes
inline constexpr uint16_t kOverlayNearWhite = 0x7FDC;  // help line

// A failure the player would otherwise meet only in the log (the combat module, the Japanese
// cartridge), shown over the select for a few seconds of the US game's frames.
struct SelectNotice {
  std::string text;
  std::vector<std::string> lines;  // the text cut to the picture's width
  uint32_t frames_left = 0;
};
inline constexpr uint32_t kSelectNoticeFrames = 480;
inline constexpr size_t kSelectNoticeColumns = 38;
inline constexpr size_t kSelectNoticeLines = 7;

// Shows text from now on; false when that text was showing already (its time starts again).
bool show_select_notice(SelectNotice& notice, std::string_view text);
// One US frame has passed.
void age_select_notice(SelectNotice& notice);
// Draws a showing notice over the surface as a band that ends above the status line; returns
// the band's first row, or 160 when nothing is showing.
int32_t compose_select_notice(SelectionArtStore& store, const SelectNotice& notice);

// Composes the picture into store.surface (240 x 160) and returns it. The store must have
// passed load_selection_art_pack.
std::vector<uint16_t>& compose_select_overlay(SelectionArtStore& store, const LocalSelection& selection);

// Copies image id onto the surface at (x, y), mirrored left to right when asked; pixels with
// bit 15 set are skipped and everything is clipped to the surface.
void blit_selection_image(SelectionArtStore& store, uint32_t id, int32_t x, int32_t y, bool mirrored);

// Text in the overlays' 5 x 7 font (printable ASCII; other characters blank), 6 pixels a
// character, clipped pixel by pixel.
void draw_overlay_text(SelectionArtStore& store, int32_t x, int32_t y, std::string_view text, uint16_t colour);

// Draws a 240 x 160 surface over the frame as one picture, in game-pixel coordinates.
void draw_select_surface(tessel::HostOverlay& overlay, const std::vector<uint16_t>& surface);

// Packed RGBA (red in the low byte, alpha 255) of a 15-bit colour.
uint32_t overlay_rgba(uint16_t colour);

}  // namespace quor
