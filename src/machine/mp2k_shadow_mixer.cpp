/*
 * Re-renders the cartridge driver's voices at the output rate with interpolated samples and
 * smoothed volumes. tick() reads the driver's block from guest memory, and update_channel() turns
 * each channel into a voice with a level for now and one for the next tick. mix_sample() then
 * advances the voices by one output sample per call. Beside that mix it builds a coarser
 * prediction of the driver's own output, which feeds the reverb line and is compared with the FIFO
 * samples; the monitor's gain scales later samples. reset() clears the driver count, so
 * install_drivers() must follow it before tick() does anything.
 */
#include "machine/mp2k_shadow_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byte_codec.h"

namespace gba {

namespace {

constexpr double kOutputRate = 65536.0;
constexpr double kDefaultDriverRate = 13379.0;
constexpr uint32_t kBlockSamples = 64;
constexpr uint32_t kBlockBytes = 33;
constexpr int8_t kDelta[16] = {0, 1, 4, 9, 16, 25, 36, 49, -64, -49, -36, -25, -16, -9, -4, -1};
constexpr float kRampRate = 0.05f;
constexpr float kRampEnd = 1.0f / 65536.0f;
constexpr uint32_t kMaxWaveSize = 0x1000000u;

// Only the targets drop to zero; mix_sample() lets the ramps run down and then switches the voice
// off, so a stopped note tails away instead of being cut.
void fade(ShadowVoice& v) {
  if (!v.active) return;
  v.releasing = true;
  v.volume_right = v.volume_left = v.next_right = v.next_left = 0.0f;
}

}  // namespace

// Addresses are folded onto their region, so 0x0A000000 reads image offset 0 just as 0x08000000
// does. A span that would run past the end of the view gives null; it is not wrapped.
const uint8_t* GuestMemoryViews::span(uint32_t address, uint64_t length) const {
  const uint32_t top = address >> 24;
  const uint8_t* base = nullptr;
  uint64_t size = 0, offset = 0;
  if (top == 2) {
    base = ewram, size = ewram_size, offset = address & 0x3FFFFu;
  } else if (top == 3) {
    base = iwram, size = iwram_size, offset = address & 0x7FFFu;
  } else if (top >= 8 && top <= 13) {
    base = image, size = image_size, offset = address & 0x1FFFFFFu;
  } else {
    return nullptr;
  }
  if (base == nullptr || offset > size || length > size - offset) return nullptr;
  return base + offset;
}

void Mp2kShadowMixer::reset() {
  driver_count = 0;
  sound_info_valid = false;
  ticks = stale_ticks = unsupported_waves = 0;
  for (ShadowVoice& v : voices) v = ShadowVoice{};
  since_tick = 0;
  tick_period = kDefaultTickPeriod;
  last_tick_sample = 0;
  reverb = 0;
  reverb_frames = 7;
  std::fill(std::begin(delay), std::end(delay), Level{});
  delay_write = 0;
  monitor = ShadowCorrelationMonitor{};
  start_mode = 0;
  mode_votes = 0;
  hold_period = kOutputRate / kDefaultDriverRate;
  message_[0] = '\0';
}

void Mp2kShadowMixer::install_drivers(const std::vector<Mp2kDriverRef>& drivers) {
  driver_count = static_cast<uint8_t>(std::min<size_t>(mp2k::kMaxDrivers, drivers.size()));
}

void Mp2kShadowMixer::tick(const GuestMemoryViews& views, uint64_t counter) {
  if (driver_count == 0) return;
  ++ticks;
  const uint64_t elapsed = counter - last_tick_sample;
  // A tick within 64 counts of the last timed one still refreshes the voices but leaves the glide
  // timing alone.
  if (elapsed >= 64) {
    since_tick = 0;
    last_tick_sample = counter;
    tick_period = static_cast<uint32_t>(std::clamp<uint64_t>(elapsed, 256, 8192));
  }
  const uint8_t* ptr = views.span(mp2k::kSoundInfoPtr, 4);
  const uint32_t si = ptr != nullptr ? base::load_le32(ptr) : 0;
  const uint8_t* info = (si >> 24) == 2 || (si >> 24) == 3 ? views.span(si, 80) : nullptr;
  // A stale tick leaves the voices as they were. The zero-rate test also guards the division for
  // hold_period below.
  if (info == nullptr || base::load_le32(info) != mp2k::kIdentRunning || base::load_le32(info + 16) == 0 ||
      base::load_le32(info + 20) == 0) {
    ++stale_ticks;
    return;
  }
  const uint32_t master = (info[7] & 0x0Fu) + 1;
  reverb = info[5] & 0x7F;
  const uint32_t channels = std::clamp<uint32_t>(info[6], 1, mp2k::kMaxChannels);
  reverb_frames = static_cast<uint8_t>(std::clamp<uint32_t>(info[11], 1, 16));
  sound_info_valid = true;
  hold_period = kOutputRate / base::load_le32(info + 20);
  for (uint32_t i = 0; i < mp2k::kMaxChannels; ++i) {
    ShadowVoice& v = voices[i];
    const uint8_t* c = i < channels ? views.span(si + mp2k::kChannelBase + mp2k::kChannelSize * i, 40) : nullptr;
    if (c == nullptr) {
      v.active = false;
      continue;
    }
    update_channel(v, views, c, master, base::load_le32(info + 20));
  }
}

// e is the envelope level after this tick's step and n the one after that, predicted so that the
// mix can glide from e to n. Each early exit either fades the voice or drops it at once.
void Mp2kShadowMixer::update_channel(ShadowVoice& v, const GuestMemoryViews& views, const uint8_t* c,
                                     uint32_t master, uint32_t pcm_freq) {
  const uint32_t status = c[0], type = c[1];
  if ((status & 0xC7u) == 0) return fade(v);
  if ((type & 7u) != 0) {
    v.active = false;
    return;
  }
  if (type & 0x10u) {
    v.active = false;
    ++unsupported_waves;
    return;
  }
  const uint32_t right = c[2], left = c[3], attack = c[4], decay = c[5], sustain = c[6], release = c[7];
  const uint32_t env = c[9], echo_volume = c[12], echo_length = c[13];
  const uint32_t freq = base::load_le32(c + 0x20);
  uint32_t phase = status & 3u;
  uint32_t e = 0, n = 0;
  bool n_given = false;
  if (status & 0x80u) {
    if (status & 0x40u) return fade(v);
    const uint32_t wave = base::load_le32(c + 0x24);
    const uint8_t* header = views.span(wave, 16);
    const uint32_t size = header != nullptr ? base::load_le32(header + 12) : 0;
    const uint32_t loop_start = header != nullptr ? base::load_le32(header + 8) : 0;
    const bool compressed = (type & 0x20u) != 0;
    // 64 samples need 33 bytes and 65 need 34, so a last partial block is charged by its share,
    // not as a whole block.
    const uint64_t bytes = compressed ? (uint64_t{size} * kBlockBytes + 63) / 64 : size;
    if (header == nullptr || size < 1 || size > kMaxWaveSize || loop_start > size ||
        views.span(wave + 16, bytes) == nullptr) {
      ++unsupported_waves;
      return fade(v);
    }
    v.data = wave + 16;
    v.size = size;
    v.loop = (header[3] & 0xC0u) != 0;
    v.loop_start = loop_start;
    v.compressed = compressed;
    v.position = start_mode == 1 ? std::min(base::load_le32(c + 0x18), size) : 0.0;
    // The decoded block belongs to the previous wave and would be replayed if the new one began at
    // the same block number.
    v.block = ShadowVoice::kNoBlock;
    v.releasing = false;
    e = attack;
    phase = attack < 255 ? 3 : 2;
  } else if (status & 0x04u) {
    if (echo_length <= 1) return fade(v);
    e = n = env;
    n_given = true;
  } else if (status & 0x40u) {
    // With env 128, release 200 and echo_volume 20, e is 100 and n is 78; echo_volume is the floor
    // for both.
    e = env * release >> 8;
    if (e > echo_volume) {
      n = std::max(e * release >> 8, echo_volume);
    } else if (echo_volume == 0) {
      return fade(v);
    } else {
      e = echo_volume;
      n = echo_volume;
    }
    n_given = true;
  } else if (phase == 3) {
    e = env + attack;
    if (e >= 255) {
      e = 255;
      phase = 2;
    }
  } else if (phase == 2) {
    e = env * decay >> 8;
    if (e <= sustain) {
      if (sustain == 0) {
        if (echo_volume == 0) return fade(v);
        e = n = echo_volume;
        n_given = true;
      } else {
        e = sustain;
        phase = 1;
      }
    }
  } else {
    e = n = env;
    n_given = true;
  }
  // n follows the phase just reached: env 240 with attack 32 caps at 255 and moves to phase 2,
  // where decay 128 and sustain 64 give n = 127.
  if (!n_given) {
    if (phase == 3) {
      n = std::min<uint32_t>(e + attack, 255);
    } else if (phase == 2) {
      n = std::max(e * decay >> 8, sustain);
    } else {
      n = e;
    }
  }
  v.releasing = false;
  const uint32_t ev = master * e >> 4, nv = master * n >> 4;
  v.volume_right = static_cast<float>(ev * right >> 8) / 256.0f;
  v.volume_left = static_cast<float>(ev * left >> 8) / 256.0f;
  v.next_right = static_cast<float>(nv * right >> 8) / 256.0f;
  v.next_left = static_cast<float>(nv * left >> 8) / 256.0f;
  // Source samples advanced per output sample; type bit 0x08 ignores the channel's own frequency.
  v.step = static_cast<double>((type & 0x08u) ? pcm_freq : freq) / kOutputRate;
  v.active = true;
}

float Mp2kShadowMixer::fetch_sample(ShadowVoice& v, const GuestMemoryViews& views, uint32_t index) {
  if (!v.compressed) {
    const uint8_t* p = views.span(v.data + index, 1);
    return p != nullptr ? static_cast<float>(static_cast<int8_t>(*p)) : 0.0f;
  }
  const uint32_t b = index / kBlockSamples;
  if (b != v.block) {
    const uint8_t* p = views.span(v.data + kBlockBytes * b, kBlockBytes);
    if (p == nullptr) return 0.0f;
    int8_t s = static_cast<int8_t>(p[0]);
    v.decoded[0] = s;
    for (uint32_t m = 1; m < kBlockSamples; ++m) {
      // Sample 1 is the low nibble of byte 1, samples 2 and 3 are the high and low nibbles of byte
      // 2; the high nibble of byte 1 goes unread.
      const uint8_t byte = p[1 + m / 2];
      const uint32_t q = (m & 1u) ? (byte & 0x0Fu) : (byte >> 4);
      // Sums wrap at eight bits, so 120 plus 49 becomes -87.
      s = static_cast<int8_t>(static_cast<uint8_t>(s) + static_cast<uint8_t>(kDelta[q]));
      v.decoded[m] = s;
    }
    v.block = b;
  }
  return static_cast<float>(v.decoded[index % kBlockSamples]);
}

Mp2kShadowMixer::Output Mp2kShadowMixer::mix_sample(const GuestMemoryViews& views, int8_t fifo_a, int8_t fifo_b) {
  Output out;
  const float frac = std::min(1.0f, static_cast<float>(since_tick) / static_cast<float>(tick_period));
  if (since_tick != 0xFFFFFFFFu) ++since_tick;

  float rv = 0.0f;
  if (reverb != 0) {
    const uint64_t n = kDelaySize;
    const uint64_t d = (uint64_t{reverb_frames} * kDefaultTickPeriod) % n;
    const uint64_t j = (delay_write + n - d) % n, k = (j + 1) % n;
    // Four taps times reverb / 512 equal their mean times reverb / 128, so a reverb of 64 returns
    // half the mean, the same on both sides.
    rv = (((delay[j].left + delay[j].right) + delay[k].right) + delay[k].left) *
         (static_cast<float>(reverb) * 0.001953125f);
  }
  float hq_right = rv, hq_left = rv, pred_right = rv, pred_left = rv;
  const float gain = monitor.gain;

  for (ShadowVoice& v : voices) {
    if (!v.active) continue;
    float s = 0.0f;
    bool playing = true;
    if (v.position >= v.size) {
      if (v.loop && v.loop_start < v.size) {
        // With loop_start 100 and size 200, position 250.5 becomes 150.5; keeping the fraction
        // holds the pitch steady across the seam.
        v.position = v.loop_start + std::fmod(v.position - v.loop_start, static_cast<double>(v.size - v.loop_start));
      } else {
        playing = false;
      }
    }
    if (playing) {
      const double old = v.position;
      const uint32_t i = static_cast<uint32_t>(old);
      const float s0 = fetch_sample(v, views, i);
      uint32_t j = i + 1;
      if (j >= v.size) j = v.loop ? v.loop_start : i;
      const float s1 = fetch_sample(v, views, j);
      v.position += v.step;
      s = (s0 + (s1 - s0) * static_cast<float>(old - i)) * (1.0f / 128.0f);
    }
    v.hold_countdown -= 1.0;
    if (v.hold_countdown <= 0.0) {
      v.held = s;
      // Adding the period instead of assigning it carries the fraction over: at 13379 Hz a sample
      // is held for about 4.9 output samples on average.
      v.hold_countdown += hold_period;
    }
    v.ramp_right += (v.volume_right + (v.next_right - v.volume_right) * frac - v.ramp_right) * kRampRate;
    v.ramp_left += (v.volume_left + (v.next_left - v.volume_left) * frac - v.ramp_left) * kRampRate;
    hq_right += v.ramp_right * s * gain;
    hq_left += v.ramp_left * s * gain;
    if (v.releasing) {
      if (v.ramp_right < kRampEnd && v.ramp_left < kRampEnd) {
        v.active = v.releasing = false;
        v.ramp_right = v.ramp_left = 0.0f;
      }
    } else {
      // The prediction takes the held sample and the unsmoothed volume, and leaves out releasing
      // voices.
      pred_right += v.volume_right * v.held * gain;
      pred_left += v.volume_left * v.held * gain;
    }
  }

  // These are the limits of a signed 8-bit sample divided by 128, the scale of the FIFO values
  // compared below.
  pred_right = std::clamp(pred_right, -1.0f, 0.9921875f);
  pred_left = std::clamp(pred_left, -1.0f, 0.9921875f);
  delay[delay_write] = {pred_right, pred_left};
  delay_write = (delay_write + 1) % kDelaySize;

  const uint32_t r = monitor.update(fifo_a / 128.0f, fifo_b / 128.0f, pred_right, pred_left);
  // Two such verdicts without a 1 in between flip start_mode, which decides whether waves started
  // from then on begin at zero or at the channel's count word.
  if (r == 2 && monitor.poor_plausible && !monitor.live) {
    if (++mode_votes >= 2) {
      start_mode ^= 1;
      mode_votes = 0;
    }
  } else if (r == 1) {
    mode_votes = 0;
  }
  if (monitor.message[0] != '\0') {
    // The caller gets a pointer into message_, so the text must be copied before the monitor
    // clears its own; a later message or reset() overwrites it.
    std::memcpy(message_, monitor.message, sizeof message_);
    monitor.clear_message();
    out.message = message_;
  }
  out.left = hq_left * 0.25f;
  out.right = hq_right * 0.25f;
  return out;
}

}  // namespace gba
