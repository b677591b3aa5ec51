// GBA sound unit: four PSG channels, DirectSound FIFOs A/B, mixer and output rings.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/mp2k_driver.h"
#include "machine/mp2k_shadow_mixer.h"
#include "machine/snapshot_io.h"
#include "machine/state_fields.h"

namespace gba {

// One mixed sample with the contributions that made it.
struct HistoryEntry {
  int16_t mixed = 0;
  int16_t ch1 = 0;
  int16_t ch2 = 0;
  int16_t ch3 = 0;
  int16_t ch4 = 0;
  int16_t direct_a = 0;
  int16_t direct_b = 0;
};

struct FifoState {
  uint8_t write = 0;
  uint8_t read = 0;
  uint8_t count = 0;
  uint32_t shift_word = 0;
  uint8_t bytes_remaining = 0;
  int8_t samples[16] = {};
};

// One traced FIFO pop.
struct FifoTraceEntry {
  uint64_t base = 0;
  uint8_t fifo = 0;
  uint32_t until = 0;
  uint32_t start = 0;
  uint32_t slots = 0;
  uint8_t count = 0;
  uint8_t remaining = 0;
  int8_t sample = 0;
};

// TESSEL_AUDIO_FIFO_TRACE, read once per process.
bool fifo_trace_enabled();

// Whether the shadow mixer arms: a TESSEL_AUDIO_SHADOW value (null when unset) turns it
// on unless it is exactly "0"; unset leaves default_on.
bool mp2k_shadow_setting(const char* env_value, bool default_on);

struct SoundState;

class GbaApu {
 public:
  static constexpr uint32_t kRingSize = 16384;
  static constexpr uint32_t kHistorySize = 262144;
  static constexpr uint32_t kTraceSize = 1024;
  static constexpr uint32_t kEventCycles = 1024;
  static constexpr uint32_t kMaxBatch = 16;
  // AUD0: 274 + 2n bytes of the base layout, then the wave/noise/routing block.
  static constexpr size_t kSnapshotBaseSize = 274 + 2 * size_t{kRingSize};
  static constexpr size_t kSnapshotExtraSize = 80;

  struct ToneChannel {
    bool enabled = false;
    uint8_t duty = 0;
    uint8_t length = 0;
    bool length_enable = false;
    uint8_t env_initial = 0;
    bool env_increase = false;
    uint8_t env_period = 0;
    uint8_t volume = 0;
    uint16_t frequency = 0;
    uint32_t freq_timer = 0;
    uint8_t duty_step = 0;
    uint32_t env_timer = 0;
    uint32_t length_timer = 0;
    // Sweep (tone 1 only).
    uint8_t sweep_shift = 0;
    bool sweep_negate = false;
    uint8_t sweep_period = 0;
    uint32_t sweep_timer = 0;
  };

  struct WaveChannel {
    bool enabled = false;
    bool dac_enable = false;
    bool two_banks = false;
    uint8_t bank = 0;
    uint16_t length = 0;
    bool length_enable = false;
    uint8_t volume_code = 0;
    bool force_75 = false;
    uint16_t frequency = 0;
    uint32_t freq_timer = 0;
    uint8_t position = 0;
    uint32_t length_timer = 0;
    uint8_t wave_ram[32] = {};
  };

  struct NoiseChannel {
    bool enabled = false;
    uint8_t length = 0;
    bool length_enable = false;
    uint8_t env_initial = 0;
    bool env_increase = false;
    uint8_t env_period = 0;
    uint8_t volume = 0;
    uint8_t divisor_code = 0;
    bool narrow = false;
    uint8_t shift = 0;
    uint16_t lfsr = 0;
    uint32_t freq_timer = 0;
    uint32_t env_timer = 0;
    uint32_t length_timer = 0;
  };

  struct SoundFifo {
    uint32_t buffer[8] = {};
    uint8_t write = 0;
    uint8_t read = 0;
    uint8_t count = 0;
    uint32_t shift_word = 0;
    uint8_t bytes_remaining = 0;
    int8_t samples[16] = {};
  };

  // 8 kHz biquad used while the shadow mixer supplies DirectSound.
  struct LowpassState {
    uint32_t rate = 0;
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    bool primed = false;
  };

