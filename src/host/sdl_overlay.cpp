/*
 * Draws overlay shapes through SDL, in pixels of the drawable. OverlayBase holds the geometry of
 * the picture and maps points and lengths from logical units, unless the caller already gives
 * drawable ones. Lines, outlines and arcs all end in segment, which draws one quad; rectangles,
 * discs, images and text have their own SDL calls. Renderer state such as the blend mode outlives
 * a call, so the methods set what they depend on before drawing.
 */
#include "host/sdl_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/bitmap_font.h"

namespace tessel {
namespace {

constexpr float kPi = 3.14159265358979323846f;

// Red is in the lowest byte and alpha in the highest: 0x80FF0000 is blue at alpha 128.
SDL_Color color_of(uint32_t rgba) {
  return SDL_Color{static_cast<Uint8>(rgba & 0xFF), static_cast<Uint8>((rgba >> 8) & 0xFF),
                   static_cast<Uint8>((rgba >> 16) & 0xFF), static_cast<Uint8>((rgba >> 24) & 0xFF)};
}

SDL_Vertex vertex(float x, float y, SDL_Color c) { return SDL_Vertex{SDL_FPoint{x, y}, c, SDL_FPoint{0.0f, 0.0f}}; }

}  // namespace

// Draws an image with nothing but fill_rect, one rectangle per run of equal pixels in a row, so a
// row of colours A A B takes two, 2 and 1 wide. SdlOverlay falls back to it when it has no usable
// texture. Coordinates stay in the caller's space, and fill_rect maps them.
void HostOverlay::draw_image(float x, float y, int32_t width, int32_t height, const uint32_t* pixels,
                             bool drawable_space) {
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  for (int32_t row = 0; row < height; ++row) {
    const uint32_t* line = pixels + size_t(row) * size_t(width);
    int32_t start = 0;
    while (start < width) {
      int32_t end = start + 1;
      while (end < width && line[end] == line[start]) ++end;
      fill_rect(x + static_cast<float>(start), y + static_cast<float>(row), static_cast<float>(end - start), 1.0f,
                0.0f, line[start], drawable_space);
      start = end;
    }
  }
}

OverlayBase::OverlayBase(int32_t drawable_width, int32_t drawable_height, ContentRect content, int32_t logical_width,
                         int32_t logical_height, float px_per_mm, SafeInsets insets, uint32_t time_ms)
    : drawable_width_(drawable_width),
      drawable_height_(drawable_height),
      content_(content),
      logical_width_(logical_width),
      logical_height_(logical_height),
      px_per_mm_(px_per_mm),
      insets_(insets),
      time_ms_(time_ms) {}

// Scales a logical point to the content rectangle and adds its offset: with content at x = 100,
// 1280 wide, and a logical width of 320, x = 10 becomes 140. An empty content or logical size
// gives 0, 0 instead of a division by zero. Either output pointer may be null.
void OverlayBase::to_drawable(float x, float y, bool drawable_space, float* out_x, float* out_y) const {
  float dx = x, dy = y;
  if (!drawable_space) {
    if (content_.width <= 0 || content_.height <= 0 || logical_width_ <= 0 || logical_height_ <= 0) {
      dx = dy = 0.0f;
    } else {
      dx = content_.x + x * static_cast<float>(content_.width) / static_cast<float>(logical_width_);
      dy = content_.y + y * static_cast<float>(content_.height) / static_cast<float>(logical_height_);
    }
  }
  if (out_x != nullptr) *out_x = dx;
  if (out_y != nullptr) *out_y = dy;
}

// Lengths use the width ratio in both directions, so a circle stays round even where the height
// ratio differs.
float OverlayBase::length_scale(bool drawable_space) const {
  if (drawable_space || logical_width_ <= 0) return 1.0f;
  return static_cast<float>(content_.width) / static_cast<float>(logical_width_);
}

// Takes the radius in drawable pixels: 40 gives 32 segments. The upper limit of 64 also sizes the
// vertex array in fill_circle, so the two must change together.
int circle_segments(float radius) { return std::clamp(static_cast<int>(radius * 0.8f), 12, 64); }

// A full turn at radius 50 gives 50 segments; a short or negative span still gets 8.
int arc_segments(float span_turns, float radius) { return std::clamp(static_cast<int>(span_turns * radius), 8, 96); }

SdlOverlay::SdlOverlay(SDL_Renderer* renderer, int32_t drawable_width, int32_t drawable_height, ContentRect content,
                       int32_t logical_width, int32_t logical_height, float px_per_mm, SafeInsets insets,
                       uint32_t time_ms, OverlayImage* image)
    : OverlayBase(drawable_width, drawable_height, content, logical_width, logical_height, px_per_mm, insets, time_ms),
      renderer_(renderer),
      image_(image) {}

void SdlOverlay::segment(float x0, float y0, float x1, float y1, float width, uint32_t rgba) {
  const float dx = x1 - x0, dy = y1 - y0;
  const float len = std::sqrt(dx * dx + dy * dy);
  // A line without length has no direction to widen across, and the division below would fail; the
  // negated test catches NaN as well.
  if (!(len > 0.0f) || renderer_ == nullptr) return;
  const float h = width / 2.0f;
  // The line's normal, scaled to half the width. From 0, 0 to 10, 0 at width 2 it is 0, 1, so the
  // corners lie at y = 1 and y = -1, and the six indices split the quad into two triangles.
  const float nx = -dy / len * h, ny = dx / len * h;
  const SDL_Color c = color_of(rgba);
  const SDL_Vertex v[4] = {vertex(x0 + nx, y0 + ny, c), vertex(x1 + nx, y1 + ny, c), vertex(x1 - nx, y1 - ny, c),
                           vertex(x0 - nx, y0 - ny, c)};
  static const int kIndices[6] = {0, 1, 2, 0, 2, 3};
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_RenderGeometry(renderer_, nullptr, v, 4, kIndices, 6);
}

void SdlOverlay::draw_line(float x0, float y0, float x1, float y1, float thickness, uint32_t rgba,
                           bool drawable_space) {
  float ax, ay, bx, by;
  to_drawable(x0, y0, drawable_space, &ax, &ay);
  to_drawable(x1, y1, drawable_space, &bx, &by);
  // Widths are held to at least one drawable pixel after scaling, so thin lines do not vanish in a
  // small window.
  segment(ax, ay, bx, by, std::max(1.0f, length_scale(drawable_space) * thickness), rgba);
}

void SdlOverlay::draw_polyline(const float* points, size_t count, float thickness, uint32_t rgba,
                               bool drawable_space) {
  if (points == nullptr || count < 2) return;
  const float width = std::max(1.0f, length_scale(drawable_space) * thickness);
  for (size_t i = 0; i + 1 < count; ++i) {
    float ax, ay, bx, by;
    to_drawable(points[2 * i], points[2 * i + 1], drawable_space, &ax, &ay);
    to_drawable(points[2 * i + 2], points[2 * i + 3], drawable_space, &bx, &by);
    segment(ax, ay, bx, by, width, rgba);
  }
  // Discs at the inner points fill the notches where two quads meet at an angle; the two ends stay
  // square. They take the caller's coordinates and unscaled thickness, because fill_circle does
  // its own mapping.
  for (size_t i = 1; i + 1 < count; ++i) {
    fill_circle(points[2 * i], points[2 * i + 1], thickness / 2.0f, rgba, drawable_space);
  }
}

void SdlOverlay::fill_rect(float x, float y, float width, float height, float, uint32_t rgba, bool drawable_space) {
  if (renderer_ == nullptr) return;
  float dx, dy;
  to_drawable(x, y, drawable_space, &dx, &dy);
  const float s = length_scale(drawable_space);
  const SDL_FRect r{dx, dy, width * s, height * s};
  const SDL_Color c = color_of(rgba);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  // SDL fills with the renderer's current draw colour, and its alpha takes effect only through the
  // blend mode set above.
  SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
  SDL_RenderFillRectF(renderer_, &r);
}

// The lines are centred on the edges, so half the thickness falls outside the rectangle.
void SdlOverlay::stroke_rect(float x, float y, float width, float height, float, float thickness, uint32_t rgba,
                             bool drawable_space) {
  draw_line(x, y, x + width, y, thickness, rgba, drawable_space);
  draw_line(x + width, y, x + width, y + height, thickness, rgba, drawable_space);
  draw_line(x + width, y + height, x, y + height, thickness, rgba, drawable_space);
  draw_line(x, y + height, x, y, thickness, rgba, drawable_space);
}

// Builds the disc from triangles that share the centre, with three vertices each because no index
// list is passed. A radius of 10 pixels gives the minimum of 12 triangles, or 36 vertices.
void SdlOverlay::fill_circle(float cx, float cy, float radius, uint32_t rgba, bool drawable_space) {
  if (renderer_ == nullptr) return;
  float x, y;
  to_drawable(cx, cy, drawable_space, &x, &y);
  const float r = length_scale(drawable_space) * radius;
  const int n = circle_segments(r);
  SDL_Vertex v[64 * 3];
  const SDL_Color c = color_of(rgba);
  for (int i = 0; i < n; ++i) {
    const float a0 = static_cast<float>(i) * 2.0f * kPi / n;
    const float a1 = static_cast<float>(i + 1) * 2.0f * kPi / n;
    v[i * 3 + 0] = vertex(x, y, c);
    v[i * 3 + 1] = vertex(x + r * std::cos(a0), y + r * std::sin(a0), c);
    v[i * 3 + 2] = vertex(x + r * std::cos(a1), y + r * std::sin(a1), c);
  }
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_RenderGeometry(renderer_, nullptr, v, n * 3, nullptr, 0);
}

void SdlOverlay::stroke_circle(float cx, float cy, float radius, float thickness, uint32_t rgba,
                               bool drawable_space) {
  stroke_arc(cx, cy, radius, thickness, 0.0f, 1.0f, rgba, drawable_space);
}

// Approximates the arc with n straight segments between n + 1 points, which is why the loop
// includes n.
void SdlOverlay::stroke_arc(float cx, float cy, float radius, float thickness, float start_turns, float end_turns,
                            uint32_t rgba, bool drawable_space) {
  float x, y;
  to_drawable(cx, cy, drawable_space, &x, &y);
  const float s = length_scale(drawable_space);
  const float r = s * radius;
  const float span = end_turns - start_turns;
  const int n = arc_segments(span, r);
  const float width = std::max(1.0f, s * thickness);
  float px = 0.0f, py = 0.0f;
  for (int i = 0; i <= n; ++i) {
    // Subtracting a quarter turn puts 0 at the top. As y grows downwards, angles run clockwise:
    // 0.25 turns points to the right.
    const float angle = (start_turns + static_cast<float>(i) * span / n) * 2.0f * kPi - kPi / 2.0f;
    const float qx = x + r * std::cos(angle), qy = y + r * std::sin(angle);
    // The first pass only finds the starting point.
    if (i > 0) segment(px, py, qx, qy, width, rgba);
    px = qx;
    py = qy;
  }
}

void SdlOverlay::draw_image(float x, float y, int32_t width, int32_t height, const uint32_t* pixels,
                            bool drawable_space) {
  if (renderer_ == nullptr || pixels == nullptr || width <= 0 || height <= 0) return;
  // Without a place to keep a texture between calls, the picture is drawn as rectangles.
  if (image_ == nullptr) {
    HostOverlay::draw_image(x, y, width, height, pixels, drawable_space);
    return;
  }
  // The texture is kept in image_ and reused while the size stays the same; only its pixels are
  // sent again on each call. A failed creation leaves it null, so the next call tries again.
  if (image_->texture == nullptr || image_->width != width || image_->height != height) {
    if (image_->texture != nullptr) SDL_DestroyTexture(image_->texture);
    // This packed format has red in the low byte and alpha in the high one, the layout color_of
    // reads, so pixels need no conversion.
    image_->texture =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, width, height);
    image_->width = width;
    image_->height = height;
    // Nearest sampling keeps the pixel edges hard when the picture is scaled.
    if (image_->texture != nullptr) SDL_SetTextureScaleMode(image_->texture, SDL_ScaleModeNearest);
  }
  // An opaque picture is copied; blending it would give the same pixels, slower.
  bool opaque = true;
  for (size_t i = 0, n = size_t(width) * size_t(height); i < n && opaque; ++i) opaque = (pixels[i] >> 24) == 0xFF;
  if (image_->texture != nullptr) {
    SDL_SetTextureBlendMode(image_->texture, opaque ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
  }
  // The pitch is in bytes, 4 per pixel. If the texture is missing or the upload fails, the picture
  // is still drawn, as rectangles.
  if (image_->texture == nullptr || SDL_UpdateTexture(image_->texture, nullptr, pixels, width * 4) != 0) {
    HostOverlay::draw_image(x, y, width, height, pixels, drawable_space);
    return;
  }
  float dx, dy;
  to_drawable(x, y, drawable_space, &dx, &dy);
  const float s = length_scale(drawable_space);
  const SDL_FRect r{dx, dy, static_cast<float>(width) * s, static_cast<float>(height) * s};
  SDL_RenderCopyF(renderer_, image_->texture, nullptr, &r);
}

float SdlOverlay::measure_text(const char* text, float size) const { return bitmap_text_width(text, size); }

void SdlOverlay::draw_text(float x, float y, float size, uint32_t rgba, const char* text, int align,
                           bool drawable_space) {
  if (renderer_ == nullptr || text == nullptr || !(size > 0.0f)) return;
  const float unit = size / kFontLine;  // one font pixel, in the caller's space
  // An align of 1 centres the text on x; other values start it there. The shift is made before
  // mapping, since measure_text answers in the caller's units.
  if (align == 1) x -= measure_text(text, size) / 2.0f;
  float ox, oy;
  to_drawable(x, y, drawable_space, &ox, &oy);
  const float px = unit * length_scale(drawable_space);
  const SDL_Color c = color_of(rgba);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
  // One rectangle per run of lit pixels down a glyph column.
  SDL_FRect runs[kFontColumns * 4];
  // k counts characters with no glyph too, so they leave a blank of normal width.
  for (size_t k = 0; text[k] != '\0'; ++k) {
    const uint8_t* glyph = font_glyph(text[k]);
    if (glyph == nullptr) continue;
    int count = 0;
    for (int col = 0; col < kFontColumns; ++col) {
      const float left = ox + (static_cast<float>(kFontAdvance * k) + col) * px;
      // Bit number row of a column byte is the pixel in that row, counted from the top. A value of
      // 6 has bits 1 and 2 set and gives one rectangle, two font pixels high, starting at row 1.
      // Eight bits hold at most four separate runs, which is why runs has four places per column.
      for (int row = 0; row < kFontRows;) {
        if (((glyph[col] >> row) & 1) == 0) {
          ++row;
          continue;
        }
        const int top = row;
        while (row < kFontRows && ((glyph[col] >> row) & 1) != 0) ++row;
        runs[count++] = SDL_FRect{left, oy + top * px, px, (row - top) * px};
      }
    }
    // Sends the runs of one glyph together; a blank glyph such as a space may have none.
    if (count > 0) SDL_RenderFillRectsF(renderer_, runs, count);
  }
}

}  // namespace tessel
