/*
 * Places the window so that its client area and the frame around it fit the usable area.
 * fit_window only calculates, from whatever frame it is given; fit_window_frame reuses it with the
 * borders SDL reports and leaves a window alone whose frame already lies inside.
 */
#include "quorgate/window_fit.h"

#include <algorithm>

#include "host/host_window.h"

namespace quor {

WindowPlacement fit_window(const SDL_Rect& usable, const FrameExtents& frame) {
  const int room_w = usable.w - frame.left - frame.right;
  const int room_h = usable.h - frame.top - frame.bottom;
  WindowPlacement p;
  // A 1024 by 768 area with borders of 40 on top and 8 elsewhere leaves 1008 by 720, which becomes
  // both size and minimum.
  p.width = std::max(1, std::min(kLauncherWidth, room_w));
  p.height = std::max(1, std::min(kLauncherHeight, room_h));
  p.min_width = std::min(kLauncherMinWidth, p.width);
  p.min_height = std::min(kLauncherMinHeight, p.height);
  p.x = usable.x + frame.left + std::max(0, room_w - p.width) / 2;
  p.y = usable.y + frame.top + std::max(0, room_h - p.height) / 2;
  return p;
}

SDL_Rect usable_display_area(int display) {
  tessel::ScreenArea a;
  if (tessel::usable_display_area(display, &a)) return SDL_Rect{a.x, a.y, a.width, a.height};
  return SDL_Rect{0, 0, kLauncherWidth + kFrameAllowance.left + kFrameAllowance.right,
                  kLauncherHeight + kFrameAllowance.top + kFrameAllowance.bottom};
}

bool fit_window_frame(SDL_Window* window, const SDL_Rect& usable) {
  FrameExtents f;
  if (SDL_GetWindowBordersSize(window, &f.top, &f.left, &f.bottom, &f.right) != 0) return true;  // never known
  // All-zero borders count as not reported yet, so false keeps the fit pending.
  if (f.top == 0 && f.left == 0 && f.bottom == 0 && f.right == 0) return false;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window, &x, &y);
  SDL_GetWindowSize(window, &w, &h);
  if (tessel::frame_inside({x, y, w, h}, f, {usable.x, usable.y, usable.w, usable.h})) return true;
  const WindowPlacement p = fit_window(usable, f);
  // The minimum goes first because SDL won't size a window below it.
  SDL_SetWindowMinimumSize(window, p.min_width, p.min_height);
  if (w > p.width || h > p.height) SDL_SetWindowSize(window, std::min(w, p.width), std::min(h, p.height));
  // Centring uses the size actually in effect, which may differ from the one requested.
  SDL_GetWindowSize(window, &w, &h);
  const int room_w = usable.w - f.left - f.right, room_h = usable.h - f.top - f.bottom;
  SDL_SetWindowPosition(window, usable.x + f.left + std::max(0, room_w - w) / 2,
                        usable.y + f.top + std::max(0, room_h - h) / 2);
  return true;
}

}  // namespace quor
