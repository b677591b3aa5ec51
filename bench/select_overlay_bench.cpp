// The Japanese select over the game picture, one frame of it as the window shows it: composed,
// recorded, compared with what is on screen and drawn on a software renderer at scale 3, once
// as runs of rectangles and once as one picture.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "host/recording_overlay.h"
#include "host/sdl_overlay.h"
#include "product/select_fixture.h"
#include "product/select_overlay.h"

namespace {

void draw_select(benchmark::State& state, bool as_runs) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 720, 480, 32, SDL_PIXELFORMAT_RGBA32);
  SDL_Renderer* renderer = surface != nullptr ? SDL_CreateSoftwareRenderer(surface) : nullptr;
  if (renderer == nullptr) {
    state.SkipWithError("no software renderer");
    return;
  }
  quor::SelectionArtStore store = quor::fixture::fixture_selection_store();
  quor::LocalSelection selection;
  selection.available = 0x17FFFFF;
  const tessel::ContentRect content{0, 0, 720, 480, 3};
  std::vector<uint8_t> shown, scratch;
  std::vector<uint32_t> rgba(240 * 160);
  tessel::OverlayImage image;
  size_t commands = 0;
  for (auto _ : state) {
    // A cursor that moves now and then, as a player's does.
    selection.cursor1 = static_cast<uint8_t>((state.iterations() / 8) % 24);
    const std::vector<uint16_t>& picture = quor::compose_select_overlay(store, selection);
    tessel::RecordingOverlay record(720, 480, content, 240, 160, 4.0f, {}, 0);
    record.commands().swap(scratch);
    record.commands().clear();
    if (as_runs) {
      for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = quor::overlay_rgba(picture[i]);
      record.HostOverlay::draw_image(0, 0, 240, 160, rgba.data(), false);
    } else {
      quor::draw_select_surface(record, picture);
    }
    const bool unchanged = record.commands() == shown;
    benchmark::DoNotOptimize(unchanged);
    record.commands().swap(shown);
    scratch.swap(record.commands());
    commands = shown.size();
    tessel::SdlOverlay overlay(renderer, 720, 480, content, 240, 160, 4.0f, {}, 0, &image);
    tessel::RecordingOverlay::replay(shown, overlay);
    SDL_RenderFlush(renderer);
  }
  state.counters["record_bytes"] = static_cast<double>(commands);
  image.release();
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(surface);
}

void BM_SelectOverlayAsRuns(benchmark::State& state) { draw_select(state, true); }
void BM_SelectOverlayAsPicture(benchmark::State& state) { draw_select(state, false); }

BENCHMARK(BM_SelectOverlayAsRuns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectOverlayAsPicture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
