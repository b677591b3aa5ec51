// An overlay that records what is drawn on it instead of drawing, so that the presenter can tell
// whether a frame's overlays are the ones already on screen, and draw them later on the real one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_overlay.h"

namespace tessel {

class RecordingOverlay final : public OverlayBase {
 public:
  using OverlayBase::OverlayBase;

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
  bool supports_text() const override { return true; }
  void draw_text(float x, float y, float size, uint32_t rgba, const char* text, int align,
                 bool drawable_space) override;
  float measure_text(const char* text, float size) const override;
  // The pixels are kept in the record, so an unchanged picture records equal bytes.
  void draw_image(float x, float y, int32_t width, int32_t height, const uint32_t* pixels,
                  bool drawable_space) override;

  // The recorded operations; equal bytes draw the same.
  const std::vector<uint8_t>& commands() const { return commands_; }
  std::vector<uint8_t>& commands() { return commands_; }
  // Draws the recorded operations on target, in order.
  static void replay(const std::vector<uint8_t>& commands, HostOverlay& target);

 private:
  void put(const void* data, size_t size);
  template <typename... T>
  void record(uint8_t op, T... values);

  std::vector<uint8_t> commands_;
};

}  // namespace tessel
