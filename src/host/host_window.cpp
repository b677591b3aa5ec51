#include "host/host_window.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "host/controller_db.h"
#include "host/host_window_state.h"
#include "machine/state_registry.h"

// Last: it brings Xlib's macros.
#include <SDL_syswm.h>

namespace tessel {

HostWindowState* g_host_window_state = nullptr;
bool g_host_output_enabled = true;
TESSEL_PROCESS_LIFETIME(g_host_output_enabled, "set by the caller of run_game (the combat module's presentation)");
bool g_lent_audio_was_paused = true;
bool host_window_stop_request = false;
bool host_window_close_seen = false;
TESSEL_STATE_POINTERS(g_host_window_state);
TESSEL_STATE(g_lent_audio_was_paused);
TESSEL_STATE(host_window_stop_request);
TESSEL_STATE(host_window_close_seen);

namespace {

// For how many presents after opening the window the frame of a window manager is waited for
// (some five seconds of play).
constexpr int32_t kFrameFitPresents = 300;
// The largest scale WindowBigger asks for, whatever the screen.
constexpr int kMaxWindowScale = 8;

BorrowedWindow g_borrowed_slot;
TESSEL_PROCESS_LIFETIME(g_borrowed_slot, "filled by the caller of run_game (the combat module's borrowed window)");
HostWindowExtensions g_extensions;
TESSEL_PROCESS_LIFETIME(g_extensions, "set by the product at start-up");

const char* scaler_name(const HostWindowState& s) {
  return s.sharp_filter ? "sharp" : (s.linear_filter ? "linear" : "nearest");
}

SDL_Renderer* create_renderer(SDL_Window* window) {
  SDL_Renderer* r = SDL_CreateRenderer(window, -1, 0);
  if (r != nullptr) return r;
  const int n = SDL_GetNumRenderDrivers();
  for (int i = 0; i < n; ++i) {
    SDL_RendererInfo info;
    if (SDL_GetRenderDriverInfo(i, &info) == 0 && std::strcmp(info.name, "software") == 0) {
      return SDL_CreateRenderer(window, i, 0);
    }
  }
  return nullptr;
}

bool open_gamepad_at(HostWindowState& s, int index) {
  if (SDL_IsGameController(index) != SDL_TRUE) return false;
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  if (pad == nullptr) return false;
  s.gamepad = pad;
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(pad);
  s.gamepad_id = joystick != nullptr ? SDL_JoystickInstanceID(joystick) : 0;
  s.gamepad_gyro = SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) == SDL_TRUE &&
                   SDL_GameControllerSetSensorEnabled(pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
  const char* name = SDL_GameControllerName(pad);
  std::fprintf(stderr, "host_window: controller=%s id=%d gyro=%s\n", name != nullptr ? name : "unknown",
               static_cast<int>(s.gamepad_id), s.gamepad_gyro ? "enabled" : "unavailable");
  return true;
}

bool utf8_character_type() {
  std::mbstate_t state{};
  wchar_t c = 0;
  return std::mbrtowc(&c, "\xE2\x80\x94", 3, &state) == 3 && c == 0x2014;
}

// Xlib converts window titles, which SDL hands it as UTF-8, through the C library's character
// type: in the "C" locale an em dash reaches the window manager as three Latin-1 characters, or
// not at all. The environment's locale is used when it is UTF-8, else "C.UTF-8"; numbers are
// formatted as before (LC_NUMERIC is left alone).
void use_utf8_character_type() {
  if (utf8_character_type()) return;
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  for (const char* name : {"", "C.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr && utf8_character_type()) return;
  }
  std::setlocale(LC_CTYPE, previous.c_str());
}

// Said once when the window opens smaller than asked, once more if its frame steps it down, and
// once at each scale where a step up stops.
void report_fit(const char* why, const char* what_happens, int wanted, const HostWindowState& s,
                const WindowFit& fit) {
  const ScreenArea& a = s.usable_area;
  std::fprintf(stderr,
               "host_window: a %dx window (%dx%d)%s does not fit the usable area %dx%d at %d,%d; it %s %dx "
               "(%dx%d)%s\n",
               wanted, wanted * s.logical_width, wanted * s.logical_height, why, a.width, a.height, a.x, a.y,
               what_happens, fit.scale, fit.scale * s.logical_width, fit.scale * s.logical_height,
               fit.fits ? "" : ", larger than the area");
}

// The X window behind an SDL window (SDL makes a new one when a renderer needs another visual),
// 0 when it is none; binds the state's WM_NAME writer to its connection the first time.
unsigned long x11_window_of(HostWindowState& s) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (s.window == nullptr || SDL_GetWindowWMInfo(s.window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return 0;
  }
  if (!s.x11_name.bound() && !s.x11_name.bind(info.info.x11.display)) return 0;
  return info.info.x11.window;
}

void free_state(HostWindowState* s) {
  close_player_gamepads(s->own_bindings);
  delete s;
}

// The performance counter of a borrower's last present, kept on the lent SDL window: the
// combat module's window code is a copy of ours with state of its own, but the window and
// SDL's clock are shared.
constexpr char kLastPresentKey[] = "tessel.last-present";
static_assert(sizeof(void*) >= sizeof(uint64_t), "the counter travels as a pointer's bits");

void note_last_present(SDL_Window* window, uint64_t counter) {
  SDL_SetWindowData(window, kLastPresentKey, reinterpret_cast<void*>(static_cast<uintptr_t>(counter)));
}

uint64_t take_last_present(SDL_Window* window) {
  if (window == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(SDL_SetWindowData(window, kLastPresentKey, nullptr));
}

}  // namespace

// SDL2's X11 back-end types WM_NAME with the locale's encoding name ("UTF-8" in a UTF-8 locale),
// which no X client reads as text: WM_NAME is written again in a standard type.
void show_window_title(HostWindowState& s, const char* text) {
  if (s.window == nullptr || text == nullptr) return;
  SDL_SetWindowTitle(s.window, text);
  s.x11_name.set(x11_window_of(s), text);
}

bool usable_display_area(int display, ScreenArea* out) {
  SDL_Rect r{};
  if (SDL_GetDisplayUsableBounds(display, &r) != 0 || r.w <= 0 || r.h <= 0) {
    if (SDL_GetDisplayBounds(display, &r) != 0 || r.w <= 0 || r.h <= 0) return false;
  }
  *out = ScreenArea{r.x, r.y, r.w, r.h};
  return true;
}

void fit_window_frame(HostWindowState& s) {
  if (!s.frame_fit_pending) return;
  WindowFrame f;
  if (s.borrowed || s.fullscreen_mode != 0 ||
      SDL_GetWindowBordersSize(s.window, &f.top, &f.left, &f.bottom, &f.right) != 0) {
    s.frame_fit_pending = false;  // nothing to fit, or borders SDL never reports
    return;
  }
  if (f.top == 0 && f.left == 0 && f.bottom == 0 && f.right == 0) {
    s.frame_fit_pending = --s.frame_fit_presents_left > 0;
    return;
  }
  s.frame_fit_pending = false;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(s.window, &x, &y);
  SDL_GetWindowSize(s.window, &w, &h);
  if (w != s.window_scale * s.logical_width || h != s.window_scale * s.logical_height) return;  // resized since
  if (frame_inside(ScreenArea{x, y, w, h}, f, s.usable_area)) return;
  const WindowFit fit = fit_window_to_area(s.window_scale, s.logical_width, s.logical_height, s.usable_area, f);
  if (fit.scale < s.window_scale) {
    char why[64];
    std::snprintf(why, sizeof why, " with its frame (%d,%d,%d,%d)", f.top, f.left, f.bottom, f.right);
    report_fit(why, "steps down to", s.window_scale, s, fit);
    s.window_scale = fit.scale;
    SDL_SetWindowSize(s.window, fit.scale * s.logical_width, fit.scale * s.logical_height);
  }
  SDL_SetWindowPosition(s.window, fit.x, fit.y);
}

void HostWindow::step_scale(int delta) {
  HostWindowState* s = state_;
  if (!open_ || s == nullptr || s->fullscreen_mode != 0 || delta == 0) return;
  const int wanted = std::clamp(s->window_scale + delta, 1, kMaxWindowScale);
  int scale = wanted;
  int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED;
  if (usable_display_area(std::max(0, SDL_GetWindowDisplayIndex(s->window)), &s->usable_area)) {
    WindowFrame f;
    if (SDL_GetWindowBordersSize(s->window, &f.top, &f.left, &f.bottom, &f.right) != 0) f = {};
    // Bigger only as far as the window, frame included, fits the usable area; smaller always.
    const WindowFit most = fit_window_to_area(wanted, s->logical_width, s->logical_height, s->usable_area, f);
    if (delta > 0 && most.scale < wanted) {
      if (s->bigger_refused_at != s->window_scale) {
        char why[64] = "";
        if (f.top != 0 || f.left != 0 || f.bottom != 0 || f.right != 0) {
          std::snprintf(why, sizeof why, " with its frame (%d,%d,%d,%d)", f.top, f.left, f.bottom, f.right);
        }
        WindowFit kept = most;
        kept.scale = std::max(most.scale, s->window_scale);
        report_fit(why, "stops at", wanted, *s, kept);
        s->bigger_refused_at = s->window_scale;
      }
      scale = most.scale;
      if (scale <= s->window_scale) return;
    }
    const WindowFit placed = fit_window_to_area(scale, s->logical_width, s->logical_height, s->usable_area, f);
    // Centred in the area when it fits there; a window larger than the area keeps its corner.
    x = placed.scale == scale ? placed.x : s->usable_area.x + f.left;
    y = placed.scale == scale ? placed.y : s->usable_area.y + f.top;
  }
  if (scale == s->window_scale) return;
  s->window_scale = scale;
  s->bigger_refused_at = 0;
  SDL_SetWindowSize(s->window, scale * s->logical_width, scale * s->logical_height);
  SDL_SetWindowPosition(s->window, x, y);
}

SDL_ScaleMode frame_scale_mode(const HostWindowState& s) {
  return s.linear_filter ? SDL_ScaleModeLinear : SDL_ScaleModeNearest;
}

void apply_presentation(HostWindowState& s) {
  // Off first: whatever scale and viewport the renderer was left with go, and the letterbox
  // below is worked out from the output size alone.
  SDL_RenderSetLogicalSize(s.renderer, 0, 0);
  if (!s.dynamic_view && !s.resize_view && s.logical_width > 0 && s.logical_height > 0) {
    SDL_RenderSetLogicalSize(s.renderer, s.logical_width, s.logical_height);
  }
}

void close_gamepad(HostWindowState& s) {
  if (s.gamepad == nullptr) return;
  if (s.gamepad_gyro) SDL_GameControllerSetSensorEnabled(s.gamepad, SDL_SENSOR_GYRO, SDL_FALSE);
  SDL_GameControllerClose(s.gamepad);
  s.gamepad = nullptr;
  s.gamepad_id = 0;
  s.gamepad_gyro = false;
}

bool host_env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void set_host_window_extensions(const HostWindowExtensions& extensions) { g_extensions = extensions; }

void host_window_set_borrowed(const BorrowedWindow& lent) { g_borrowed_slot = lent; }
void host_window_clear_borrowed() { g_borrowed_slot = BorrowedWindow{}; }

bool HostWindowState::audio_paused() const {
  return audio_device == 0 || SDL_GetAudioDeviceStatus(audio_device) != SDL_AUDIO_PLAYING;
}

HostWindow::~HostWindow() { destroy(); }

bool HostWindow::create(int scale, int width, int height, const char* title, const char* screen_mode, bool linear,
                        bool sharp, bool resize_view, bool resizable_window) {
  if (open_) return true;
  scale = std::max(scale, 1);
  if (width < 1) width = 240;
  if (height < 1) height = 160;

  use_utf8_character_type();
  // SDL2's hint list has no lock, and the audio and controller threads read it.
  // The overlay's platform layer sets this hint when it starts, after those
  // threads run; set to the same value here first, its set then changes no node.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "host_window: SDL_InitSubSystem(VIDEO) failed: %s\n", SDL_GetError());
    return false;
  }
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "host_window: SDL_InitSubSystem(AUDIO) failed: %s\n", SDL_GetError());
  }
  if (SDL_WasInit(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != (SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR)) {
    SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5", "1", SDL_HINT_DEFAULT);
    SDL_SetHintWithPriority("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1", SDL_HINT_DEFAULT);
    // Buttons 0 and 1 stay South and East whatever the controller prints on them.
    SDL_SetHintWithPriority(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0", SDL_HINT_DEFAULT);
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
      std::fprintf(stderr, "host_window: SDL controller/sensor init failed: %s\n", SDL_GetError());
    }
  }
  if (char* base = SDL_GetBasePath()) {
    controller_db(base);
    SDL_free(base);
  }

  HostWindowState* s = new HostWindowState();
  if (g_borrowed_slot.bindings != nullptr) {
    s->bindings = g_borrowed_slot.bindings;
  } else {
    s->own_bindings.load_from(controls_ini_path());
  }
  s->online = g_borrowed_slot.online != 0;

  s->logical_width = width;
  s->logical_height = height;
  s->dynamic_view = !(width == 240 && height == 160);
  s->resize_view = resize_view;
  s->resizable_window = resizable_window;
  s->linear_filter = linear && !sharp;
  s->sharp_filter = sharp;
  s->window_scale = scale;
  s->title = title != nullptr ? title : "tessel";

  if (const char* tc = std::getenv("TESSEL_TOUCH_CONTROLS")) s->touch_controls = tc[0] != '\0' && tc[0] != '0';
  s->touch_audio.pad_visible = s->touch_controls;
  if (const char* insets = std::getenv("TESSEL_SAFE_INSETS")) {
    int v[4];
    char tail = 0;
    // Four numbers and nothing else.
    if (std::sscanf(insets, "%d,%d,%d,%d%c", &v[0], &v[1], &v[2], &v[3], &tail) == 4) {
      for (int i = 0; i < 4; ++i) s->safe_insets[i] = std::max(v[i], 0);
      s->insets_from_env = true;
    }
  }
  s->input = InputConfig{};
  s->input.set_default_hotkeys();

  if (g_borrowed_slot.window != nullptr && g_borrowed_slot.renderer != nullptr) {
    s->borrowed = true;
    s->window = g_borrowed_slot.window;
    s->fullscreen_mode = window_fullscreen_mode(s->window);  // the lender's, which travels with it
    show_window_title(*s, s->title.c_str());
  } else {
    Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
    if (s->dynamic_view || s->resize_view || s->resizable_window) flags |= SDL_WINDOW_RESIZABLE;
    // Inside the usable area at the largest scale up to the one asked for; the frame is allowed
    // for once the window manager has put one around the window.
    int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED;
    if (usable_display_area(0, &s->usable_area)) {
      const WindowFit fit = fit_window_to_area(scale, width, height, s->usable_area, WindowFrame{});
      if (fit.scale < scale || !fit.fits) report_fit("", "opens at", scale, *s, fit);
      s->window_scale = fit.scale;
      x = fit.x;
      y = fit.y;
      s->frame_fit_pending = true;
      s->frame_fit_presents_left = kFrameFitPresents;
    }
    const int shown = s->window_scale;
    s->window = SDL_CreateWindow(s->title.c_str(), x, y, shown * width, shown * height, flags);
    if (s->window == nullptr) {
      std::fprintf(stderr, "host_window: SDL_CreateWindow failed: %s\n", SDL_GetError());
      free_state(s);
      return false;
    }
  }

  float dpi = 96.0f;
  float ddpi = 0.0f;
  if (SDL_GetDisplayDPI(std::max(0, SDL_GetWindowDisplayIndex(s->window)), &ddpi, nullptr, nullptr) == 0 &&
      ddpi >= 40.0f) {
    dpi = ddpi;
  }
  s->display_px_per_mm = dpi / 25.4f;
  if (const char* forced = std::getenv("TESSEL_TOUCH_DPI")) {
    const double v = std::atof(forced);
    if (v >= 40.0) {
      dpi = static_cast<float>(v);
      s->dpi_overridden = true;
    }
  }
  s->px_per_mm = dpi / 25.4f;

  SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "opengl", SDL_HINT_DEFAULT);
  const bool vsync = host_env_on("TESSEL_VSYNC") && !host_env_on("TESSEL_NO_VSYNC");
  s->renderer = s->borrowed ? g_borrowed_slot.renderer : create_renderer(s->window);
  if (s->renderer == nullptr) {
    std::fprintf(stderr, "host_window: SDL_CreateRenderer failed: %s\n", SDL_GetError());
    if (!s->borrowed) SDL_DestroyWindow(s->window);
    free_state(s);
    return false;
  }
  if (SDL_RenderSetVSync(s->renderer, vsync ? 1 : 0) != 0 && vsync) {
    std::fprintf(stderr, "host_window: requested vsync unavailable: %s\n", SDL_GetError());
  }
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(s->renderer, &info);
  SDL_version linked;
  SDL_GetVersion(&linked);
  std::fprintf(stderr, "host_window: SDL2 %d renderer=%s vsync=%s scaler=%s\n",
               linked.major * 1000000 + linked.minor * 1000 + linked.patch, info.name != nullptr ? info.name : "",
               vsync ? "requested" : "off", scaler_name(*s));
  log_display_mode(s->window, "open");
  if (!s->borrowed) s->x11_name.set(x11_window_of(*s), s->title);  // the window as the renderer left it