  GbaApu();
  ~GbaApu();
  GbaApu(const GbaApu&) = delete;
  GbaApu& operator=(const GbaApu&) = delete;

  // Power-on state (run by the constructor).
  void reset();

  // Register window 0x60-0xAF (offset = address - 0x04000000). Reads are served
  // by the I/O register file's own copy of the bytes.
  void write_u8(uint32_t offset, uint8_t value);
  void write_u16(uint32_t offset, uint16_t value);
  // 0xA0 / 0xA4 push a word into FIFO A / B; other offsets are four byte writes.
  void write_u32(uint32_t offset, uint32_t value);
  void push_fifo(uint32_t fifo, uint32_t word);

  // Device catch-up: add guest cycles, closing every event that falls due.
  void advance(uint32_t cycles) {
    if (cycle_accumulator < kEventCycles && cycles < kEventCycles - cycle_accumulator) {
      cycle_accumulator += cycles;
      return;
    }
    advance_closing(cycles);
  }
  // Cycles until the current event closes (at least 1).
  uint32_t cycles_until_event() const {
    return cycle_accumulator >= kEventCycles ? 1u : kEventCycles - cycle_accumulator;
  }
  uint32_t samples_per_event() const {
    const uint32_t cps = cycles_per_sample;
    // The sampling periods SOUNDBIAS selects are powers of two.
    const uint32_t n = cps != 0 && (cps & (cps - 1)) == 0 ? kEventCycles >> std::countr_zero(cps) : kEventCycles / cps;
    return std::clamp<uint32_t>(n, 1, kMaxBatch);
  }
  uint32_t rate() const { return 16777216u / cycles_per_sample; }
  // Mix the samples of the current event whose time has fully passed.
  void catch_up();

  // Timer 0/1 overflow: pops every FIFO clocked by `timer`. Returns the FIFOs that
  // needed a refill before the pop (bit 0 = A -> DMA channel 1, bit 1 = B -> channel 2).
  uint32_t on_timer_overflow(uint32_t timer);
  // Fewer than 4 words queued in FIFO `fifo` (0 = A, 1 = B).
  bool fifo_needs_refill(uint32_t fifo) const;
  // Ranges the unit runs with; AUD0 and the machine-state stream refuse others.
  static bool fifo_in_range(const SoundFifo& f) {
    return f.write <= 7 && f.read <= 7 && f.count <= 8 && f.bytes_remaining <= 4;
  }
  static bool timing_in_range(uint32_t cycles_per_sample, uint32_t cycle_accumulator) {
    const uint32_t cps = cycles_per_sample;
    return (cps == 64 || cps == 128 || cps == 256 || cps == 512) && cycle_accumulator <= kEventCycles;
  }
  void pop_fifo(uint32_t fifo);

  // Output: the next run of samples sharing one rate; 0 when empty.
  size_t pull_samples(int16_t* dst, size_t max, uint32_t* rate);
  size_t pull_debug_samples(int16_t* dst, size_t max);

  // Debug views.
  size_t read_history(uint64_t start, size_t max, HistoryEntry* dst, uint64_t* first) const;
  FifoState fifo_state(uint32_t fifo) const;
  FifoTraceEntry fifo_trace_entry(uint32_t index) const;

  // AUD0 payload: the base layout, then the wave channel, noise channel and
  // ch3/ch4 enables (payloads without that block load with both channels at
  // power-on). The whole payload is checked before anything changes: a payload
  // describing no state this unit can run is refused with nothing changed,
  // reader.ok cleared, the reason in *error and false. A short payload
  // zero-fills what is missing and clears reader.ok. True when the whole
  // payload was taken.
  void save_snapshot(std::vector<uint8_t>& out) const;
  bool load_snapshot(SnapshotReader& reader, std::string* error = nullptr);
  // Stores the saved fields both formats carry (the caller checked them).
  void restore(const SoundState& s);

