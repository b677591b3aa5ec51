/*
 * Turns sound register writes, timer overflows and elapsed guest cycles into 16-bit mono samples.
 * Cycles gather until an event of 1,024 is full; closing it mixes the samples still owed, appends
 * them to the output ring and the history, and starts an empty batch. Most register writes first
 * mix the samples already due, so a change is heard from its own moment on. Timer overflows place
 * FIFO bytes into the per-sample slots that mixing reads, unless a live shadow mixer supplies that
 * part. Consumers drain the ring by its read index. Snapshots are decoded into a separate state,
 * checked, then copied over.
 */
#include "machine/gba_apu.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/byte_codec.h"
#include "base/state_entry.h"
#include "machine/env_switch.h"

namespace gba {

namespace {

// One row per duty code, one entry per step of the waveform. step_tone outputs +volume for a 1 and
// -volume for a 0.
constexpr uint8_t kDuty[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 0},
};

// Scaled in step_noise to guest cycles per LFSR clock: divisor << shift << 2. Code 0 with shift 0
// gives 8 << 2 = 32 cycles, the shortest period.
constexpr uint32_t kNoiseDivisor[8] = {8, 16, 32, 48, 64, 80, 96, 112};

// Wave output scale by volume code (num/den).
constexpr int32_t kWaveNum[4] = {0, 1, 1, 1};
// Code 0 mutes through its zero numerator; codes 1, 2 and 3 give full, half and quarter level.
constexpr int32_t kWaveDen[4] = {1, 1, 2, 4};
// PSG master scale by psg_volume (num/den).
constexpr int32_t kPsgNum[4] = {1, 1, 1, 0};
// Codes 0, 1 and 2 give a quarter, half and full level; code 3 mutes, with a denominator of 1 so
// the division stays defined.
constexpr int32_t kPsgDen[4] = {4, 2, 1, 1};

// Largest freq_timer values a running unit can hold: below the longest period.
constexpr uint32_t kToneTimerMax = 2048u * 16u;
constexpr uint32_t kWaveTimerMax = 2048u * 8u;
// Divisor 112 at the largest shift, 15: 14,680,064 cycles, which still leaves ample room in 32
// bits for adding one sample's cycles.
constexpr uint32_t kNoiseTimerMax = 112u << 15 << 2;

// The range is symmetric: clamp_sample yields -32,767 at the lowest, not -32,768.
constexpr int32_t kSampleMax = 32767;

inline int32_t clamp_sample(int32_t v) { return std::clamp(v, -kSampleMax, kSampleMax); }

// Float to int with NaN -> 0 and saturation at +-limit before conversion.
inline int32_t float_to_int_sat(float v, float limit) {
  // NaN is the one value unequal to itself. It has to go before the cast, because converting it to
  // an integer is undefined.
  if (!(v == v)) return 0;
  v = std::clamp(v, -limit, limit);
  return static_cast<int32_t>(v);
}

// Runs once per output sample, so time is counted in samples: rate >> 6 of them make 1/64 s. At
// 32,768 Hz with period 3 the volume moves one step every 512 * 3 = 1,536 samples. It stops at 0
// or 15 without wrapping, and period 0 freezes both volume and timer.
void step_envelope(uint8_t& volume, uint32_t& timer, uint8_t period, bool increase,
                   uint32_t rate) {
  if (period == 0) return;
  ++timer;
  if (timer >= (rate >> 6) * period) {
    timer = 0;
    if (increase) {
      if (volume < 15) ++volume;
    } else if (volume > 0) {
      --volume;
    }
  }
}

// Counts length down once per 1/256 s, which is 128 samples at 32,768 Hz. The channel is switched
// off only on the step from 1 to 0, so a length already at 0 changes nothing. Len is a template
// parameter because the wave channel's length reaches 256 and needs 16 bits, while the others fit
// in 8.
template <typename Len>
void step_length(bool& enabled, Len& length, uint32_t& timer, bool length_enable, uint32_t rate) {
  if (!length_enable) return;
  ++timer;
  if (timer >= (rate >> 8)) {
    timer = 0;
    if (length > 0) {
      --length;
      if (length == 0) enabled = false;
    }
  }
}

// Advances one tone channel by one output sample and returns +volume or -volume, or 0 when off. A
// duty step lasts (2048 - frequency) * 16 cycles: frequency 1792 gives 4,096 cycles, so eight
// steps take 32,768 cycles, a 512 Hz tone. The mask keeps the period at 16 or more, so the
// divisions below cannot meet zero.
int32_t step_tone(GbaApu::ToneChannel& t, bool sweep, uint32_t cps, uint32_t rate) {
  if (!t.enabled) return 0;
  const uint32_t period = (2048u - (t.frequency & 0x7FFu)) * 16u;
  t.freq_timer += cps;
  if (t.freq_timer >= period) {
    // Several duty steps can fit in one sample. At frequency 2047 and 512 cycles per sample, 32
    // steps pass and the position ends where it began. The remainder stays in the timer, so the
    // pitch does not drift.
    const uint32_t steps = t.freq_timer / period;
    t.freq_timer -= steps * period;
    t.duty_step = static_cast<uint8_t>((t.duty_step + (steps & 7u)) & 7u);
  }
  step_envelope(t.volume, t.env_timer, t.env_period, t.env_increase, rate);
  step_length(t.enabled, t.length, t.length_timer, t.length_enable, rate);
  // The sweep runs every sweep_period / 128 s and moves the frequency by itself shifted right.
  // With 1024 and shift 2 the change is 256, giving 1280 upwards or 768 downwards. A rise beyond
  // 2047 switches the channel off and leaves the frequency as it was.
  if (sweep && t.sweep_period != 0) {
    ++t.sweep_timer;
    if (t.sweep_timer >= (rate >> 7) * t.sweep_period) {
      t.sweep_timer = 0;
      const uint32_t f = t.frequency & 0x7FFu;
      const uint32_t d = f >> (t.sweep_shift & 7u);
      if (!t.sweep_negate) {
        if (f + d > 0x7FFu) {
          t.enabled = false;
        } else {
          t.frequency = static_cast<uint16_t>(f + d);
        }
      } else if (d <= f) {
        t.frequency = static_cast<uint16_t>(f - d);
      }
    }
  }
  // Checked again because the length counter or the sweep may have ended the channel during this
  // very sample.
  if (!t.enabled) return 0;
  const int32_t v = t.volume;
  return kDuty[t.duty & 3][t.duty_step & 7] ? v : -v;
}

int32_t step_wave(GbaApu::WaveChannel& w, uint32_t cps, uint32_t rate) {
  if (!w.enabled || !w.dac_enable) return 0;
  const uint32_t period = (2048u - (w.frequency & 0x7FFu)) * 8u;
  w.freq_timer += cps;
  if (w.freq_timer >= period) {
    const uint32_t steps = w.freq_timer / period;
    w.freq_timer -= steps * period;
    // With one bank the position wraps at 32 samples; with two it runs through all 64, crossing
    // from the selected bank into the other.
    const uint32_t size = w.two_banks ? 64u : 32u;
    w.position = static_cast<uint8_t>((w.position + steps % size) % size);
  }
  step_length(w.enabled, w.length, w.length_timer, w.length_enable, rate);
  if (!w.enabled) return 0;
  // Bank 0 starts at nibble 0 and bank 1 at nibble 32, modulo 64. Position 5 in bank 1 reads
  // nibble 37, the low half of byte 18. The mask also keeps the index inside wave_ram when the
  // position runs past 31 in two-bank mode.
  const uint32_t idx = (w.position + 64u - 32u * (w.bank & 1u)) & 63u;
  const uint8_t byte = w.wave_ram[idx / 2];
  const int32_t nibble = (idx & 1u) ? (byte & 0x0F) : (byte >> 4);
  // Centres the 4-bit value around zero: 0..15 becomes -15..15 in steps of 2.
  const int32_t raw = 2 * nibble - 15;
  // The 75% setting overrides the volume code, even code 0. A peak of 15 becomes 45 / 4 = 11.
  if (w.force_75) return raw * 3 / 4;
  const uint32_t code = w.volume_code & 3u;
  return raw * kWaveNum[code] / kWaveDen[code];
}

// Advances the noise channel by one output sample. The LFSR is clocked once per elapsed period,
// and its low bit then picks the sign of the volume.
int32_t step_noise(GbaApu::NoiseChannel& n, uint32_t cps, uint32_t rate) {
  if (!n.enabled) return 0;
  const uint32_t period = kNoiseDivisor[n.divisor_code & 7u] << (n.shift & 15u) << 2;
  n.freq_timer += cps;
  if (n.freq_timer >= period) {
    uint32_t clocks = n.freq_timer / period;
    n.freq_timer -= clocks * period;
    // Once the bits from outside the loop have shifted out, the register repeats
    // every 32,767 clocks (127 in 7-bit mode), so long runs are cut short exactly.
    constexpr uint32_t kSettle = 16;
    // One call can owe a great many clocks: a register write may shorten the period while the
    // timer still holds cycles gathered under a long one. In 7-bit mode 1,000 clocks become 16
    // plus 984 % 127 = 95, which reaches the same register value.
    const uint32_t cycle = n.narrow ? 127u : 32767u;
    uint32_t lfsr = n.lfsr;
    auto clock = [&](uint32_t count) {
      while (count-- > 0) {
        // Bits 0 and 1 are XORed, the register shifts right, and the result enters at bit 14.
        // Narrow mode also writes it to bit 6, which shortens the cycle. From 0x7FFF the feedback
        // is 0, so the next value is 0x3FFF, or 0x3FBF in narrow mode.
        const uint32_t fb = (lfsr ^ (lfsr >> 1)) & 1u;
        lfsr = (lfsr >> 1) | (fb << 14);
        if (n.narrow) lfsr = (lfsr & ~0x40u) | (fb << 6);
      }
    };
    if (clocks > kSettle + cycle) {
      clock(kSettle);
      clocks = (clocks - kSettle) % cycle;
    }
    clock(clocks);
    n.lfsr = static_cast<uint16_t>(lfsr);
  }
  step_envelope(n.volume, n.env_timer, n.env_period, n.env_increase, rate);
  step_length(n.enabled, n.length, n.length_timer, n.length_enable, rate);
  if (!n.enabled) return 0;
  const int32_t v = n.volume;
  return (n.lfsr & 1u) ? -v : v;
}

// Applies the trigger bit: the channel starts at the first duty step with all its timers cleared
// and its volume back at the initial level. A length that ran out is reloaded to 64; one still
// counting is kept.
void restart_tone(GbaApu::ToneChannel& t) {
  t.enabled = true;
  if (t.length == 0) t.length = 64;
  t.volume = t.env_initial;
  t.freq_timer = 0;
  t.duty_step = 0;
  t.env_timer = 0;
  t.length_timer = 0;
  t.sweep_timer = 0;
  // Initial volume 0 with a falling envelope could produce nothing but silence, so the trigger
  // leaves the channel off.
  if (t.env_initial == 0 && !t.env_increase) t.enabled = false;
}

// Shared by both tone channels. reg is the position 0..3 within a channel's registers, since the
// two channels sit at different offsets; write_u8 does the mapping and handles the sweep register
// itself.
void write_tone_reg(GbaApu::ToneChannel& t, uint32_t reg, uint8_t v) {
  switch (reg) {
    case 0:  // duty / length
      t.duty = static_cast<uint8_t>(v >> 6);
      // The register holds the elapsed part, so 0 means 64 ticks and 63 means 1. The stored length
      // is therefore at least 1.
      t.length = static_cast<uint8_t>(64 - (v & 0x3F));
      break;
    case 1:  // envelope
      t.env_period = v & 7;
      t.env_increase = (v & 8) != 0;
      // The initial level reaches the audible volume at the next trigger, whereas the period and
      // direction above act on a running envelope at once.
      t.env_initial = static_cast<uint8_t>(v >> 4);
      break;
    case 2:
      t.frequency = static_cast<uint16_t>((t.frequency & 0x700) | v);
      break;
    case 3:
      t.frequency = static_cast<uint16_t>((t.frequency & 0xFF) | ((v & 7) << 8));
      t.length_enable = (v & 0x40) != 0;
      if (v & 0x80) restart_tone(t);
      break;
    default:
      break;
  }
}

// Bounds for tone fields coming from a snapshot, matching the masks that write_tone_reg applies
// and the longest period that step_tone can count.
bool tone_valid(const GbaApu::ToneChannel& t) {
  return t.duty <= 3 && t.duty_step <= 7 && t.frequency <= 0x7FF && t.sweep_shift <= 7 &&
         t.freq_timer <= kToneTimerMax;
}

}  // namespace

