// The keys the players have bound, as the running game reads them from "controls.ini", turned
// into the X key names the soak presses; a player presses what they configured.
#pragma once

#include <string>

namespace soak {

struct KeyModel {
  // X key names in the GBA key-bit order (A, B, Select, Start, Right, Left, Up, Down, R, L);
  // empty where the binding has no key the soak can press.
  std::string names[2][10];
  bool keyboard[2] = {true, true};

  // The defaults of the two-player bindings.
  KeyModel();
  // Reads the file as the game does: a file that is missing, not a regular file or too large
  // leaves the defaults; lines it does not know are skipped.
  static KeyModel from_file(const std::string& path);
};

// The X key name of an SDL scancode; empty for one the soak does not press.
std::string x_key_name(int scancode);

}  // namespace soak
