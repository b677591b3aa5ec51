/*
 * Turns keyboard and gamepad state into key masks for two players, and keeps the bindings behind
 * them in a text file. Loading starts from the defaults and overlays each line it can take; saving
 * writes a pending file, keeps a copy of an old file that did not parse fully, then replaces it.
 * At run time events add short presses to the masks in BindingsRuntime, and sampling joins these
 * with the polled state. New bindings start with a hold on both players, which lasts until a
 * sample finds nothing pressed. Gamepads sit in two seats, and a player's pad_slot picks the seat.
 */
#include "host/control_bindings.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/damaged_copy.h"
#include "platform/file_replace.h"
#include "platform/open_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace tessel {

// The index is also the key's bit in every mask, its place in the binding arrays, and its name in
// the file, so reordering changes all three.
const char* const kGbaKeyNames[kGbaKeyCount] = {"A", "B", "Select", "Start", "Right", "Left", "Up", "Down", "R", "L"};

namespace {

// Kind 0 is unbound and must carry code 0, 1 is a button, 2 the positive and 3 the negative half
// of an axis. With an unsigned code, one comparison covers the range.
bool pad_input_valid(int kind, unsigned code) {
  switch (kind) {
    case 0: return code == 0;
    case 1: return code < kPadButtonCount;
    case 2:
    case 3: return code < kPadAxisCount;
    default: return false;
  }
}

int key_index(const std::string& name) {
  for (int i = 0; i < kGbaKeyCount; ++i) {
    if (name == kGbaKeyNames[i]) return i;
  }
  return -1;
}

// The codes are checked again here because they index the snapshot arrays. An axis has to pass the
// threshold, so a value exactly on it is not pressed.
bool pad_input_pressed(const PadInput& in, const InputSnapshot& s) {
  switch (in.kind) {
    case 1: return in.code >= 0 && in.code < kPadButtonCount && s.button_down[in.code] != 0;
    case 2: return in.code >= 0 && in.code < kPadAxisCount && s.axis[in.code] > kPadAxisThreshold;
    case 3: return in.code >= 0 && in.code < kPadAxisCount && s.axis[in.code] < -kPadAxisThreshold;
    default: return false;
  }
}

bool has_keyboard_focus(SDL_Window* window) { return window != nullptr && SDL_GetKeyboardFocus() == window; }

// A few lines of bindings; a larger file is read this far, the rest counting as not read.
constexpr uint64_t kControlsReadLimit = platform::kSettingsFileLimit;

// The file's first kControlsReadLimit bytes; *cut is set when more follows.
platform::FileReadResult read_controls_text(const std::string& path, std::string& text, bool* cut) {
  text.clear();
  *cut = false;
  platform::OpenFile file;
  const platform::FileReadResult opened = file.open(path);
  if (opened != platform::FileReadResult::ok) return opened;
  *cut = file.size() > kControlsReadLimit;
  const uint64_t n = *cut ? kControlsReadLimit : file.size();
  text.resize(static_cast<size_t>(n));
  // On a short read the text is dropped, so no caller parses half a file as if it were whole.
  if (!file.read_at(0, text.data(), text.size())) {
    text.clear();
    return platform::FileReadResult::short_read;
  }
  return platform::FileReadResult::ok;
}

// The extraction skips whitespace, so it fails only when nothing else is left on the line.
bool only_blanks_follow(std::istringstream& fields) {
  char c = 0;
  return !(fields >> c);
}

// Reads the settings of text into out (the defaults first). Each line that is not blank or a
// comment and could not be taken as written is described in *unread. False (out the defaults)
// for a version other than 1, with the message in *error.
bool parse_controls(const std::string& text, ControlBindings& out, std::string* error,
                    std::vector<std::string>* unread) {
  default_control_bindings(out);
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the numbers in the notes match a text editor's.
  // When a setting appears twice, the later line wins.
  for (size_t number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string word;
    long long value = 0;
    const bool has_word = static_cast<bool>(fields >> word);
    if (!has_word || word[0] == '#') continue;
    const bool has_value = static_cast<bool>(fields >> value);
    // What the line could not give, named by its setting when it names one of ours.
    std::string setting;
    std::string problem;
    if (word == "version") {
      // Any other version ends the parse and discards what earlier lines set. A file with no
      // version line is read as version 1.
      if (has_value && value != 1) {
        default_control_bindings(out);
        if (error != nullptr) *error = "Unsupported controls file version; using defaults.";
        if (unread != nullptr) unread->push_back("line " + std::to_string(number) + ": version " +
                                                 std::to_string(value) + " is not one this program reads");
        return false;
      }
      setting = word;
      if (!has_value) problem = "the value is missing or not a number";
    } else if (word.size() > 3 && word[0] == 'p' && (word[1] == '1' || word[1] == '2') && word[2] == '.') {
      PlayerBindings& player = out.players[word[1] - '1'];
      const std::string suffix = word.substr(3);
      const bool pad_input = suffix.compare(0, 5, "pad1.") == 0 || suffix.compare(0, 5, "pad2.") == 0;
      // The name is cut off only after its prefix has matched, which keeps substr within the
      // suffix. "p2.pad1.Up 3 1" gives the second player, k = 6, kind 3 and code 1, stored in
      // pad[6][0].
      const int k = suffix.compare(0, 4, "key.") == 0 ? key_index(suffix.substr(4))
                    : pad_input                       ? key_index(suffix.substr(5))
                                                      : -1;
      if (suffix == "keyboard" || suffix == "pad" || k >= 0) setting = word;
      // Unknown names stop here as well, so the key and pad branches below can rely on k being a
      // valid index. Their problem text is not shown; the note says only that the line is not a
      // setting.
      if (setting.empty() || !has_value) {
        problem = "the value is missing or not a number";
      } else if (suffix == "keyboard") {
        if (value == 0 || value == 1) {
          player.keyboard = value == 1;
        } else {
          problem = "the value is not 0 or 1";
        }
      } else if (suffix == "pad") {
        if (value >= -1 && value <= 1) {
          player.pad_slot = static_cast<int32_t>(value);
        } else {
          problem = "the value is not -1, 0 or 1";
        }
      } else if (!pad_input) {
        // 0 stands for unbound, and 511 is the last index of the key snapshot.
        if (value >= 0 && value <= 511) {
          player.keys[k] = static_cast<int32_t>(value);
        } else {
          problem = "the key is not 0 to 511";
        }
      } else {
        // For a pad line, value was the input's kind and the code is a second number. Both must be
        // valid before either is stored, so a bad pair leaves the default in place.
        unsigned code = 0;
        if (!(fields >> code)) {
          problem = "the input's code is missing";
        } else if (value >= 0 && value <= 3 && pad_input_valid(static_cast<int>(value), code)) {
          // suffix[3] is the digit of "pad1." or "pad2.", which selects the first or second input
          // of the key.
          player.pad[k][suffix[3] == '1' ? 0 : 1] = {static_cast<int32_t>(value), static_cast<int32_t>(code)};
        } else {
          problem = "the gamepad input does not exist";
        }
      }
    }
    // The value before the extra text has already been stored and stays in use; the line is still
    // reported, since a save would lose that text.
    if (problem.empty() && !setting.empty() && !only_blanks_follow(fields)) problem = "text follows the value";
    if (unread == nullptr || (problem.empty() && !setting.empty())) continue;
    const std::string where = "line " + std::to_string(number);
    unread->push_back(setting.empty() ? where + " is not a setting" : where + " (" + setting + "): " + problem);
  }
  return true;
}

// The file's name, the first few lines described in unread and how many more there are.
std::string unread_note(const std::string& path, const std::vector<std::string>& unread) {
  std::string note = path + " could not be read as written: ";
  constexpr size_t kNamed = 3;
  // With five lines unread, three are quoted and the note ends in "and 2 more lines".
  for (size_t i = 0; i < unread.size() && i < kNamed; ++i) note += (i == 0 ? "" : "; ") + unread[i];
  if (unread.size() > kNamed) {
    const size_t more = unread.size() - kNamed;
    note += "; and " + std::to_string(more) + (more == 1 ? " more line" : " more lines");
  }
  return note;
}

// Before the file at path is replaced: a file holding what a load could not take as written is
// kept beside itself (a note on stderr names the lines and the copy). False with the reason in
// error when that copy cannot be made, or when the file cannot be read to tell: then it must stay.
// Anything but a regular file (a folder, FIFO or device) holds no bindings and is left to the move.
bool keep_what_cannot_be_read(const std::string& path, std::string& error) {
  if (platform::path_facts(path).kind != platform::PathFacts::regular) return true;
  std::string text;
  bool cut = false;
  std::vector<std::string> unread;
  if (read_controls_text(path, text, &cut) != platform::FileReadResult::ok) {
    const std::string problem = platform::regular_file_problem(path);
    error = path + " " + (problem.empty() ? "cannot be read" : problem) + ", so it is not replaced.";
    return false;
  }
  // Parsed only for the list of unread lines; the bindings are thrown away. Using the loader's own
  // parser means that whatever a load would report also causes a copy here, an unsupported version
  // included.
  ControlBindings ignored;
  parse_controls(text, ignored, nullptr, &unread);
  if (cut) unread.push_back("only its first " + std::to_string(kControlsReadLimit) + " bytes are read");
  if (unread.empty()) return true;
  const std::string note = unread_note(path, unread);
  const std::string copy = platform::keep_damaged_copy(path);
  if (copy.empty()) {
    error = note + ". No copy of it could be kept beside it, so it is not replaced.";
    return false;
  }
  std::fprintf(stderr, "controls: %s. The file as it was is kept beside it as %s.\n", note.c_str(), copy.c_str());
  return true;
}

}  // namespace

