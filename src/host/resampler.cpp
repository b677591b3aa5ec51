/*
 * Converts 16-bit audio between two rates. resampler_write stores input in a ring as floats, and
 * resampler_pull reads it at a fractional position through a table of filter rows, one per phase,
 * while nudging the step to hold the buffered time near target_ms. When input runs short, pull
 * loops a piece of recent sound, and when that is not possible or has lasted too long it fades
 * out. Both write and pull change read_pos without a lock, so calls from different threads must be
 * serialised by the caller.
 */
#include "host/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessel {
namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double t) {
  // The quotient would be 0 / 0 here; its limit is 1.
  if (std::fabs(t) < 1e-9) return 1.0;
  return std::sin(kPi * t) / (kPi * t);
}

int64_t ring_index(const ResamplerState* s, int64_t frame) {
  int64_t i = frame % s->ring_frames;
  // The remainder of a negative number is negative or 0 in C++, so frame -1 must be moved up to
  // slot ring_frames - 1.
  if (i < 0) i += s->ring_frames;
  return i;
}

// Filter at integer frame ip with the given phase; `clamp_low` clamps negative frame numbers to 0.
void filter_at(const ResamplerState* s, int64_t ip, int phase, bool clamp_low, float out[2]) {
  const int taps = s->config.taps;
  const int ch = s->config.channels;
  const int h = s->half_taps;
  // Coefficient k of the row weighs input frame ip + 1 - h + k. With 32 taps and ip = 100 the
  // filter covers frames 85 to 116.
  const float* coef = s->coefficients + static_cast<size_t>(phase) * taps;
  float acc[2] = {0.0f, 0.0f};
  // One modulo per call: the index walks the ring, wrapping, and stays on frame 0 while clamped.
  int64_t frame = ip + 1 - h;
  int64_t index = ring_index(s, clamp_low && frame < 0 ? 0 : frame);
  for (int k = 0; k < taps; ++k) {
    const float* src = s->ring + index * ch;
    for (int c = 0; c < ch; ++c) acc[c] += coef[k] * src[c];
    // Starting at frame -2, the taps for -2, -1 and 0 read frame 0, and the index first moves when
    // frame reaches 1.
    if (!clamp_low || ++frame > 0) {
      if (++index == s->ring_frames) index = 0;
    }
  }
  out[0] = acc[0];
  out[1] = ch == 2 ? acc[1] : 0.0f;
}

// Reverses the scaling of resampler_write. A value of 1.0 scales to 32768, so it is limited to
// 32767 before the cast, which is undefined out of range.
int16_t to_sample(double v) {
  double scaled = std::nearbyint(v * 32768.0);
  if (scaled > 32767.0) scaled = 32767.0;
  if (scaled < -32768.0) scaled = -32768.0;
  return static_cast<int16_t>(scaled);
}

}  // namespace