  // Sound-driver shadow mixer. Arming keeps the views (owned by the session, never
  // written through) and the located drivers; the shadow then ticks at the driver's
  // entry points and, while its monitor judges it faithful, supplies DirectSound.
  // It runs only at 65,536 Hz. TESSEL_AUDIO_SHADOW overrides default_on ("0" = off).
  void arm_mp2k_shadow(const std::vector<Mp2kDriverRef>& drivers, const uint8_t* image,
                       size_t image_size, const uint8_t* ewram, size_t ewram_size,
                       const uint8_t* iwram, size_t iwram_size, bool default_on);
  void set_mp2k_shadow(bool on);
  void mp2k_shadow_tick(uint32_t pc, bool thumb);
  size_t mp2k_shadow_drivers(uint32_t* out, size_t max) const;
  void report_mp2k_shadow(const char* name) const;

  // Biquad low-pass at 8 kHz for the live-shadow path.
  int16_t lowpass(int32_t x);

  // --- state (read and written directly by the machine-state stream) ---
  ToneChannel tone1;
  ToneChannel tone2;
  WaveChannel wave;
  NoiseChannel noise;

  bool master_enable = false;
  uint8_t left_volume = 0;
  uint8_t right_volume = 0;
  bool ch1_left = false, ch1_right = false;
  bool ch2_left = false, ch2_right = false;
  bool ch3_left = false, ch3_right = false;
  bool ch4_left = false, ch4_right = false;
  uint8_t psg_volume = 0;

  SoundFifo fifo_a;
  SoundFifo fifo_b;

  bool a_left = false, a_right = false, a_timer1 = false, a_full = false;
  bool b_left = false, b_right = false, b_timer1 = false, b_full = false;

  uint16_t soundbias = 0;
  uint32_t cycles_per_sample = 512;
  uint32_t cycle_accumulator = 0;

  // Output ring with one rate tag per sample (tag t: 32,768 << (t - 1) Hz, 0 = unwritten).
  // Empty when read == write; setting read = write drops every queued sample.
  struct OutputRing {
    std::vector<int16_t> samples;
    std::vector<uint8_t> tags;
    uint64_t write = 0;
    uint64_t read = 0;
  };
  OutputRing output;
  uint64_t samples_generated = 0;
  std::vector<HistoryEntry> history;

  // Current event.
  int16_t batch_samples[16] = {};
  uint8_t batch_tags[16] = {};
  HistoryEntry batch_history[16] = {};
  LowpassState lowpass_state;
  uint32_t batch_fill = 0;

  // FIFO trace ring, created at the first traced pop.
  std::unique_ptr<FifoTraceEntry[]> fifo_trace;
  uint32_t fifo_trace_write = 0;
  uint32_t fifo_trace_count = 0;

  // Shadow mixer.
  std::unique_ptr<Mp2kShadowMixer> shadow;
  std::vector<Mp2kDriverRef> shadow_drivers;
  GuestMemoryViews shadow_views;
  bool shadow_armed = false;
  uint64_t shadow_sample_clock = 0;
  uint64_t shadow_armed_samples = 0;
  uint64_t shadow_live_samples = 0;

