// Cutting text into lines of the overlay font.
#include "host/bitmap_font.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

TEST(WrapText, LinesBreakAtSpacesThenAfterSlashesAndEndInDotsWhenCut) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* text;
    size_t columns, max_lines;
    Lines lines;
  };
  const Case cases[] = {
      {"", 10, 3, {}},
      {"   ", 10, 3, {}},
      {"one two three", 20, 3, {"one two three"}},
      {"one two three", 7, 3, {"one two", "three"}},
      {"  one   two  ", 7, 3, {"one two"}},
      {"exactly ten", 10, 3, {"exactly", "ten"}},
      // A path longer than a line breaks after its last slash that fits.
      {"File /home/player/games/orvane.gba not found.", 16, 5,
       {"File", "/home/player/", "games/orvane.gba", "not found."}},
      // No slash: cut at the line's end.
      {"abcdefghijklmnopqrstuvwxyz", 10, 5, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
      {"/abcdefghijkl", 5, 5, {"/abcd", "efghi", "jkl"}},
      // More than fits: the last line says so.
      {"one two three four five", 9, 2, {"one two", "three..."}},
      {"aaaaaaaaa bbbbbbbbb ccc", 9, 2, {"aaaaaaaaa", "bbbbbb..."}},
      {"one", 0, 3, {}},
  };
  for (const Case& c : cases) {
    const Lines got = wrap_text(c.text, c.columns, c.max_lines);
    EXPECT_EQ(got, c.lines) << '"' << c.text << "\" in " << c.columns;
    for (const std::string& line : got) EXPECT_LE(line.size(), c.columns) << c.text;
  }
}

}  // namespace
}  // namespace tessel