// Codes 1 to 5 leave the state untouched. Past those checks it is overwritten without freeing, so
// buffers it owns must be released first. The new pointers are stored only once both allocations
// have succeeded.
int resampler_init(ResamplerState* state, const ResamplerConfig* config) {
  if (state == nullptr || config == nullptr) return 1;
  const ResamplerConfig cfg = *config;
  if (cfg.channels != 1 && cfg.channels != 2) return 2;
  if (cfg.taps < 4 || (cfg.taps % 2) != 0) return 3;
  if (cfg.phases < 16) return 4;
  // Written as a negated comparison so that NaN is refused too.
  if (!(cfg.input_rate > 0.0) || !(cfg.output_rate > 0.0)) return 5;

  *state = ResamplerState{};
  state->config = cfg;
  state->half_taps = cfg.taps / 2;
  const int h = state->half_taps;

  const size_t table_size = static_cast<size_t>(cfg.phases) * static_cast<size_t>(cfg.taps);
  float* table = new (std::nothrow) float[table_size];
  if (table == nullptr) return 6;
  // The cutoff is relative to half the input rate. When the output is slower it shrinks with the
  // ratio, to keep out frequencies the output would alias: 48000 to 32000 gives 0.92 * 2 / 3,
  // about 0.613.
  const double cutoff = 0.92 * (cfg.input_rate > cfg.output_rate ? cfg.output_rate / cfg.input_rate : 1.0);
  for (int i = 0; i < cfg.phases; ++i) {
    double sum = 0.0;
    float* row = table + static_cast<size_t>(i) * cfg.taps;
    double values[512];
    double* vals = cfg.taps <= 512 ? values : nullptr;
    for (int j = 0; j < cfg.taps; ++j) {
      // Distance in input frames from the read position to this tap. With h = 16 and phase 256 of
      // 512, taps 15 and 16 lie at -0.5 and 0.5.
      const double x = static_cast<double>(j - h + 1) - static_cast<double>(i) / cfg.phases;
      const double u = x / h;
      double w = 0.0;
      // Blackman window: 1 at the centre, falling to 0 at both ends.
      if (u > -1.0 && u < 1.0) w = 0.42 - 0.5 * std::cos(kPi * (u + 1.0)) + 0.08 * std::cos(2.0 * kPi * (u + 1.0));
      const double c = sinc(x * cutoff) * cutoff * w;
      if (vals != nullptr) vals[j] = c;
      row[j] = static_cast<float>(c);
      sum += c;
    }
    // Makes each row sum to 1, so that a constant signal keeps its level at whatever phase it is
    // read.
    if (sum > 1e-12) {
      for (int j = 0; j < cfg.taps; ++j) {
        row[j] = static_cast<float>((vals != nullptr ? vals[j] : row[j]) / sum);
      }
    }
  }

  const int64_t ring_frames = resampler_ring_frames(cfg);
  float* ring = new (std::nothrow) float[static_cast<size_t>(ring_frames) * cfg.channels]();
  if (ring == nullptr) {
    delete[] table;
    return 7;
  }
  state->coefficients = table;
  state->ring = ring;
  state->ring_frames = ring_frames;
  // The first position whose earliest tap is frame 0.
  state->read_pos = static_cast<double>(h - 1);
  state->step = cfg.input_rate / cfg.output_rate;
  state->prime_threshold_ms = std::max(cfg.prime_ms, cfg.target_ms);
  return 0;
}

int64_t resampler_ring_frames(const ResamplerConfig& cfg) {
  // With the default configuration the longest is 290 ms; at 65536 Hz that is 19005 frames, and
  // with 32 taps and 2 more the ring holds 19039.
  const double ring_ms = std::max({cfg.prime_ms + 40.0, cfg.target_ms + 40.0, cfg.ring_min_ms});
  return cfg.taps + static_cast<int64_t>(ring_ms * cfg.input_rate / 1000.0) + 2;
}

int resampler_set_input_rate(ResamplerState* state, double rate) {
  ResamplerConfig cfg = state->config;
  const double out = cfg.output_rate;
  const bool cutoff_changes = cfg.input_rate > out || rate > out;
  cfg.input_rate = rate;
  if (!cutoff_changes && resampler_ring_frames(cfg) <= state->ring_frames) {
    // The step needs no update here, because resampler_pull derives it from the configuration on
    // each call.
    state->config.input_rate = rate;
    return 0;
  }
  // cfg is a copy, so it survives the free and the reset in resampler_init, which also clears the
  // statistics, priming and rate correction.
  resampler_free(state);
  return resampler_init(state, &cfg);
}

void resampler_free(ResamplerState* state) {
  if (state == nullptr) return;
  delete[] state->coefficients;
  delete[] state->ring;
  // With null pointers a second free does nothing, write returns at once and pull gives silence.
  state->coefficients = nullptr;
  state->ring = nullptr;
  state->ring_frames = 0;
}