BindingsRuntime::BindingsRuntime() { default_control_bindings(current); }

void BindingsRuntime::load_from(const std::string& file) {
  path = file;
  std::vector<std::string> unread;
  // The result can be ignored: current holds the defaults when the file is missing or its version
  // is not supported. The path is set in either case, so a later save goes there.
  load_control_bindings(current, path, nullptr, &unread);
  if (!unread.empty()) {
    std::fprintf(stderr, "controls: %s. The bindings it gave are used; the file as it is will be kept beside it "
                 "before the bindings are next saved.\n",
                 unread_note(path, unread).c_str());
  }
}

void default_control_bindings(ControlBindings& out) {
  // Each table follows the order of kGbaKeyNames. The key numbers are SDL scancodes, used directly
  // as indexes into the keyboard state.
  static const int32_t p1_keys[kGbaKeyCount] = {27, 29, 229, 40, 79, 80, 82, 81, 25, 6};
  static const int32_t p2_keys[kGbaKeyCount] = {89, 90, 98, 88, 15, 13, 12, 14, 94, 92};
  static const int32_t buttons[kGbaKeyCount] = {0, 1, 4, 6, 14, 13, 11, 12, 10, 9};
  // Only the four directions have a second input, on axes 0 and 1. Up is the negative half because
  // SDL's vertical stick axis grows downwards.
  static const PadInput alternates[kGbaKeyCount] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 0},
                                                    {3, 0}, {3, 1}, {2, 1}, {0, 0}, {0, 0}};
  for (int p = 0; p < 2; ++p) {
    PlayerBindings& pb = out.players[p];
    pb.keyboard = true;
    pb.pad_slot = p;
    for (int k = 0; k < kGbaKeyCount; ++k) {
      pb.keys[k] = p == 0 ? p1_keys[k] : p2_keys[k];
      pb.pad[k][0] = {1, buttons[k]};
      pb.pad[k][1] = alternates[k];
    }
  }
}

