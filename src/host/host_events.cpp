/*
 * Turns SDL's pending events and current input state into one HostEvents per pump_events call.
 * Events are drained first, offered to the lobby and the controls window before on_key,
 * on_mouse_tap and the touch code. Keys, gamepad, mouse and gyro are then sampled as they stand,
 * and assist_rewind_step paces a held rewind. An open lobby or controls window blanks the game's
 * input, so those checks have to come after the sampling they override.
 */
#include <cmath>
#include <cstdio>

#include "host/host_window.h"
#include "host/host_window_state.h"

namespace tessel {
namespace {

bool touch_handling(const HostWindowState& s) { return s.touch_controls || s.touch_policy_game || s.touch_emulation; }

// Index 0 is SDL's unknown scancode, so a binding of 0 never counts as held; 511 is the last index
// of SDL's keyboard array.
bool key_held(const uint8_t* keys, int32_t scancode) {
  return scancode >= 1 && scancode <= 511 && keys[scancode] != 0;
}

// Back, Escape and F1 to F9 return before the hotkey table is reached, so a hotkey set to one of
// them has no effect here.
void on_key(HostWindowState& s, const SDL_KeyboardEvent& key, HostEvents& out) {
  const SDL_Keycode sym = key.keysym.sym;
  if (sym == SDLK_AC_BACK || (sym == SDLK_BACKSPACE && s.touch_emulation)) {
    if (s.touch) s.touch->record_back_gesture(s.touch->clock_ms());
    return;
  }
  if (sym == SDLK_ESCAPE) {
    out.quit = true;
    return;
  }
  if (sym >= SDLK_F1 && sym <= SDLK_F9) {
    // F4 belongs to the controls window even when it does not take the key (a match's
    // lead-in shows nothing): it is never a slot.
    if (sym == SDLK_F4) return;
    const int n = static_cast<int>(sym - SDLK_F1) + 1;
    if ((key.keysym.mod & KMOD_SHIFT) != 0) {
      out.save_slot = n;
    } else {
      out.load_slot = n;
    }
    return;
  }
  // Indexed in step with s.input.hotkeys, so the order must match; a null entry has no flag to set
  // and is skipped.
  bool* const fields[kHotkeyCount] = {&out.toggle_fullscreen, &out.toggle_pause, nullptr,
                                      &out.scale_up,          &out.scale_down,   &out.volume_up,
                                      &out.volume_down,       &out.toggle_fps_title, &out.solar_brighter,
                                      &out.solar_dimmer,      &out.solar_live};
  for (int i = 0; i < kHotkeyCount; ++i) {
    const Hotkey& h = s.input.hotkeys[i];
    if (fields[i] == nullptr || h.key == 0 || h.key != sym) continue;
    if (hotkey_mods_match(h, key.keysym.mod)) *fields[i] = true;
  }
}

// With touch emulation on, a right click stands for a two-finger tap and a middle click for three.
// Mouse events that SDL makes from real touches are ignored, or one touch could count twice.
void on_mouse_tap(HostWindowState& s, const SDL_MouseButtonEvent& b) {
  if (!s.touch_emulation || b.which == SDL_TOUCH_MOUSEID || !s.touch) return;
  int fingers = 0;
  if (b.button == SDL_BUTTON_RIGHT) fingers = 2;
  if (b.button == SDL_BUTTON_MIDDLE) fingers = 3;
  if (fingers == 0) return;
  int ww = 0, wh = 0;
  SDL_GetWindowSize(s.window, &ww, &wh);
  // Window points become drawable pixels, then game pixels. With an 800-wide window on a 1600-wide
  // drawable, x = 400 gives dx = 800; a content rectangle at x = 320, 960 wide, showing 240 game
  // pixels then gives vx = 120.
  const float dx = ww < 1 ? 0.0f : static_cast<float>(b.x) * s.drawable_width / ww;
  const float dy = wh < 1 ? 0.0f : static_cast<float>(b.y) * s.drawable_height / wh;
  float vx = 0.0f, vy = 0.0f;
  bool inside = false;
  const ContentRect& c = s.content;
  if (c.width >= 1 && c.height >= 1 && s.logical_width >= 1 && s.logical_height >= 1) {
    vx = (dx - c.x) * s.logical_width / c.width;
    vy = (dy - c.y) * s.logical_height / c.height;
    inside = vx >= 0.0f && vy >= 0.0f && vx < s.logical_width && vy < s.logical_height;
  }
  s.touch->record_mouse_tap(fingers, vx, vy, inside, s.touch->clock_ms());
}

}  // namespace

// A press at 1000 ms returns press and sets the next step to 1500; holding on gives none until
// 1500, which returns repeat and moves the mark to 2000. Letting go clears the latch, so the next
// press counts at once.
RewindStep assist_rewind_step(bool held, uint32_t now, bool& latch, uint32_t& repeat_ms) {
  RewindStep step = RewindStep::none;
  if (held) {
    // The signed difference keeps the order right when the 32-bit millisecond clock wraps around.
    if (!(latch && static_cast<int32_t>(now - repeat_ms) < 0)) {
      step = latch ? RewindStep::repeat : RewindStep::press;
      repeat_ms = now + 500;
    }
  } else {
    repeat_ms = 0;
  }
  latch = held;
  return step;
}

void HostWindow::pump_events(HostEvents& out) {
  out = HostEvents{};
  HostWindowState* sp = state_;
  if (host_window_stop_request || !open_ || sp == nullptr) {
    out.quit = true;
    return;
  }
  HostWindowState& s = *sp;
  BindingsRuntime& bindings = *s.bindings;
  bindings.pressed[0] = bindings.pressed[1] = 0;
  refresh_player_gamepads(bindings);

  SDL_Event e;
  while (SDL_PollEvent(&e) != 0) {
    if (s.lobby_ui && s.lobby_ui->handle_event(e)) continue;
    // While nothing is presented the controls window could not be drawn: F4 does not open it.
    if (s.controls_window && (g_host_output_enabled || s.controls_window->is_open()) &&
        s.controls_window->handle_event(e)) {
      continue;
    }
    record_binding_presses(bindings, e, s.window);
    switch (e.type) {
      case SDL_QUIT:
        if (s.borrowed) host_window_close_seen = true;
        out.quit = true;
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED) s.redraw = true;
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
          if (s.borrowed) host_window_close_seen = true;
          out.quit = true;
        }
        break;
      case SDL_APP_WILLENTERBACKGROUND:
      case SDL_APP_DIDENTERBACKGROUND:
        if (!s.background_reported) {
          s.background_reported = true;
          out.background = true;
        }
        break;
      case SDL_APP_TERMINATING:
        out.terminating = true;
        out.quit = true;
        break;
      case SDL_CONTROLLERDEVICEADDED:
        if (s.gamepad == nullptr) open_gamepad(e.cdevice.which);
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
        if (s.gamepad != nullptr && s.gamepad_id == e.cdevice.which) {
          close_gamepad(s);
          open_first_gamepad();
        }
        break;
      case SDL_FINGERDOWN:
      case SDL_FINGERUP:
      case SDL_FINGERMOTION:
        if (touch_handling(s) && s.touch) s.touch->handle_finger(s, e);
        break;
      case SDL_MOUSEBUTTONDOWN:
        on_mouse_tap(s, e.button);
        break;
      case SDL_KEYDOWN:
        if (e.key.repeat == 0) on_key(s, e.key, out);
        break;
      default:
        break;
    }
  }
  if (touch_handling(s) && s.touch) s.touch->tick(s.touch->clock_ms());

  uint32_t sampled = 0;
  bindings_sample_keyinput(bindings, s.window, &sampled);
  // The sample has a bit set for each pressed key; keyinput is the reverse over 10 bits. A sample
  // of 0x001 becomes 0x3FE, and 0x3FF means nothing pressed. The on-screen pad then clears its own
  // bits, so either source can press a key.
  out.keyinput = static_cast<uint16_t>((sampled & 0x3FF) ^ 0x3FF);
  if (s.touch_controls) out.keyinput &= static_cast<uint16_t>(~pad_pressed_keys(s) & 0x3FF);

  const bool controls_open = s.controls_window && s.controls_window->is_open();
  const bool lobby_open = s.lobby_ui && s.lobby_ui->is_open();
  out.overlay_paused = controls_open && !s.online;
  if (controls_open || lobby_open) out.keyinput = 0x3FF;

  // Acts when the paused state changes. Opening remembers whether audio was already paused, so
  // closing does not start sound that was off before. Direct mode drops what was still queued from
  // before the pause.
  if (out.overlay_paused && !s.menu_paused) {
    s.audio_paused_before_menu = s.audio_paused();
    if (s.audio_device != 0) SDL_PauseAudioDevice(s.audio_device, 1);
  } else if (!out.overlay_paused && s.menu_paused && s.audio_device != 0) {
    if (s.audio_direct) SDL_ClearQueuedAudio(s.audio_device);
    if (!s.audio_paused_before_menu) SDL_PauseAudioDevice(s.audio_device, 0);
  }
  s.menu_paused = out.overlay_paused;

  int rel_x = 0;
  // Read on every pass, even when unused, because SDL reports movement since the last read;
  // skipping it would make the next drag start with a jump.
  const Uint32 buttons = SDL_GetRelativeMouseState(&rel_x, nullptr);
  if (!touch_handling(s) && (buttons & SDL_BUTTON(SDL_BUTTON_LEFT)) != 0) {
    out.mouse_drag = true;
    out.mouse_dx = rel_x;
  }

  if (s.gyro_sensor != nullptr) {
    float v[3] = {0.0f, 0.0f, 0.0f};
    if (SDL_SensorGetData(s.gyro_sensor, v, 3) == 0) {
      // Rates below 0.025 rad/s count as rest: 0.02 gives 0, 0.03 passes. A gamepad gyro read
      // further down replaces this value, even with 0.
      out.gyro_rate = std::fabs(v[2]) < 0.025f ? 0.0f : v[2];
      if (out.gyro_rate != 0.0f && !s.gyro_input_logged) {
        std::fprintf(stderr, "host_window: device gyro input active z=%.3f rad/s\n", static_cast<double>(v[2]));
        std::fflush(stderr);
        s.gyro_input_logged = true;
      }
    }
  }
  if (s.gamepad != nullptr && s.gamepad_gyro) {
    float v[3] = {0.0f, 0.0f, 0.0f};
    if (SDL_GameControllerGetSensorData(s.gamepad, SDL_SENSOR_GYRO, v, 3) == 0) {
      out.gyro_rate = std::fabs(v[2]) < 0.035f ? 0.0f : v[2];
    }
  }

  const uint8_t* keys = SDL_GetKeyboardState(nullptr);
  const Hotkey& turbo = s.input.hotkeys[kHotkeyTurbo];
  if (turbo.key != 0) {
    const SDL_Scancode sc = SDL_GetScancodeFromKey(turbo.key);
    if (sc != SDL_SCANCODE_UNKNOWN && keys[sc] != 0 && hotkey_mods_match(turbo, SDL_GetModState())) {
      out.fast_forward = true;
    }
  }
  if (key_held(keys, s.input.assist_fast_key) || pad_binding_pressed(s.gamepad, s.input.assist_fast_pad)) {
    out.fast_forward = true;
  }

  const bool rewind_held =
      key_held(keys, s.input.assist_rewind_key) || pad_binding_pressed(s.gamepad, s.input.assist_rewind_pad);
  // Run even while a window is open, so the latch follows the key; a rewind still held as the
  // window closes is then not taken for a new press.
  const RewindStep rewind = assist_rewind_step(rewind_held, SDL_GetTicks(), s.assist_latch, s.assist_repeat_ms);
  out.rewind = rewind != RewindStep::none;
  out.rewind_repeat = rewind == RewindStep::repeat;

  if (controls_open || lobby_open) {
    out.fast_forward = false;
    out.rewind = false;
    out.rewind_repeat = false;
    out.mouse_drag = false;
    out.mouse_dx = 0;
    out.gyro_rate = 0.0f;
    out.save_slot = 0;
    out.load_slot = 0;
  }
}

}  // namespace tessel
