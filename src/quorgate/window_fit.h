// Where the launcher's window opens: inside the display's usable area (the screen less its panels
// and docks), frame included, at the preferred size or at the largest size below it that fits.
#pragma once

#include <SDL.h>

#include "host/content_layout.h"

namespace quor {

// The decorations a window manager puts around the window, in screen pixels.
using FrameExtents = tessel::WindowFrame;

struct WindowPlacement {
  int x = 0;  // the client area's origin on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

constexpr int kLauncherWidth = 1100;
constexpr int kLauncherHeight = 820;
constexpr int kLauncherMinWidth = 1020;
constexpr int kLauncherMinHeight = 760;
// Assumed for the frame until the window manager tells the real one: a title bar and thin edges.
constexpr FrameExtents kFrameAllowance{40, 8, 8, 8};

// The window centred in the usable area with its frame. The minimum size never exceeds the size
// that fits, so a small display cannot force the window past its edges.
WindowPlacement fit_window(const SDL_Rect& usable, const FrameExtents& frame);

// The usable area of the display the window opens on, the whole display when SDL cannot tell.
SDL_Rect usable_display_area(int display);

// Once the window manager has told the frame it put around the window: moves the window, and
// shrinks it where needed, so that the frame lies inside the usable area too. True when there is
// nothing left to do: the frame is known (or there is none to learn of) and the window fits.
bool fit_window_frame(SDL_Window* window, const SDL_Rect& usable);

}  // namespace quor