  if (host_env_on("TESSEL_PRESENT_CADENCE")) {
    const char* dump = std::getenv("TESSEL_PRESENT_CADENCE_DUMP");
    s->cadence.enable(SDL_GetPerformanceFrequency(), dump != nullptr ? dump : "");
  }

  if (s->dynamic_view || s->resize_view) SDL_SetRenderDrawColor(s->renderer, 0, 0, 0, 255);
  apply_presentation(*s);

  s->frame_texture = SDL_CreateTexture(s->renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, width, height);
  if (s->frame_texture == nullptr) {
    std::fprintf(stderr, "host_window: SDL_CreateTexture failed: %s\n", SDL_GetError());
    if (!s->borrowed) {
      SDL_DestroyRenderer(s->renderer);
      SDL_DestroyWindow(s->window);
    }
    free_state(s);
    return false;
  }
  SDL_SetTextureScaleMode(s->frame_texture, frame_scale_mode(*s));
  s->texture_width = width;
  s->texture_height = height;

  state_ = s;  // open_gamepad and the audio output work on the handle's state
  open_first_gamepad();
  if (s->gyro_sensor == nullptr) {
    const int n = SDL_NumSensors();
    for (int i = 0; i < n; ++i) {
      if (SDL_SensorGetDeviceType(i) == SDL_SENSOR_GYRO) {
        s->gyro_sensor = SDL_SensorOpen(i);
        if (s->gyro_sensor != nullptr) break;
      }
    }
  }

