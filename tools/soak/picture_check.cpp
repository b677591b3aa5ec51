#include "picture_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace soak {

namespace {

// Channels within this count as one colour (a 16-bit visual rounds them).
constexpr int kTolerance = 24;
// Where a frame's edges show as they should in at least this share, the window shows the frame.
constexpr double kShown = 0.85;
// Fewer edges than this on the screen tell nothing (a plain or faded frame).
constexpr int kMinEdges = 120;

bool same(const uint8_t* a, const uint8_t* b) {
  return std::abs(a[0] - b[0]) <= kTolerance && std::abs(a[1] - b[1]) <= kTolerance &&
         std::abs(a[2] - b[2]) <= kTolerance;
}

bool on_screen(const Picture& p, int x, int y) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return false;
  const WindowBox& s = p.shown;
  if (s.width == 0 && s.height == 0) return true;
  return x >= s.x && y >= s.y && x < s.x + s.width && y < s.y + s.height;
}

// Where a hypothesis puts the frame: grid cell (gx, gy) of the fitted picture shows frame cell
// (gx / zoom, gy / zoom), a picture magnified from its top-left corner when zoom > 1.
struct Placement {
  int zoom = 1;
  int dx = 0, dy = 0;  // window pixels the picture (or the part looked at) lies off its place
};

struct Score {
  int edges = 0, shown = 0;
  double share() const { return edges == 0 ? 0.0 : static_cast<double>(shown) / edges; }
};

// A block of grid cells, [x0, x1) x [y0, y1).
struct Cells {
  int x0, x1, y0, y1;
};

// The frame's edges in `cells` (a cell whose colour differs from its right or lower neighbour,
// so that a picture magnified or moved by a cell or more shows another colour there) that the
// window shows where the placement puts them.
Score score(const Picture& window, const FrameFit& fit, const std::vector<const Picture*>& frames, const Placement& p,
            const Cells& cells) {
  const Picture& f = *frames.front();
  Score s;
  auto source = [&](int gx, int gy, int* sx, int* sy) {
    *sx = gx / p.zoom;
    *sy = gy / p.zoom;
  };
  for (int gy = cells.y0; gy < std::min(cells.y1, f.height - 1); ++gy) {
    const int wy = fit.y + static_cast<int>((gy + 0.5) * fit.height / f.height) + p.dy;
    for (int gx = cells.x0; gx < std::min(cells.x1, f.width - 1); ++gx) {
      const int wx = fit.x + static_cast<int>((gx + 0.5) * fit.width / f.width) + p.dx;
      if (!on_screen(window, wx, wy)) continue;
      int sx = 0, sy = 0, rx = 0, ry = 0, bx = 0, by = 0;
      source(gx, gy, &sx, &sy);
      source(gx + 1, gy, &rx, &ry);
      source(gx, gy + 1, &bx, &by);
      const uint8_t* c = f.at(sx, sy);
      if (same(c, f.at(rx, ry)) && same(c, f.at(bx, by))) continue;
      ++s.edges;
      const uint8_t* w = window.at(wx, wy);
      for (const Picture* frame : frames) {
        if (same(w, frame->at(sx, sy))) {
          ++s.shown;
          break;
        }
      }
    }
  }
  return s;
}

// The best of the placements of `cells` up to `reach` window pixels off the fitted one, nearest
// first, up to the first that shows the frame.
Score best_near(const Picture& window, const FrameFit& fit, const std::vector<const Picture*>& frames, int zoom,
                int reach, const Cells& cells) {
  Score best;
  for (int ring = 0; ring <= reach; ++ring) {
    for (int dy = -ring; dy <= ring; ++dy) {
      for (int dx = -ring; dx <= ring; ++dx) {
        if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
        const Score s = score(window, fit, frames, Placement{zoom, dx, dy}, cells);
        if (best.edges == 0 || s.share() > best.share()) best = s;
      }
    }
    if (best.share() >= kShown) break;
  }
  return best;
}

// The renderer keeps its letterbox's place and size in whole frame pixels, rounded down: the
// picture may lie a frame pixel before the centred place and end two before its end. Each of
// 4 x 4 parts of the frame is looked for within `reach` window pixels of its place.
Score best_by_parts(const Picture& window, const FrameFit& fit, const std::vector<const Picture*>& frames, int zoom,
                    int reach) {
  const Picture& f = *frames.front();
  constexpr int kParts = 4;
  Score total;
  for (int ty = 0; ty < kParts; ++ty) {
    for (int tx = 0; tx < kParts; ++tx) {
      const Cells cells{tx * f.width / kParts, (tx + 1) * f.width / kParts, ty * f.height / kParts,
                        (ty + 1) * f.height / kParts};
      const Score part = best_near(window, fit, frames, zoom, reach, cells);
      total.edges += part.edges;
      total.shown += part.shown;
    }
  }
  return total;
}