std::string controls_ini_path() {
  char* base = SDL_GetBasePath();
  if (base == nullptr) return "controls.ini";
  std::string folder(base);
  // SDL allocates the base path for the caller, so it is freed once copied. Without one, the bare
  // file name resolves against the working directory.
  SDL_free(base);
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder + "controls.ini";
}

bool load_control_bindings(ControlBindings& out, const std::string& path, std::string* error,
                           std::vector<std::string>* unread) {
  // Set before the file is touched, so out is usable whatever this returns.
  default_control_bindings(out);
  if (error != nullptr) error->clear();
  if (unread != nullptr) unread->clear();
  // Anything but a regular file (a FIFO or folder in its place) reads as missing; of a large file
  // only the beginning is read.
  std::string text;
  bool cut = false;
  if (read_controls_text(path, text, &cut) != platform::FileReadResult::ok) return false;
  if (!parse_controls(text, out, error, unread)) return false;
  if (cut && unread != nullptr) {
    unread->push_back("only its first " + std::to_string(kControlsReadLimit) + " bytes are read");
  }
  return true;
}

bool save_control_bindings(const ControlBindings& bindings, const std::string& path, std::string& error,
                           const char* folder) {
  error.clear();
  // The new text goes to a file beside the target, so the old bindings stay intact until the
  // complete replacement is ready.
  const std::string pending = path + ".pending";
  std::FILE* f = std::fopen(pending.c_str(), "w");
  if (f == nullptr) {
    error = std::string("Cannot write controller bindings in ") + folder + ".";
    return false;
  }
  // Every line written here must be one that parse_controls accepts, with names from the same
  // table; otherwise the next load reports the program's own file.
  std::fprintf(f, "version 1\n");
  for (int p = 0; p < 2; ++p) {
    const PlayerBindings& pb = bindings.players[p];
    const char* prefix = p == 0 ? "p1." : "p2.";
    std::fprintf(f, "%skeyboard %d\n", prefix, pb.keyboard ? 1 : 0);
    std::fprintf(f, "%spad %d\n", prefix, pb.pad_slot);
    for (int k = 0; k < kGbaKeyCount; ++k) {
      std::fprintf(f, "%skey.%s %d\n", prefix, kGbaKeyNames[k], pb.keys[k]);
      std::fprintf(f, "%spad1.%s %d %d\n", prefix, kGbaKeyNames[k], pb.pad[k][0].kind, pb.pad[k][0].code);
      std::fprintf(f, "%spad2.%s %d %d\n", prefix, kGbaKeyNames[k], pb.pad[k][1].kind, pb.pad[k][1].code);
    }
  }
  bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
  // fclose comes first in the expression so that the file is closed even after a failed flush.
  // Buffered data may fail to reach the disk as late as this, so its result counts too.
  ok = std::fclose(f) == 0 && ok;
  // A failed save leaves no pending file behind; the previous file stays.
  if (!ok) {
    std::remove(pending.c_str());
    error = "Controller bindings could not be written completely.";
    return false;
  }
  // Done after the write has succeeded and before the replacement: a failed write makes no
  // needless copy, and the old file is still there to be copied. The error text is already filled
  // in on failure.
  if (!keep_what_cannot_be_read(path, error)) {
    std::remove(pending.c_str());
    return false;
  }
  if (!platform::replace_file_durable(pending, path)) {
    std::remove(pending.c_str());
    error = "Controller bindings could not replace the previous file.";
    return false;
  }
  return true;
}