 private:
  void mix_sample(uint32_t k);
  int32_t synth_sample(uint32_t k, bool ds);
  void close_event();
  void advance_closing(uint32_t cycles);
  void update_bias();
  void load_checked(SnapshotReader& reader);
  SoundFifo& fifo_ref(uint32_t fifo) { return fifo == 0 ? fifo_a : fifo_b; }
  // Shadow per-sample step; false while no shadow is live.
  bool shadow_step(uint32_t k, float* left, float* right);
};

// The saved fields of the unit, decoded and checked before the unit is touched.
struct SoundState {
  GbaApu::ToneChannel tone1;
  GbaApu::ToneChannel tone2;
  GbaApu::WaveChannel wave;
  GbaApu::NoiseChannel noise;
  bool master_enable = false;
  uint8_t left_volume = 0;
  uint8_t right_volume = 0;
  bool ch1_left = false, ch1_right = false;
  bool ch2_left = false, ch2_right = false;
  bool ch3_left = false, ch3_right = false;
  bool ch4_left = false, ch4_right = false;
  uint8_t psg_volume = 0;
  GbaApu::SoundFifo fifo_a;
  GbaApu::SoundFifo fifo_b;
  bool a_left = false, a_right = false, a_timer1 = false, a_full = false;
  bool b_left = false, b_right = false, b_timer1 = false, b_full = false;
  uint16_t soundbias = 0;
  uint32_t cycles_per_sample = 0;
  uint32_t cycle_accumulator = 0;
  int16_t batch_samples[16] = {};
  uint32_t batch_fill = 0;
};

// Field lists of the unit (machine/state_fields.h). A list over the unit's
// loose fields takes S = GbaApu or SoundState, which name them alike.

template <class V, class T>
void describe_tone(V& v, T& t) {
  v.flag(t.enabled);
  v.u8(t.duty);
  v.u8(t.length);
  v.flag(t.length_enable);
  v.u8(t.env_initial);
  v.flag(t.env_increase);
  v.u8(t.env_period);
  v.u8(t.volume);
  v.u16(t.frequency);
  v.pad(2);
  v.u32(t.freq_timer);
  v.u8(t.duty_step);
  v.pad(3);
  v.u32(t.env_timer);
  v.u32(t.length_timer);
}

// Tone 1 only: after tone 1 in a section, after tone 2 in the stream.
template <class V, class T>
void describe_sweep(V& v, T& t) {
  v.u8(t.sweep_shift);
  v.flag(t.sweep_negate);
  v.u8(t.sweep_period);
  v.pad(1);
  v.u32(t.sweep_timer);
}

template <class V, class T>
void describe_wave(V& v, T& w) {
  v.flag(w.enabled);
  v.flag(w.dac_enable);
  v.flag(w.two_banks);
  v.u8(w.bank);
  v.u16(w.length);
  v.flag(w.length_enable);
  v.u8(w.volume_code);
  v.flag(w.force_75);
  v.u16(w.frequency);
  v.u32(w.freq_timer);
  v.u8(w.position);
  v.u32(w.length_timer);
  v.bytes(w.wave_ram, sizeof w.wave_ram);
}

template <class V, class T>
void describe_noise(V& v, T& n) {
  v.flag(n.enabled);
  v.u8(n.length);
  v.flag(n.length_enable);
  v.u8(n.env_initial);
  v.flag(n.env_increase);
  v.u8(n.env_period);
  v.u8(n.volume);
  v.u8(n.divisor_code);
  v.flag(n.narrow);
  v.u8(n.shift);
  v.u16(n.lfsr);
  v.u32(n.freq_timer);
  v.u32(n.env_timer);
  v.u32(n.length_timer);
}

template <class V, class T>
void describe_fifo(V& v, T& f) {
  fields::u32s(v, f.buffer);
  v.u8(f.write);
  v.u8(f.read);
  v.u8(f.count);
  v.pad(1);
  v.u32(f.shift_word);
  v.u8(f.bytes_remaining);
  v.bytes(f.samples, sizeof f.samples);
  v.pad(3);
}

// Master enable, volumes and the routing of channels 1 and 2.
template <class V, class S>
void describe_mix(V& v, S& a) {
  v.flag(a.master_enable);
  v.u8(a.left_volume);
  v.u8(a.right_volume);
  v.flag(a.ch1_left);
  v.flag(a.ch1_right);
  v.flag(a.ch2_left);
  v.flag(a.ch2_right);
}

// Routing of channels 3 and 4: after the mix in the stream, at the end of a section.
template <class V, class S>
void describe_mix_34(V& v, S& a) {
  v.flag(a.ch3_left);
  v.flag(a.ch3_right);
  v.flag(a.ch4_left);
  v.flag(a.ch4_right);
}

// DirectSound routing and the sampling period.
template <class V, class S>
void describe_direct(V& v, S& a) {
  v.flag(a.a_left);
  v.flag(a.a_right);
  v.flag(a.a_timer1);
  v.flag(a.a_full);
  v.flag(a.b_left);
  v.flag(a.b_right);
  v.flag(a.b_timer1);
  v.flag(a.b_full);
  v.u16(a.soundbias);
  v.u32(a.cycles_per_sample);
  v.u32(a.cycle_accumulator);
}

// The samples of the current event.
template <class V, class S>
void describe_batch(V& v, S& a) {
  fields::u16s(v, a.batch_samples);
  v.u32(a.batch_fill);
}

}  // namespace gba