void resampler_write(ResamplerState* s, const int16_t* samples, size_t frames) {
  if (s == nullptr || s->ring == nullptr || samples == nullptr) return;
  const int ch = s->config.channels;
  for (size_t f = 0; f < frames; ++f) {
    if (static_cast<double>(s->written) - s->read_pos >= static_cast<double>(s->ring_frames - 1)) {
      ++s->stats.overflow_drops;
      s->read_pos += 1.0;
    }
    // written is a running total and only the slot wraps: in a ring of 19039, frame 20000 goes to
    // slot 961.
    float* dst = s->ring + static_cast<int64_t>(s->written % static_cast<uint64_t>(s->ring_frames)) * ch;
    for (int c = 0; c < ch; ++c) dst[c] = static_cast<float>(samples[f * ch + c]) / 32768.0f;
    ++s->written;
  }
  s->stats.input_frames += frames;
}

void resampler_sample_at(const ResamplerState* s, double position, float out[2]) {
  const double fl = std::floor(position);
  const int64_t ip = static_cast<int64_t>(fl);
  int phase = static_cast<int>((position - fl) * s->config.phases);
  phase = std::clamp(phase, 0, s->config.phases - 1);
  filter_at(s, ip, phase, true, out);
}

// Compares the last min_lag frames before end with the same length of sound lag frames earlier, on
// the first channel only, and returns the lag that matches best. On equal scores the shortest lag
// wins.
double resampler_find_period(ResamplerState* s, int64_t end) {
  const ResamplerConfig& cfg = s->config;
  const int64_t h = s->half_taps;
  const int64_t min_lag = std::max<int64_t>(1, static_cast<int64_t>(cfg.input_rate * cfg.min_period_ms / 1000.0));
  int64_t max_lag = std::max<int64_t>(min_lag, static_cast<int64_t>(cfg.input_rate * cfg.max_period_ms / 1000.0));
  // Oldest frame the search may use, kept h + 2 frames inside what the ring still holds. max_lag
  // shrinks until the earlier block starts no sooner than this.
  const int64_t oldest = std::max<int64_t>(h, static_cast<int64_t>(s->written) - s->ring_frames + h + 2);
  while (max_lag > min_lag && end - min_lag - max_lag < oldest) --max_lag;
  if (end - min_lag - max_lag < oldest) return static_cast<double>(min_lag);

  const int ch = cfg.channels;
  double best_score = -1e30;
  int64_t best_lag = min_lag;
  for (int64_t lag = min_lag; lag <= max_lag; ++lag) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int64_t i = 0; i < min_lag; ++i) {
      const double a = s->ring[ring_index(s, end - min_lag + i) * ch];
      const double b = s->ring[ring_index(s, end - lag - min_lag + i) * ch];
      ab += a * b;
      aa += a * a;
      bb += b * b;
    }
    // Dividing by the energies keeps a loud block from winning by loudness alone; the small term
    // avoids 0 / 0 in silence.
    const double score = ab / (std::sqrt(aa * bb) + 1e-9);
    if (score > best_score) {
      best_score = score;
      best_lag = lag;
    }
  }
  return static_cast<double>(best_lag);
}