// Tells whether the device being remapped is at rest, so that an input still held from before is
// not taken as the new binding.
bool remap_inputs_released(bool keyboard, SDL_GameController* pad) {
  static const uint8_t kNoKeys[512] = {};
  InputSnapshot snap;
  // Only the chosen device is captured; the other one reads as zeros and cannot hold up the
  // result. The empty key array must cover all the snapshot's keys, because the capture copies its
  // full size.
  capture_input_snapshot(snap, keyboard ? SDL_GetKeyboardState(nullptr) : kNoKeys, keyboard ? nullptr : pad);
  // Waiting on a gamepad that is not there never counts as released.
  bool released = keyboard || pad != nullptr;
  for (uint8_t k : snap.key_down) released = released && k == 0;
  for (uint8_t b : snap.button_down) released = released && b == 0;
  // Sticks seldom rest at exactly 0, so a band around the centre passes.
  for (int16_t a : snap.axis) released = released && a >= -12000 && a <= 12000;
  return released;
}

// Maps a row to its key index: Up, Down, Left, Right, A, B, R, L, Start, Select. Each index must
// appear once, or a key would have no row.
const int kBindingRowKeys[kGbaKeyCount] = {6, 7, 5, 4, 0, 1, 8, 9, 3, 2};

std::string gamepad_seat_label(const BindingsRuntime& runtime, int seat) {
  if (seat != 0 && seat != 1) return "No gamepad";
  std::string label = seat == 0 ? "Gamepad 1" : "Gamepad 2";
  if (runtime.pads[seat].handle != nullptr) {
    const char* name = SDL_GameControllerName(runtime.pads[seat].handle);
    label += " - ";
    label += name != nullptr ? name : "(unnamed gamepad)";
  }
  return label;
}

