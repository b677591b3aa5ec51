// Decides, one second of 65,536 Hz samples at a time, whether the shadow mixer's
// prediction of the cartridge driver's output matches the real FIFO bytes.
#pragma once

#include <cstdint>

namespace gba {

class ShadowCorrelationMonitor {
 public:
  static constexpr uint32_t kDecimation = 64;   // samples per envelope point
  static constexpr uint32_t kPoints = 1024;     // points per measurement (65,536 samples)

  struct Measurement {
    bool measured = false;
    float correlation = 0.0f;
    float ratio = 0.0f;
  };

  // One output sample: real FIFO A and B levels (byte / 128) and the predicted right and
  // left levels. 0 = no decision, 1 = good measurement, 2 = poor measurement.
  uint32_t update(float a, float b, float right, float left);
  // The envelope follower and, every kPoints points, one measurement.
  Measurement measure(float a, float b, float right, float left);

  // Pending "[audio] MP2K shadow DEGRADED" text ("" when none); the caller takes it.
  const char* pending_message() const { return message; }
  void clear_message() { message[0] = '\0'; }

  float env_a = 0.0f, env_b = 0.0f, env_right = 0.0f, env_left = 0.0f;
  float points_a[kPoints] = {};
  float points_b[kPoints] = {};
  float points_right[kPoints] = {};
  float points_left[kPoints] = {};
  uint32_t point_count = 0;
  uint32_t decimation = 0;
  uint32_t bad_windows = 0;
  float gain = 1.0f;
  bool calibrated = false;
  float calib_ratios[3] = {};
  uint32_t calib_count = 0;
  bool live = false;
  uint32_t required_good = 1;
  uint32_t good_windows = 0;
  uint64_t reverts = 0;
  char message[160] = {};
  bool poor_plausible = false;

 private:
  float correlate() const;
};

}  // namespace gba
