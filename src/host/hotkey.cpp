/*
 * Turns hotkey text into an SDL keycode with modifier bits and back, and compares a hotkey's
 * modifiers with those held. Both tables follow the order of HotkeyIndex, so an entry added to one
 * needs its counterpart in the other and in the enum.
 */
#include "host/hotkey.h"

#include <SDL.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace tessel {

const char* const kHotkeyNames[kHotkeyCount] = {
    "Fullscreen",  "Pause",         "Turbo",       "WindowBigger", "WindowSmaller", "VolumeUp",
    "VolumeDown",  "DisplayPerf",   "SolarBrighter", "SolarDimmer", "SolarLive"};

const char* const kHotkeyDefaults[kHotkeyCount] = {"Alt+Return", "Shift+P", "Tab", "", "", "", "", "F", "", "", ""};

Hotkey parse_hotkey(const char* text, std::string* problem) {
  if (problem != nullptr) problem->clear();
  if (text == nullptr || *text == '\0') return {};
  uint16_t mods = 0;
  const char* p = text;
  // Prefixes may come in any order and repeat: "Shift+Ctrl+P" leaves p at "P" with mods 0x00C3,
  // which hotkey_text writes as "Ctrl+Shift+P".
  for (;;) {
    const size_t left = std::strlen(p);
    if (left >= 5 && std::strncmp(p, "Ctrl+", 5) == 0) {
      mods |= kModCtrl;
      p += 5;
    } else if (left >= 4 && std::strncmp(p, "Alt+", 4) == 0) {
      mods |= kModAlt;
      p += 4;
    } else if (left >= 6 && std::strncmp(p, "Shift+", 6) == 0) {
      mods |= kModShift;
      p += 6;
    } else {
      break;
    }
  }
  if (*p == '\0') {
    if (problem != nullptr) *problem = "no key after \"" + std::string(text) + "\"";
    return {};
  }
  const SDL_Keycode key = SDL_GetKeyFromName(p);
  if (key == SDLK_UNKNOWN) {
    if (problem != nullptr) *problem = "no key named \"" + std::string(p) + "\"";
    return {};
  }
  return {static_cast<int32_t>(key), mods};
}

std::string hotkey_text(const Hotkey& hotkey) {
  if (hotkey.key == 0) return {};
  std::string text;
  if ((hotkey.modifiers & kModCtrl) != 0) text += "Ctrl+";
  if ((hotkey.modifiers & kModAlt) != 0) text += "Alt+";
  if ((hotkey.modifiers & kModShift) != 0) text += "Shift+";
  const char* name = SDL_GetKeyName(static_cast<SDL_Keycode>(hotkey.key));
  return text + (name != nullptr ? name : "");
}

bool hotkey_mods_match(const Hotkey& hotkey, uint16_t current_mods) {
  // Whole groups are compared, so either Ctrl key satisfies Ctrl (0x0040 against 0x00C0), and Num
  // Lock or Caps Lock changes nothing. An unbound hotkey matches when no modifier is held, so the
  // key needs its own check.
  for (const uint16_t group : {kModCtrl, kModAlt, kModShift}) {
    if (((hotkey.modifiers & group) != 0) != ((current_mods & group) != 0)) return false;
  }
  return true;
}

}  // namespace tessel