void choose_gamepad_seat(ControlBindings& bindings, int player, int seat) {
  PlayerBindings& self = bindings.players[player];
  PlayerBindings& other = bindings.players[1 - player];
  // A seat belongs to one player at a time, so taking the other's seat swaps the two: with seats 0
  // and 1, giving player 0 seat 1 leaves player 1 with seat 0. A negative seat means no gamepad
  // and does not affect the other player. The player must be 0 or 1, as it indexes the array.
  if (seat >= 0 && other.pad_slot == seat) other.pad_slot = self.pad_slot;
  self.pad_slot = seat;
}

bool bindings_equal(const ControlBindings& a, const ControlBindings& b) {
  for (int p = 0; p < 2; ++p) {
    const PlayerBindings& x = a.players[p];
    const PlayerBindings& y = b.players[p];
    if (x.keyboard != y.keyboard || x.pad_slot != y.pad_slot) return false;
    for (int k = 0; k < kGbaKeyCount; ++k) {
      if (x.keys[k] != y.keys[k]) return false;
      for (int c = 0; c < 2; ++c)
        if (x.pad[k][c].kind != y.pad[k][c].kind || x.pad[k][c].code != y.pad[k][c].code) return false;
    }
  }
  return true;
}

bool save_game_control_bindings(const ControlBindings& bindings, const std::string& path, std::string& error) {
  return save_control_bindings(bindings, path, error, "the game's folder");
}

void put_control_bindings_in_force(BindingsRuntime& runtime, const ControlBindings& saved) {
  runtime.current = saved;
  // Presses recorded under the old bindings would mean other keys now. The hold keeps whatever is
  // still down, such as the key that confirmed the change, from reaching the game.
  runtime.pressed[0] = runtime.pressed[1] = 0;
  runtime.hold[0] = runtime.hold[1] = true;
}

bool apply_control_bindings(BindingsRuntime& runtime, const ControlBindings& edited, std::string& error) {
  // Saving comes first, so a failure leaves the running bindings as they were and in step with the
  // file.
  if (!save_game_control_bindings(edited, runtime.path, error)) return false;
  put_control_bindings_in_force(runtime, edited);
  return true;
}

std::string key_binding_name(int32_t scancode) {
  if (scancode == 0) return "Unbound";
  const char* name = nullptr;
  if (scancode > 0 && scancode < SDL_NUM_SCANCODES) name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
  // SDL returns an empty string for a scancode without a name.
  if (name == nullptr || *name == '\0') return "Unknown key";
  return name;
}

