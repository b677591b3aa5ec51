/*
 * Adds host voices and an optional pull source to the game's 16-bit samples, in place. The overlay
 * is rendered at 65,536 Hz. At that rate, or at one the converter doesn't handle, rendered chunks
 * are added directly; at the other rates they pass through a stream that is averaged down or held
 * up to the game's rate. Mixer and stream are process-wide and a held sample carries over from
 * call to call, so calls must not overlap.
 */
#include "machine/overlay_mixer.h"

#include <algorithm>
#include <limits>

#include "base/state_entry.h"

namespace gba {

namespace {

// Overlay samples rendered ahead at 65,536 Hz for the rate-converting path.
struct OverlayStream {
  int32_t stream[kOverlayMaxRender] = {};
  uint64_t stream_size = 0;
  uint64_t stream_pos = 0;
  int32_t held = 0;
  int32_t hold_left = 0;
};

OverlayStream& overlay_stream() {
  static OverlayStream s;
  TESSEL_PROCESS_LIFETIME(s, "host overlay mixer's stream, beside the mixer");
  return s;
}

inline int32_t sat32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

inline int64_t scale_percent(int64_t x, int32_t percent) { return x * percent / 100; }

// The master percentage scales the game sample alone, and the overlay is added on top before
// clipping: x = 20000, master = 50 and o = 30000 give 40000, stored as 32767.
inline int16_t mix_one(int16_t x, int32_t master, int64_t o) {
  const int64_t y = scale_percent(x, master) + o;
  return static_cast<int16_t>(std::clamp<int64_t>(y, -32768, 32767));
}

void idle(OverlayVoice& v) { v = OverlayVoice{}; }

void refill(OverlayMixer& m, OverlayStream& s, uint64_t size) {
  s.stream_size = std::max<uint64_t>(1, std::min<uint64_t>(kOverlayMaxRender, size));
  m.render(s.stream, static_cast<size_t>(s.stream_size));
  s.stream_pos = 0;
}

}  // namespace

OverlayMixer& overlay_mixer() {
  static OverlayMixer mixer;
  TESSEL_PROCESS_LIFETIME(mixer, "host overlay mixer: one for the process, destroyed at exit");
  return mixer;
}

void OverlayMixer::render(int32_t* out, size_t n) {
  n = std::min(n, kOverlayMaxRender);
  int16_t temp[kOverlayMaxRender];
  size_t got = 0;
  if (pull_active && pull_enabled && pull != nullptr) {
    got = pull(pull_user, temp, n);
    // A count above n is discarded whole and stops the source. A short count stops it too, but the
    // samples delivered are still mixed in below.
    if (got > n) {
      got = 0;
      pull_active = false;
    } else if (got < n) {
      pull_active = false;
    }
  }
  std::fill(out, out + n, 0);
  for (OverlayVoice& v : voices) {
    if (v.sound == 0) continue;
    if (v.sound < 1 || v.sound > 64) {
      idle(v);
      continue;
    }
    const OverlaySound& snd = sounds[v.sound - 1];
    const size_t len = snd.samples.size();
    if (len == 0 || !snd.ready || v.position >= len) {
      idle(v);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      out[i] = sat32(int64_t{out[i]} + scale_percent(snd.samples[v.position], v.volume));
      if (++v.position >= len) {
        if (v.loop) {
          v.position = 0;
        } else {
          // idle has put position back to 0, so without the break the sound would start over.
          idle(v);
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < got; ++i)
    out[i] = sat32(int64_t{out[i]} + scale_percent(temp[i], pull_volume));
}

void mix_overlay_audio(int16_t* samples, size_t count, uint32_t rate) {
  if (samples == nullptr || count == 0) return;
  OverlayMixer& m = overlay_mixer();
  OverlayStream& s = overlay_stream();
  const int32_t master = m.master_volume;
  const bool known = rate == 32768 || rate == 65536 || rate == 131072 || rate == 262144;
  const bool drained = s.stream_pos == s.stream_size && s.hold_left == 0;

  if (!known || (rate == kOverlayRate && drained)) {
    int32_t chunk[kOverlayMaxRender];
    for (size_t done = 0; done < count;) {
      const size_t n = std::min(kOverlayMaxRender, count - done);
      m.render(chunk, n);
      for (size_t i = 0; i < n; ++i) samples[done + i] = mix_one(samples[done + i], master, chunk[i]);
      done += n;
    }
    return;
  }

  const uint64_t c = rate < kOverlayRate ? kOverlayRate / rate : 1;
  const uint64_t b = rate > kOverlayRate ? rate / kOverlayRate : 1;
  // The averaging path never reads a sample held for a higher rate, and a count left here would
  // keep drained false.
  if (rate <= kOverlayRate) s.hold_left = 0;
  for (size_t i = 0; i < count; ++i) {
    int64_t o = 0;
    if (b == 1) {
      int64_t sum = 0;
      for (uint64_t j = 0; j < c; ++j) {
        // Requests no more than this call will use, so voices don't advance past what is heard.
        if (s.stream_pos >= s.stream_size) refill(m, s, c * (count - i) - j);
        sum += s.stream[s.stream_pos++];
      }
      o = sum / static_cast<int64_t>(c);
    } else if (s.hold_left > 0) {
      o = s.held;
      --s.hold_left;
    } else {
      // Rounds up, as one rendered sample covers b outputs: 5 outputs left at b = 4 take 2
      // samples, and the second leaves hold_left at 3 for the next call.
      if (s.stream_pos >= s.stream_size) refill(m, s, (count - i + b - 1) / b);
      s.held = s.stream[s.stream_pos++];
      o = s.held;
      s.hold_left = static_cast<int32_t>(b - 1);
    }
    samples[i] = mix_one(samples[i], master, o);
  }
}

void reset_overlay_audio() {
  OverlayMixer& m = overlay_mixer();
  for (OverlayVoice& v : m.voices) idle(v);
  m.pull_active = false;
  m.master_volume = 100;
  overlay_stream() = OverlayStream{};
}

}  // namespace gba
