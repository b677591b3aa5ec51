// The bridge output through SDL's disk audio driver: silence until the resampler is primed,
// then the tone at its pitch.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "host/host_window.h"
#include "host/host_window_state.h"
#include "host_test_support.h"
#include "sdl_test_env.h"

namespace tessel {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(AudioDisk, ToneAfterAboutAQuarterSecondOfSilence) {
  test::ScratchDir dir;
  const std::string out = dir.file("out.raw");
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  test::use_headless_sdl("disk");
  {
    HostWindow window;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(window.create(1, 240, 160, "tone", nullptr, false, false, false, false));
    const std::string err = testing::internal::GetCapturedStderr();
    if (window.state()->audio_device == 0) GTEST_SKIP() << "disk audio unavailable: " << err;
    // One guest frame of a 440 Hz tone at 32768 Hz per 1/60 s, like the frame loop, paced by what the
    // device has played rather than by the wall clock: the disk driver's thread and this one then
    // keep step however loaded the machine is.
    constexpr int kRate = 32768;
    HostWindowState* st = window.state();
    const auto played = [st] {
      SDL_LockMutex(st->audio_mutex);
      const uint64_t n = st->resampler.stats.output_frames;
      SDL_UnlockMutex(st->audio_mutex);
      return n;
    };
    std::vector<int16_t> block(546);
    uint64_t phase = 0;
    for (int frame = 0; frame < 90; ++frame) {
      for (int16_t& s : block) s = static_cast<int16_t>(10000.0 * std::sin(2.0 * kPi * 440.0 * phase++ / kRate));
      window.queue_audio(block.data(), block.size(), kRate);
      const uint64_t due = static_cast<uint64_t>(frame + 1) * 65536 / 60;
      const uint32_t give_up = SDL_GetTicks() + 10000;
      while (played() < due && static_cast<int32_t>(SDL_GetTicks() - give_up) < 0) SDL_Delay(1);
      ASSERT_GE(played(), due) << "the device stopped playing at frame " << frame;
    }
    window.destroy();
  }
  SDL_Quit();

  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  ASSERT_GT(samples.size(), 65536u);  // the device wrote more than a second at 65536 Hz

  size_t first = 0;
  while (first < samples.size() && std::abs(samples[first]) < 200) ++first;
  const double silence_ms = first * 1000.0 / 65536.0;
  EXPECT_GT(silence_ms, 180.0);
  EXPECT_LT(silence_ms, 450.0);

  // Zero crossings over 0.5 s well after the start give the pitch.
  const size_t from = first + 65536 / 10, to = from + 65536 / 2;
  ASSERT_LT(to, samples.size());
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  const double hz = crossings / 2.0 / 0.5;
  EXPECT_NEAR(hz, 440.0, 6.0);
}

}  // namespace
}  // namespace tessel