  s->volume_buffer.reserve(8192);
  open_audio_output(*s);

  LcdModel model = LcdModel::raw;
  parse_screen_mode(screen_mode, &model);
  parse_screen_mode(std::getenv("TESSEL_SCREEN"), &model);
  s->lcd = std::make_unique<LcdTable>(LcdTable::build(model));
  if (!s->lcd->identity) s->lcd_buffer.resize(static_cast<size_t>(width) * height * 3);

  // From here a throwing overlay leaves the state attached, so destroy releases it.
  s->controls_window = g_extensions.make_controls_ui != nullptr ? g_extensions.make_controls_ui() : make_default_controls_ui();
  if (g_extensions.make_lobby_ui != nullptr) s->lobby_ui = g_extensions.make_lobby_ui();
  s->touch = g_extensions.make_touch_input != nullptr ? g_extensions.make_touch_input() : make_default_touch_input();
  if (s->controls_window) s->controls_window->init(s->window, s->renderer, s->bindings);
  if (s->lobby_ui) s->lobby_ui->init(s->window, s->renderer, s->bindings);
  if (!s->borrowed && g_extensions.invite_start != nullptr) g_extensions.invite_start(s->window);
  g_host_window_state = s;
  open_ = true;
  return true;
}

void HostWindow::destroy() {
  HostWindowState* s = state_;
  if (s == nullptr) {
    open_ = false;
    return;
  }
  if (s->cadence.enabled()) s->cadence.dump(stderr);
  close_audio_output(*s);
  s->report_session_health("exit");
  // The lender measures its next gap from the borrower's last present: the two sessions' seam.
  if (s->borrowed && s->window != nullptr) note_last_present(s->window, s->health.last_counter);
  if (s->resampler_ready) resampler_free(&s->resampler);
  s->resampler_ready = false;
  if (s->audio_mutex != nullptr) SDL_DestroyMutex(s->audio_mutex);
  s->audio_mutex = nullptr;
  close_gamepad(*s);
  if (s->gyro_sensor != nullptr) SDL_SensorClose(s->gyro_sensor);
  s->gyro_sensor = nullptr;
  if (s->sharp_target != nullptr) SDL_DestroyTexture(s->sharp_target);
  s->sharp_target = nullptr;
  if (s->controls_window) s->controls_window->shutdown();
  if (s->lobby_ui) s->lobby_ui->shutdown();
  s->settings_writer.finish();
  if (s->frame_texture != nullptr) SDL_DestroyTexture(s->frame_texture);
  s->frame_texture = nullptr;
  s->overlay_image.release();
  if (!s->borrowed) {
    if (s->renderer != nullptr) SDL_DestroyRenderer(s->renderer);
    if (g_extensions.invite_stop != nullptr && s->window != nullptr) g_extensions.invite_stop(s->window);
    if (s->window != nullptr) SDL_DestroyWindow(s->window);
  }
  if (g_host_window_state == s) g_host_window_state = nullptr;
  free_state(s);
  state_ = nullptr;
  open_ = false;
}

