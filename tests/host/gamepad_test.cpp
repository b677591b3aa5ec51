// Gamepad bindings and hot-plug with SDL's virtual joysticks.
#include <SDL.h>
#include <gtest/gtest.h>

#include "host/control_bindings.h"
#include "host/host_window.h"
#include "host/host_window_state.h"
#include "sdl_test_env.h"

namespace tessel {
namespace {

class GamepadTest : public testing::Test {
 protected:
  void SetUp() override {
    test::use_headless_sdl();
    // The dummy video driver never gives a window focus; gamepad input must still arrive.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR), 0) << SDL_GetError();
  }
  void TearDown() override {
    window.destroy();
    SDL_Quit();
  }
  // A virtual gamepad with SDL's 21 buttons and 6 axes; returns its device index.
  static int attach() {
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    EXPECT_GE(index, 0) << SDL_GetError();
    // Triggers rest at the bottom of their range.
    SDL_Joystick* js = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
    if (js == nullptr) js = SDL_JoystickOpen(index);
    SDL_JoystickSetVirtualAxis(js, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(js, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    settle();
    return index;
  }
  // Sets a gamepad axis value; SDL maps a trigger's joystick range onto 0..32767.
  static void set_axis(SDL_Joystick* js, int axis, int value) {
    const bool trigger = axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    const int raw = trigger ? (value * 65535 + 32766) / 32767 - 32768 : value;
    SDL_JoystickSetVirtualAxis(js, axis, static_cast<Sint16>(raw));
  }
  static SDL_Joystick* joystick_of(SDL_GameController* pad) { return SDL_GameControllerGetJoystick(pad); }
  static void settle() {
    SDL_JoystickUpdate();
    SDL_GameControllerUpdate();
  }
  HostWindow window;
};

TEST_F(GamepadTest, PadCodesReadButtonsAndAxisThresholds) {
  const int index = attach();
  ASSERT_TRUE(SDL_IsGameController(index));
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  ASSERT_NE(pad, nullptr);
  SDL_Joystick* js = joystick_of(pad);
  struct Case {
    int axis, value, code;
    bool pressed;
  } axes[] = {
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16000, 109, true},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 15999, 109, false},
      {SDL_CONTROLLER_AXIS_LEFTX, -16000, 100, true},
      {SDL_CONTROLLER_AXIS_LEFTX, -15999, 100, false},
      {SDL_CONTROLLER_AXIS_LEFTX, 20000, 101, true},
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, 111, true},
  };
  for (const Case& c : axes) {
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) set_axis(js, a, 0);
    set_axis(js, c.axis, c.value);
    settle();
    EXPECT_EQ(pad_binding_pressed(pad, c.code), c.pressed) << c.code << " at " << c.value;
  }
  SDL_JoystickSetVirtualButton(js, SDL_CONTROLLER_BUTTON_START, 1);
  settle();
  EXPECT_TRUE(pad_binding_pressed(pad, 7));  // button 6 + 1
  EXPECT_FALSE(pad_binding_pressed(pad, 1));
  EXPECT_FALSE(pad_binding_pressed(pad, 0));
  EXPECT_FALSE(pad_binding_pressed(pad, 26));  // beyond SDL2's buttons
  EXPECT_FALSE(pad_binding_pressed(pad, 50));
  EXPECT_FALSE(pad_binding_pressed(nullptr, 7));

  // Player bindings on the same pad: the default alternate of Right is the left stick.
  ControlBindings d;
  default_control_bindings(d);
  set_axis(js, SDL_CONTROLLER_AXIS_LEFTX, 16000);
  settle();
  EXPECT_EQ(player_keyinput(d.players[0], nullptr, pad), 1u << 3);  // Start only
  set_axis(js, SDL_CONTROLLER_AXIS_LEFTX, 16001);
  settle();
  EXPECT_EQ(player_keyinput(d.players[0], nullptr, pad), (1u << 3) | (1u << 4));
  SDL_GameControllerClose(pad);
}

