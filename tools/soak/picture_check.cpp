#include "picture_check.h"

#include <algorithm>
#include <cstdint>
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

// The window pixels [lo, hi) of an axis that a picture covers.
struct Span {
  int lo = 0, hi = 0;
};
// The frame cells of an axis a window pixel may show.
struct CellRange {
  int16_t first = -1, last = -1;  // -1: outside the picture
  int16_t centre = -1;            // the cell at the pixel's centre
};

// Where a picture spanning `s` puts an axis's frame cells. The renderer's edges lie anywhere
// within half a window pixel of whole ones, so a pixel's sample may lie anywhere in its
// footprint [p, p + 1) scaled to the frame: a pixel at a border between two cells may show
// either.
std::vector<CellRange> axis_cells(const Span& s, int window_len, int cells) {
  std::vector<CellRange> out(static_cast<size_t>(std::max(window_len, 0)));
  const int64_t len = s.hi - s.lo;
  for (int p = std::max(s.lo, 0); p < std::min(s.hi, window_len); ++p) {
    const int64_t from = static_cast<int64_t>(p - s.lo) * cells, to = static_cast<int64_t>(p + 1 - s.lo) * cells;
    out[p].first = static_cast<int16_t>(from / len);
    out[p].last = static_cast<int16_t>(std::min<int64_t>((to + len - 1) / len - 1, cells - 1));
    out[p].centre = static_cast<int16_t>((from + to) / (2 * len));
  }
  return out;
}

// The cells any of `spans` may put at each window pixel, where all of them put the picture.
std::vector<CellRange> axis_cells_of_any(const std::vector<Span>& spans, int window_len, int cells) {
  std::vector<CellRange> out = axis_cells(spans.front(), window_len, cells);
  for (size_t i = 1; i < spans.size(); ++i) {
    const std::vector<CellRange> one = axis_cells(spans[i], window_len, cells);
    for (size_t p = 0; p < out.size(); ++p) {
      if (out[p].first < 0 || one[p].first < 0) {
        out[p] = CellRange();
        continue;
      }
      out[p].first = std::min(out[p].first, one[p].first);
      out[p].last = std::max(out[p].last, one[p].last);
    }
  }
  return out;
}

// The window's pixels inside the picture that show none of the cells the maps allow them in
// any of `frames`, with the first of them and the frame cells they lie on.
struct Misses {
  int count = 0;
  int wx = -1, wy = -1, cx = -1, cy = -1;    // the first, and the cell at its centre
  int cx0 = 0, cy0 = 0, cx1 = -1, cy1 = -1;  // the cells at their centres, inclusive
};

struct Point {
  int x, y;
};