// The share of the letterbox's bars (`margin` pixels clear of the picture) that is dark, and how
// many points were looked at.
double dark_bars(const Picture& window, int drawable_w, int drawable_h, const FrameFit& fit, int margin, int* looked) {
  int dark = 0;
  *looked = 0;
  for (int y = 1; y < drawable_h; y += 7) {
    for (int x = 1; x < drawable_w; x += 7) {
      const bool bar = x < fit.x - margin || x >= fit.x + fit.width + margin || y < fit.y - margin ||
                       y >= fit.y + fit.height + margin;
      if (!bar || !on_screen(window, x, y)) continue;
      ++*looked;
      const uint8_t* c = window.at(x, y);
      dark += c[0] <= 40 && c[1] <= 40 && c[2] <= 40;
    }
  }
  return *looked == 0 ? 1.0 : static_cast<double>(dark) / *looked;
}

}  // namespace

FrameFit fit_frame(int drawable_w, int drawable_h, int frame_w, int frame_h) {
  FrameFit f;
  if (drawable_w < 1 || drawable_h < 1 || frame_w < 1 || frame_h < 1) return f;
  if (static_cast<int64_t>(drawable_w) * frame_h > static_cast<int64_t>(drawable_h) * frame_w) {
    f.height = drawable_h;
    f.width = static_cast<int>(static_cast<int64_t>(drawable_h) * frame_w / frame_h);
  } else {
    f.width = drawable_w;
    f.height = static_cast<int>(static_cast<int64_t>(drawable_w) * frame_h / frame_w);
  }
  f.x = (drawable_w - f.width) / 2;
  f.y = (drawable_h - f.height) / 2;
  return f;
}

PictureVerdict judge_window_picture(const Picture& window, int drawable_w, int drawable_h,
                                    const std::vector<const Picture*>& frames) {
  PictureVerdict v;
  if (frames.empty() || window.width < 1 || window.height < 1) return v;
  const Picture& f = *frames.front();
  if (f.width < 2 || f.height < 2) return v;
  for (const Picture* other : frames) {
    if (other->width != f.width || other->height != f.height) return v;
  }
  const FrameFit fit = fit_frame(drawable_w, drawable_h, f.width, f.height);
  // A picture smaller than the frame drops some of its pixels, and one less than twice its size
  // shows some of them twice, each where the renderer's rounding puts it: a cell may rightly show
  // its neighbour there. The same size shows each pixel once.
  const bool same_size = fit.width == f.width && fit.height == f.height;
  if (!same_size && (fit.width < 2 * f.width || fit.height < 2 * f.height)) return v;
  // Two frame pixels in the window, rounded up.
  const int reach = (2 * fit.width + f.width - 1) / f.width;
  const Score placed = best_by_parts(window, fit, frames, 1, reach);
  if (placed.edges < kMinEdges) return v;
  v.judged = true;
  v.matched = placed.share();
  char text[256];
  if (v.matched < kShown) {
    v.ok = false;
    std::snprintf(text, sizeof text, "the window shows %.0f%% of the frame's edges where they belong in a %dx%d picture at %d,%d",
                  100.0 * v.matched, fit.width, fit.height, fit.x, fit.y);
    v.what = text;
    // A picture magnified from its top-left corner (a scale applied twice) shows which part.
    for (int zoom = 2; zoom <= 8; ++zoom) {
      const Score z = best_by_parts(window, fit, frames, zoom, 1);
      if (z.edges >= kMinEdges / 4 && z.share() >= kShown) {
        std::snprintf(text, sizeof text, "; it is the frame's top-left %dx%d pixels magnified %d times",
                      f.width / zoom, f.height / zoom, zoom);
        v.what += text;
        break;
      }
    }
    return v;
  }
  int looked = 0;
  const double dark = dark_bars(window, drawable_w, drawable_h, fit, reach + 1, &looked);
  if (looked >= 20 && dark < 0.9) {
    v.ok = false;
    std::snprintf(text, sizeof text, "the window draws over its letterbox: %.0f%% of the bars around the %dx%d picture at %d,%d are dark",
                  100.0 * dark, fit.width, fit.height, fit.x, fit.y);
    v.what = text;
  }
  return v;
}

bool read_frame_reply(const std::string& reply, Picture* out) {
  if (reply.find("\"ok\":true") == std::string::npos) return false;
  const size_t w_at = reply.find("\"w\":"), h_at = reply.find("\"h\":"), data_at = reply.find("\"data\":\"");
  if (w_at == std::string::npos || h_at == std::string::npos || data_at == std::string::npos) return false;
  const int w = std::atoi(reply.c_str() + w_at + 4), h = std::atoi(reply.c_str() + h_at + 4);
  const size_t bytes = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)) * 3;
  const size_t from = data_at + 8;
  if (w < 1 || h < 1 || reply.size() < from + 2 * bytes || reply[from + 2 * bytes] != '"') return false;
  auto nibble = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  out->width = w;
  out->height = h;
  out->shown = {};
  out->rgb.resize(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const int hi = nibble(reply[from + 2 * i]), lo = nibble(reply[from + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->rgb[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace soak
