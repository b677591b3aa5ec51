/*
 * Puts game frames on the window and keeps the layout, textures and fullscreen state this needs.
 * HostWindow::present fits the frame to its texture, places it with compute_layout and records the
 * overlays as commands before drawing. If picture, overlays and layout equal what is already
 * shown, it normally ends there; otherwise frame, overlays and open windows are drawn in that
 * order and presented. resize_logical swaps the texture and leaves the next present to adapt.
 * Resampler figures for the health report are read under audio_mutex, since the audio thread
 * changes them.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/state_entry.h"
#include "host/host_window.h"
#include "host/host_window_state.h"
#include "host/recording_overlay.h"
#include "host/sdl_overlay.h"

namespace tessel {
namespace {

struct ForcedDrawable {
  bool set = false;
  int width = 0;
  int height = 0;
};

// TESSEL_FORCE_DRAWABLE is read once per process.
const ForcedDrawable& forced_drawable() {
  // The text 1280x720 sets a forced size; text without both numbers, or with one below 1, leaves
  // set false and the real size is used.
  static const ForcedDrawable forced = [] {
    ForcedDrawable f;
    const char* v = std::getenv("TESSEL_FORCE_DRAWABLE");
    int w = 0, h = 0;
    if (v != nullptr && std::sscanf(v, "%dx%d", &w, &h) == 2 && w >= 1 && h >= 1) f = {true, w, h};
    return f;
  }();
  TESSEL_PROCESS_LIFETIME(forced, "TESSEL_FORCE_DRAWABLE, read once for the process");
  return forced;
}

void max_texture_size(SDL_Renderer* r, int* w, int* h) {
  SDL_RendererInfo info{};
  *w = *h = 0;
  if (SDL_GetRendererInfo(r, &info) == 0) {
    *w = info.max_texture_width;
    *h = info.max_texture_height;
  }
}

// Takes ownership of t. The sharp target goes too, because its size is a multiple of the logical
// size; ensure_sharp_target builds a new one when next needed.
void replace_frame_texture(HostWindowState& s, SDL_Texture* t, int w, int h) {
  SDL_SetTextureScaleMode(t, frame_scale_mode(s));
  if (s.frame_texture != nullptr) SDL_DestroyTexture(s.frame_texture);
  if (s.sharp_target != nullptr) SDL_DestroyTexture(s.sharp_target);
  s.sharp_target = nullptr;
  s.sharp_target_width = s.sharp_target_height = 0;
  s.frame_texture = t;
  s.texture_width = w;
  s.texture_height = h;
}

// Returns true when s.sharp_target is factor times the logical size: factor 4 with 240x160 needs
// 960x640. A matching target is reused. On false, present draws the frame texture straight to the
// window; a factor below 2 ends there too, since enlarging by 1 gains nothing.
bool ensure_sharp_target(HostWindowState& s, int factor) {
  if (s.renderer == nullptr || factor < 2) return false;
  const int w = factor * s.logical_width, h = factor * s.logical_height;
  if (s.sharp_target != nullptr && s.sharp_target_width == w && s.sharp_target_height == h) return true;
  int mw = 0, mh = 0;
  max_texture_size(s.renderer, &mw, &mh);
  if ((mw > 0 && mw < w) || (mh > 0 && mh < h)) {
    if (!s.sharp_warned) {
      std::fprintf(stderr,
                   "host_window: sharp scaler target %dx%d exceeds renderer limit %dx%d; using nearest fallback\n", w,
                   h, mw, mh);
      s.sharp_warned = true;
    }
    if (s.sharp_target != nullptr) SDL_DestroyTexture(s.sharp_target);
    s.sharp_target = nullptr;
    s.sharp_target_width = s.sharp_target_height = 0;
    return false;
  }
  SDL_Texture* t = SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGBA8888, SDL_TEXTUREACCESS_TARGET, w, h);
  if (t == nullptr) {
    if (!s.sharp_warned) {
      std::fprintf(stderr, "host_window: sharp scaler target creation failed: %s; using nearest fallback\n",
                   SDL_GetError());
      s.sharp_warned = true;
    }
    return false;
  }
  // The copy replaces what the target holds, with no blending, and linear filtering applies when
  // the target is scaled to the content rectangle.
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
  SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
  if (s.sharp_target != nullptr) SDL_DestroyTexture(s.sharp_target);
  s.sharp_target = t;
  s.sharp_target_width = w;
  s.sharp_target_height = h;
  s.sharp_warned = false;
  return true;
}

// The on-screen pad's layout, logged with each new presentation layout.
void log_pad_layout(const HostWindowState& s) {
  const PadLayout p = compute_pad_layout(s);
  std::fprintf(stderr,
               "host_window: pad insets=%d,%d,%d,%d dpad=%.0f,%.0f r=%.0f a=%.0f,%.0f b=%.0f,%.0f r=%.0f "
               "select=%.0f,%.0f start=%.0f,%.0f\n",
               s.safe_insets[0], s.safe_insets[1], s.safe_insets[2], s.safe_insets[3], p.dpad_x, p.dpad_y,
               p.dpad_radius, p.a_x, p.a_y, p.b_x, p.b_y, p.a_radius, p.select.x + p.select.w / 2,
               p.select.y + p.select.h / 2, p.start.x + p.start.w / 2, p.start.y + p.start.h / 2);
}

// A frame that shows nothing new is still drawn this long after the last one (a window the
// system lost the content of gets it back).
constexpr uint32_t kRefreshMs = 500;

// The frame rate in the title counts the session's frames, drawn or not.
void count_title_fps(HostWindowState& s) {
  if (!s.fps_in_title) return;
  const uint32_t now = SDL_GetTicks();
  ++s.fps_frames;
  if (s.fps_window_start == 0) s.fps_window_start = now;
  const uint32_t elapsed = now - s.fps_window_start;
  // Averages over at least half a second: 31 frames in 516 ms show as 60.1. An fps_window_start of
  // 0 means no period has begun yet.
  if (elapsed >= 500) {
    char title[192];
    std::snprintf(title, sizeof title, "%s \xE2\x80\x94 %.1f fps", s.title.c_str(), s.fps_frames * 1000.0 / elapsed);
    show_window_title(s, title);
    s.fps_window_start = now;
    s.fps_frames = 0;
  }
}

void count_health(HostWindowState& s) {
  const uint64_t gap = s.health.frame(SDL_GetPerformanceCounter(), SDL_GetPerformanceFrequency(), stderr);
  if (s.audio_mutex == nullptr) return;
  SDL_LockMutex(s.audio_mutex);
  if (s.resampler_ready) s.health.audio(gap, s.resampler.stats.underrun_frames, s.resampler.stats.overflow_drops);
  SDL_UnlockMutex(s.audio_mutex);
}

}  // namespace

// Dry frames are missing at the output and dropped ones at the input, so each count is divided by
// its own rate: 6554 frames at 65536 Hz are about 100 ms. Without a ready resampler both stay 0.
void HostWindowState::report_session_health(const char* label) {
  double dry_ms = 0.0, dropped_ms = 0.0;
  if (audio_mutex != nullptr) {
    SDL_LockMutex(audio_mutex);
    if (resampler_ready) {
      dry_ms = health.audio_dry_frames * 1000.0 / resampler.config.output_rate;
      dropped_ms = health.audio_dropped_frames * 1000.0 / resampler.config.input_rate;
    }
    SDL_UnlockMutex(audio_mutex);
  }
  health.report(label, dry_ms, dropped_ms, stderr);
}

// Measures the drawable, fills LayoutInput and leaves the arithmetic to the other overload. A
// forced size wins; a resize-driven view uses the window size; the rest ask the renderer and fall
// back to the window size if that fails. out_w and out_h may be null.
ContentRect compute_layout(HostWindowState& s, int* out_w, int* out_h) {
  LayoutInput in;
  in.view = s.resize_view ? ViewKind::resize_driven : (s.dynamic_view ? ViewKind::dynamic : ViewKind::fixed);
  int w = 0, h = 0;
  const ForcedDrawable& forced = forced_drawable();
  if (forced.set) {
    w = forced.width;
    h = forced.height;
  } else if (in.view == ViewKind::resize_driven) {
    SDL_GetWindowSize(s.window, &w, &h);
  } else if (SDL_GetRendererOutputSize(s.renderer, &w, &h) != 0) {
    SDL_GetWindowSize(s.window, &w, &h);
  }
  in.drawable_width = w;
  in.drawable_height = h;
  in.logical_width = s.logical_width;
  in.logical_height = s.logical_height;
  in.portrait_top_align = s.portrait_top_align;
  in.safe_top = s.safe_insets[1];
  if (out_w != nullptr) *out_w = w;
  if (out_h != nullptr) *out_h = h;
  return compute_layout(in);
}

// rgb holds width x height pixels of 3 bytes with no row padding, and a width or height of 0 means
// the logical size. With a null rgb, a closed window or output switched off it returns without
// drawing.
void HostWindow::present(const uint8_t* rgb, int width, int height) {
  HostWindowState* sp = state_;
  if (!g_host_output_enabled || !open_ || sp == nullptr || rgb == nullptr) return;
  HostWindowState& s = *sp;
  if (width == 0) width = s.logical_width;
  if (height == 0) height = s.logical_height;
  if (width <= 0 || height <= 0) return;
  if (s.frame_fit_pending) fit_window_frame(s);

  int upload_w = s.texture_width, upload_h = s.texture_height;
  // The texture is looked at again when the frame size changes; resize_logical zeroes frame_width
  // and frame_height to bring this about.
  if (width != s.frame_width || height != s.frame_height) {
    upload_w = width;
    upload_h = height;
    int mw = 0, mh = 0;
    max_texture_size(s.renderer, &mw, &mh);
    fit_upload_size(mw, mh, &upload_w, &upload_h);
    // Each failed creation halves both sides, down to 1 at least: 2048x1024, then 1024x512, and so
    // on. The loop is skipped when the texture already has the wanted size, and throws when even
    // 1x1 cannot be made.
    while (s.frame_texture == nullptr || s.texture_width != upload_w || s.texture_height != upload_h) {
      SDL_Texture* t =
          SDL_CreateTexture(s.renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, upload_w, upload_h);
      if (t != nullptr) {
        replace_frame_texture(s, t, upload_w, upload_h);
        break;
      }
      if (upload_w == 1 && upload_h == 1) throw std::runtime_error("cannot allocate presentation texture");
      upload_w = std::max(1, upload_w / 2);
      upload_h = std::max(1, upload_h / 2);
    }
    // Recorded after the texture is settled, so a throw above leaves the old values and the next
    // frame tries again.
    s.frame_width = width;
    s.frame_height = height;
    std::fprintf(stderr, "host_window: render surface logical=%dx%d internal=%ux%u upload=%dx%d\n", s.logical_width,
                 s.logical_height, static_cast<unsigned>(width), static_cast<unsigned>(height), upload_w, upload_h);
  }

  const uint8_t* pixels = rgb;
  if (upload_w != width || upload_h != height) {
    const size_t need = static_cast<size_t>(upload_w) * upload_h * 3;
    if (s.upload_buffer.size() < need) s.upload_buffer.resize(need);
    reduce_frame_nearest(rgb, width, height, s.upload_buffer.data(), upload_w, upload_h);
    pixels = s.upload_buffer.data();
  }

  // Counted before the check for an unchanged picture, so frames that end up not drawn are part of
  // the figures.
  count_health(s);

  int dw = 0, dh = 0;
  const ContentRect rect = compute_layout(s, &dw, &dh);
  const bool moved = dw != s.drawable_width || dh != s.drawable_height || rect.x != s.content.x ||
                     rect.y != s.content.y || rect.width != s.content.width || rect.height != s.content.height;
  if (moved) {
    int ow = 0, oh = 0, ww = 0, wh = 0;
    SDL_GetRendererOutputSize(s.renderer, &ow, &oh);
    SDL_GetWindowSize(s.window, &ww, &wh);
    SDL_Rect vp{};
    SDL_RenderGetViewport(s.renderer, &vp);
    std::fprintf(stderr,
                 "host_window: presentation drawable=%dx%d output=%dx%d window=%dx%d viewport=%d,%d %dx%d "
                 "logical=%dx%d layout=%d,%d %dx%d\n",
                 dw, dh, ow, oh, ww, wh, vp.x, vp.y, vp.w, vp.h, s.logical_width, s.logical_height, rect.x, rect.y,
                 rect.width, rect.height);
  }
  s.drawable_width = dw;
  s.drawable_height = dh;
  s.content = rect;
  if (moved && s.touch_controls) log_pad_layout(s);

  // Passed on with each frame, not just when moved is set, since set_view_margins can change the
  // margins without the content rectangle moving.
  const bool touch_on = s.touch_controls || s.touch_policy_game || s.touch_emulation;
  if (touch_on && s.touch) {
    TouchLayoutInfo l;
    l.drawable_width = dw;
    l.drawable_height = dh;
    l.content = rect;
    l.logical_width = s.logical_width;
    l.logical_height = s.logical_height;
    l.margin_left = s.view_margins[0];
    l.margin_right = s.view_margins[1];
    l.margin_top = s.view_margins[2];
    l.margin_bottom = s.view_margins[3];
    l.px_per_mm = s.px_per_mm;
    l.inset_left = s.safe_insets[0];
    l.inset_top = s.safe_insets[1];
    l.inset_right = s.safe_insets[2];
    l.inset_bottom = s.safe_insets[3];
    s.touch->set_layout(l);
  }

  // Everything this frame would show, gathered first: when it is what the window already shows,
  // nothing is drawn or presented, so an idle lobby or select costs next to nothing.
  const uint32_t overlay_now = s.touch ? s.touch->clock_ms() : SDL_GetTicks();
  RecordingOverlay overlays(dw, dh, rect, s.logical_width, s.logical_height, s.px_per_mm,
                            SafeInsets{s.safe_insets[0], s.safe_insets[1], s.safe_insets[2], s.safe_insets[3]},
                            overlay_now);
  // Lends the recorder an earlier command buffer so its memory is reused; clear drops the old
  // commands and keeps the capacity.
  overlays.commands().swap(s.overlay_scratch);
  overlays.commands().clear();
  if (s.overlay_hook != nullptr) s.overlay_hook(overlays);
  if (touch_on && s.touch) s.touch->draw_pad(s, overlays);
  // Each number stands for what that window would show: 0 means it is not rendered, and a change
  // from the shown value forces a redraw.
  const uint64_t controls = s.controls_window ? s.controls_window->prepare(s.online) : 0;
  const uint64_t lobby = s.lobby_ui ? s.lobby_ui->prepare(s.online) : 0;
  const size_t frame_bytes = static_cast<size_t>(upload_w) * upload_h * 3;
  const uint32_t now_ms = SDL_GetTicks();
  // The cadence log times presents: while it is on every frame is presented, as it is measured.
  const bool unchanged = !s.redraw && !s.redraw_every_frame && !s.cadence.enabled() && !moved &&
                         s.shown_frame.size() == frame_bytes &&
                         std::memcmp(s.shown_frame.data(), pixels, frame_bytes) == 0 &&
                         overlays.commands() == s.shown_overlays && controls == s.shown_controls &&
                         lobby == s.shown_lobby && now_ms - s.shown_ms < kRefreshMs;
  if (unchanged) {
    overlays.commands().swap(s.overlay_scratch);
    count_title_fps(s);
    return;
  }
  s.redraw = false;
  // Kept as it is before the LCD step, because the next frame is compared in that form too.
  s.shown_frame.assign(pixels, pixels + frame_bytes);
  overlays.commands().swap(s.shown_overlays);
  s.overlay_scratch.swap(overlays.commands());  // the previous frame's buffer, reused next time
  s.shown_controls = controls;
  s.shown_lobby = lobby;
  s.shown_ms = now_ms;

  // The LCD table is fixed while the window is open, so the frame before it decides above.
  if (s.lcd && !s.lcd->identity) {
    const size_t need = static_cast<size_t>(upload_w) * upload_h * 3;
    if (s.lcd_buffer.size() < need) s.lcd_buffer.resize(need);
    s.lcd->apply(pixels, s.lcd_buffer.data(), upload_w, upload_h);
    pixels = s.lcd_buffer.data();
  }
  SDL_UpdateTexture(s.frame_texture, nullptr, pixels, upload_w * 3);
  SDL_SetRenderDrawColor(s.renderer, 7, 11, 20, 255);
  SDL_RenderClear(s.renderer);

  // With no destination the copy covers the renderer's whole viewport; the other views place the
  // picture in the content rectangle themselves.
  if (!s.dynamic_view && !s.resize_view) {
    SDL_RenderCopy(s.renderer, s.frame_texture, nullptr, nullptr);
  } else if (rect.width > 0 && rect.height > 0) {
    const SDL_Rect dst{rect.x, rect.y, rect.width, rect.height};
    bool drawn = false;
    // Two steps: the frame is enlarged by a whole factor into the sharp target, and that is scaled
    // to the rectangle. A failure at either step leaves drawn false and the plain copy below takes
    // over. Frames of another size skip this, as the target is sized from the logical size.
    if (s.sharp_filter && width == s.logical_width && height == s.logical_height) {
      const int factor = sharp_factor(rect, s.logical_width, s.logical_height);
      if (factor != 0 && ensure_sharp_target(s, factor) && SDL_SetRenderTarget(s.renderer, s.sharp_target) == 0) {
        const bool copied = SDL_RenderCopy(s.renderer, s.frame_texture, nullptr, nullptr) == 0;
        // The window must be the target again whether or not the copy worked, or the rest would be
        // drawn into the texture.
        SDL_SetRenderTarget(s.renderer, nullptr);
        drawn = copied && SDL_RenderCopy(s.renderer, s.sharp_target, nullptr, &dst) == 0;
      } else {
        SDL_SetRenderTarget(s.renderer, nullptr);
      }
    }
    if (!drawn) SDL_RenderCopy(s.renderer, s.frame_texture, nullptr, &dst);
  }

  // Recorded commands are replayed in drawable pixels, so the renderer's logical scaling is
  // switched off for them and apply_presentation is called afterwards to set the presentation up
  // again.
  if (!s.shown_overlays.empty()) {
    SDL_RenderSetLogicalSize(s.renderer, 0, 0);  // drawable pixels
    {
      SdlOverlay overlay(s.renderer, dw, dh, rect, s.logical_width, s.logical_height, s.px_per_mm,
                         SafeInsets{s.safe_insets[0], s.safe_insets[1], s.safe_insets[2], s.safe_insets[3]},
                         overlay_now, &s.overlay_image);
      RecordingOverlay::replay(s.shown_overlays, overlay);
    }
    apply_presentation(s);
    SDL_SetRenderDrawBlendMode(s.renderer, SDL_BLENDMODE_NONE);
  }

  // Drawn last, so both lie over the game and its overlays, with the lobby on top.
  if (controls != 0) s.controls_window->render();
  if (lobby != 0) s.lobby_ui->render();

  if (s.cadence.enabled()) {
    const uint64_t before = SDL_GetPerformanceCounter();
    SDL_RenderPresent(s.renderer);
    const uint64_t after = SDL_GetPerformanceCounter();
    s.cadence.record(before, after, 0, s.fullscreen_mode != 0, stderr);
  } else {
    SDL_RenderPresent(s.renderer);
  }
  count_title_fps(s);
}

// Modes are 0 windowed, 1 borderless at desktop size and 2 exclusive; others are clamped, so 7
// becomes 2. fullscreen_mode changes after SDL has accepted the switch, so a failed call is not
// taken as done and can be repeated.
void HostWindow::set_fullscreen_mode(int mode) {
  HostWindowState* s = state_;
  if (!open_ || s == nullptr) return;
  mode = std::clamp(mode, 0, 2);
  if (mode == s->fullscreen_mode) return;
  Uint32 flags = 0;
  if (mode == 2) {
    SDL_DisplayMode desktop;
    const int display = SDL_GetWindowDisplayIndex(s->window);
    // Exclusive mode uses the window's display mode; giving it the desktop's keeps the monitor's
    // resolution.
    if (display >= 0 && SDL_GetDesktopDisplayMode(display, &desktop) == 0) SDL_SetWindowDisplayMode(s->window, &desktop);
    flags = SDL_WINDOW_FULLSCREEN;
  } else if (mode == 1) {
    flags = SDL_WINDOW_FULLSCREEN_DESKTOP;
  }
  if (SDL_SetWindowFullscreen(s->window, flags) != 0) return;
  s->fullscreen_mode = mode;
  s->redraw = true;
  static const char* const kNames[3] = {"windowed", "fullscreen-borderless", "fullscreen-exclusive"};
  log_display_mode(s->window, kNames[mode]);
}

// Creates the new texture first: if that fails, false is returned and the old size and texture
// remain in use. Asking for the present size returns true without any work.
bool HostWindow::resize_logical(int width, int height) {
  HostWindowState* s = state_;
  if (!open_ || s == nullptr || s->window == nullptr || width <= 0 || height <= 0) return false;
  if (width == s->logical_width && height == s->logical_height) return true;
  SDL_Texture* t = SDL_CreateTexture(s->renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, width, height);
  if (t == nullptr) {
    std::fprintf(stderr, "host_window: dynamic SDL_CreateTexture failed: %s\n", SDL_GetError());
    return false;
  }
  replace_frame_texture(*s, t, width, height);
  s->frame_width = s->frame_height = 0;
  s->logical_width = width;
  s->logical_height = height;
  // 240x160 is the one size that turns the dynamic view off. Any other size turns it on, which
  // also makes the window resizable below.
  s->dynamic_view = !(width == 240 && height == 160);
  apply_presentation(*s);
  const bool resizable = s->dynamic_view || s->resize_view || s->resizable_window;
  SDL_SetWindowResizable(s->window, resizable ? SDL_TRUE : SDL_FALSE);
  if (s->lcd && !s->lcd->identity) s->lcd_buffer.resize(static_cast<size_t>(width) * height * 3);
  return true;
}

void HostWindow::set_view_margins(int left, int right, int top, int bottom) {
  if (!open_ || state_ == nullptr) return;
  state_->view_margins[0] = left;
  state_->view_margins[1] = right;
  state_->view_margins[2] = top;
  state_->view_margins[3] = bottom;
}

// Answers from the first source that has a size: forced, window, then renderer output.
// compute_layout asks the renderer first for views that are not resize-driven, so the two can
// differ on a high-DPI display. On false the outputs are left untouched.
bool HostWindow::drawable_size(int* width, int* height) const {
  HostWindowState* s = state_;
  if (s == nullptr || s->window == nullptr || width == nullptr || height == nullptr) return false;
  const ForcedDrawable& forced = forced_drawable();
  if (forced.set) {
    *width = forced.width;
    *height = forced.height;
    return true;
  }
  int w = 0, h = 0;
  SDL_GetWindowSize(s->window, &w, &h);
  if (w > 0 && h > 0) {
    *width = w;
    *height = h;
    return true;
  }
  if (s->renderer != nullptr && SDL_GetRendererOutputSize(s->renderer, &w, &h) == 0 && w > 0 && h > 0) {
    *width = w;
    *height = h;
    return true;
  }
  return false;
}

}  // namespace tessel