std::string pad_input_name(PadInput input) {
  static const char* const kFaces[4] = {"South / A", "East / B", "West / X", "North / Y"};
  const char* name = nullptr;
  switch (input.kind) {
    case 0: return "Unbound";
    case 1:
      // The four face buttons get a position as well as a letter, since the letters differ between
      // gamepads.
      if (input.code >= 0 && input.code < 4) return kFaces[input.code];
      if (input.code >= 0 && input.code < SDL_CONTROLLER_BUTTON_MAX)
        name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(input.code));
      break;
    case 2:
    case 3:
      if (input.code >= 0 && input.code < SDL_CONTROLLER_AXIS_MAX)
        name = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(input.code));
      // The sign tells the two halves of one axis apart. An axis without a name falls through to
      // "Invalid binding".
      if (name != nullptr && *name != '\0') return std::string(name) + (input.kind == 2 ? " +" : " -");
      break;
    default: break;
  }
  if (name == nullptr || *name == '\0') return "Invalid binding";
  return name;
}

void capture_input_snapshot(InputSnapshot& s, const uint8_t* keyboard_state, SDL_GameController* pad) {
  std::memset(&s, 0, sizeof s);
  if (keyboard_state != nullptr) {
    // The copy below reads the full key array from the caller's pointer, so SDL's keyboard state
    // must be exactly this long.
    static_assert(SDL_NUM_SCANCODES == sizeof(InputSnapshot::key_down));
    std::memcpy(s.key_down, keyboard_state, sizeof s.key_down);
  }
  // A detached or null pad leaves the buttons and axes at zero from the memset, so unplugging
  // reads as letting go.
  if (pad != nullptr && SDL_GameControllerGetAttached(pad) == SDL_TRUE) {
    // SDL2 has buttons 0..20; the rest never read as pressed.
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < kPadButtonCount; ++b)
      s.button_down[b] = SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b));
    for (int a = 0; a < kPadAxisCount; ++a)
      s.axis[a] = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(a));
  }
}

uint16_t snapshot_player_keys(const PlayerBindings& player, const InputSnapshot& s) {
  uint16_t bits = 0;
  for (int k = 0; k < kGbaKeyCount; ++k) {
    // Keyboard and gamepad work side by side, and any one of a key's three inputs is enough. The
    // seat is only tested for being in use here; the caller has already captured the matching pad.
    bool down = player.keyboard && player.keys[k] >= 1 && player.keys[k] <= 511 && s.key_down[player.keys[k]] != 0;
    if (!down && player.pad_slot >= 0) down = pad_input_pressed(player.pad[k][0], s) || pad_input_pressed(player.pad[k][1], s);
    // Start has index 3, so it sets 0x0008; a set bit means pressed.
    if (down) bits |= static_cast<uint16_t>(1u << k);
  }
  return bits;
}

uint16_t player_keyinput(const PlayerBindings& player, const uint8_t* keyboard_state, SDL_GameController* pad) {
  InputSnapshot s;
  capture_input_snapshot(s, keyboard_state, pad);
  return snapshot_player_keys(player, s);
}

void refresh_player_gamepads(BindingsRuntime& rt) {
  if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) return;
  for (PlayerPad& slot : rt.pads) {
    // Detached pads are closed before the search below, so a seat freed here can be filled in the
    // same call. The remaining pad keeps its seat when the other one goes.
    if (slot.handle != nullptr && SDL_GameControllerGetAttached(slot.handle) != SDL_TRUE) {
      SDL_GameControllerClose(slot.handle);
      slot = PlayerPad{};
    }
  }
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (SDL_IsGameController(i) != SDL_TRUE) continue;
    // Device indexes shift as pads come and go, while the instance id stays the same for one
    // connection, so seats are matched by id.
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    if (id < 0) continue;
    bool known = false;
    // Without this check a pad already seated would be opened again into the free seat.
    for (const PlayerPad& slot : rt.pads) known = known || (slot.handle != nullptr && slot.id == id);
    if (known) continue;
    PlayerPad* free_slot = nullptr;
    for (PlayerPad& slot : rt.pads) {
      if (slot.handle == nullptr) {
        free_slot = &slot;
        break;
      }
    }
    if (free_slot == nullptr) return;
    SDL_GameController* pad = SDL_GameControllerOpen(i);
    // When opening fails, the seat stays free and the next refresh tries again.
    if (pad != nullptr) *free_slot = {pad, id};
  }
}

