// The Dear ImGui back-ends the overlays use are built into the host library and draw over the
// window's renderer with a context of their own.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <vector>

#include "host/host_window.h"
#include "host/host_window_state.h"
#include "sdl_test_env.h"

namespace tessel {
namespace {

// Draws a small ImGui window over two presented frames through the SDL renderer back-end, then
// reads one pixel back to show that it reached the picture. The test's context is current only
// around its own ImGui calls; the one found at the start is put back after set-up and after each
// frame.
TEST(ImguiBackends, OwnContextDrawsOverThePresentedFrame) {
  test::use_headless_sdl();
  HostWindow window;
  ASSERT_TRUE(window.create(2, 240, 160, "imgui", nullptr, false, false, false, false));
  HostWindowState* s = window.state();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  // With no file name ImGui neither reads nor writes its window settings on disk.
  ImGui::GetIO().IniFilename = nullptr;
  ASSERT_TRUE(ImGui_ImplSDL2_InitForSDLRenderer(s->window));
  ASSERT_TRUE(ImGui_ImplSDLRenderer_Init(s->renderer));
  ImGui::SetCurrentContext(previous);

  const std::vector<uint8_t> frame(240 * 160 * 3, 0);
  for (int i = 0; i < 2; ++i) {
    window.present_logical(frame.data());
    ImGui::SetCurrentContext(ctx);
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(200, 100));
    ImGui::Begin("Controls");
    ImGui::Text("Player 1");
    ImGui::End();
    ImGui::Render();
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
    ImGui::SetCurrentContext(previous);
  }
  // Without a logical size the viewport is the whole output again, so the rectangle below is in
  // output pixels.
  SDL_RenderSetLogicalSize(s->renderer, 0, 0);
  uint8_t pixel[4];
  const SDL_Rect inside{20, 50, 1, 1};  // window background over the black frame
  ASSERT_EQ(SDL_RenderReadPixels(s->renderer, &inside, SDL_PIXELFORMAT_RGBA32, pixel, 4), 0);
  // Alpha stays out of the sum, since an opaque black pixel would raise it too.
  EXPECT_GT(pixel[0] + pixel[1] + pixel[2], 0);

  // The shutdown calls act on the current context, and must come while the renderer and window
  // still exist.
  ImGui::SetCurrentContext(ctx);
  ImGui_ImplSDLRenderer_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(ctx);
  window.destroy();
  SDL_Quit();
}

}  // namespace
}  // namespace tessel