void HostWindow::open_first_gamepad() {
  HostWindowState* s = state_;
  if (s == nullptr || s->gamepad != nullptr || SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) return;
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    if (open_gamepad_at(*s, i)) return;
  }
}

bool HostWindow::open_gamepad(int device_index) {
  HostWindowState* s = state_;
  if (s == nullptr || s->gamepad != nullptr) return false;
  return open_gamepad_at(*s, device_index);
}

void HostWindow::set_touch_policy(bool game_policy, uint32_t claims, int pad_default, bool emulation) {
  HostWindowState* s = state_;
  if (!open_ || s == nullptr) return;
  s->touch_policy_game = game_policy;
  s->touch_claims = claims;
  s->touch_emulation = emulation;
  if (emulation) {
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "1");
    s->touch_controls = true;
  }
  if (!s->touch_audio.pad_visibility_saved) s->touch_audio.pad_visible = s->touch_controls && pad_default > 0;
  if (s->touch) {
    const uint32_t long_press = game_policy && (claims & 2u) != 0 ? 450 : 650;
    s->touch->set_policy(game_policy ? claims : 0, 350, long_press);
  }
  std::fprintf(stderr,
               "host_window: touch policy=%s claims=0x%x pad=%s(%s) emulation=%s px_per_mm=%.2f "
               "insets=%d,%d,%d,%d\n",
               game_policy ? "game" : "none", claims, s->touch_audio.pad_visible ? "visible" : "hidden",
               s->touch_audio.pad_visibility_saved ? "saved" : "default", emulation ? "on" : "off",
               static_cast<double>(s->px_per_mm), s->safe_insets[0], s->safe_insets[1], s->safe_insets[2],
               s->safe_insets[3]);
}