class PixelJudge {
 public:
  PixelJudge(const Picture& window, const std::vector<const Picture*>& frames) : window_(window), frames_(frames) {
    // The pixels on either side of a change of colour: a picture placed wrong shows most of its
    // misses there, so a place is looked at there first, in an order spread over the whole
    // window (a place with one edge right misses only towards the other).
    const size_t w = static_cast<size_t>(window.width);
    std::vector<bool> busy(w * static_cast<size_t>(window.height));
    for (int y = 0; y < window.height; ++y) {
      for (int x = 0; x < window.width; ++x) {
        const uint8_t* c = window.at(x, y);
        const size_t at = static_cast<size_t>(y) * w + static_cast<size_t>(x);
        if (x + 1 < window.width && !same(c, window.at(x + 1, y))) busy[at] = busy[at + 1] = true;
        if (y + 1 < window.height && !same(c, window.at(x, y + 1))) busy[at] = busy[at + w] = true;
      }
    }
    for (size_t at = 0; at < busy.size(); ++at) {
      if (busy[at]) busy_.push_back({static_cast<int>(at % w), static_cast<int>(at / w)});
    }
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (size_t i = busy_.size(); i > 1; --i) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      std::swap(busy_[i - 1], busy_[(state >> 33) % i]);
    }
  }

  // Counted up to just past `cap`; over all of `frames`, or the one `only` names; over the
  // first `sample` of the pixels that differ from a neighbour alone when it is not 0 (in
  // their order spread over the window, a sample of them).
  Misses misses(const std::vector<CellRange>& cols, const std::vector<CellRange>& rows, int cap, int only,
                size_t sample) const {
    Misses m;
    if (cap < INT32_MAX || sample > 0) {
      const size_t n = sample > 0 ? std::min(sample, busy_.size()) : busy_.size();
      for (size_t i = 0; i < n; ++i) {
        const Point& p = busy_[i];
        if (!shows(cols[p.x], rows[p.y], p.x, p.y, only, &m) && ++m.count > cap) return m;
      }
      if (sample > 0) return m;
      m = Misses();
    }
    for (int wy = 0; wy < window_.height; ++wy) {
      if (rows[wy].first < 0) continue;
      for (int wx = 0; wx < window_.width; ++wx) {
        if (!shows(cols[wx], rows[wy], wx, wy, only, &m) && ++m.count > cap) return m;
      }
    }
    return m;
  }

 private:
  // False, noting it in *m, for a pixel inside the picture that shows none of its cells.
  bool shows(CellRange c, CellRange r, int wx, int wy, int only, Misses* m) const {
    if (c.first < 0 || r.first < 0 || !on_screen(window_, wx, wy)) return true;
    const uint8_t* w = window_.at(wx, wy);
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (only >= 0 && static_cast<int>(i) != only) continue;
      for (int cy = r.first; cy <= r.last; ++cy) {
        for (int cx = c.first; cx <= c.last; ++cx) {
          if (same(w, frames_[i]->at(cx, cy))) return true;
        }
      }
    }
    if (m->count == 0) {
      m->wx = wx, m->wy = wy, m->cx = c.centre, m->cy = r.centre;
      m->cx0 = m->cx1 = c.centre, m->cy0 = m->cy1 = r.centre;
    }
    m->cx0 = std::min<int>(m->cx0, c.centre), m->cx1 = std::max<int>(m->cx1, c.centre);
    m->cy0 = std::min<int>(m->cy0, r.centre), m->cy1 = std::max<int>(m->cy1, r.centre);
    return false;
  }

  const Picture& window_;
  const std::vector<const Picture*>& frames_;
  std::vector<Point> busy_;
};

// The spans of an axis the picture may take: each edge within `slack` window pixels of the
// fitted one's (the renderer rounds its letterbox to whole frame pixels), at least twice the
// frame's size, or the frame's size exactly where it is shown at that size; nearest first.
std::vector<Span> spans_near(int fit_lo, int fit_len, int drawable_len, int cells, int slack, bool same_size) {
  std::vector<Span> out;
  for (int lo = std::max(0, fit_lo - slack); lo <= fit_lo + slack; ++lo) {
    for (int hi = fit_lo + fit_len - slack; hi <= std::min(drawable_len, fit_lo + fit_len + slack); ++hi) {
      if (same_size ? hi - lo != cells : hi - lo < 2 * cells) continue;
      out.push_back({lo, hi});
    }
  }
  std::stable_sort(out.begin(), out.end(), [&](const Span& a, const Span& b) {
    return std::abs(a.lo - fit_lo) + std::abs(a.hi - fit_lo - fit_len) <
           std::abs(b.lo - fit_lo) + std::abs(b.hi - fit_lo - fit_len);
  });
  return out;
}

// Of `spans` on one axis (the other axis's cells given), nearest first, the ones whose picture
// misses none of the window's pixels that differ from a neighbour (where a misplaced picture
// misses); failing that, the ones that miss fewest of a sample of them or hardly more.
void fewest_misses(const PixelJudge& judge, const Picture& window, const std::vector<Span>& spans, bool across,
                   int frame_w, int frame_h, const std::vector<CellRange>& other, std::vector<Span>* best) {
  auto count = [&](const Span& s, int cap, size_t looked) {
    const std::vector<CellRange> cells =
        across ? axis_cells(s, window.width, frame_w) : axis_cells(s, window.height, frame_h);
    return (across ? judge.misses(cells, other, cap, -1, looked) : judge.misses(other, cells, cap, -1, looked)).count;
  };
  best->clear();
  for (const Span& s : spans) {
    if (count(s, 0, SIZE_MAX) == 0) best->push_back(s);
  }
  if (!best->empty()) return;
  constexpr size_t kSample = 4096;
  auto near_fewest = [](int fewest) { return fewest == INT32_MAX ? INT32_MAX : fewest + fewest / 4; };
  int fewest = INT32_MAX;
  std::vector<std::pair<Span, int>> kept;
  for (const Span& s : spans) {
    const int cap = near_fewest(fewest);
    const int n = count(s, cap, kSample);
    if (n > cap) continue;
    fewest = std::min(fewest, n);
    kept.emplace_back(s, n);
  }
  for (const auto& [s, n] : kept) {
    if (n <= near_fewest(fewest)) best->push_back(s);
  }
}

