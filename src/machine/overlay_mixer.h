// Host overlay mixer: host-side voices and a pull source mixed into game audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gba {

constexpr uint32_t kOverlayRate = 65536;
constexpr size_t kOverlayMaxRender = 1024;

struct OverlaySound {
  std::vector<int16_t> samples;  // at 65,536 Hz
  bool ready = false;
};

struct OverlayVoice {
  int32_t sound = 0;  // 1-64, 0 = idle
  uint32_t position = 0;
  int32_t volume = 100;  // percent
  bool loop = false;
};

// Writes up to `count` samples, returns how many.
using OverlayPullFn = size_t (*)(void* user, int16_t* out, size_t count);

struct OverlayMixer {
  OverlaySound sounds[64];
  OverlayVoice voices[8];
  OverlayPullFn pull = nullptr;
  void* pull_user = nullptr;
  int32_t pull_volume = 100;
  bool pull_enabled = false;
  bool pull_active = false;
  int32_t master_volume = 100;

  // The overlay's next n (<= 1,024) samples at 65,536 Hz, unclamped.
  void render(int32_t* out, size_t n);
};

// The process-wide mixer, created on first use.
OverlayMixer& overlay_mixer();

// Mixes the overlay into `count` game samples at `rate` Hz, in place.
void mix_overlay_audio(int16_t* samples, size_t count, uint32_t rate);

// Idles every voice, stops the pull source, clears the stream, master volume 100.
void reset_overlay_audio();

}  // namespace gba
