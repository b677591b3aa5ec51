// Polyphase windowed-sinc resampler with slow rate control and underrun concealment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

struct ResamplerConfig {
  int32_t channels = 1;
  double input_rate = 65536.0;
  double output_rate = 65536.0;
  int32_t taps = 32;
  int32_t phases = 512;
  double target_ms = 60.0;
  double ring_min_ms = 150.0;
  double gain = 0.02;
  double max_correction = 0.005;
  double smoothing_ms = 75.0;
  double slew_percent = 0.75;
  double dead_band_ms = 1.0;
  double prime_ms = 250.0;
  int32_t stretch_enabled = 1;
  double min_period_ms = 5.0;
  double max_period_ms = 25.0;
  double crossfade_ms = 4.0;
  double max_stretch_ms = 80.0;  // 0 or less: no limit
};

struct ResamplerStats {
  uint64_t input_frames = 0;
  uint64_t output_frames = 0;
  uint64_t underrun_frames = 0;
  uint64_t overflow_drops = 0;
  uint64_t stretched_frames = 0;
  uint64_t stretch_events = 0;
  double fill_ms = 0.0;
  double correction = 0.0;
};

// Owns its table and ring once resampler_init returned 0; release with resampler_free.
// Not copyable in practice: copying duplicates the owning pointers.
struct ResamplerState {
  ResamplerConfig config;
  int32_t half_taps = 0;
  float* coefficients = nullptr;  // phases x taps
  float* ring = nullptr;          // ring_frames x channels
  int64_t ring_frames = 0;
  uint64_t written = 0;
  double read_pos = 0.0;
  double step = 1.0;
  double smoothed_error = 0.0;
  double correction = 0.0;
  double output_gain = 0.0;
  bool primed = false;
  double prime_threshold_ms = 0.0;
  float last[2] = {0.0f, 0.0f};
  bool stretch_active = false;
  double loop_start = 0.0;
  double period = 0.0;
  double position = 0.0;
  uint64_t run_length = 0;
  ResamplerStats stats;
};

// 0 ok; 1 null argument; 2 channels not 1 or 2; 3 taps below 4 or odd; 4 phases below 16;
// 5 a rate of 0 or less; 6 no memory for the table; 7 no memory for the ring.
int resampler_init(ResamplerState* state, const ResamplerConfig* config);
void resampler_free(ResamplerState* state);

// Input frames the ring of a configuration holds: the taps, the longest of prime + 40 ms,
// target + 40 ms and ring_min_ms of input, and 2.
int64_t resampler_ring_frames(const ResamplerConfig& config);

// Switches to a new input rate. The table and the ring are built again from the configuration
// (buffered input is dropped) when the old or the new rate exceeds the output rate, since the
// cutoff depends on it, or when the ring is smaller than the new rate needs, since its fill could
// then never reach the prime threshold; otherwise only the rate changes. Returns 0, or the code of
// resampler_init, which leaves the state without buffers.
int resampler_set_input_rate(ResamplerState* state, double rate);

// Appends interleaved frames; when the ring is full the oldest unread frame is dropped.
void resampler_write(ResamplerState* state, const int16_t* samples, size_t frames);

// Writes `frames` output frames (interleaved). No allocation.
void resampler_pull(ResamplerState* state, int16_t* out, int frames);

// Repeat period in input frames for concealment ending at input frame `end`.
double resampler_find_period(ResamplerState* state, int64_t end);

void resampler_sample_at(const ResamplerState* state, double position, float out[2]);

}  // namespace tessel
