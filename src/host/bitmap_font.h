// The small 5 x 7 bitmap font of the overlays drawn without Dear ImGui (the in-match status line,
// the Japanese select's labels): printable ASCII, one column a byte with bit 0 the top row,
// 6 columns a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Text cut into lines of at most `columns` characters at its spaces; a word longer than a line
// (a path) is broken after its last '/' that fits, else at the line's end. Past max_lines the
// last line ends in "...".
std::vector<std::string> wrap_text(std::string_view text, size_t columns, size_t max_lines);

}  // namespace tessel
