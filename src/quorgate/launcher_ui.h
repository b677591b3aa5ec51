// Colours, fonts and small drawing helpers shared by the launcher's pages.
#pragma once

#include <imgui.h>

#include "base/state_entry.h"

namespace quor {

struct LauncherState;

inline const ImVec4 kAccent(0.20f, 0.80f, 0.88f, 1.0f);
TESSEL_PROCESS_LIFETIME(kAccent, "a colour, built before main");
inline const ImVec4 kMuted(0.55f, 0.62f, 0.72f, 1.0f);
TESSEL_PROCESS_LIFETIME(kMuted, "a colour, built before main");
inline const ImVec4 kGood(0.42f, 0.84f, 0.62f, 1.0f);
TESSEL_PROCESS_LIFETIME(kGood, "a colour, built before main");
inline const ImVec4 kWarning(0.96f, 0.74f, 0.36f, 1.0f);
TESSEL_PROCESS_LIFETIME(kWarning, "a colour, built before main");
inline const ImVec4 kError(0.96f, 0.48f, 0.48f, 1.0f);
TESSEL_PROCESS_LIFETIME(kError, "a colour, built before main");

// The sizes baked into the font atlas: base 17, brand 24, subtitle 27, page titles 30.
enum LauncherFont { kFontBase = 0, kFontBrand = 1, kFontSubtitle = 2, kFontTitle = 3 };
void load_launcher_fonts();
ImFont* launcher_font(LauncherFont which);
void apply_launcher_theme();

void page_title(const char* title);
bool accent_button(const char* label, const ImVec2& size);
// The status message, in the error colour when flagged.
void draw_status_line(const LauncherState& state);

}  // namespace quor