bool fifo_trace_enabled() {
  // Initialised by the first call, so changing the variable later in the process has no effect.
  static const bool on = env_flag("TESSEL_AUDIO_FIFO_TRACE");
  TESSEL_PROCESS_LIFETIME(on, "environment switch, read once and cached for the process");
  return on;
}

// The buffers get their fixed sizes before reset, which clears the ring in place and does not
// resize it. The shadow object must exist from here on, because the shadow methods use the pointer
// without testing it.
GbaApu::GbaApu() {
  output.samples.assign(kRingSize, 0);
  output.tags.assign(kRingSize, 0);
  history.assign(kHistorySize, HistoryEntry{});
  shadow = std::make_unique<Mp2kShadowMixer>();
  reset();
}

GbaApu::~GbaApu() = default;

void GbaApu::reset() {
  tone1 = ToneChannel{};
  tone1.duty = 2;
  tone1.length = 64;
  tone2 = tone1;
  wave = WaveChannel{};
  wave.length = 256;
  noise = NoiseChannel{};
  noise.length = 64;
  // The register must not be zero: its feedback would then stay 0 and the noise would never
  // change.
  noise.lfsr = 0x7FFF;
  master_enable = false;
  left_volume = 7;
  right_volume = 7;
  ch1_left = ch1_right = ch2_left = ch2_right = false;
  ch3_left = ch3_right = ch4_left = ch4_right = false;
  psg_volume = 1;
  fifo_a = SoundFifo{};
  fifo_b = SoundFifo{};
  a_left = a_right = a_timer1 = a_full = false;
  b_left = b_right = b_timer1 = b_full = false;
  // The two top bits of 0x200 are 0, which stands for 512 cycles per sample. The period is set
  // directly below because reset does not go through update_bias, so the two values must be kept
  // in agreement.
  soundbias = 0x200;
  cycles_per_sample = 512;
  // Starts with a full event, so the first advance closes one, even when it adds no cycles.
  cycle_accumulator = kEventCycles;
  output.write = 0;
  output.read = 0;
  samples_generated = 0;
  batch_fill = 0;
  std::fill(std::begin(batch_samples), std::end(batch_samples), int16_t{0});
  std::fill(std::begin(batch_tags), std::end(batch_tags), uint8_t{0});
  lowpass_state = LowpassState{};
  fifo_trace_write = 0;
  fifo_trace_count = 0;
  std::fill(output.samples.begin(), output.samples.end(), int16_t{0});
}

