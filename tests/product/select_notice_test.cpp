// The notice the select shows for a failure that would otherwise be only in the log: its words,
// the band it draws above the status line and how long it stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "product/front_end.h"
#include "product/select_overlay.h"
#include "session/session_test_support.h"

namespace quor {
namespace {

// Turns one row of the 240-wide surface into a string with one character per pixel, so a position
// that find or rfind returns is an x coordinate. Only an exact kOverlayNearWhite counts as lit;
// every other colour becomes a dot.
std::string row_text(const SelectionArtStore& store, int32_t row) {
  std::string marks;
  for (int32_t x = 0; x < 240; ++x) marks += store.surface[size_t(row) * 240 + x] == kOverlayNearWhite ? '#' : '.';
  return marks;
}

TEST(SelectNotice, ABandOfCentredLinesAboveTheStatusLineForAWhile) {
  SelectionArtStore store;
  // The fill marks untouched pixels: one that still holds 0x7FFF after composing was not painted,
  // which is how the loop below tells the band from the rest.
  store.surface.assign(240 * 160, 0x7FFF);
  SelectNotice notice;
  // With no notice the returned top is 160, one past the last row, so a caller that takes rows
  // from top onward gets none.
  EXPECT_EQ(compose_select_notice(store, notice), 160) << "nothing to show";
  const std::string text = "Japanese cartridge /home/player/games/quor/orvane-japan.gba not found. Give --jp-rom the "
                           "path of your own Japanese cartridge dump.";
  EXPECT_TRUE(show_select_notice(notice, text));
  // Cut at spaces, the long path after a slash, each line within the 38 columns.
  EXPECT_EQ(notice.lines, (std::vector<std::string>{"Japanese cartridge", "/home/player/games/quor/",
                                                    "orvane-japan.gba not found. Give",
                                                    "--jp-rom the path of your own Japanese", "cartridge dump."}));
  const int32_t top = compose_select_notice(store, notice);
  // Five lines of 9 rows plus 3 rows of margin put the top at 96, so the band covers rows 96 to
  // 143 and the status line from 144 stays untouched.
  EXPECT_EQ(top, 144 - 3 - 9 * 5);
  for (int32_t y = 0; y < 160; ++y) {
    size_t white = 0, background = 0;
    for (int32_t x = 0; x < 240; ++x) {
      const uint16_t p = store.surface[size_t(y) * 240 + x];
      white += p == kOverlayNearWhite;
      background += p == 0x7FFF;
    }
    if (y < top || y >= 144) {
      EXPECT_EQ(background, 240u) << "row " << y << " is not the band's";
    } else {
      EXPECT_EQ(background, 0u) << "row " << y << " is covered";
    }
  }
  // Each line centred: as many blank columns before its first lit pixel as after its last.
  for (size_t i = 0; i < notice.lines.size(); ++i) {
    const int32_t y = top + 3 + 9 * static_cast<int32_t>(i);
    // Collects the columns lit in any of the line's 7 glyph rows, since a single row may miss a
    // letter's outermost pixel.
    std::string lit;
    for (int32_t r = 0; r < 7; ++r) {
      const std::string marks = row_text(store, y + r);
      if (lit.empty()) lit = marks;
      for (size_t x = 0; x < marks.size(); ++x) lit[x] = marks[x] == '#' ? '#' : lit[x];
    }
    const size_t first = lit.find('#'), last = lit.rfind('#');
    ASSERT_NE(first, std::string::npos) << "line " << i;
    // A character cell is 6 pixels wide, so half a line is 3 per character. The 18 characters of
    // "Japanese cartridge" start at 120 - 54 = 66 and end before 174.
    const size_t from = 120 - 3 * notice.lines[i].size();
    // Glyphs need not fill their cells, so the checks only ask that the first lit column lies in
    // the first cell and the last in the final one: 66 to 71 and 168 to 173 for that first line.
    EXPECT_GE(first, from) << notice.lines[i];
    EXPECT_LT(first, from + 6) << notice.lines[i];
    EXPECT_LT(last, 240 - from) << notice.lines[i];
    EXPECT_GE(last + 6, 240 - from) << notice.lines[i];
  }

  // The same text again restarts its time without a fresh start; it ends after its frames.
  for (uint32_t f = 0; f + 1 < kSelectNoticeFrames; ++f) age_select_notice(notice);
  // One frame is left here. False means the text was already showing, yet its time starts over:
  // without that, the next loop would end the notice on its first step.
  EXPECT_FALSE(show_select_notice(notice, text));
  for (uint32_t f = 0; f + 1 < kSelectNoticeFrames; ++f) age_select_notice(notice);
  EXPECT_EQ(compose_select_notice(store, notice), top) << "one frame left";
  age_select_notice(notice);
  EXPECT_EQ(compose_select_notice(store, notice), 160);
  EXPECT_TRUE(show_select_notice(notice, text)) << "shown afresh once it had ended";
  EXPECT_TRUE(show_select_notice(notice, "Another failure.")) << "another text";
  EXPECT_EQ(notice.lines, std::vector<std::string>{"Another failure."});

  // A text longer than the band holds ends in dots on its last line.
  show_select_notice(notice, std::string(400, 'x'));
  // At 38 columns a line, 400 characters without a space or slash would need eleven lines. The
  // assertion also stops the test before back() could touch an empty list.
  ASSERT_EQ(notice.lines.size(), kSelectNoticeLines);
  EXPECT_EQ(notice.lines.back().substr(notice.lines.back().size() - 3), "...");
  EXPECT_EQ(compose_select_notice(store, notice), 144 - 3 - 9 * static_cast<int32_t>(kSelectNoticeLines));
}

// The words: which file, what is wrong with it, what to do.
TEST(SelectNotice, TextsNameTheFileAndWhatToDo) {
  tessel::test::ScratchDir dir;
  const std::string module = dir.file("libquorduel.so"), rom = dir.file("orvane.gba");
  const std::string advice = " Give --jp-rom the path of your own Japanese cartridge dump.";
  const std::string reinstall = " Install the game again to bring it back.";
  struct Case {
    const char* name;
    bool module_there, rom_there;
    // The path handed to the notice, kept apart from rom_there, which only decides whether the
    // file at rom exists. The folder and no-cartridge cases pass something other than rom.
    std::string rom_path;
    std::string shown;
  };
  const Case cases[] = {
      {"both there", true, true, rom, ""},
      {"cartridge missing", true, false, rom, "Japanese cartridge " + rom + " not found." + advice},
      {"cartridge a folder", true, false, dir.path().string(),
       "Japanese cartridge " + dir.path().string() + " is not a file." + advice},
      {"no cartridge given", true, false, "",
       "No Japanese cartridge given. Start the game with --jp-rom and the path of your own Japanese cartridge dump."},
      {"module missing", false, true, rom, "Combat module " + module + " not found." + reinstall},
      {"both missing", false, false, rom,
       "Japanese cartridge " + rom + " not found." + advice + " Combat module " + module + " not found." + reinstall},
  };
  for (const Case& c : cases) {
    // Both files go first so that no case inherits them from the one before; removing a file that
    // is not there is no error.
    std::filesystem::remove(module);
    std::filesystem::remove(rom);
    if (c.module_there) tessel::test::write_file(module, "m");
    if (c.rom_there) tessel::test::write_file(rom, "r");
    // The one-byte files are neither a library nor a cartridge, so the empty notice of the first
    // case shows that presence is enough here and contents are not judged.
    EXPECT_EQ(fighters_unavailable_notice(module, c.rom_path), c.shown) << c.name;
  }

  const std::string again = " Install the game again (or rebuild it) to replace it.";
  // An error that already begins with the module's path opens the sentence itself, so the path is
  // not named twice; other errors follow a colon, and an empty one leaves the colon out.
  EXPECT_EQ(module_load_notice(module, module + " is empty"),
            module + " is empty. The combat module cannot be loaded." + again);
  EXPECT_EQ(module_load_notice(module, "out of memory"),
            "Combat module " + module + " cannot be loaded: out of memory." + again);
  EXPECT_EQ(module_load_notice(module, ""), "Combat module " + module + " cannot be loaded." + again);

  // A given text is shown as it is and the code is left out; the code appears only when the text
  // is empty or null.
  EXPECT_EQ(combat_failure_notice(-1, "Japanese cartridge x not found."), "Japanese cartridge x not found.");
  EXPECT_EQ(combat_failure_notice(-7, ""), "The Japanese match failed (code -7). The game log says why.");
  EXPECT_EQ(combat_failure_notice(-1, nullptr), "The Japanese match failed (code -1). The game log says why.");
}

}  // namespace
}  // namespace quor
