// The small 5 x 7 bitmap font of the overlays drawn without Dear ImGui (the in-match status line,
// the Japanese select's labels): printable ASCII, one column a byte with bit 0 the top row,
// 6 columns a character.
#pragma once

#include <cstdint>

namespace tessel {

constexpr int kFontColumns = 5;
constexpr int kFontRows = 7;
constexpr int kFontAdvance = 6;
// The font's own line height, in font pixels: text drawn at size 10 draws one unit a pixel.
constexpr float kFontLine = 10.0f;

// The glyph of c, or nullptr for a character outside printable ASCII.
const uint8_t* font_glyph(char c);

// Width of text at the given line height.
float bitmap_text_width(const char* text, float size);

}  // namespace tessel
