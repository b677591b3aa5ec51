// Headless SDL for window tests: dummy video, software renderer, dummy audio.
#pragma once

#include <SDL.h>
#include <stdlib.h>

namespace tessel::test {

inline void use_headless_sdl(const char* audio_driver = "dummy") {
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_RENDER_DRIVER", "software", 0);
  setenv("SDL_AUDIODRIVER", audio_driver, 0);
}

}  // namespace tessel::test
