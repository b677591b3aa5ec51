/*
 * Turns drawing calls into one run of bytes and back. A draw method appends an op byte, its
 * arguments without padding between them, and then any points, text or pixels; replay reads them
 * in the same order with the same types and calls the matching method of the target. The two sides
 * share no description of the layout, so a change to one needs the same change in the other.
 * Coordinates are kept as given, with their drawable_space flag, so the target does the mapping.
 */
#include "host/recording_overlay.h"

#include <cstring>

#include "host/bitmap_font.h"

namespace tessel {
namespace {

enum Op : uint8_t { kLine, kPolyline, kFillRect, kStrokeRect, kFillCircle, kStrokeCircle, kStrokeArc, kText, kImage };

// Bytes that put an image's pixels at a multiple of four in the record, so that a replay hands
// them on where they lie.
size_t image_padding(size_t at) { return (4 - at % 4) % 4; }

// Walks the bytes front to back. more() tells only that a byte is left, so the caller must read
// exactly what record wrote. The vector is held by reference and must outlive the reader.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  bool more() const { return at_ < b_.size(); }
  template <typename T>
  T get() {
    T v{};
    // Values follow an op byte with no alignment, so a float may lie at offset 1; copying avoids a
    // misaligned read.
    std::memcpy(&v, b_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  size_t at() const { return at_; }
  const uint8_t* take(size_t n) {
    const uint8_t* p = b_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t at_ = 0;
};

}  // namespace

void RecordingOverlay::put(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  commands_.insert(commands_.end(), p, p + size);
}

// Appends op and then the bytes of each argument, left to right. The sizes come from the deduced
// types: with a one-byte bool, a line takes 1 + 5 * 4 + 4 + 1 = 26 bytes.
template <typename... T>
void RecordingOverlay::record(uint8_t op, T... values) {
  put(&op, 1);
  (put(&values, sizeof values), ...);
}

void RecordingOverlay::draw_line(float x0, float y0, float x1, float y1, float thickness, uint32_t rgba,
                                 bool drawable_space) {
  record(kLine, x0, y0, x1, y1, thickness, rgba, drawable_space);
}

void RecordingOverlay::draw_polyline(const float* points, size_t count, float thickness, uint32_t rgba,
                                     bool drawable_space) {
  // A null array is recorded as zero points, so the count still matches the bytes that follow it.
  if (points == nullptr) count = 0;
  record(kPolyline, count, thickness, rgba, drawable_space);
  put(points, count * 2 * sizeof(float));
}

void RecordingOverlay::fill_rect(float x, float y, float width, float height, float corner_radius, uint32_t rgba,
                                 bool drawable_space) {
  record(kFillRect, x, y, width, height, corner_radius, rgba, drawable_space);
}

void RecordingOverlay::stroke_rect(float x, float y, float width, float height, float corner_radius, float thickness,
                                   uint32_t rgba, bool drawable_space) {
  record(kStrokeRect, x, y, width, height, corner_radius, thickness, rgba, drawable_space);
}

void RecordingOverlay::fill_circle(float cx, float cy, float radius, uint32_t rgba, bool drawable_space) {
  record(kFillCircle, cx, cy, radius, rgba, drawable_space);
}

void RecordingOverlay::stroke_circle(float cx, float cy, float radius, float thickness, uint32_t rgba,
                                     bool drawable_space) {
  record(kStrokeCircle, cx, cy, radius, thickness, rgba, drawable_space);
}

void RecordingOverlay::stroke_arc(float cx, float cy, float radius, float thickness, float start_turns,
                                  float end_turns, uint32_t rgba, bool drawable_space) {
  record(kStrokeArc, cx, cy, radius, thickness, start_turns, end_turns, rgba, drawable_space);
}

void RecordingOverlay::draw_text(float x, float y, float size, uint32_t rgba, const char* text, int align,
                                 bool drawable_space) {
  // The length is stored instead of a terminator, and null text becomes an empty string.
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  record(kText, x, y, size, rgba, align, drawable_space, n);
  put(text, n);
}

// Measures with the bitmap font, as SdlOverlay does, since the target is not known while
// recording.
float RecordingOverlay::measure_text(const char* text, float size) const { return bitmap_text_width(text, size); }

void RecordingOverlay::draw_image(float x, float y, int32_t width, int32_t height, const uint32_t* pixels,
                                  bool drawable_space) {
  // Nothing is recorded here, so replay does not turn a negative size into a huge size_t.
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  record(kImage, x, y, width, height, drawable_space);
  // The padding depends on the offset within the whole vector. For an image recorded first, the
  // header takes 1 + 4 * 4 + 1 = 18 bytes, so 2 zeros follow and the pixels start at 20. Zeros
  // keep equal drawings equal in bytes.
  commands_.resize(commands_.size() + image_padding(commands_.size()), 0);
  put(pixels, size_t(width) * size_t(height) * sizeof(uint32_t));
}

void RecordingOverlay::replay(const std::vector<uint8_t>& commands, HostOverlay& o) {
  Reader r(commands);
  std::vector<float> points;  // a polyline's points, aligned for the target
  while (r.more()) {
    const uint8_t op = r.get<uint8_t>();
    switch (op) {
      case kLine: {
        // Declarators are evaluated left to right, whereas the order of several reads among the
        // arguments of one call would be unspecified. That is why at most one get stays inside
        // each draw call.
        const float x0 = r.get<float>(), y0 = r.get<float>(), x1 = r.get<float>(), y1 = r.get<float>();
        const float t = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        o.draw_line(x0, y0, x1, y1, t, c, r.get<bool>());
        break;
      }
      case kPolyline: {
        const size_t n = r.get<size_t>();
        const float t = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        const bool space = r.get<bool>();
        points.resize(n * 2);
        std::memcpy(points.data(), r.take(n * 2 * sizeof(float)), n * 2 * sizeof(float));
        o.draw_polyline(points.data(), n, t, c, space);
        break;
      }
      case kFillRect: {
        const float x = r.get<float>(), y = r.get<float>(), w = r.get<float>(), h = r.get<float>();
        const float radius = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        o.fill_rect(x, y, w, h, radius, c, r.get<bool>());
        break;
      }
      case kStrokeRect: {
        const float x = r.get<float>(), y = r.get<float>(), w = r.get<float>(), h = r.get<float>();
        const float radius = r.get<float>(), t = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        o.stroke_rect(x, y, w, h, radius, t, c, r.get<bool>());
        break;
      }
      case kFillCircle: {
        const float x = r.get<float>(), y = r.get<float>(), radius = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        o.fill_circle(x, y, radius, c, r.get<bool>());
        break;
      }
      case kStrokeCircle: {
        const float x = r.get<float>(), y = r.get<float>(), radius = r.get<float>(), t = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        o.stroke_circle(x, y, radius, t, c, r.get<bool>());
        break;
      }
      case kStrokeArc: {
        const float x = r.get<float>(), y = r.get<float>(), radius = r.get<float>(), t = r.get<float>();
        const float a = r.get<float>(), b = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        o.stroke_arc(x, y, radius, t, a, b, c, r.get<bool>());
        break;
      }
      case kText: {
        const float x = r.get<float>(), y = r.get<float>(), size = r.get<float>();
        const uint32_t c = r.get<uint32_t>();
        const int align = r.get<int>();
        const bool space = r.get<bool>();
        const size_t n = r.get<size_t>();
        // The string supplies the terminator that the record leaves out.
        const std::string text(reinterpret_cast<const char*>(r.take(n)), n);
        o.draw_text(x, y, size, c, text.c_str(), align, space);
        break;
      }
      case kImage: {
        const float x = r.get<float>(), y = r.get<float>();
        const int32_t w = r.get<int32_t>(), h = r.get<int32_t>();
        const bool space = r.get<bool>();
        // Skips the zeros by the same rule draw_image used, which works because both count from
        // the start of the vector.
        r.take(image_padding(r.at()));
        // The record's storage is aligned for its element size; the padding aligns the pixels.
        const uint32_t* pixels = reinterpret_cast<const uint32_t*>(r.take(size_t(w) * size_t(h) * sizeof(uint32_t)));
        // The pointer leads into commands, so it is valid only while that vector is unchanged.
        o.draw_image(x, y, w, h, pixels, space);
        break;
      }
      default:
        // The length of an unknown record cannot be told, so nothing after it can be read.
        return;
    }
  }
}

}  // namespace tessel
