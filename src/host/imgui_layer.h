// Pieces shared by the Dear ImGui windows drawn over the game (the controls window, the online
// lobby): each owns a context of its own, current only inside its calls, and draws in window
// pixels whatever the presenter's logical size.
#pragma once

#include <SDL.h>
#include <imgui.h>

#include <cstdint>

namespace tessel {

// Makes a context current for one scope and puts the previous one back.
class ImGuiContextScope {
 public:
  explicit ImGuiContextScope(ImGuiContext* ctx) : previous_(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(ctx); }
  ~ImGuiContextScope() { ImGui::SetCurrentContext(previous_); }
  ImGuiContextScope(const ImGuiContextScope&) = delete;
  ImGuiContextScope& operator=(const ImGuiContextScope&) = delete;

 private:
  ImGuiContext* previous_;
};

// Switches the renderer's logical size, scale and viewport off for one scope and restores them.
class WindowPixelScope {
 public:
  explicit WindowPixelScope(SDL_Renderer* renderer);
  ~WindowPixelScope();
  WindowPixelScope(const WindowPixelScope&) = delete;
  WindowPixelScope& operator=(const WindowPixelScope&) = delete;

 private:
  SDL_Renderer* renderer_;
  int logical_w_ = 0, logical_h_ = 0;
  float scale_x_ = 1.0f, scale_y_ = 1.0f;
  SDL_Rect viewport_{};
};

// A context with the given configuration flags, no ini file, the default font baked at font_px,
// dark colours, and the SDL2 and SDL_Renderer back-ends started for the window. The current
// context is unchanged afterwards. Null when a back-end cannot start.
ImGuiContext* create_layer_context(SDL_Window* window, SDL_Renderer* renderer, float font_px, ImGuiConfigFlags flags);
// Shuts both back-ends down and destroys the context; no context is left current if it was.
void destroy_layer_context(ImGuiContext* context);
// Events a layer consumes while open: keyboard and text, mouse, gamepad axes and buttons.
bool is_layer_input_event(Uint32 type);
// Forgets every key held in the current context.
void clear_layer_keys();
// A digest of what the draw data draws (never 0): vertices, indices, commands and clip rects.
uint64_t draw_data_digest(const ImDrawData* data);

}  // namespace tessel