bool HostWindow::suspend_in_background() {
  HostWindowState* s = state_;
  if (!open_ || s == nullptr) return true;
  std::fprintf(stderr, "host_window: background \xE2\x80\x94 emulation suspended\n");
  s->report_session_health("background");
  if (s->audio_device != 0) SDL_PauseAudioDevice(s->audio_device, 1);
  if (s->touch) s->touch->cancel_all(s->touch->clock_ms());
  clear_pad_pointers(*s);
  bool resumed = false;
  SDL_Event e;
  for (;;) {
    if (SDL_WaitEvent(&e) == 0) break;
    if (e.type == SDL_QUIT || e.type == SDL_APP_TERMINATING) break;
    if (e.type == SDL_APP_DIDENTERFOREGROUND) {
      resumed = true;
      if (s->audio_device != 0) {
        if (s->audio_direct) {
          SDL_ClearQueuedAudio(s->audio_device);
          s->direct_started = false;
        } else {
          SDL_PauseAudioDevice(s->audio_device, 0);
        }
      }
      break;
    }
  }
  s->background_reported = false;
  s->health.last_counter = 0;
  std::fprintf(stderr, "host_window: %s\n",
               resumed ? "foreground \xE2\x80\x94 emulation resumed" : "terminated while suspended");
  return resumed;
}

