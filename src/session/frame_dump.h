// Picture writers (24-bit BMP, PNG compressed with the linked deflate library) and
// the numbered frame dumps of a running session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

// rgb: width x height pixels, red first, rows from the top, no padding.
// True when the file was opened and every byte written; never throws or
// prints, a partial file may remain on failure.
bool write_bmp24(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height);
bool write_png24(const std::string& path, const uint8_t* rgb, uint32_t width, uint32_t height);

// The whole PNG file in memory. Throws std::bad_alloc, or std::runtime_error when the
// compressor fails.
std::vector<uint8_t> encode_png24(const uint8_t* rgb, uint32_t width, uint32_t height);
// The same into `png`, reusing its capacity and that of `scratch`.
void encode_png24_into(std::vector<uint8_t>& png, std::vector<uint8_t>& scratch, const uint8_t* rgb, uint32_t width,
                       uint32_t height);

// Numbered PNG dumps during play, switched by TESSEL_FRAMEDUMP_DIR (start
// frame TESSEL_FRAMEDUMP_START, count TESSEL_FRAMEDUMP_COUNT, default 200).
// The variables are read once, by the constructor.
class FrameDumpSeries {
 public:
  FrameDumpSeries();
  FrameDumpSeries(std::string dir, uint64_t start, uint64_t count);

  bool enabled() const { return enabled_; }
  // A new frame `frame` exists; writes it when due. True once the count of
  // attempts has reached the limit: the session should stop.
  bool on_frame(uint64_t frame, const uint8_t* rgb, uint32_t width, uint32_t height);
  uint64_t attempts() const { return attempts_; }

 private:
  bool enabled_ = false;
  std::string dir_;
  uint64_t start_ = 0;
  uint64_t count_ = 200;
  uint64_t attempts_ = 0;
  char name_[512] = {};
  // Reused from frame to frame: no allocation once the size is known.
  std::vector<uint8_t> png_;
  std::vector<uint8_t> scratch_;
};

}  // namespace tessel
