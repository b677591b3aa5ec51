/*
 * Sends the game's 16-bit mono samples to SDL audio by one of two routes, fixed when
 * open_audio_output opens the device. HostWindow::queue_audio applies the volume and passes the
 * samples on. The direct route appends them to SDL's own queue and starts the device once enough
 * is waiting. The bridge route writes them to a resampler, which audio_stream_callback drains on
 * SDL's audio thread. The resampler and its resampler_ready flag are shared by both threads, so
 * they are touched with audio_mutex held.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/state_entry.h"
#include "host/host_window.h"
#include "host/host_window_state.h"

namespace tessel {
namespace {

constexpr int kSourceRate = 65536;
constexpr int kCallbackChunk = 2048;

ResamplerConfig window_resampler_config(double input_rate) {
  ResamplerConfig cfg;
  cfg.input_rate = input_rate;
  cfg.output_rate = kSourceRate;
  return cfg;
}

// TESSEL_AUDIO_PROBE, read once per process.
bool probe_on() {
  static const bool on = host_env_on("TESSEL_AUDIO_PROBE");
  TESSEL_PROCESS_LIFETIME(on, "environment switch, read once and cached for the process");
  return on;
}

// Two bytes make one mono sample: 16384 bytes at 65536 Hz are 8192 samples, or 125 ms. A rate of 0
// gives 0 instead of a division by zero.
double queued_ms(uint32_t bytes, uint32_t rate) {
  return rate == 0 ? 0.0 : static_cast<double>(bytes) / 2.0 * 1000.0 / rate;
}

// Process-wide bridge probe counters.
uint64_t g_bridge_pushes = 0;
TESSEL_PROCESS_LIFETIME(g_bridge_pushes, "audio probe counters, process-wide");
uint64_t g_bridge_samples = 0;
TESSEL_PROCESS_LIFETIME(g_bridge_samples, "audio probe counters, process-wide");
bool g_put_failure_reported = false;
TESSEL_PROCESS_LIFETIME(g_put_failure_reported, "reported once per process");

void queue_direct(HostWindowState& s, const int16_t* samples, size_t count) {
  uint32_t q = direct_queued_bytes(s);
  // The device has played everything it had. Pausing it lets the queue build up to the start level
  // again, instead of playing each small block as it comes with gaps between.
  if (s.direct_started && q == 0) {
    ++s.direct.underruns;
    s.direct_started = false;
    SDL_PauseAudioDevice(s.audio_device, 1);
  }
  s.direct.min_queued = std::min(s.direct.min_queued, q);
  // SDL copies the samples, so the caller may reuse its buffer as soon as this returns.
  if (SDL_QueueAudio(s.audio_device, samples, static_cast<Uint32>(count * 2)) != 0) {
    if (!g_put_failure_reported) {
      g_put_failure_reported = true;
      std::fprintf(stderr, "host_window: SDL_QueueAudio failed: %s\n", SDL_GetError());
    }
    return;
  }
  const uint32_t q2 = direct_queued_bytes(s);
  s.direct.max_queued = std::max(s.direct.max_queued, q2);
  ++s.direct.pushes;
  s.direct.samples_pushed += count;
  // 16384 bytes are 125 ms of sound at 65536 Hz; the device stays paused until that much is
  // waiting.
  if (!s.direct_started && q2 >= 16384) {
    s.direct_started = true;
    SDL_PauseAudioDevice(s.audio_device, 0);
  }
  if (!probe_on()) return;
  for (size_t i = 0; i < count; ++i) {
    const int32_t v = samples[i];
    if (v != 0) ++s.direct.probe_nonzero;
    s.direct.probe_sum_squares += static_cast<double>(v) * v;
    s.direct.probe_peak = std::max(s.direct.probe_peak, v < 0 ? -v : v);
  }
  s.direct.probe_samples += count;
  if (s.direct.pushes % 120 != 0) return;
  const double rms =
      s.direct.probe_samples == 0 ? 0.0 : std::sqrt(s.direct.probe_sum_squares / s.direct.probe_samples);
  std::fprintf(stderr,
               "[gba-audio-probe] direct pushes=%llu audio=%.1fs queue=%.1fms min=%.1fms max=%.1fms underrun=%llu "
               "block_nonzero=%zu/%zu rms=%.1f peak=%d\n",
               static_cast<unsigned long long>(s.direct.pushes), s.direct.samples_pushed / 65536.0,
               queued_ms(q2, s.source_rate), queued_ms(s.direct.min_queued, s.source_rate),
               queued_ms(s.direct.max_queued, s.source_rate), static_cast<unsigned long long>(s.direct.underruns),
               static_cast<size_t>(s.direct.probe_nonzero), static_cast<size_t>(s.direct.probe_samples), rms,
               s.direct.probe_peak);
  // The loudness figures cover one block of 120 pushes and start over here. The queue marks
  // restart from the present level, while pushes, samples and underruns keep counting.
  s.direct.probe_samples = 0;
  s.direct.probe_nonzero = 0;
  s.direct.probe_sum_squares = 0.0;
  s.direct.probe_peak = 0;
  s.direct.min_queued = q2;
  s.direct.max_queued = q2;
}

void queue_bridge(HostWindowState& s, const int16_t* samples, size_t count, uint32_t rate) {
  SDL_LockMutex(s.audio_mutex);
  if (!s.resampler_ready) {
    SDL_UnlockMutex(s.audio_mutex);
    return;
  }
  // A rate of 0 keeps the current input rate. If the resampler cannot take the new rate it is
  // marked not ready, after which pushes return early and the callback plays silence.
  if (rate != 0 && rate != static_cast<uint32_t>(s.resampler.config.input_rate) &&
      resampler_set_input_rate(&s.resampler, rate) != 0) {
    s.resampler_ready = false;  // cleared before the callback can see freed buffers
    SDL_UnlockMutex(s.audio_mutex);
    return;
  }
  resampler_write(&s.resampler, samples, count);
  ResamplerStats stats;
  uint64_t written = 0;
  double read_pos = 0.0, input_rate = 0.0, output_rate = 0.0;
  const bool probe = probe_on();
  // Copied under the lock and printed after it, so a slow stderr does not hold up the audio
  // callback.
  if (probe) {
    stats = s.resampler.stats;
    written = s.resampler.written;
    read_pos = s.resampler.read_pos;
    input_rate = s.resampler.config.input_rate;
    output_rate = s.resampler.config.output_rate;
  }
  SDL_UnlockMutex(s.audio_mutex);
  if (!probe) return;
  ++g_bridge_pushes;
  g_bridge_samples += count;
  if (g_bridge_pushes % 120 != 0) return;
  const double seconds = g_bridge_samples / 65536.0;
  const double per_second = seconds == 0.0 ? 0.0 : stats.underrun_frames / seconds;
  std::fprintf(stderr,
               "[gba-audio-probe] pushes=%llu audio=%.1fs bridge_underrun=%llu(%.2f/s) stretch=%.0fms(ev=%llu) "
               "overflow_drops=%llu fill_ms=%.1f corr=%+.3f%% gt_compile=%.1fms(+%.1fms)\n",
               static_cast<unsigned long long>(g_bridge_pushes), seconds,
               static_cast<unsigned long long>(stats.underrun_frames), per_second,
               stats.stretched_frames * 1000.0 / output_rate, static_cast<unsigned long long>(stats.stretch_events),
               static_cast<unsigned long long>(stats.overflow_drops),
               std::max(0.0, static_cast<double>(written) - read_pos) * 1000.0 / input_rate, stats.correction * 100.0,
               0.0, 0.0);
}

}  // namespace

uint32_t direct_queued_bytes(const HostWindowState& s) {
  return s.audio_device == 0 ? 0 : SDL_GetQueuedAudioSize(s.audio_device);
}

// Fills SDL's buffer completely, taking the lock anew for each chunk so that queue_bridge can get
// in between. Without a ready resampler the chunk is zeroed, because SDL plays whatever the buffer
// holds.
void audio_stream_callback(void* user, Uint8* stream, int len) {
  HostWindowState* s = static_cast<HostWindowState*>(user);
  int16_t chunk[kCallbackChunk];
  while (len > 0) {
    // An odd byte count rounds up to whole samples and the copy is cut back to len: 5 bytes pull 3
    // samples and copy 5 bytes. A request of 10000 bytes goes out as 4096, 4096 and 1808.
    const int n = std::min((len + 1) / 2, kCallbackChunk);
    bool filled = false;
    if (s != nullptr && s->audio_mutex != nullptr) {
      SDL_LockMutex(s->audio_mutex);
      if (s->resampler_ready) {
        resampler_pull(&s->resampler, chunk, n);
        filled = true;
      }
      SDL_UnlockMutex(s->audio_mutex);
    }
    if (!filled) std::memset(chunk, 0, static_cast<size_t>(n) * 2);
    const int bytes = std::min(len, n * 2);
    std::memcpy(stream, chunk, static_cast<size_t>(bytes));
    stream += bytes;
    len -= bytes;
  }
}

void open_audio_output(HostWindowState& s) {
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
    std::fprintf(stderr, "host_window: SDL2 audio unavailable: %s\n", "audio subsystem not initialised");
    return;
  }
  s.audio_direct = host_env_on("TESSEL_AUDIO_DIRECT");
  const char* wanted = std::getenv("TESSEL_AUDIO_DEVICE");
  const char* device_name = nullptr;
  int device_index = -1;
  // Only an exact name match selects a device. Without one device_name stays null, which asks SDL
  // for the default output.
  if (wanted != nullptr && wanted[0] != '\0') {
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, 0);
      if (name != nullptr && std::strcmp(name, wanted) == 0) {
        device_name = name;
        device_index = i;
        break;
      }
    }
  }
  s.audio_mutex = SDL_CreateMutex();
  SDL_AudioSpec want{};
  want.freq = kSourceRate;
  want.format = AUDIO_S16LSB;
  want.channels = 1;
  want.samples = 1024;
  if (!s.audio_direct) {
    want.callback = audio_stream_callback;
    want.userdata = &s;
  }
  SDL_AudioSpec have{};
  // No allowed changes: SDL converts 65536 Hz mono to what the device plays.
  s.audio_device = SDL_OpenAudioDevice(device_name, 0, &want, &have, 0);
  if (s.audio_device == 0) {
    std::fprintf(stderr, "host_window: SDL2 audio unavailable: %s\n", SDL_GetError());
    return;
  }
  s.source_rate = kSourceRate;
  SDL_AudioSpec physical{};
  int physical_rate = have.freq;
  if (device_index >= 0 ? SDL_GetAudioDeviceSpec(device_index, 0, &physical) == 0
                        : SDL_GetDefaultAudioInfo(nullptr, &physical, 0) == 0) {
    if (physical.freq > 0) physical_rate = physical.freq;
  }
  std::fprintf(stderr, "host_window: SDL2 audio=%s source=%dHz physical=%dHz quantum=%d\n",
               s.audio_direct ? "direct-stream" : "bridge-stream", kSourceRate, physical_rate,
               static_cast<int>(have.samples));
  // SDL opens devices paused. The bridge starts at once, as the callback can supply silence; the
  // direct route waits for queue_direct to fill the queue.
  if (!s.audio_direct) {
    const ResamplerConfig cfg = window_resampler_config(kSourceRate);
    SDL_LockMutex(s.audio_mutex);
    s.resampler_ready = resampler_init(&s.resampler, &cfg) == 0;
    SDL_UnlockMutex(s.audio_mutex);
    SDL_PauseAudioDevice(s.audio_device, 0);
  }
}

// SDL_CloseAudioDevice waits for a running callback to end. The zeroed id makes later queue_audio
// calls return early and a second close do nothing.
void close_audio_output(HostWindowState& s) {
  if (s.audio_device != 0) SDL_CloseAudioDevice(s.audio_device);
  s.audio_device = 0;
}

void HostWindow::queue_audio(const int16_t* samples, size_t count, uint32_t rate) {
  HostWindowState* s = state_;
  if (!g_host_output_enabled || !open_ || s == nullptr || samples == nullptr || count == 0 || s->audio_device == 0) {
    return;
  }
  // Volume is a percentage: a sample of 1000 at 50 becomes 500. The input is const, so the scaled
  // copy goes to volume_buffer, which grows as needed and is kept for later calls.
  if (s->volume != 100) {
    if (s->volume_buffer.size() < count) s->volume_buffer.resize(count);
    for (size_t i = 0; i < count; ++i) s->volume_buffer[i] = static_cast<int16_t>(samples[i] * s->volume / 100);
    samples = s->volume_buffer.data();
  }
  if (s->audio_direct) {
    queue_direct(*s, samples, count);
  } else {
    queue_bridge(*s, samples, count, rate);
  }
}

}  // namespace tessel