void HostWindow::set_fps_in_title(bool on) {
  HostWindowState* s = state_;
  if (!open_ || s == nullptr || on == s->fps_in_title) return;
  s->fps_in_title = on;
  s->fps_frames = 0;
  s->fps_window_start = 0;
  if (!on) show_window_title(*s, s->title.c_str());
}

void HostWindow::show_title(const char* text) {
  if (open_ && state_ != nullptr) show_window_title(*state_, text);
}

namespace {

// What a loader could not read: the log names each unreadable [KeyMap] line; a file that is there
// but cannot be read is said in the log and in the window, once for both loaders.
void say_config_ini_report(HostWindowState& s, const std::string& path, const ConfigIniReport& report) {
  // A lent window's owner read the same file as the game started and has said it: a fight's
  // session says nothing again over the fight.
  if (s.borrowed) return;
  for (const std::string& line : report.unread_lines) std::fprintf(stderr, "config.ini: %s\n", line.c_str());
  if (report.unreadable.empty()) return;
  const std::string said = path + " " + report.unreadable;
  if (said == s.config_ini_unreadable_said) return;
  s.config_ini_unreadable_said = said;
  std::fprintf(stderr,
               "config.ini: %s; it is not read, so the default keys and settings apply, and it is not "
               "rewritten.\n",
               said.c_str());
  s.notice->show(config_ini_notice("cannot be read", report.unreadable, "the default keys apply"), kHostStartNoticeMs);
}

}  // namespace

