// The launcher's window as another X client sees it: found by its title, its place on the screen,
// and the accent-coloured button in a picture of it; and waiting for it to get there.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quor::test {

// Polls done every 20 ms until it holds; false after timeout_ms.
template <class F>
bool wait_until(F done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline const char kLauncherTitle[] = "Velkan QUOR Orvane / Tarnhold - PC Launcher";

inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }  // a window that went away meanwhile

// The viewable window with the launcher's title at or under w, or 0.
inline Window find_launcher_window(Display* d, Window w) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    const bool match = std::string(name) == kLauncherTitle;
    XFree(name);
    XWindowAttributes a{};
    if (match && XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable) return w;
  }
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = find_launcher_window(d, kids[i]);
  if (kids != nullptr) XFree(kids);
  return found;
}

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's client area on the screen.
inline bool window_on_screen(Display* d, Window w, ScreenRect* r) {
  XWindowAttributes a{};
  Window child = 0;
  if (XGetWindowAttributes(d, w, &a) == 0) return false;
  r->width = a.width;
  r->height = a.height;
  return XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &r->x, &r->y, &child) != 0;
}

// RGB bytes of a part of the screen, as shown.
inline std::vector<uint8_t> screen_rgb(Display* d, const ScreenRect& r) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(r.width) * r.height * 3);
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      rgb.insert(rgb.end(), {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
    }
  }
  XDestroyImage(image);
  return rgb;
}

// The bounds of the enabled accent button colour (a disabled button does not show it) in an
// RGB picture; false when there is none.
inline bool accent_button_bounds(const std::vector<uint8_t>& rgb, int width, int height, ScreenRect* box) {
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      if (p[0] == 28 && p[1] == 135 && p[2] == 156) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  }
  if (x1 < 0) return false;
  *box = ScreenRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  return true;
}

}  // namespace quor::test
