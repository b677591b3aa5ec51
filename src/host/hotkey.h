// Hotkeys of the host window: an SDL keycode with its Ctrl/Alt/Shift groups.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

struct Hotkey {
  int32_t key = 0;  // SDL keycode, 0 = unbound
  uint16_t modifiers = 0;
};

enum HotkeyIndex : int {
  kHotkeyFullscreen = 0,
  kHotkeyPause,
  kHotkeyTurbo,
  kHotkeyWindowBigger,
  kHotkeyWindowSmaller,
  kHotkeyVolumeUp,
  kHotkeyVolumeDown,
  kHotkeyDisplayPerf,
  kHotkeySolarBrighter,
  kHotkeySolarDimmer,
  kHotkeySolarLive,
  kHotkeyCount
};

// [KeyMap] names in table order.
extern const char* const kHotkeyNames[kHotkeyCount];
// Default hotkey texts in table order ("" = unbound).
extern const char* const kHotkeyDefaults[kHotkeyCount];

constexpr uint16_t kModCtrl = 0x00C0;
constexpr uint16_t kModAlt = 0x0300;
constexpr uint16_t kModShift = 0x0003;

// "Ctrl+", "Alt+", "Shift+" prefixes then an SDL key name; unknown or empty gives {0, 0}. When
// text is not empty and gives no key, *problem (when given) says why: `no key named "Gee"`,
// `no key after "Ctrl+"`; it is empty otherwise.
Hotkey parse_hotkey(const char* text, std::string* problem = nullptr);

// The hotkey as parse_hotkey reads it ("Alt+Return", "Shift+P", "F"): its groups in the order
// Ctrl, Alt, Shift, then SDL's name of the key; empty when unbound.
std::string hotkey_text(const Hotkey& hotkey);

// Each of the Ctrl, Alt and Shift groups present in both or absent from both.
bool hotkey_mods_match(const Hotkey& hotkey, uint16_t current_mods);

}  // namespace tessel
