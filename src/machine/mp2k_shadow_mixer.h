// Host re-rendering of the cartridge sound driver's sampled voices at 65,536 Hz,
// guarded by a prediction of the driver's own output (ShadowCorrelationMonitor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/mp2k_driver.h"
#include "machine/shadow_correlation_monitor.h"

namespace gba {

// Read-only windows on the session's cartridge image, EWRAM and IWRAM.
struct GuestMemoryViews {
  const uint8_t* image = nullptr;
  uint64_t image_size = 0;
  const uint8_t* ewram = nullptr;
  uint64_t ewram_size = 0;
  const uint8_t* iwram = nullptr;
  uint64_t iwram_size = 0;

  // Host pointer to `length` guest bytes at `address`, or null when they are not all
  // inside one view (work RAM or cartridge space only).
  const uint8_t* span(uint32_t address, uint64_t length) const;
};

struct ShadowVoice {
  static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
  bool active = false;
  uint32_t data = 0;
  uint32_t size = 0;
  uint32_t loop_start = 0;
  bool loop = false;
  bool compressed = false;
  double position = 0.0;
  double step = 0.0;
  float volume_right = 0.0f, volume_left = 0.0f;
  float next_right = 0.0f, next_left = 0.0f;
  uint32_t block = kNoBlock;
  int8_t decoded[64] = {};
  float held = 0.0f;
  double hold_countdown = 0.0;
  float ramp_right = 0.0f, ramp_left = 0.0f;
  bool releasing = false;
};

class Mp2kShadowMixer {
 public:
  static constexpr uint32_t kDefaultTickPeriod = 1097;
  static constexpr uint32_t kDelaySize = 16 * kDefaultTickPeriod;  // 17,552

  struct Level {
    float right = 0.0f;
    float left = 0.0f;
  };
  struct Output {
    float left = 0.0f;
    float right = 0.0f;
    const char* message = nullptr;  // DEGRADED text, null when none; valid until the next call
  };

  Mp2kShadowMixer() { reset(); }
  Mp2kShadowMixer(const Mp2kShadowMixer&) = delete;
  Mp2kShadowMixer& operator=(const Mp2kShadowMixer&) = delete;

  // Power-on state (the state of a newly created mixer).
  void reset();
  void install_drivers(const std::vector<Mp2kDriverRef>& drivers);
  // One driver frame: reads SoundInfo and the channel table. `counter` is the sound
  // unit's armed-sample counter.
  void tick(const GuestMemoryViews& views, uint64_t counter);
  // One 65,536 Hz output sample; fifo_a / fifo_b are the sound unit's FIFO bytes for it.
  Output mix_sample(const GuestMemoryViews& views, int8_t fifo_a, int8_t fifo_b);
  // One wave sample (-128..127); 0 when unreadable.
  float fetch_sample(ShadowVoice& voice, const GuestMemoryViews& views, uint32_t index);

  uint8_t driver_count = 0;
  bool sound_info_valid = false;
  uint64_t ticks = 0;
  uint64_t stale_ticks = 0;
  uint64_t unsupported_waves = 0;
  ShadowVoice voices[mp2k::kMaxChannels];
  uint32_t since_tick = 0;
  uint32_t tick_period = kDefaultTickPeriod;
  uint64_t last_tick_sample = 0;
  uint8_t reverb = 0;
  uint8_t reverb_frames = 7;
  alignas(32) Level delay[kDelaySize];
  uint64_t delay_write = 0;
  ShadowCorrelationMonitor monitor;
  uint8_t start_mode = 0;
  uint32_t mode_votes = 0;
  double hold_period = 0.0;

 private:
  void update_channel(ShadowVoice& v, const GuestMemoryViews& views, const uint8_t* c, uint32_t master,
                      uint32_t pcm_freq);
  char message_[sizeof(ShadowCorrelationMonitor::message)] = {};
};

}  // namespace gba