void HostWindow::load_input_config(const char* folder, uint8_t assist_tools_default, uint8_t fast_forward_default) {
  if (!open_ || state_ == nullptr || folder == nullptr) return;
  const std::string path = config_ini_path(folder);
  ConfigIniReport report;
  load_input_config_file(path, assist_tools_default, fast_forward_default, state_->input, &report);
  say_config_ini_report(*state_, path, report);
}

void HostWindow::load_config_ini(const char* folder) {
  HostWindowState* s = state_;
  if (!open_ || s == nullptr || folder == nullptr) return;
  s->config_dir = folder;
  s->touch_audio.touch_controls = s->touch_controls;
  const std::string path = config_ini_path(folder);
  ConfigIniReport report;
  load_touch_audio_file(path, s->touch_audio, &report);
  say_config_ini_report(*s, path, report);
}

void HostWindow::show_notice(std::string text, uint32_t duration_ms) {
  if (open_ && state_ != nullptr) state_->notice->show(std::move(text), duration_ms);
}

std::string HostWindow::notice_for_frame(uint32_t now_ms) {
  return open_ && state_ != nullptr ? state_->notice->frame_text(now_ms) : std::string();
}

void rewrite_config_ini(HostWindowState& s) {
  if (s.config_dir.empty()) return;
  s.touch_audio.touch_controls = s.touch_controls;
  // The replace syncs the disk: never on the frame thread. A newer toggle takes the place of one
  // whose rewrite has not started. A rewrite that fails is said in the log and in the window.
  s.settings_writer.write_later(
      config_ini_path(s.config_dir), [folder = s.config_dir, config = s.touch_audio, notice = s.notice] {
        std::string error;
        std::string problem;
        if (rewrite_config_ini_file(folder, config, &error, &problem) || error.empty()) return;
        std::fprintf(stderr, "config.ini: %s\n", error.c_str());
        notice->show(config_ini_notice("cannot be rewritten", problem, "the touch pad's settings are not saved"),
                     kHostNoticeMs);
      });
}

bool HostWindow::assist_tools_enabled() const { return open_ && state_ ? state_->input.assist_tools : true; }
int HostWindow::fast_forward_multiplier() const { return open_ && state_ ? state_->input.fast_forward_multiplier : 4; }
int HostWindow::fullscreen_mode() const { return open_ && state_ ? state_->fullscreen_mode : 0; }
bool HostWindow::fps_in_title() const { return open_ && state_ ? state_->fps_in_title : false; }
float HostWindow::pixels_per_mm() const { return open_ && state_ ? state_->px_per_mm : 3.7795277f; }
int HostWindow::volume() const { return open_ && state_ ? state_->volume : 100; }
void HostWindow::set_volume(int volume) {
  if (open_ && state_) state_->volume = std::clamp(volume, 0, 100);
}
bool HostWindow::touch_pad_visible() const { return open_ && state_ ? state_->touch_audio.pad_visible : false; }
bool HostWindow::audio_enhanced(bool* out) const {
  if (!open_ || state_ == nullptr || !state_->touch_audio.audio_enhanced_set) return false;
  if (out != nullptr) *out = state_->touch_audio.audio_enhanced;
  return true;
}
void HostWindow::set_overlay_hook(void (*hook)(HostOverlay&)) {
  if (open_ && state_) state_->overlay_hook = hook;
}
void HostWindow::set_online_mode(bool on) {
  if (open_ && state_) state_->online = on || g_borrowed_slot.online != 0;
}
void HostWindow::set_portrait_top_align(bool on) {
  if (open_ && state_) state_->portrait_top_align = on;
}
void HostWindow::set_redraw_every_frame(bool on) {
  if (open_ && state_) state_->redraw_every_frame = on;
}