void close_player_gamepads(BindingsRuntime& rt) {
  // Once the controller subsystem has shut down, its handles may no longer be passed to SDL, so
  // they are only forgotten.
  const bool running = SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0;
  for (PlayerPad& slot : rt.pads) {
    if (running && slot.handle != nullptr) SDL_GameControllerClose(slot.handle);
    slot = PlayerPad{};
  }
}

// Catches a tap that goes down and up between two samples, which polling alone would miss. The
// sample reads these bits without clearing them, so they last until pressed is reset.
void record_binding_presses(BindingsRuntime& rt, const SDL_Event& event, SDL_Window* window) {
  if (rt.editing || !has_keyboard_focus(window)) return;
  if (event.type == SDL_KEYDOWN && event.key.repeat == 0 &&
      (event.key.windowID == 0 || event.key.windowID == SDL_GetWindowID(window))) {
    const int32_t sc = event.key.keysym.scancode;
    for (int p = 0; p < 2; ++p) {
      const PlayerBindings& pb = rt.current.players[p];
      if (!pb.keyboard) continue;
      for (int k = 0; k < kGbaKeyCount; ++k) {
        // An unbound key is stored as 0, which is also SDL's unknown scancode; the first test
        // keeps such an event from pressing it.
        if (pb.keys[k] != 0 && pb.keys[k] == sc) rt.pressed[p] |= static_cast<uint16_t>(1u << k);
      }
    }
  } else if (event.type == SDL_CONTROLLERBUTTONDOWN) {
    for (int p = 0; p < 2; ++p) {
      const PlayerBindings& pb = rt.current.players[p];
      // The slot indexes the two seats, so any other value must be skipped before the lookup.
      if (pb.pad_slot != 0 && pb.pad_slot != 1) continue;
      const PlayerPad& slot = rt.pads[pb.pad_slot];
      if (slot.handle == nullptr || slot.id != event.cbutton.which) continue;
      for (int k = 0; k < kGbaKeyCount; ++k) {
        for (const PadInput& in : pb.pad[k]) {
          // Only button bindings are recorded from events; stick directions are seen by the
          // sampling alone.
          if (in.kind == 1 && in.code == event.cbutton.button) rt.pressed[p] |= static_cast<uint16_t>(1u << k);
        }
      }
    }
  }
}

void bindings_sample_keyinput(BindingsRuntime& rt, SDL_Window* window, uint32_t* out) {
  if (out == nullptr) return;
  *out = 0;
  // Runs before the focus test, so pads plugged in or removed while the window is in the
  // background are still followed. The early return then leaves out at 0, releasing all keys.
  refresh_player_gamepads(rt);
  if (rt.editing || !has_keyboard_focus(window)) return;
  const uint8_t* keyboard = SDL_GetKeyboardState(nullptr);
  for (int p = 0; p < 2; ++p) {
    const PlayerBindings& pb = rt.current.players[p];
    SDL_GameController* pad = (pb.pad_slot == 0 || pb.pad_slot == 1) ? rt.pads[pb.pad_slot].handle : nullptr;
    // The recorded presses count towards the hold too, so a pending one prolongs it.
    const uint16_t m = player_keyinput(pb, keyboard, pad) | rt.pressed[p];
    if (rt.hold[p]) {
      // The sample that finds nothing pressed only lifts the hold; input counts from the next one.
      // Each player has a separate hold, so one held key does not silence the other player. The
      // masks are packed 16 bits apart: A and Start of the second player, 0x0009, become
      // 0x00090000.
      if (m == 0) rt.hold[p] = false;
    } else {
      *out |= static_cast<uint32_t>(m) << (16 * p);
    }
  }
}

}  // namespace tessel