// --- registers ---

void GbaApu::write_u8(uint32_t offset, uint8_t v) {
  // Samples whose time has passed are mixed with the old settings before the write lands. Offsets
  // 0x82 and 0x83 skip this, so new values there also apply to samples that are due but not mixed
  // yet.
  if (offset != 0x82 && offset != 0x83) catch_up();
  switch (offset) {
    case 0x60:
      tone1.sweep_shift = v & 7;
      tone1.sweep_negate = (v & 8) != 0;
      tone1.sweep_period = (v >> 4) & 7;
      return;
    case 0x62: case 0x63: case 0x64: case 0x65:
      write_tone_reg(tone1, offset - 0x62, v);
      return;
    case 0x68: case 0x69:
      write_tone_reg(tone2, offset - 0x68, v);
      return;
    case 0x6C: case 0x6D:
      // Tone 2 has a gap in its offsets: 0x68 and 0x69 are its registers 0 and 1, while 0x6C and
      // 0x6D map to 2 and 3.
      write_tone_reg(tone2, offset - 0x6C + 2, v);
      return;
    case 0x70:
      wave.two_banks = (v & 0x20) != 0;
      wave.bank = (v >> 6) & 1;
      wave.dac_enable = (v & 0x80) != 0;
      // Switching the DAC off stops the channel at once. Switching it on again does not resume it;
      // that takes a new trigger through 0x75.
      if (!wave.dac_enable) wave.enabled = false;
      return;
    case 0x72:
      // 0 gives the longest length, 256, which is why the field is 16 bits wide; 255 gives 1.
      wave.length = static_cast<uint16_t>(256 - v);
      return;
    case 0x73:
      wave.volume_code = (v >> 5) & 3;
      wave.force_75 = (v & 0x80) != 0;
      return;
    case 0x74:
      wave.frequency = static_cast<uint16_t>((wave.frequency & 0x700) | v);
      return;
    case 0x75:
      wave.frequency = static_cast<uint16_t>((wave.frequency & 0xFF) | ((v & 7) << 8));
      wave.length_enable = (v & 0x40) != 0;
      if (v & 0x80) {
        if (wave.dac_enable) {
          wave.enabled = true;
          if (wave.length == 0) wave.length = 256;
          wave.position = 0;
          wave.freq_timer = 0;
          wave.length_timer = 0;
        } else {
          wave.enabled = false;
        }
      }
      return;
    case 0x78:
      noise.length = static_cast<uint8_t>(64 - (v & 0x3F));
      return;
    case 0x79:
      noise.env_period = v & 7;
      noise.env_increase = (v & 8) != 0;
      noise.env_initial = static_cast<uint8_t>(v >> 4);
      return;
    case 0x7C:
      // The timer is left alone here, so cycles gathered under the old period count towards the
      // new one.
      noise.divisor_code = v & 7;
      noise.narrow = (v & 8) != 0;
      noise.shift = static_cast<uint8_t>(v >> 4);
      return;
    case 0x7D:
      noise.length_enable = (v & 0x40) != 0;
      if (v & 0x80) {
        noise.enabled = true;
        if (noise.length == 0) noise.length = 64;
        noise.volume = noise.env_initial;
        // Every trigger reseeds the register, so the noise sequence starts from the same point
        // each time.
        noise.lfsr = 0x7FFF;
        noise.freq_timer = 0;
        noise.env_timer = 0;
        noise.length_timer = 0;
        if (noise.env_initial == 0 && !noise.env_increase) noise.enabled = false;
      }
      return;
    case 0x80:
      right_volume = v & 7;
      left_volume = (v >> 4) & 7;
      return;
    case 0x81:
      ch1_right = v & 0x01; ch2_right = v & 0x02; ch3_right = v & 0x04; ch4_right = v & 0x08;
      ch1_left = v & 0x10; ch2_left = v & 0x20; ch3_left = v & 0x40; ch4_left = v & 0x80;
      return;
    case 0x82:
      psg_volume = v & 3;
      a_full = (v & 4) != 0;
      b_full = (v & 8) != 0;
      return;
    case 0x83:
      a_right = v & 0x01;
      a_left = v & 0x02;
      a_timer1 = v & 0x04;
      // Bit 3 empties FIFO A's queue, and bit 7 does the same for B below. The word being played
      // and the filled sample slots stay, so up to four bytes can still come out after the reset.
      if (v & 0x08) fifo_a.write = fifo_a.read = fifo_a.count = 0;
      b_right = v & 0x10;
      b_left = v & 0x20;
      b_timer1 = v & 0x40;
      if (v & 0x80) fifo_b.write = fifo_b.read = fifo_b.count = 0;
      return;
    case 0x84:
      master_enable = (v & 0x80) != 0;
      // Master off drops the four channel enables, so each channel needs a fresh trigger after
      // master comes back on. Their other settings survive.
      if (!master_enable) tone1.enabled = tone2.enabled = wave.enabled = noise.enabled = false;
      return;
    case 0x88:
      soundbias = static_cast<uint16_t>((soundbias & 0xFF00) | v);
      update_bias();
      return;
    case 0x89:
      soundbias = static_cast<uint16_t>((soundbias & 0x00FF) | (v << 8));
      update_bias();
      return;
    default:
      if (offset >= 0x90 && offset <= 0x9F) {
        // Writes go to the bank that is not selected for playback, so a program can refill it
        // while the other plays. With bank 0 selected, offset 0x93 lands in byte 19, and step_wave
        // starts from bytes 0 to 15.
        const uint32_t idx = (offset - 0x90) + (wave.bank == 1 ? 0u : 16u);
        wave.wave_ram[idx] = v;
      }
      return;
  }
}