bool pad_binding_pressed(SDL_GameController* pad, int code) {
  if (pad == nullptr || code <= 0 || SDL_GameControllerGetAttached(pad) != SDL_TRUE) return false;
  if (code >= 1 && code <= 26) {
    const int button = code - 1;
    // SDL2 knows buttons 0..20; the others never read as pressed.
    if (button >= SDL_CONTROLLER_BUTTON_MAX) return false;
    return SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(button)) != 0;
  }
  if (code >= 100 && code <= 111) {
    const int axis = (code - 100) / 2;
    const Sint16 v = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(axis));
    return (code % 2) != 0 ? v >= 16000 : v <= -16000;
  }
  return false;
}

int window_fullscreen_mode(SDL_Window* window) {
  if (window == nullptr) return 0;
  const Uint32 flags = SDL_GetWindowFlags(window);
  if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) return 1;
  return (flags & SDL_WINDOW_FULLSCREEN) != 0 ? 2 : 0;
}

void log_display_mode(SDL_Window* window, const char* label) {
  if (window == nullptr) return;
  const int display = SDL_GetWindowDisplayIndex(window);
  SDL_DisplayMode mode;
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return;
  std::fprintf(stderr, "host_window: %s display=%u mode=%dx%d@%.2fHz\n", label, static_cast<unsigned>(display),
               mode.w, mode.h, static_cast<double>(mode.refresh_rate));
}

BorrowedWindow host_window_lend() {
  BorrowedWindow b;
  HostWindowState* s = g_host_window_state;
  if (s == nullptr) return b;
  g_lent_audio_was_paused = s->audio_paused();
  if (s->audio_device != 0) SDL_PauseAudioDevice(s->audio_device, 1);
  b.window = s->window;
  b.renderer = s->renderer;
  b.bindings = s->bindings;
  b.online = s->online ? 1 : 0;
  return b;
}

namespace {

// What the player pressed while the window was lent belongs to the borrower's session, which
// reads nothing in its last frames (once it asked to end, its pump reports quit without polling):
// SDL takes in what it has not read yet, and its key, text, mouse button, gamepad and finger
// events are dropped. Quit and window-close requests and device changes stay queued, and keys
// still held count only once released, as at the lend.
void drop_borrowers_input(BindingsRuntime& bindings) {
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_KEYDOWN, SDL_TEXTINPUT);
  SDL_FlushEvent(SDL_TEXTEDITING_EXT);
  SDL_FlushEvents(SDL_MOUSEBUTTONDOWN, SDL_MOUSEWHEEL);
  SDL_FlushEvents(SDL_JOYAXISMOTION, SDL_JOYBUTTONUP);
  SDL_FlushEvents(SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERBUTTONUP);
  SDL_FlushEvents(SDL_CONTROLLERTOUCHPADDOWN, SDL_CONTROLLERTOUCHPADUP);
  SDL_FlushEvents(SDL_FINGERDOWN, SDL_FINGERMOTION);
  bindings.hold[0] = bindings.hold[1] = true;
  bindings.pressed[0] = bindings.pressed[1] = 0;
}

}  // namespace

void host_window_reclaim() {
  HostWindowState* s = g_host_window_state;
  if (s == nullptr) return;
  drop_borrowers_input(*s->bindings);
  show_window_title(*s, s->title.c_str());
  // The borrower may have changed the mode; the time it held the window is no gap of ours, but
  // the time from its last present to our next one is.
  s->fullscreen_mode = window_fullscreen_mode(s->window);
  s->health.resume_from(take_last_present(s->window));
  s->redraw = true;
  apply_presentation(*s);
  if (s->audio_device != 0) {
    if (s->audio_direct) SDL_ClearQueuedAudio(s->audio_device);
    if (!g_lent_audio_was_paused) SDL_PauseAudioDevice(s->audio_device, 0);
  }
}

void host_window_sample_keyinput(uint32_t* out) {
  if (out == nullptr) return;
  *out = 0;
  HostWindowState* s = g_host_window_state;
  if (s == nullptr) return;
  bindings_sample_keyinput(*s->bindings, s->window, out);
}

void host_window_attach_lobby(void* model) {
  HostWindowState* s = g_host_window_state;
  if (s == nullptr || !s->lobby_ui) return;
  s->lobby_ui->attach(model);
}

}  // namespace tessel
