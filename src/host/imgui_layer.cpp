/*
 * Groundwork for ImGui layers drawn through an SDL renderer: a scope that switches the renderer to
 * window pixels, the setup and teardown of a layer's context, an input event filter and a digest
 * of the built drawing. ImGui works on one current context per process, so creating or destroying
 * a layer puts the caller's context back, while clear_layer_keys acts on whichever context is
 * current.
 */
#include "host/imgui_layer.h"

#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/state_entry.h"

// The SDL2 back-end built into this library (host/extra.cmake) keeps one value of its own.
TESSEL_PROCESS_LIFETIME_NAMED("ImGui_ImplSDL2_NewFrame()::frequency", "the performance-counter frequency, read once");

namespace tessel {

WindowPixelScope::WindowPixelScope(SDL_Renderer* renderer) : renderer_(renderer) {
  // Everything is read before the first reset, because setting the logical size also changes scale
  // and viewport.
  SDL_RenderGetLogicalSize(renderer_, &logical_w_, &logical_h_);
  SDL_RenderGetScale(renderer_, &scale_x_, &scale_y_);
  SDL_RenderGetViewport(renderer_, &viewport_);
  SDL_RenderSetLogicalSize(renderer_, 0, 0);
  SDL_RenderSetScale(renderer_, 1.0f, 1.0f);
  SDL_RenderSetViewport(renderer_, nullptr);
}

WindowPixelScope::~WindowPixelScope() {
  // A logical size brings its own scale and viewport; the viewport read back in logical units is
  // rounded, and set again it would shift the letterbox at a scale that is not whole.
  if (logical_w_ > 0 && logical_h_ > 0) {
    SDL_RenderSetLogicalSize(renderer_, logical_w_, logical_h_);
    return;
  }
  // Scale goes first, since SDL measures the viewport in scaled units: x = 10 read at scale 2 is
  // pixel 20, and set at scale 1 it would land on pixel 10.
  SDL_RenderSetScale(renderer_, scale_x_, scale_y_);
  SDL_RenderSetViewport(renderer_, &viewport_);
}

ImGuiContext* create_layer_context(SDL_Window* window, SDL_Renderer* renderer, float font_px, ImGuiConfigFlags flags) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= flags;
  // Keeps ImGui from loading or writing its own settings file.
  io.IniFilename = nullptr;
  ImFontConfig font;
  font.SizePixels = font_px;  // no dynamic font sizes: the one size is baked into the atlas
  io.Fonts->AddFontDefault(&font);
  ImGui::StyleColorsDark();
  const bool platform_ok = ImGui_ImplSDL2_InitForSDLRenderer(window);
  const bool renderer_ok = platform_ok && ImGui_ImplSDLRenderer_Init(renderer);
  // A failed start is undone as far as it got, and the caller receives null with its former
  // context current again.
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
    // The back-ends find their data through the current context, so both shut down inside the
    // scope, before the context is destroyed.
    ImGuiContextScope scope(context);
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
  }
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(context);
  // If the destroyed context was itself current, its pointer is now dangling and must not be set
  // again.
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

namespace {

// 64-bit multiply-xor over the bytes, eight at a time.
uint64_t mix_bytes(uint64_t h, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (; size >= 8; size -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  // The tail starts with the count of leftover bytes, so zero bytes still matter: 05 gives 0x0105,
  // while 00 05 gives 0x020005.
  uint64_t tail = size;
  for (size_t i = 0; i < size; ++i) tail = tail << 8 | p[i];
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace

uint64_t draw_data_digest(const ImDrawData* data) {
  uint64_t h = 0x6A09E667F3BCC909ull;
  if (data != nullptr) {
    h = mix_bytes(h, &data->DisplayPos, sizeof data->DisplayPos);
    h = mix_bytes(h, &data->DisplaySize, sizeof data->DisplaySize);
    for (int i = 0; i < data->CmdListsCount; ++i) {
      const ImDrawList* list = data->CmdLists[i];
      h = mix_bytes(h, list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
      h = mix_bytes(h, list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        // Widened into an array of 64-bit values so that no padding bytes enter the digest.
        const uint64_t fields[4] = {reinterpret_cast<uintptr_t>(cmd.TextureId), cmd.VtxOffset, cmd.IdxOffset,
                                    cmd.ElemCount};
        h = mix_bytes(h, &cmd.ClipRect, sizeof cmd.ClipRect);
        h = mix_bytes(h, fields, sizeof fields);
      }
    }
  }
  // Zero is kept for "nothing to draw" in HostUiLayer::prepare, so a hash of 0 becomes 1.
  return h != 0 ? h : 1;
}

void clear_layer_keys() {
  ImGuiIO& io = ImGui::GetIO();
  // Modifiers are stored apart from the key array, so both are cleared; otherwise a key whose
  // release never reached the layer would stay held.
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

}  // namespace tessel
