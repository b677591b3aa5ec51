// Drawing interface handed to everything that draws over the game picture, once per present.
// Colours are 0xAABBGGRR and alpha-blended. With drawable_space false, positions and lengths
// are game pixels mapped through the content rectangle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/content_layout.h"

namespace tessel {

struct SafeInsets {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

class HostOverlay {
 public:
  virtual ~HostOverlay() = default;
  virtual int32_t drawable_width() const = 0;
  virtual int32_t drawable_height() const = 0;
  virtual ContentRect content_rect() const = 0;
  virtual int32_t logical_width() const = 0;
  virtual int32_t logical_height() const = 0;
  virtual float pixels_per_mm() const = 0;
  virtual SafeInsets safe_insets() const = 0;
  virtual uint32_t time_ms() const = 0;
  virtual void to_drawable(float x, float y, bool drawable_space, float* out_x, float* out_y) const = 0;
  virtual void draw_line(float x0, float y0, float x1, float y1, float thickness, uint32_t rgba,
                         bool drawable_space) = 0;
  virtual void draw_polyline(const float* points, size_t count, float thickness, uint32_t rgba,
                             bool drawable_space) = 0;
  virtual void fill_rect(float x, float y, float width, float height, float corner_radius, uint32_t rgba,
                         bool drawable_space) = 0;
  virtual void stroke_rect(float x, float y, float width, float height, float corner_radius, float thickness,
                           uint32_t rgba, bool drawable_space) = 0;
  virtual void fill_circle(float cx, float cy, float radius, uint32_t rgba, bool drawable_space) = 0;
  virtual void stroke_circle(float cx, float cy, float radius, float thickness, uint32_t rgba,
                             bool drawable_space) = 0;
  virtual void stroke_arc(float cx, float cy, float radius, float thickness, float start_turns, float end_turns,
                          uint32_t rgba, bool drawable_space) = 0;
  virtual bool supports_text() const = 0;
  // y is the text's top edge; align 1 centres on x.
  virtual void draw_text(float x, float y, float size, uint32_t rgba, const char* text, int align,
                         bool drawable_space) = 0;
  virtual float measure_text(const char* text, float size) const = 0;
  // A width x height picture of 0xAABBGGRR pixels, row after row, with its top-left corner at
  // (x, y) and one picture pixel a unit of the space. Drawn as one fill_rect per run of equal
  // pixels in a row unless the overlay has a faster way to the same picture.
  virtual void draw_image(float x, float y, int32_t width, int32_t height, const uint32_t* pixels, bool drawable_space);
};

// Shared mapping of game pixels to drawable pixels.
class OverlayBase : public HostOverlay {
 public:
  OverlayBase(int32_t drawable_width, int32_t drawable_height, ContentRect content, int32_t logical_width,
              int32_t logical_height, float px_per_mm, SafeInsets insets, uint32_t time_ms);

  int32_t drawable_width() const override { return drawable_width_; }
  int32_t drawable_height() const override { return drawable_height_; }
  ContentRect content_rect() const override { return content_; }
  int32_t logical_width() const override { return logical_width_; }
  int32_t logical_height() const override { return logical_height_; }
  float pixels_per_mm() const override { return px_per_mm_; }
  SafeInsets safe_insets() const override { return insets_; }
  uint32_t time_ms() const override { return time_ms_; }
  void to_drawable(float x, float y, bool drawable_space, float* out_x, float* out_y) const override;

 protected:
  float length_scale(bool drawable_space) const;

 private:
  int32_t drawable_width_;
  int32_t drawable_height_;
  ContentRect content_;
  int32_t logical_width_;
  int32_t logical_height_;
  float px_per_mm_;
  SafeInsets insets_;
  uint32_t time_ms_;
};

// Segment counts of the circle and arc tessellation (drawn radius in drawable pixels).
int circle_segments(float radius);
int arc_segments(float span_turns, float radius);

}  // namespace tessel
