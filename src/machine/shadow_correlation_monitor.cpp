/*
 * Judges a predicted stereo signal against two real ones by comparing loudness envelopes instead
 * of raw samples. Each call of update passes one sample to measure, which smooths the four levels,
 * stores a point per 64 samples and, after 1024 points, yields a level ratio and a correlation.
 * Update spends early results on a gain correction, then feeds the rest into counters that switch
 * live on and off. The state lives in the object between calls, so samples must arrive one by one
 * and in order.
 */
#include "machine/shadow_correlation_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace gba {

namespace {

// The follower closes 0.75% of the gap per sample, a time constant of about 133 samples, so an
// envelope point reflects roughly the last two decimation steps.
constexpr float kEnvelopeRate = 0.0075f;
constexpr double kSilence = 0.002;
constexpr uint32_t kWindowStart = 56;            // real window: points 56..1023
constexpr uint32_t kWindow = ShadowCorrelationMonitor::kPoints - kWindowStart;
constexpr uint32_t kDelays = 29;                 // prediction 0, 2, ..., 56 points earlier

double mean(const float* p, uint32_t n) {
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) sum += p[i];
  return sum / n;
}

// Pearson coefficient of two windows; false when either is flat.
bool pearson(const float* x, const float* y, uint32_t n, double* r) {
  // Here n must not be zero, because mean divides by it. On a false return *r keeps its old value.
  const double mx = mean(x, n), my = mean(y, n);
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // Written as a negated "greater than" so that a NaN sum is rejected as well as a flat window.
  if (!(sxx > 1e-12 && syy > 1e-12)) return false;
  *r = sxy / std::sqrt(sxx * syy);
  return true;
}

}  // namespace

// Slides the prediction back two points at a time and keeps the best score. The real window stays
// at points 56..1023; at t = 3 the predicted one starts at 50 and covers 50..1017, so both are 968
// points long at each delay. A is paired with right and B with left, and a flat pair is left out
// of the average.
float ShadowCorrelationMonitor::correlate() const {
  bool scored = false;
  double best = 0.0;
  for (uint32_t t = 0; t < kDelays; ++t) {
    const uint32_t p = kWindowStart - 2 * t;
    double sum = 0.0, r = 0.0;
    int pairs = 0;
    if (pearson(points_a + kWindowStart, points_right + p, kWindow, &r)) {
      sum += r;
      ++pairs;
    }
    if (pearson(points_b + kWindowStart, points_left + p, kWindow, &r)) {
      sum += r;
      ++pairs;
    }
    if (pairs == 0) continue;
    const double score = sum / pairs;
    // The scored flag lets a negative score become the best; starting from 0.0 alone would hide
    // that all delays anticorrelate.
    if (!scored || score > best) best = score;
    scored = true;
  }
  return static_cast<float>(scored ? best : 0.0);
}

ShadowCorrelationMonitor::Measurement ShadowCorrelationMonitor::measure(float a, float b, float right, float left) {
  env_a += (std::fabs(a) - env_a) * kEnvelopeRate;
  env_b += (std::fabs(b) - env_b) * kEnvelopeRate;
  env_right += (std::fabs(right) - env_right) * kEnvelopeRate;
  env_left += (std::fabs(left) - env_left) * kEnvelopeRate;
  Measurement m;
  if (++decimation < kDecimation) return m;
  decimation = 0;
  points_a[point_count] = env_a;
  points_b[point_count] = env_b;
  points_right[point_count] = env_right;
  points_left[point_count] = env_left;
  if (++point_count < kPoints) return m;
  point_count = 0;  // every path below empties the points

  const double ma = mean(points_a, kPoints), mb = mean(points_b, kPoints);
  const double mr = mean(points_right, kPoints), ml = mean(points_left, kPoints);
  const double level = (ma + mb) * 0.5;
  // Near silence the ratio would divide by almost nothing, so the window is dropped and the caller
  // sees no measurement.
  if (level < kSilence) return m;
  m.measured = true;
  m.ratio = static_cast<float>(((ml + mr) * 0.5) / level);
  double spread = 0.0;
  for (uint32_t i = 0; i < kPoints; ++i) {
    const double da = points_a[i] - ma, db = points_b[i] - mb;
    spread += da * da + db * db;
  }
  // Steady real envelopes have no shape to correlate, so they count as a full match and the ratio
  // alone decides.
  m.correlation = spread / kPoints <= 1e-10 ? 1.0f : correlate();
  return m;
}

uint32_t ShadowCorrelationMonitor::update(float a, float b, float right, float left) {
  const Measurement m = measure(a, b, right, left);
  if (!m.measured) return 0;
  const float corr = m.correlation, ratio = m.ratio;

  // Until calibrated, up to six well-correlated but off-level windows are used here and return 0.
  // A ratio of 0.8 would pass as good further down, yet it is taken for calibration first.
  if (!calibrated && calib_count < 6 && corr >= 0.7f && (ratio < 0.85f || ratio > 1.15f) && ratio >= 0.2f &&
      ratio <= 5.0f) {
    // The slot wraps, so from the third ratio on the array holds the latest three.
    calib_ratios[calib_count % 3] = ratio;
    ++calib_count;
    if (calib_count >= 3) {
      const float mean_ratio = (calib_ratios[0] + calib_ratios[1] + calib_ratios[2]) / 3.0f;
      const bool steady = std::all_of(std::begin(calib_ratios), std::end(calib_ratios),
                                      [mean_ratio](float r) { return std::fabs(r / mean_ratio - 1.0f) < 0.1f; });
      if (steady) {
        // The ratio is predicted over real, hence the division: ratios 1.9, 2.0 and 2.1 average
        // 2.0, each lies within 10%, and a gain of 1.0 becomes 0.5.
        gain = std::clamp(gain / mean_ratio, 0.25f, 4.0f);
        calibrated = true;
        bad_windows = 0;
      }
    }
    return 0;
  }

  const bool level_ok = ratio >= 0.55f && ratio <= 1.6f;
  const bool good = corr >= 0.5f && level_ok;
  if (live) {
    if (good) {
      // A good window takes back one bad one, so it takes three more bad than good to revert, not
      // three in a row.
      if (bad_windows > 0) --bad_windows;
    } else if (++bad_windows >= 3) {
      std::snprintf(message, sizeof message,
                    "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                    static_cast<double>(corr), static_cast<double>(ratio));
      live = false;
      good_windows = 0;
      bad_windows = 0;
      ++reverts;
      // Each revert doubles the good windows needed in a row to go live again: 1, 2, 4, 8, then 16
      // at most.
      required_good = std::min<uint32_t>(2 * required_good, 16);
    }
  } else if (good) {
    if (++good_windows >= required_good) {
      live = true;
      bad_windows = 0;
    }
  } else {
    good_windows = 0;
  }
  // Marks a window whose level fits but whose shape does not. The earlier returns of 0 leave the
  // previous value standing.
  poor_plausible = !good && corr < 0.5f && level_ok;
  return good ? 1 : 2;
}

}  // namespace gba
