#include "host/imgui_layer.h"

#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <algorithm>
#include <iterator>

namespace tessel {

WindowPixelScope::WindowPixelScope(SDL_Renderer* renderer) : renderer_(renderer) {
  SDL_RenderGetLogicalSize(renderer_, &logical_w_, &logical_h_);
  SDL_RenderGetScale(renderer_, &scale_x_, &scale_y_);
  SDL_RenderGetViewport(renderer_, &viewport_);
  SDL_RenderSetLogicalSize(renderer_, 0, 0);
  SDL_RenderSetScale(renderer_, 1.0f, 1.0f);
  SDL_RenderSetViewport(renderer_, nullptr);
}

WindowPixelScope::~WindowPixelScope() {
  if (logical_w_ > 0 && logical_h_ > 0) SDL_RenderSetLogicalSize(renderer_, logical_w_, logical_h_);
  SDL_RenderSetScale(renderer_, scale_x_, scale_y_);
  SDL_RenderSetViewport(renderer_, &viewport_);
}

ImGuiContext* create_layer_context(SDL_Window* window, SDL_Renderer* renderer, float font_px, ImGuiConfigFlags flags) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= flags;
  io.IniFilename = nullptr;
  ImFontConfig font;
  font.SizePixels = font_px;  // no dynamic font sizes: the one size is baked into the atlas
  io.Fonts->AddFontDefault(&font);
  ImGui::StyleColorsDark();
  const bool platform_ok = ImGui_ImplSDL2_InitForSDLRenderer(window);
  const bool renderer_ok = platform_ok && ImGui_ImplSDLRenderer_Init(renderer);
  if (!renderer_ok) {
    if (platform_ok) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(context);
    context = nullptr;
  }
  ImGui::SetCurrentContext(previous);
  return context;
}

void destroy_layer_context(ImGuiContext* context) {
  if (context == nullptr) return;
  {
    ImGuiContextScope scope(context);
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
  }
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(context);
  if (previous != context) ImGui::SetCurrentContext(previous);
}

bool is_layer_input_event(Uint32 type) {
  switch (type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTEDITING:
    case SDL_TEXTINPUT:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      return true;
    default:
      return false;
  }
}

void clear_layer_keys() {
  ImGuiIO& io = ImGui::GetIO();
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

}  // namespace tessel