void GbaApu::write_u16(uint32_t offset, uint16_t value) {
  // The low byte goes first so that a trigger bit in the high byte acts after the low half of the
  // same register is stored. write_u32 keeps the same ascending order.
  write_u8(offset, static_cast<uint8_t>(value));
  write_u8(offset + 1, static_cast<uint8_t>(value >> 8));
}

void GbaApu::write_u32(uint32_t offset, uint32_t value) {
  if (offset == 0xA0) {
    push_fifo(0, value);
    return;
  }
  if (offset == 0xA4) {
    push_fifo(1, value);
    return;
  }
  for (uint32_t i = 0; i < 4; ++i) write_u8(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

void GbaApu::push_fifo(uint32_t fifo, uint32_t word) {
  SoundFifo& f = fifo_ref(fifo);
  f.buffer[f.write & 7] = word;
  f.write = static_cast<uint8_t>((f.write + 1) & 7);
  // In a full queue write and read point at the same slot, so the new word has just replaced the
  // oldest one. Moving read on makes the next oldest the front, and the count stays at 8.
  if (f.count >= 8) {
    f.count = 8;
    f.read = static_cast<uint8_t>((f.read + 1) & 7);
  } else {
    ++f.count;
  }
}

// The top two bits halve the period from 512 down to 64 cycles. 0x4200 selects 1, giving 256
// cycles per sample or 65,536 Hz.
void GbaApu::update_bias() { cycles_per_sample = 512u >> (soundbias >> 14); }

// --- timing ---

void GbaApu::catch_up() {
  // Counts the samples fully elapsed in this event: 700 cycles at 512 per sample make 1.
  // batch_fill remembers how many are done, so repeated calls do not step the channels twice.
  const uint32_t n = std::min(samples_per_event(), cycle_accumulator / cycles_per_sample);
  while (batch_fill < n) mix_sample(batch_fill++);
}

void GbaApu::advance_closing(uint32_t cycles) {
  // Summed in 64 bits because a large step could wrap 32. An accumulator of 900 plus 1,300 cycles
  // closes two events and leaves 152.
  uint64_t acc = uint64_t{cycle_accumulator} + cycles;
  while (acc >= kEventCycles) {
    acc -= kEventCycles;
    close_event();
  }
  cycle_accumulator = static_cast<uint32_t>(acc);
}

// Completes the current batch, copies it to the ring and history, then prepares the FIFO slots for
// the next event. The indices are worked on as locals and stored back once at the end.
void GbaApu::close_event() {
  const uint32_t n = samples_per_event();
  // With master enable off and no shadow stepping, the samples not mixed yet are silence.
  uint32_t mixed = n;
  if (master_enable || (shadow_armed && rate() == 65536)) {
    for (uint32_t k = batch_fill; k < n; ++k) mix_sample(k);
  } else if (batch_fill < n) {
    mixed = batch_fill;
    // mix_sample would have cleared this for every silent sample, so skipping those calls must
    // clear it here to leave the filter in the same state.
    lowpass_state.primed = false;
  }
  const uint8_t quiet_tag = static_cast<uint8_t>((soundbias >> 14) + 1);
  int16_t* const samples = output.samples.data();
  uint8_t* const tags = output.tags.data();
  HistoryEntry* const hist = history.data();
  uint64_t w = output.write;
  uint64_t r = output.read;
  uint64_t g = samples_generated;
  uint32_t k = 0;
  for (; k < mixed; ++k, ++g) {
    hist[g % kHistorySize] = batch_history[k];
    samples[w] = batch_samples[k];
    tags[w] = batch_tags[k];
    w = (w + 1) % kRingSize;
    // Equal indices mean an empty ring, so when write catches up with read the oldest sample is
    // dropped to keep the two apart.
    if (w == r) r = (r + 1) % kRingSize;
  }
  // The two silent samples of an event at 32,768 Hz with no ring or history
  // wrap among them, at once: the ring keeps at most kRingSize - 1, dropping
  // the oldest.
  if (n - k == 2 && w + 2 < kRingSize && g % kHistorySize + 2 <= kHistorySize) {
    // Has to be worked out before write moves. With 16,382 samples queued, two more would make the
    // indices meet, so read is put just past the new write position and 16,383 remain.
    const bool full = (w + kRingSize - r) % kRingSize + 2 >= kRingSize;
    batch_samples[k] = 0;
    batch_samples[k + 1] = 0;
    hist[g % kHistorySize] = HistoryEntry{};
    hist[g % kHistorySize + 1] = HistoryEntry{};
    samples[w] = 0;
    samples[w + 1] = 0;
    tags[w] = quiet_tag;
    tags[w + 1] = quiet_tag;
    w += 2;
    g += 2;
    k = n;
    if (full) r = (w + 1) % kRingSize;
  }
  for (; k < n; ++k, ++g) {
    batch_samples[k] = 0;
    hist[g % kHistorySize] = HistoryEntry{};
    samples[w] = 0;
    tags[w] = quiet_tag;
    w = (w + 1) % kRingSize;
    if (w == r) r = (r + 1) % kRingSize;
  }
  output.write = w;
  output.read = r;
  samples_generated = g;
  batch_fill = 0;
  // A FIFO level holds until the next pop, and pop_fifo fills slots only from its own moment on.
  // The last level is therefore spread over all 16 slots, which also covers a change of sampling
  // rate during the next event.
  const int8_t last_a = fifo_a.samples[n - 1];
  const int8_t last_b = fifo_b.samples[n - 1];
  std::memset(fifo_a.samples, static_cast<uint8_t>(last_a), sizeof fifo_a.samples);
  std::memset(fifo_b.samples, static_cast<uint8_t>(last_b), sizeof fifo_b.samples);
}

// --- FIFOs ---

bool GbaApu::fifo_needs_refill(uint32_t fifo) const {
  return (fifo == 0 ? fifo_a : fifo_b).count < 4;
}

uint32_t GbaApu::on_timer_overflow(uint32_t timer) {
  uint32_t refill = 0;
  if ((a_timer1 ? 1u : 0u) == timer) {
    // Asked before the pop: when a pop takes the count from 4 to 3, the refill is reported at the
    // next overflow of that timer.
    if (fifo_needs_refill(0)) refill |= 1u;
    pop_fifo(0);
  }
  if ((b_timer1 ? 1u : 0u) == timer) {
    if (fifo_needs_refill(1)) refill |= 2u;
    pop_fifo(1);
  }
  return refill;
}

// Plays one byte, lowest first, fetching a new word once the previous four bytes are spent. Each
// pop shifts the word by 8, so after four it is 0, and a FIFO that has run dry outputs silence.
void GbaApu::pop_fifo(uint32_t fifo) {
  SoundFifo& f = fifo_ref(fifo);
  if (f.bytes_remaining == 0 && f.count > 0) {
    f.shift_word = f.buffer[f.read & 7];
    f.read = static_cast<uint8_t>((f.read + 1) & 7);
    --f.count;
    f.bytes_remaining = 4;
  }
  const int8_t s = static_cast<int8_t>(f.shift_word & 0xFF);
  const uint32_t until = cycles_until_event();
  const uint32_t slots = samples_per_event();
  // Rounds up so that the sample in progress takes the new byte too. With 700 cycles elapsed at
  // 256 per sample, 324 remain, so n = 2 and slots 2 and 3 of 4 are filled. Slots 0 and 1 are the
  // ones catch_up counts as due, and they keep the earlier level.
  const uint32_t n = std::min(slots, (until + cycles_per_sample - 1) / cycles_per_sample);
  const uint32_t start = slots - n;
  for (uint32_t i = start; i < slots; ++i) f.samples[i] = s;
  if (fifo_trace_enabled()) {
    if (!fifo_trace) fifo_trace = std::make_unique<FifoTraceEntry[]>(kTraceSize);
    FifoTraceEntry& e = fifo_trace[fifo_trace_write];
    // samples_generated moves only when an event closes, so base + start is the absolute number of
    // the first sample this pop affects, in the numbering read_history uses.
    e.base = samples_generated;
    e.fifo = static_cast<uint8_t>(fifo == 0 ? 0 : 1);
    e.until = until;
    e.start = start;
    e.slots = slots;
    // count is taken after any word was fetched, while remaining still includes the byte being
    // played.
    e.count = f.count;
    e.remaining = f.bytes_remaining;
    e.sample = s;
    fifo_trace_write = (fifo_trace_write + 1) % kTraceSize;
    if (fifo_trace_count < kTraceSize) ++fifo_trace_count;
  }
  if (f.bytes_remaining > 0) {
    f.shift_word >>= 8;
    --f.bytes_remaining;
  }
}

// --- mixing ---

void GbaApu::mix_sample(uint32_t k) {
  // The shadow steps first because its result decides whether synth_sample adds the FIFO samples;
  // otherwise DirectSound would be heard twice.
  bool live = false;
  float left = 0.0f, right = 0.0f;
  if (shadow_armed && rate() == 65536) {
    live = shadow_step(k, &left, &right);
    // The clock advances for every sample mixed while armed, live or not, since mp2k_shadow_tick
    // passes it on as the position of a driver tick.
    ++shadow_sample_clock;
    ++shadow_armed_samples;
    if (live) ++shadow_live_samples;
  }
  int32_t s = synth_sample(k, !live);
  // Master enable off silences everything, the shadow's DirectSound rendering too.
  if (live && master_enable) {
    // Puts a shadow level on the scale of a FIFO byte: 0.125 * 512 equals a byte of 64. The
    // factors 4 and 2 are the full and half volumes that synth_sample uses.
    const float a_scale = 512.0f * (a_full ? 4.0f : 2.0f);
    const float b_scale = 512.0f * (b_full ? 4.0f : 2.0f);
    // FIFO A's switches gate the shadow's right output and FIFO B's gate its left one. The result
    // is mono, so the sides are simply added.
    const float a_r = a_right ? right * a_scale : 0.0f;
    const float a_l = a_left ? right * a_scale : 0.0f;
    const float b_r = b_right ? left * b_scale : 0.0f;
    const float b_l = b_left ? left * b_scale : 0.0f;
    const float t = (b_r + a_r) + (b_l + a_l);
    // 24 times the sum of both sides matches the half sum times 48 in synth_sample. The limit of
    // 65,534 cannot alter the clamped result, since even -32,767 + 65,534 reaches the top of the
    // range.
    s = clamp_sample(lowpass(s) + float_to_int_sat(24.0f * t, 65534.0f));
  } else {
    // Forgets the filter history, so the next live sample seeds it afresh instead of blending in
    // old audio.
    lowpass_state.primed = false;
  }
  batch_samples[k] = static_cast<int16_t>(s);
  batch_tags[k] = static_cast<uint8_t>((soundbias >> 14) + 1);
  batch_history[k].mixed = static_cast<int16_t>(s);
}

// Produces the sample from the channels and, when ds is set, from the FIFO slots, recording each
// contribution. With master off no channel is stepped, so their timers and lengths stand still.
int32_t GbaApu::synth_sample(uint32_t k, bool ds) {
  HistoryEntry& h = batch_history[k];
  if (!master_enable) {
    h = HistoryEntry{};
    return 0;
  }
  const uint32_t cps = cycles_per_sample;
  const uint32_t r = rate();
  // All four channels advance even when routed nowhere, so switching a route on later finds them
  // at the right phase, level and length.
  const int32_t c1 = step_tone(tone1, true, cps, r);
  const int32_t c2 = step_tone(tone2, false, cps, r);
  const int32_t c3 = step_wave(wave, cps, r);
  const int32_t c4 = step_noise(noise, cps, r);

  int32_t sum = 0;
  // The output is mono: a channel counts once whether it is routed to one side or to both.
  if (ch1_left || ch1_right) sum += c1;
  if (ch2_left || ch2_right) sum += c2;
  if (ch3_left || ch3_right) sum += c3;
  if (ch4_left || ch4_right) sum += c4;
  const uint32_t pv = psg_volume & 3u;
  // The division comes before the factor 600, so the PSG part moves in steps of 600. A sum of 30
  // at volumes 7 and 7 with code 1 gives 30 * 14 / 14 / 2 = 15, hence 9,000.
  int32_t out = sum * (left_volume + right_volume) / 14 * kPsgNum[pv] / kPsgDen[pv] * 600;

  int32_t da = 0, db = 0;
  if (ds) {
    da = fifo_a.samples[k];
    db = fifo_b.samples[k];
    const int32_t a = da * (a_full ? 4 : 2);
    const int32_t b = db * (b_full ? 4 : 2);
    const int32_t l = (a_left ? a : 0) + (b_left ? b : 0);
    const int32_t rr = (a_right ? a : 0) + (b_right ? b : 0);
    // A byte of 100 at full volume is 400 per side. Routed to both sides it adds 400 * 48 =
    // 19,200; to one side, 9,600.
    out += (l + rr) / 2 * 48;
  }
  h.ch1 = static_cast<int16_t>(c1);
  h.ch2 = static_cast<int16_t>(c2);
  h.ch3 = static_cast<int16_t>(c3);
  h.ch4 = static_cast<int16_t>(c4);
  h.direct_a = static_cast<int16_t>(da);
  h.direct_b = static_cast<int16_t>(db);
  return clamp_sample(out);
}

int16_t GbaApu::lowpass(int32_t x) {
  LowpassState& f = lowpass_state;
  const uint32_t r = rate();
  // Coefficients are rebuilt only when the rate changes. w0 is 2 * pi * 8000 / rate, about 0.767
  // at 65,536 Hz, and dividing by a0 gives a constant input a gain of 1.
  if (f.rate != r) {
    f.rate = r;
    const float w0 = 50265.484f / static_cast<float>(r);
    const float alpha = std::sin(w0) / 1.4142135f;
    const float cw = std::cos(w0);
    const float a0 = 1.0f + alpha;
    f.b0 = (1.0f - cw) / 2.0f / a0;
    f.b2 = f.b0;
    f.b1 = (1.0f - cw) / a0;
    f.a1 = -2.0f * cw / a0;
    f.a2 = (1.0f - alpha) / a0;
    f.primed = false;
  }
  const float xf = static_cast<float>(x);
  if (!f.primed) {
    // Fills the history as if the input had held this value for ever. With unit gain the first
    // output then equals the input, so there is no start-up click.
    f.x1 = f.x2 = f.y1 = f.y2 = xf;
    f.primed = true;
  }
  float y = f.b0 * xf + f.b1 * f.x1 + f.b2 * f.x2 - f.a1 * f.y1 - f.a2 * f.y2;
  // A non-finite value kept in y1 would spoil every later output, so the history is abandoned and
  // reseeded by the next sample.
  if (!std::isfinite(y)) {
    f.primed = false;
    return 0;
  }
  f.x2 = f.x1;
  f.x1 = xf;
  f.y2 = f.y1;
  // Stored before the clamp, so limiting the output does not disturb the filter's own state.
  f.y1 = y;
  y = std::clamp(y, -32767.0f, 32767.0f);
  return static_cast<int16_t>(std::lround(y));
}

// --- output ---

size_t GbaApu::pull_samples(int16_t* dst, size_t max, uint32_t* rate_out) {
  // Skips samples without a known rate, such as those load_checked puts in the ring. This happens
  // before the argument checks, so read can move even when 0 is returned.
  while (output.read != output.write && output.tags[output.read] == 0)
    output.read = (output.read + 1) % kRingSize;
  if (max == 0 || output.read == output.write || dst == nullptr) return 0;
  const uint8_t t = output.tags[output.read];
  if (rate_out) *rate_out = 32768u << ((t - 1) & 3);
  size_t n = 0;
  // Stops where the tag changes, so one call returns samples of a single rate. The caller calls
  // again for the next run; tag 3, for instance, means 131,072 Hz.
  while (n < max && output.read != output.write && output.tags[output.read] == t) {
    dst[n++] = output.samples[output.read];
    output.read = (output.read + 1) % kRingSize;
  }
  return n;
}

// Ignores the rate tags but moves the same read index as pull_samples, so samples taken by one are
// gone for the other.
size_t GbaApu::pull_debug_samples(int16_t* dst, size_t max) {
  if (dst == nullptr) return 0;
  size_t n = 0;
  while (n < max && output.read != output.write) {
    dst[n++] = output.samples[output.read];
    output.read = (output.read + 1) % kRingSize;
  }
  return n;
}

size_t GbaApu::read_history(uint64_t start, size_t max, HistoryEntry* dst, uint64_t* first) const {
  const uint64_t g = samples_generated;
  const uint64_t oldest = g > kHistorySize ? g - kHistorySize : 0;
  if (max == 0 || dst == nullptr) {
    if (first) *first = start;
    return 0;
  }
  // Entries older than the history holds are skipped, and *first reports where the copy really
  // begins. After 300,000 samples the oldest is 37,856, so a request from 0 starts there.
  if (start < oldest) start = oldest;
  if (first) *first = start;
  if (start >= g) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(max, g - start));
  for (size_t i = 0; i < n; ++i) dst[i] = history[(start + i) % kHistorySize];
  return n;
}

FifoState GbaApu::fifo_state(uint32_t fifo) const {
  const SoundFifo& f = fifo == 0 ? fifo_a : fifo_b;
  FifoState s;
  s.write = f.write;
  s.read = f.read;
  s.count = f.count;
  s.shift_word = f.shift_word;
  s.bytes_remaining = f.bytes_remaining;
  std::copy(std::begin(f.samples), std::end(f.samples), s.samples);
  return s;
}

FifoTraceEntry GbaApu::fifo_trace_entry(uint32_t index) const {
  if (!fifo_trace || index >= fifo_trace_count) return FifoTraceEntry{};
  // Index 0 is the oldest entry kept. Adding kTraceSize before subtracting keeps the unsigned sum
  // from wrapping: with write at 5 and 1,024 entries, the oldest is at 5.
  const uint32_t pos = (fifo_trace_write + kTraceSize - fifo_trace_count + index) % kTraceSize;
  return fifo_trace[pos];
}

// --- AUD0 ---

void GbaApu::save_snapshot(std::vector<uint8_t>& out) const {
  // The order of these calls is the layout itself, and load_checked must read in exactly the same
  // order. The rate tags of the ring are not saved.
  out.reserve(out.size() + kSnapshotBaseSize + kSnapshotExtraSize);
  fields::SectionWriter w(out);
  describe_tone(w, tone1);
  describe_sweep(w, tone1);
  describe_tone(w, tone2);
  describe_mix(w, *this);
  w.u8(psg_volume);
  describe_fifo(w, fifo_a);
  describe_fifo(w, fifo_b);
  describe_direct(w, *this);
  w.u32(static_cast<uint32_t>(output.samples.size()));
  for (int16_t v : output.samples) w.u16(v);
  w.u64(output.write);
  w.u64(output.read);
  w.u64(samples_generated);
  describe_batch(w, *this);
  // Appended block: wave channel, noise channel, ch3/ch4 routing.
  describe_wave(w, wave);
  describe_noise(w, noise);
  describe_mix_34(w, *this);
}

// Copies the decoded fields as they are. The output ring, the sample counter and the filter are
// left to the caller.
void GbaApu::restore(const SoundState& s) {
  tone1 = s.tone1;
  tone2 = s.tone2;
  wave = s.wave;
  noise = s.noise;
  master_enable = s.master_enable;
  left_volume = s.left_volume;
  right_volume = s.right_volume;
  ch1_left = s.ch1_left;
  ch1_right = s.ch1_right;
  ch2_left = s.ch2_left;
  ch2_right = s.ch2_right;
  ch3_left = s.ch3_left;
  ch3_right = s.ch3_right;
  ch4_left = s.ch4_left;
  ch4_right = s.ch4_right;
  psg_volume = s.psg_volume;
  fifo_a = s.fifo_a;
  fifo_b = s.fifo_b;
  a_left = s.a_left;
  a_right = s.a_right;
  a_timer1 = s.a_timer1;
  a_full = s.a_full;
  b_left = s.b_left;
  b_right = s.b_right;
  b_timer1 = s.b_timer1;
  b_full = s.b_full;
  soundbias = s.soundbias;
  cycles_per_sample = s.cycles_per_sample;
  cycle_accumulator = s.cycle_accumulator;
  std::memcpy(batch_samples, s.batch_samples, sizeof batch_samples);
  batch_fill = s.batch_fill;
}

bool GbaApu::load_snapshot(SnapshotReader& reader, std::string* error) {
  try {
    load_checked(reader);
  } catch (const std::invalid_argument& e) {
    // A throw comes before any change to the unit. When load_checked returns normally but
    // reader.ok is 0, the result is false although the loaded state is already in place.
    if (error) *error = e.what();
    reader.ok = 0;
    return false;
  }
  return reader.ok != 0;
}

void GbaApu::load_checked(SnapshotReader& in) {
  // Everything is read and checked into locals first; the unit changes only
  // once the whole payload has been accepted.
  fields::SectionReader r(in);
  auto bad = [](const char* why) { throw std::invalid_argument(why); };
  SoundState s;
  describe_tone(r, s.tone1);
  describe_sweep(r, s.tone1);
  describe_tone(r, s.tone2);
  if (!tone_valid(s.tone1) || !tone_valid(s.tone2)) bad("invalid audio channel state");

  describe_mix(r, s);
  r.u8(s.psg_volume);
  if (s.left_volume > 7 || s.right_volume > 7 || s.psg_volume > 3) bad("invalid audio channel state");

  describe_fifo(r, s.fifo_a);
  if (!fifo_in_range(s.fifo_a)) bad("invalid audio FIFO state");
  describe_fifo(r, s.fifo_b);
  if (!fifo_in_range(s.fifo_b)) bad("invalid audio FIFO state");
  describe_direct(r, s);
  if (!timing_in_range(s.cycles_per_sample, s.cycle_accumulator)) bad("invalid audio channel state");

  uint32_t n = 0;
  r.u32(n);
  // The ring has a fixed size, and the byte count read next relies on it.
  if (n != kRingSize) bad("invalid audio ring state");
  std::vector<uint8_t> ring_bytes(2 * size_t{kRingSize});
  r.bytes(ring_bytes.data(), ring_bytes.size());
  uint64_t w_idx = 0, r_idx = 0, generated = 0;
  r.u64(w_idx);
  r.u64(r_idx);
  r.u64(generated);
  // The indices are used directly as array positions, without a modulo first, so they must lie
  // inside the ring.
  if (w_idx >= kRingSize || r_idx >= kRingSize) bad("invalid audio ring state");
  describe_batch(r, s);
  // batch_fill is where mixing resumes in arrays of 16 entries.
  if (s.batch_fill > kMaxBatch) bad("invalid audio channel state");

  // Payloads from writers without the appended block end here.
  s.wave.length = 256;
  s.noise.length = 64;
  s.noise.lfsr = 0x7FFF;
  // The short layout has no routing for channels 3 and 4, and restore overwrites those fields, so
  // the current values are carried through unchanged.
  s.ch3_left = ch3_left;
  s.ch3_right = ch3_right;
  s.ch4_left = ch4_left;
  s.ch4_right = ch4_right;
  if (in.remaining() > 0) {
    describe_wave(r, s.wave);
    describe_noise(r, s.noise);
    describe_mix_34(r, s);
    const WaveChannel& w = s.wave;
    const NoiseChannel& nz = s.noise;
    // These limits mirror the masks in write_u8 and the longest periods that step_wave and
    // step_noise can count.
    if (w.bank > 1 || w.position > 63 || w.frequency > 0x7FF || w.volume_code > 3 ||
        w.freq_timer > kWaveTimerMax || nz.divisor_code > 7 || nz.shift > 15 ||
        nz.freq_timer > kNoiseTimerMax)
      bad("invalid audio channel state");
  }

  // The last check is behind us; from here on the unit itself is changed.
  restore(s);
  output.samples.assign(kRingSize, 0);
  // Tag 0 marks the restored samples as having no known rate: pull_samples passes over them, while
  // pull_debug_samples still returns them.
  output.tags.assign(kRingSize, 0);
  for (size_t i = 0; i < kRingSize; ++i)
    output.samples[i] = static_cast<int16_t>(base::load_le16(ring_bytes.data() + 2 * i));
  output.write = w_idx;
  output.read = r_idx;
  samples_generated = generated;
  // Samples of the unfinished event that were mixed before the save get tag 0 as well, and enter
  // the ring with it when the event closes.
  std::fill(std::begin(batch_tags), std::end(batch_tags), uint8_t{0});
}

// --- sound-driver shadow ---

bool mp2k_shadow_setting(const char* env_value, bool default_on) {
  if (env_value == nullptr) return default_on;
  // An exact comparison, so "00" still turns the shadow on.
  return std::strcmp(env_value, "0") != 0;
}

void GbaApu::arm_mp2k_shadow(const std::vector<Mp2kDriverRef>& drivers, const uint8_t* image, size_t image_size,
                             const uint8_t* ewram, size_t ewram_size, const uint8_t* iwram, size_t iwram_size,
                             bool default_on) {
  // -1 unset, else the switch's value ("0" is the only value that turns it off).
  static const int env = [] {
    const char* v = std::getenv("TESSEL_AUDIO_SHADOW");
    return v == nullptr ? -1 : (mp2k_shadow_setting(v, false) ? 1 : 0);
  }();
  TESSEL_PROCESS_LIFETIME(env, "environment switch, read once and cached for the process");
  shadow_views = GuestMemoryViews{image, image_size, ewram, ewram_size, iwram, iwram_size};
  // The copy is kept so that set_mp2k_shadow can install the same drivers again later.
  shadow_drivers = drivers;
  shadow->install_drivers(shadow_drivers);
  shadow_sample_clock = 0;
  // A set environment switch wins over default_on, but even then the shadow stays off when no
  // driver was installed.
  const bool on = env < 0 ? default_on : env == 1;
  shadow_armed = on && shadow->driver_count > 0;
  if (shadow_armed) {
    std::fprintf(stderr,
                 "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n");
  }
}

void GbaApu::set_mp2k_shadow(bool on) {
  if (shadow->driver_count == 0 || on == shadow_armed) return;
  if (on) {
    // Switching on starts afresh, with the drivers reinstalled and the clock at 0, instead of
    // resuming where it was switched off. The environment switch is not consulted here.
    shadow->reset();
    shadow->install_drivers(shadow_drivers);
    shadow_sample_clock = 0;
  }
  shadow_armed = on;
  std::fprintf(stderr, "[audio] MP2K shadow mixer %s by the player\n", on ? "ARMED" : "off");
}

void GbaApu::mp2k_shadow_tick(uint32_t, bool) {
  if (shadow_armed && rate() == 65536) shadow->tick(shadow_views, shadow_sample_clock);
}

size_t GbaApu::mp2k_shadow_drivers(uint32_t* out, size_t max) const {
  const size_t n = std::min<size_t>({shadow->driver_count, shadow_drivers.size(), max});
  // Bit 0 of an ARM code address marks Thumb mode, so it is cleared to give the plain address:
  // 0x03001235 becomes 0x03001234.
  for (size_t i = 0; i < n; ++i) out[i] = shadow_drivers[i].sound_main_ram & ~1u;
  return n;
}

void GbaApu::report_mp2k_shadow(const char* name) const {
  // Also guards the percentage below against a division by zero.
  if (shadow->driver_count == 0 || shadow_armed_samples == 0) return;
  const uint32_t r = rate() != 0 ? rate() : 65536;
  std::fprintf(stderr,
               "[audio] MP2K shadow (%s): live %.1f%% of %.1f s, driver ticks %llu (stale %llu), reverts %llu, "
               "unsupported waves %llu\n",
               name, static_cast<double>(shadow_live_samples) * 100.0 / static_cast<double>(shadow_armed_samples),
               static_cast<double>(shadow_armed_samples) / r, static_cast<unsigned long long>(shadow->ticks),
               static_cast<unsigned long long>(shadow->stale_ticks),
               static_cast<unsigned long long>(shadow->monitor.reverts),
               static_cast<unsigned long long>(shadow->unsupported_waves));
}

bool GbaApu::shadow_step(uint32_t k, float* left, float* right) {
  // The mixer gets the FIFO samples of the same slot along with the memory views. Both outputs are
  // written even when the result is false, and mix_sample then leaves them unused.
  const Mp2kShadowMixer::Output out = shadow->mix_sample(shadow_views, fifo_a.samples[k], fifo_b.samples[k]);
  if (out.message != nullptr) std::fprintf(stderr, "[audio] MP2K shadow DEGRADED: %s\n", out.message);
  *left = out.left;
  *right = out.right;
  return shadow->sound_info_valid && shadow->monitor.live;
}

}  // namespace gba
