// Two-player bindings: which keys and gamepad inputs press each GBA key, "controls.ini",
// and the live sampling of both players.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

constexpr int kGbaKeyCount = 10;
// A, B, Select, Start, Right, Left, Up, Down, R, L: key-bit order and file names.
extern const char* const kGbaKeyNames[kGbaKeyCount];

constexpr int kPadButtonCount = 26;
constexpr int kPadAxisCount = 6;
constexpr int16_t kPadAxisThreshold = 16000;

struct PadInput {
  int32_t kind = 0;  // 0 unbound, 1 button, 2 axis positive, 3 axis negative
  int32_t code = 0;
};

struct PlayerBindings {
  bool keyboard = true;
  int32_t pad_slot = -1;  // -1 none, 0 gamepad 1, 1 gamepad 2
  int32_t keys[kGbaKeyCount] = {};
  PadInput pad[kGbaKeyCount][2] = {};
};

struct ControlBindings {
  PlayerBindings players[2];
};

struct PlayerPad {
  SDL_GameController* handle = nullptr;
  SDL_JoystickID id = 0;
};

// One definition shared by the game host, the combat module (through the lent window) and the launcher.
struct BindingsRuntime {
  ControlBindings current;
  PlayerPad pads[2];
  std::string path;
  bool editing = false;
  bool hold[2] = {false, false};
  uint16_t pressed[2] = {0, 0};

  BindingsRuntime();
  BindingsRuntime(const BindingsRuntime&) = delete;
  BindingsRuntime& operator=(const BindingsRuntime&) = delete;

  void load_from(const std::string& file);
};

struct InputSnapshot {
  uint8_t key_down[512];
  uint8_t button_down[kPadButtonCount];
  int16_t axis[kPadAxisCount];
};

void default_control_bindings(ControlBindings& out);

// The executable folder's "controls.ini", or the bare name when SDL cannot report the folder.
std::string controls_ini_path();

// The defaults, then the file's settings line by line. False (the defaults) when the file cannot
// be read or names another version (*error then holds the message). Of a file larger than 1 MiB
// only the beginning is read. *unread, when given, receives one entry per line that could not be
// taken as written ("line 66 is not a setting", "line 3 (p1.key.A): the key is not 0 to 511").
bool load_control_bindings(ControlBindings& out, const std::string& path, std::string* error,
                           std::vector<std::string>* unread = nullptr);
// Writes path + ".pending", syncs it and moves it over path, then syncs the folder. A file at
// path that holds lines a load could not take as written is first kept beside itself
// ("controls.ini.bad", ".bad.2" when an older copy differs; the log names the lines and the
// copy); when that copy cannot be made, or the file cannot be read to tell, nothing is replaced
// and error names the file and why. `folder` is how the messages speak of the folder that holds
// path.
bool save_control_bindings(const ControlBindings& bindings, const std::string& path, std::string& error,
                           const char* folder = "the launcher folder");
// Equal when both players' keyboard switch, gamepad seat, ten keys and twenty pad inputs agree.
bool bindings_equal(const ControlBindings& a, const ControlBindings& b);
// The rows of a bindings editor, top to bottom: Up, Down, Left, Right, A, B, R, L, Start, Select
// (indices into kGbaKeyNames).
extern const int kBindingRowKeys[kGbaKeyCount];
// "No gamepad" for seat -1, else "Gamepad 1"/"Gamepad 2" and " - " with SDL's name when the
// slot holds a gamepad.
std::string gamepad_seat_label(const BindingsRuntime& runtime, int seat);
// Gives the player a seat; a player already there takes this player's former seat.
void choose_gamepad_seat(ControlBindings& bindings, int player, int seat);
// A remap capture arms once nothing is held: for a keyboard capture no key of SDL's keyboard
// state; for a gamepad capture, which needs its gamepad, no button and every axis within 12,000.
bool remap_inputs_released(bool keyboard, SDL_GameController* pad);
// The game host's save of the controls window (F4): its bindings file lies in the game's folder.
// Touches nothing but the files, so it may run on a thread of its own.
bool save_game_control_bindings(const ControlBindings& bindings, const std::string& path, std::string& error);
// Puts bindings that were saved in force; both players are held until they release their inputs.
void put_control_bindings_in_force(BindingsRuntime& runtime, const ControlBindings& saved);
// Both, on this thread: on a failed save nothing changes.
bool apply_control_bindings(BindingsRuntime& runtime, const ControlBindings& edited, std::string& error);

std::string key_binding_name(int32_t scancode);
std::string pad_input_name(PadInput input);

// keyboard_state holds SDL_NUM_SCANCODES entries (SDL_GetKeyboardState).
void capture_input_snapshot(InputSnapshot& snapshot, const uint8_t* keyboard_state, SDL_GameController* pad);
uint16_t snapshot_player_keys(const PlayerBindings& player, const InputSnapshot& snapshot);
uint16_t player_keyinput(const PlayerBindings& player, const uint8_t* keyboard_state, SDL_GameController* pad);

void refresh_player_gamepads(BindingsRuntime& runtime);
void close_player_gamepads(BindingsRuntime& runtime);
void record_binding_presses(BindingsRuntime& runtime, const SDL_Event& event, SDL_Window* window);
// Player 1's active-high mask in the low 16 bits, player 2's in the high 16 bits.
void bindings_sample_keyinput(BindingsRuntime& runtime, SDL_Window* window, uint32_t* out);

}  // namespace tessel