// The picture in the window, pixel by pixel: some place of it near the fitted one (each edge
// within `slack` window pixels) where every window pixel inside it shows its frame cell (one
// of the frames, the whole picture), or the place that misses fewest and what it misses.
// Each axis is placed first with the other axis's cells taken loosely (any of its places),
// so that a place that shows the frame is never ruled out on the way.
struct Placed {
  Span x, y;
  size_t frame = 0;
  Misses misses;
};

Placed place_exactly(const Picture& window, int drawable_w, int drawable_h, const FrameFit& fit,
                     const std::vector<const Picture*>& frames, int slack, bool same_size) {
  const Picture& f = *frames.front();
  // The fitted place is always among them.
  const std::vector<Span> xs = spans_near(fit.x, fit.width, drawable_w, f.width, slack, same_size);
  const std::vector<Span> ys = spans_near(fit.y, fit.height, drawable_h, f.height, slack, same_size);
  Placed placed;
  placed.misses.count = INT32_MAX;
  const PixelJudge judge(window, frames);
  std::vector<Span> best_x, best_y;
  fewest_misses(judge, window, xs, true, f.width, f.height, axis_cells_of_any(ys, window.height, f.height), &best_x);
  fewest_misses(judge, window, ys, false, f.width, f.height, axis_cells_of_any(best_x, window.width, f.width),
                &best_y);
  // A place that shows a frame without a miss; failing that, the place of the nearest few
  // that misses fewest, with where its misses lie (the nearest, unless a place further off
  // misses clearly fewer: one a window pixel off may let a few pixels at the border of what
  // differs pass).
  constexpr size_t kNearest = 4;
  for (const bool exact : {true, false}) {
    for (size_t j = 0; j < best_y.size() && (exact || j < kNearest); ++j) {
      const Span& y = best_y[j];
      const std::vector<CellRange> rows = axis_cells(y, window.height, f.height);
      for (size_t k = 0; k < best_x.size() && (exact || k < kNearest); ++k) {
        const Span& x = best_x[k];
        const std::vector<CellRange> cols = axis_cells(x, window.width, f.width);
        for (size_t i = 0; i < frames.size(); ++i) {
          const int fewest = placed.misses.count;
          const int cap = exact ? 0 : fewest == INT32_MAX ? INT32_MAX : fewest - fewest / 16 - 1;
          const Misses m = judge.misses(cols, rows, cap, static_cast<int>(i), 0);
          if (m.count > cap) continue;
          placed = Placed{x, y, i, m};
          if (m.count == 0) return placed;
        }
      }
    }
  }
  placed.misses = judge.misses(axis_cells(placed.x, window.width, f.width),
                               axis_cells(placed.y, window.height, f.height), INT32_MAX,
                               static_cast<int>(placed.frame), 0);
  return placed;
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
  // Every pixel of one of the frames shows where it belongs: a cursor left on another item
  // moves few of the frame's edges.
  const Placed exact = place_exactly(window, drawable_w, drawable_h, fit, frames, reach + 1, same_size);
  if (exact.misses.count > 0) {
    v.ok = false;
    const Misses& m = exact.misses;
    const uint8_t* w = window.at(m.wx, m.wy);
    const uint8_t* c = frames[exact.frame]->at(m.cx, m.cy);
    std::snprintf(text, sizeof text,
                  "the window shows %d pixel%s of its %dx%d picture at %d,%d otherwise than the frame, over the "
                  "frame's pixels %d-%d x %d-%d (at %d,%d #%02x%02x%02x for the frame's #%02x%02x%02x)",
                  m.count, m.count == 1 ? "" : "s", exact.x.hi - exact.x.lo, exact.y.hi - exact.y.lo, exact.x.lo, exact.y.lo, m.cx0, m.cx1,
                  m.cy0, m.cy1, m.wx, m.wy, w[0], w[1], w[2], c[0], c[1], c[2]);
    v.what = text;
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