TEST_F(GamepadTest, PlayerSlotsFollowHotPlug) {
  BindingsRuntime rt;
  const int first = attach();
  attach();
  refresh_player_gamepads(rt);
  ASSERT_NE(rt.pads[0].handle, nullptr);
  ASSERT_NE(rt.pads[1].handle, nullptr);
  const SDL_JoystickID id0 = rt.pads[0].id, id1 = rt.pads[1].id;
  EXPECT_NE(id0, id1);

  ASSERT_EQ(SDL_JoystickDetachVirtual(first), 0);
  settle();
  refresh_player_gamepads(rt);
  EXPECT_EQ(rt.pads[0].handle, nullptr);
  EXPECT_EQ(rt.pads[1].id, id1);

  attach();
  refresh_player_gamepads(rt);
  ASSERT_NE(rt.pads[0].handle, nullptr);
  EXPECT_NE(rt.pads[0].id, id0);
  EXPECT_EQ(rt.pads[1].id, id1);

  // A button press between two samples is recorded for the player on that slot.
  SDL_Window* w = SDL_CreateWindow("pads", 0, 0, 64, 64, 0);
  ASSERT_NE(w, nullptr);
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.which = rt.pads[1].id;
  e.cbutton.button = SDL_CONTROLLER_BUTTON_A;
  if (SDL_GetKeyboardFocus() != w) {
    record_binding_presses(rt, e, w);
    EXPECT_EQ(rt.pressed[1], 0);  // no keyboard focus, no keys
  } else {
    record_binding_presses(rt, e, w);
    EXPECT_EQ(rt.pressed[1], 1u);
    EXPECT_EQ(rt.pressed[0], 0);
  }
  close_player_gamepads(rt);
  EXPECT_EQ(rt.pads[1].handle, nullptr);
  SDL_DestroyWindow(w);
}

TEST_F(GamepadTest, WindowOpensAndReplacesItsGamepad) {
  ASSERT_TRUE(window.create(1, 240, 160, "pads", nullptr, false, false, false, false));
  HostWindowState* s = window.state();
  EXPECT_EQ(s->gamepad, nullptr);
  HostEvents ev;
  const int first = attach();
  testing::internal::CaptureStderr();
  window.pump_events(ev);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s->gamepad, nullptr);
  EXPECT_NE(err.find("host_window: controller="), std::string::npos) << err;
  EXPECT_NE(err.find(" gyro=unavailable\n"), std::string::npos) << err;
  const SDL_JoystickID first_id = s->gamepad_id;

  attach();
  window.pump_events(ev);
  EXPECT_EQ(s->gamepad_id, first_id);  // the window keeps its first gamepad

  // The assist fast-forward input (right trigger) on the window's gamepad.
  set_axis(SDL_GameControllerGetJoystick(s->gamepad), SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 30000);
  settle();
  window.pump_events(ev);
  EXPECT_TRUE(ev.fast_forward);

  // Without keyboard focus (the dummy driver never gives it) neither player reads a key.
  SDL_JoystickSetVirtualButton(SDL_GameControllerGetJoystick(s->gamepad), SDL_CONTROLLER_BUTTON_A, 1);
  settle();
  uint32_t both = 0xFFFFFFFF;
  host_window_sample_keyinput(&both);
  EXPECT_EQ(both, 0u);
  SDL_JoystickSetVirtualButton(SDL_GameControllerGetJoystick(s->gamepad), SDL_CONTROLLER_BUTTON_A, 0);

  ASSERT_EQ(SDL_JoystickDetachVirtual(first), 0);
  testing::internal::CaptureStderr();
  window.pump_events(ev);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(s->gamepad, nullptr);
  EXPECT_NE(s->gamepad_id, first_id);  // the remaining one took over
  EXPECT_FALSE(ev.fast_forward);
}

}  // namespace
}  // namespace tessel
