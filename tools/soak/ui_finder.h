// Finds the buttons of the Dear ImGui windows in a picture of a game or launcher window, by the
// colours their styles give buttons and tabs, so a walk can click what a player would see.
#pragma once

#include <string>
#include <vector>

#include "x_display.h"

namespace soak {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

struct Rgb {
  int r, g, b;
};

// Solid areas of one of the colours (within tolerance) at least min_w x min_h, top to bottom,
// left to right.
std::vector<Rect> find_areas(const Picture& p, const std::vector<Rgb>& colours, int tolerance, int min_w, int min_h);

// The buttons and tabs of the in-game windows (controls, lobby), idle, hovered or held.
std::vector<Rect> find_game_buttons(const Picture& p);
// Whether an in-game Dear ImGui window (controls, lobby) is drawn: its title bar.
bool game_window_overlay_shown(const Picture& p);
// Whether a part of an in-game Dear ImGui window's face shows (its background, 60 x 40 or more),
// as in a window drawn for a larger drawable than the picture shows.
bool game_window_panel_shown(const Picture& p);
// Where a game host's "presentation drawable=WxH ... layout=X,Y WxH" line puts its picture: the
// drawable it draws for, and the picture's right and bottom edges in it.
struct PictureLayout {
  int drawable_width = 0, drawable_height = 0;
  int right = 0, bottom = 0;
};
// False, and *out unchanged, for any other line.
bool read_presentation_line(const std::string& line, PictureLayout* out);
// The launcher's accent button ("Launch game" on the Play page); false when none is enabled.
bool find_launch_button(const Picture& p, Rect* out);

}  // namespace soak
