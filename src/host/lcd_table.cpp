/*
 * Turns guest colours into the RGB24 bytes a chosen screen model would show. LcdTable::build
 * computes one entry for each 15-bit colour, through build_panel for the measured-style panels or
 * build_classic for a fixed mix, and apply then only looks pixels up. Builders and apply share one
 * index layout, red in the low five bits, green in the middle and blue on top, and must change
 * together. The raw model has no table and copies pixels unchanged.
 */
#include "host/lcd_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessel {
namespace {

using Mat3 = double[3][3];

// Divides the adjugate by the determinant, which must not be zero. out must be a different matrix
// from m, as m is still read after out is first written.
void invert(const Mat3 m, Mat3 out) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  const double inv = 1.0 / det;
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * inv;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * inv;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * inv;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * inv;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * inv;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * inv;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * inv;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * inv;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * inv;
}

// out must be neither a nor b, whose elements are read again for later cells.
void multiply(const Mat3 a, const Mat3 b, Mat3 out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// RGB-to-XYZ from chromaticities (SMPTE RP 177).
void rgb_to_xyz(const double prim[3][2], double wx, double wy, Mat3 out) {
  // Each column is one primary's XYZ, scaled to a luminance of 1; y must therefore not be zero.
  Mat3 c;
  for (int k = 0; k < 3; ++k) {
    const double x = prim[k][0], y = prim[k][1];
    c[0][k] = x / y;
    c[1][k] = 1.0;
    c[2][k] = (1.0 - x - y) / y;
  }
  Mat3 ci;
  invert(c, ci);
  const double w[3] = {wx / wy, 1.0, (1.0 - wx - wy) / wy};
  // Strengths of the three primaries that together give the white point, so that input (1, 1, 1)
  // maps exactly to it.
  double s[3];
  for (int i = 0; i < 3; ++i) s[i] = ci[i][0] * w[0] + ci[i][1] * w[1] + ci[i][2] * w[2];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) out[i][k] = c[i][k] * s[k];
}

// A screen's response: exponent decodes a channel to linear light, gain scales that light, lift is
// the light left at black, and primaries holds x and y for red, green and blue in that order.
struct Panel {
  double exponent;
  double gain;
  double lift;
  double primaries[3][2];
};

// Adding 0.5 rounds to the nearest byte: 0.5 gives 128 and 1.0 gives 255.
uint8_t to_byte(double e) { return static_cast<uint8_t>(std::clamp(e, 0.0, 1.0) * 255.0 + 0.5); }

void build_panel(const Panel& p, uint8_t* table) {
  static const double srgb[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
  Mat3 panel_m, srgb_m, srgb_inv, m;
  // Both matrices use the same white point, so equal channels stay equal and greys remain neutral.
  rgb_to_xyz(p.primaries, 0.3127, 0.329, panel_m);
  rgb_to_xyz(srgb, 0.3127, 0.329, srgb_m);
  invert(srgb_m, srgb_inv);
  multiply(srgb_inv, panel_m, m);
  // A channel has only 32 levels, so the power is computed once for each and reused across the
  // table.
  double lin[32];
  for (int v = 0; v < 32; ++v) lin[v] = std::min(1.0, std::pow(v / 31.0, p.exponent) * p.gain);
  for (int index = 0; index < 32768; ++index) {
    const double in[3] = {lin[index & 31], lin[(index >> 5) & 31], lin[(index >> 10) & 31]};
    for (int c = 0; c < 3; ++c) {
      double v = m[c][0] * in[0] + m[c][1] * in[1] + m[c][2] * in[2];
      // Colours outside sRGB come out below 0 or above 1. They are clamped before the lift so that
      // the result stays between lift and 1.
      v = v < 0.0 ? 0.0 : std::min(1.0, v);
      // Squeezes 0..1 into lift..1. With a lift of 0.055 black becomes 0.055, which the sRGB curve
      // below encodes as byte 66.
      v = p.lift + (1.0 - p.lift) * v;
      const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
      table[index * 3 + c] = to_byte(e);
    }
  }
}

void build_classic(uint8_t* table) {
  for (int index = 0; index < 32768; ++index) {
    const double lr = std::pow((index & 31) / 31.0, 4.0);
    const double lg = std::pow(((index >> 5) & 31) / 31.0, 4.0);
    const double lb = std::pow(((index >> 10) & 31) / 31.0, 4.0);
    // Each row adds up to more than 255, so bright colours exceed 1 here. The final factor brings
    // them back into range: full white ends as 252, 238, 242.
    const double rgb[3] = {(255 * lr + 50 * lg + 0 * lb) / 255.0, (10 * lr + 230 * lg + 30 * lb) / 255.0,
                           (50 * lr + 10 * lg + 220 * lb) / 255.0};
    for (int c = 0; c < 3; ++c) table[index * 3 + c] = to_byte(std::pow(rgb[c], 1.0 / 2.2) * 0.9107142857142857);
  }
}

}  // namespace

// Null text matches nothing. A null model is allowed and merely checks the word.
bool parse_screen_mode(const char* text, LcdModel* model) {
  if (text == nullptr) return false;
  static const struct {
    const char* word;
    LcdModel model;
  } kWords[] = {{"raw", LcdModel::raw},
                {"unlit", LcdModel::unlit},
                {"frontlit", LcdModel::frontlit},
                {"backlit", LcdModel::backlit},
                {"classic", LcdModel::classic}};
  for (const auto& w : kWords) {
    if (std::strcmp(text, w.word) == 0) {
      if (model != nullptr) *model = w.model;
      return true;
    }
  }
  return false;
}

LcdTable LcdTable::build(LcdModel model) {
  LcdTable t;
  if (model == LcdModel::raw) return t;
  t.identity = false;
  t.table.resize(32768 * 3);
  // The exponents come to 3.32 for unlit, 2.44 for frontlit and 2.2 for backlit; a higher one
  // darkens the middle tones. Unlit and frontlit share their primaries.
  switch (model) {
    case LcdModel::unlit:
      build_panel({2.2 + 1.6 * 0.7, 0.91, 0.055, {{0.4925, 0.31}, {0.315, 0.4825}, {0.1625, 0.1925}}}, t.table.data());
      break;
    case LcdModel::frontlit:
      build_panel({2.2 + 1.6 * 0.15, 0.91, 0.03, {{0.4925, 0.31}, {0.315, 0.4825}, {0.1625, 0.1925}}}, t.table.data());
      break;
    case LcdModel::backlit:
      build_panel({2.2, 0.935, 0.002, {{0.6191, 0.3454}, {0.3269, 0.6003}, {0.1436, 0.0893}}}, t.table.data());
      break;
    default:
      build_classic(t.table.data());
      break;
  }
  return t;
}

void LcdTable::apply(const uint8_t* src, uint8_t* dst, int width, int height) const {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
  // Widened before multiplying so that a large image does not overflow int.
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // A default-constructed table lands here too. memmove permits overlapping buffers.
  if (identity || table.empty()) {
    if (src != dst) std::memmove(dst, src, pixels * 3);
    return;
  }
  const uint8_t* lut = table.data();
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = src + i * 3;
    // Bytes 255, 128, 8 give 31 + (16 << 5) + (1 << 10) = 1567. The source pixel is fully read
    // before d is written, which is what allows converting in place.
    const unsigned index = ((p[2] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[0] >> 3);
    const uint8_t* e = lut + index * 3;
    uint8_t* d = dst + i * 3;
    d[0] = e[0];
    d[1] = e[1];
    d[2] = e[2];
  }
}

}  // namespace tessel
