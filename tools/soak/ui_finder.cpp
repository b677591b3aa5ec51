#include "ui_finder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace soak {

std::vector<Rect> find_areas(const Picture& p, const std::vector<Rgb>& colours, int tolerance, int min_w, int min_h) {
  const int w = p.width, h = p.height;
  std::vector<uint8_t> hit(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = p.at(x, y);
      for (const Rgb& c : colours) {
        if (std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance && std::abs(px[2] - c.b) <= tolerance) {
          hit[static_cast<size_t>(y) * w + x] = 1;
          break;
        }
      }
    }
  }
  // Connected areas (4-neighbour flood fill); an area counts when it fills most of its bounds,
  // as a button's face does even with its label drawn over it.
  std::vector<Rect> out;
  std::vector<int> stack;
  for (int start = 0; start < w * h; ++start) {
    if (hit[static_cast<size_t>(start)] != 1) continue;
    int x0 = w, y0 = h, x1 = -1, y1 = -1, count = 0;
    stack.assign(1, start);
    hit[static_cast<size_t>(start)] = 2;
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      const int x = at % w, y = at / w;
      ++count;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
      const int next[4] = {x > 0 ? at - 1 : -1, x + 1 < w ? at + 1 : -1, y > 0 ? at - w : -1, y + 1 < h ? at + w : -1};
      for (int n : next) {
        if (n >= 0 && hit[static_cast<size_t>(n)] == 1) {
          hit[static_cast<size_t>(n)] = 2;
          stack.push_back(n);
        }
      }
    }
    const Rect r{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    if (r.width >= min_w && r.height >= min_h && count * 2 >= r.width * r.height) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Rect& a, const Rect& b) {
    return a.y / 8 != b.y / 8 ? a.y < b.y : a.x < b.x;
  });
  return out;
}

std::vector<Rect> find_game_buttons(const Picture& p) {
  // Dear ImGui's dark style: button (0.26, 0.59, 0.98) at 40 % over the windows' dark
  // backgrounds, hovered at full strength, held (0.06, 0.53, 0.98); tabs a darker blue.
  return find_areas(p, {{33, 69, 113}, {66, 150, 250}, {15, 135, 250}, {46, 89, 148}, {29, 59, 104}}, 8, 24, 12);
}

bool game_window_overlay_shown(const Picture& p) {
  // The dark style's active title bar (0.16, 0.29, 0.48), or inactive (0.04, 0.04, 0.04) over
  // the darkened game is too close to the picture to tell.
  return !find_areas(p, {{41, 74, 122}}, 4, 150, 10).empty();
}

bool game_window_panel_shown(const Picture& p) {
  // The controls window's background (0.045, 0.06, 0.085) at 98 % over the darkened game.
  return !find_areas(p, {{11, 15, 21}}, 2, 60, 40).empty();
}

bool find_launch_button(const Picture& p, Rect* out) {
  // The launcher's accent button (0.11, 0.53, 0.61), or hovered (0.15, 0.65, 0.72); a disabled
  // button shows neither.
  const std::vector<Rect> found = find_areas(p, {{28, 135, 156}, {38, 166, 184}}, 2, 150, 30);
  for (const Rect& r : found) {
    if (r.width <= 220 && r.height <= 60) {
      *out = r;
      return true;
    }
  }
  return false;
}

bool read_presentation_line(const std::string& line, PictureLayout* out) {
  const size_t head = line.find("host_window: presentation drawable=");
  const size_t at = line.find(" layout=");
  int dw = 0, dh = 0, x = 0, y = 0, w = 0, h = 0;
  if (head == std::string::npos || at == std::string::npos ||
      std::sscanf(line.c_str() + head, "host_window: presentation drawable=%dx%d", &dw, &dh) != 2 ||
      std::sscanf(line.c_str() + at, " layout=%d,%d %dx%d", &x, &y, &w, &h) != 4) {
    return false;
  }
  out->drawable_width = dw;
  out->drawable_height = dh;
  out->right = x + w;
  out->bottom = y + h;
  return true;
}

}  // namespace soak