void resampler_pull(ResamplerState* s, int16_t* out, int frames) {
  if (s == nullptr || out == nullptr || frames <= 0) return;
  const ResamplerConfig& cfg = s->config;
  const int ch = cfg.channels;
  if (s->ring == nullptr) {
    std::memset(out, 0, static_cast<size_t>(frames) * ch * sizeof(int16_t));
    return;
  }
  const int64_t h = s->half_taps;

  const double fill = std::max(0.0, static_cast<double>(s->written) - s->read_pos) * 1000.0 / cfg.input_rate;
  s->stats.fill_ms = fill;
  // Nothing in pull clears primed again, so running dry later does not bring back the long initial
  // wait.
  if (!s->primed && fill >= s->prime_threshold_ms) s->primed = true;

  double e = (fill - cfg.target_ms) / cfg.target_ms;
  if (std::fabs(fill - cfg.target_ms) < cfg.dead_band_ms) e = 0.0;
  // Runs once per call, not per frame: with smoothing_ms = 75 each call closes 12 / 87 of the
  // remaining difference.
  s->smoothed_error += 12.0 / (cfg.smoothing_ms + 12.0) * (e - s->smoothed_error);
  const double desired = std::clamp(s->smoothed_error * cfg.gain, -cfg.max_correction, cfg.max_correction);
  const double slew = cfg.slew_percent / 100.0 * 0.012;
  // With slew_percent = 0.75 the correction moves by at most 0.00009 a call, so reaching 0.005
  // from 0 takes 56 calls and the pitch does not jump.
  s->correction += std::clamp(desired - s->correction, -slew, slew);
  s->stats.correction = s->correction;
  // Too much buffered input makes the step longer, which drains the ring faster.
  s->step = cfg.input_rate / cfg.output_rate * (1.0 + s->correction);

  const double xf = std::max(1.0, cfg.input_rate * cfg.crossfade_ms / 1000.0);
  const double ramp = 1.0 / (cfg.output_rate * 0.003);
  const uint64_t run_limit =
      cfg.max_stretch_ms > 0.0 ? static_cast<uint64_t>(cfg.max_stretch_ms * cfg.output_rate / 1000.0) : 0;
  const int64_t written = static_cast<int64_t>(s->written);

  for (int f = 0; f < frames; ++f) {
    const int64_t ip = static_cast<int64_t>(std::floor(s->read_pos));
    float value[2] = {0.0f, 0.0f};
    double target = 0.0;
    // Both ends of the filter must lie on written frames. read_pos stands still during
    // concealment, so playback resumes at the first input not yet played.
    if (s->primed && ip + h < written && ip - h + 1 >= 0) {
      s->stretch_active = false;
      s->run_length = 0;
      int phase = static_cast<int>((s->read_pos - static_cast<double>(ip)) * cfg.phases);
      phase = std::min(phase, cfg.phases - 1);
      filter_at(s, ip, phase, false, value);
      s->read_pos += s->step;
      target = 1.0;
    } else if (s->primed && cfg.stretch_enabled != 0 && written > 2 * h + 4 &&
               (run_limit == 0 || s->run_length < run_limit)) {
      if (!s->stretch_active) {
        // Ends the loop far enough before the newest frame that the taps ahead of it are already
        // written.
        const int64_t end = std::max(written - h - 1, h + 2);
        s->period = resampler_find_period(s, end);
        s->loop_start = std::max(static_cast<double>(end) - s->period, static_cast<double>(h));
        s->position = s->loop_start;
        s->stretch_active = true;
        ++s->stats.stretch_events;
      }
      const double p = s->period;
      resampler_sample_at(s, s->position, value);
      const double fade_start = s->loop_start + p - xf;
      // Over the last xf frames the loop fades into the sound one period earlier, which is where
      // the wrap below lands. With p = 400 and xf = 100, 350 frames into the loop each side weighs
      // half.
      if (s->position > fade_start && p > xf) {
        const float w = static_cast<float>(std::min(1.0, (s->position - fade_start) / xf));
        float wrapped[2];
        resampler_sample_at(s, s->position - p, wrapped);
        for (int c = 0; c < 2; ++c) value[c] = wrapped[c] * w + value[c] * (1.0f - w);
      }
      s->position += s->step;
      if (s->position >= s->loop_start + p) s->position -= p;
      ++s->stats.stretched_frames;
      ++s->run_length;
      target = 1.0;
    } else {
      // Holds the last value while the gain ramps to 0 over 3 ms, which avoids a click. Before
      // priming that value is 0 and the wait is not counted as an underrun.
      value[0] = s->last[0];
      value[1] = s->last[1];
      if (s->primed && ip + h >= written) ++s->stats.underrun_frames;
    }
    s->last[0] = value[0];
    s->last[1] = value[1];
    if (s->output_gain < target) {
      s->output_gain = std::min(target, s->output_gain + ramp);
    } else if (s->output_gain > target) {
      s->output_gain = std::max(target, s->output_gain - ramp);
    }
    for (int c = 0; c < ch; ++c) out[f * ch + c] = to_sample(static_cast<double>(value[c]) * s->output_gain);
  }
  s->stats.output_frames += static_cast<uint64_t>(frames);
}

}  // namespace tessel
