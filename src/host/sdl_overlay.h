// The overlay implementation over the host window's SDL renderer. Built on the stack for one
// present, with logical presentation off; callers must not keep it.
#pragma once

#include <SDL.h>

#include "host/host_overlay.h"

namespace tessel {

// The texture draw_image uploads its picture to, kept by the window from present to present.
struct OverlayImage {
  SDL_Texture* texture = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  void release() {
    if (texture != nullptr) SDL_DestroyTexture(texture);
    texture = nullptr;
    width = height = 0;
  }
};

class SdlOverlay final : public OverlayBase {
 public:
  // Without an image texture, pictures are drawn as runs of rectangles.
  SdlOverlay(SDL_Renderer* renderer, int32_t drawable_width, int32_t drawable_height, ContentRect content,
             int32_t logical_width, int32_t logical_height, float px_per_mm, SafeInsets insets, uint32_t time_ms,
             OverlayImage* image = nullptr);
  SdlOverlay(const SdlOverlay&) = delete;
  SdlOverlay& operator=(const SdlOverlay&) = delete;

  void draw_line(float x0, float y0, float x1, float y1, float thickness, uint32_t rgba, bool drawable_space) override;
  void draw_polyline(const float* points, size_t count, float thickness, uint32_t rgba, bool drawable_space) override;
  void fill_rect(float x, float y, float width, float height, float corner_radius, uint32_t rgba,
                 bool drawable_space) override;
  void stroke_rect(float x, float y, float width, float height, float corner_radius, float thickness, uint32_t rgba,
                   bool drawable_space) override;
  void fill_circle(float cx, float cy, float radius, uint32_t rgba, bool drawable_space) override;
  void stroke_circle(float cx, float cy, float radius, float thickness, uint32_t rgba, bool drawable_space) override;
  void stroke_arc(float cx, float cy, float radius, float thickness, float start_turns, float end_turns, uint32_t rgba,
                  bool drawable_space) override;
  // Text in the 5 x 7 bitmap font: size is the line height (10 draws the glyphs' pixels one
  // unit each, 7 units tall, 6 units a character), in game pixels unless drawable_space.
  bool supports_text() const override { return true; }
  void draw_text(float x, float y, float size, uint32_t rgba, const char* text, int align,
                 bool drawable_space) override;
  float measure_text(const char* text, float size) const override;
  // One copy of a streaming texture, scaled with nearest sampling as the rectangles would be.
  void draw_image(float x, float y, int32_t width, int32_t height, const uint32_t* pixels,
                  bool drawable_space) override;

 private:
  // Thick segment between two drawable points.
  void segment(float x0, float y0, float x1, float y1, float width, uint32_t rgba);

  SDL_Renderer* renderer_;
  OverlayImage* image_;
};

}  // namespace tessel
