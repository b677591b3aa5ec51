/*
 * Checks the fighter select's picture at two stages: the composed surface of 240 x 160 16-bit
 * pixels, and the rectangles drawn from it. RecordingOverlay turns the rectangles back into RGB
 * bytes, and check_golden compares those with a stored PNG or, when an environment variable asks
 * for it, writes them as the new one. The drawing functions write into the store they are given,
 * so the tests that use the fixture's art work on copies of it. The PNG reader and writer cover
 * just the form these pictures have.
 */
#include "product/select_overlay.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "select_fixture.h"

namespace {

using quor::LocalSelection;
using quor::SelectionArtStore;

// Records every fill_rect and paints it (opaque) into a 240 x 160 RGB canvas.
class RecordingOverlay final : public tessel::OverlayBase {
 public:
  // The content rectangle starts at 0, 0 and has the size of the canvas, so the coordinates
  // fill_rect receives are used directly as canvas columns and rows.
  RecordingOverlay() : OverlayBase(240, 160, tessel::ContentRect{0, 0, 240, 160, 1}, 240, 160, 4.0f, {}, 0) {}

  // Truncates the rectangle's edges to whole pixels: x 3 with width 2 paints columns 3 and 4. A
  // pixel painted twice is counted twice, so an overlap raises painted above the canvas size.
  void fill_rect(float x, float y, float width, float height, float corner, uint32_t rgba, bool drawable) override {
    ++fills;
    // Adds at most 1 per call, however many arguments are off. Expected are rectangles one row
    // high with square corners, drawable false and alpha, the top byte, at 0xFF.
    odd_arguments += (height != 1.0f || corner != 0.0f || drawable || (rgba >> 24) != 0xFF) ? 1 : 0;
    for (int row = static_cast<int>(y); row < static_cast<int>(y + height); ++row) {
      for (int col = static_cast<int>(x); col < static_cast<int>(x + width); ++col) {
        if (row < 0 || row >= 160 || col < 0 || col >= 240) {
          // Counted instead of painted, which keeps the index below within rgb.
          ++outside;
          continue;
        }
        uint8_t* p = &rgb[(row * 240 + col) * 3];
        // Red is the lowest byte of rgba: 0xFF189CFF becomes 255, 156, 24.
        p[0] = static_cast<uint8_t>(rgba), p[1] = static_cast<uint8_t>(rgba >> 8), p[2] = static_cast<uint8_t>(rgba >> 16);
        ++painted;
      }
    }
  }
  // The remaining primitives just count, as a surface has to be drawn with fill_rect alone; the
  // golden test requires other to stay 0.
  void draw_line(float, float, float, float, float, uint32_t, bool) override { ++other; }
  void draw_polyline(const float*, size_t, float, uint32_t, bool) override { ++other; }
  void stroke_rect(float, float, float, float, float, float, uint32_t, bool) override { ++other; }
  void fill_circle(float, float, float, uint32_t, bool) override { ++other; }
  void stroke_circle(float, float, float, float, uint32_t, bool) override { ++other; }
  void stroke_arc(float, float, float, float, float, float, uint32_t, bool) override { ++other; }
  bool supports_text() const override { return false; }
  void draw_text(float, float, float, uint32_t, const char*, int, bool) override { ++other; }
  float measure_text(const char*, float) const override { return 0.0f; }

  std::vector<uint8_t> rgb = std::vector<uint8_t>(240 * 160 * 3, 0);
  int fills = 0, odd_arguments = 0, outside = 0, other = 0;
  long painted = 0;
};

// Gives a const reference to a shared store. Copy it before composing or drawing, or one test's
// surface would reach the next.
const SelectionArtStore& fixture_store() { return quor::fixture::fixture_selection_store(); }

// Each player is given as cursor cell, fighter and ready flag. Fighter 255 means that nothing is
// chosen yet.
LocalSelection selection(uint8_t c1, uint8_t f1, uint8_t r1, uint8_t c2, uint8_t f2, uint8_t r2, bool training) {
  LocalSelection s;
  s.cursor1 = c1, s.fighter1 = f1, s.ready1 = r1;
  s.cursor2 = c2, s.fighter2 = f2, s.ready2 = r2;
  // One bit per fighter: bits 0 to 22 and bit 24 are set and bit 23 is clear, which is why fighter
  // 23 reads NOT PORTED in the status test.
  s.available = 0x17FFFFF;
  s.single_controller = training ? 1 : 0;
  return s;
}

// RGB pixels of a PNG with 8-bit RGB and filter 0 rows.
std::vector<uint8_t> read_png_rgb(const std::string& path, uint32_t& width, uint32_t& height) {
  std::ifstream in(path, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string idat;
  // A file that cannot be opened reads as an empty string, so both sizes stay 0 and check_golden's
  // width check reports the picture as absent.
  width = height = 0;
  // PNG numbers are big-endian. The bytes go through uint8_t first because a char of 0x80 or more
  // may be negative and would spread its sign over the upper bits.
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8 |
           uint8_t(png[at + 3]);
  };
  // Starts after the 8-byte signature. A chunk is a length, a type, the data and a CRC, so it
  // takes 12 bytes besides its data: IHDR with 13 data bytes moves the walk from 8 to 33. The CRCs
  // are not compared.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(at);
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") width = be32(at + 8), height = be32(at + 12);
    // A PNG may split its image data over several IDAT chunks. Together they form one zlib stream,
    // so they are joined before unpacking.
    if (type == "IDAT") idat += png.substr(at + 8, len);
    at += 12 + len;
  }
  // A row is one filter byte and three bytes per pixel: 721 bytes for 240 pixels, 115,360 for 160
  // rows.
  std::vector<uint8_t> raw((width * 3 + 1) * height);
  uLongf raw_len = raw.size();
  // raw_len goes in as the room available and comes back as the bytes written, so a stream that is
  // too short for the header's size is refused as well.
  if (raw.empty() || ::uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    return {};
  }
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < height; ++y) {
    // Any other filter stores differences from neighbouring bytes, which this reader does not
    // undo.
    if (raw[y * (width * 3 + 1)] != 0) return {};
    const uint8_t* row = &raw[y * (width * 3 + 1) + 1];
    rgb.insert(rgb.end(), row, row + width * 3);
  }
  return rgb;
}

// Golden pictures are written with full zlib compression to keep them small.
bool write_png_rgb(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; ++y) {
    // Filter 0, the one kind of row read_png_rgb accepts.
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
  }
  // compressBound gives the worst case for this input, so compress2 has room enough; the buffer is
  // cut to the real length afterwards.
  std::vector<uint8_t> packed(::compressBound(raw.size()));
  uLongf packed_len = packed.size();
  if (::compress2(packed.data(), &packed_len, raw.data(), raw.size(), 9) != Z_OK) return false;
  packed.resize(packed_len);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [](std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  };
  // The CRC covers the type and the data but not the length, hence the joined body.
  auto chunk = [&](const char* type, const std::string& data) {
    be32(png, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    be32(png, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  // The length is passed because the literal contains zero bytes, at which the string would
  // otherwise end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk("IHDR", ihdr);
  chunk("IDAT", std::string(packed.begin(), packed.end()));
  chunk("IEND", "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << png;
  return static_cast<bool>(out);
}

// The ASSERT macros return from this helper alone, so the caller's loop goes on to its next
// picture after a failure.
void check_golden(const std::string& name, const std::vector<uint8_t>& rgb) {
  const std::string path = std::string(TESSEL_SOURCE_DIR) + "/tests/product/golden/" + name + ".png";
  const char* update = std::getenv("TESSEL_UPDATE_GOLDEN");
  // Unset, empty or starting with 0 means compare; a value such as 1 writes the picture and skips
  // the comparison, so the test then accepts whatever was drawn.
  if (update != nullptr && update[0] != '\0' && update[0] != '0') {
    ASSERT_TRUE(write_png_rgb(path, rgb, 240, 160));
    return;
  }
  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> expected = read_png_rgb(path, w, h);
  ASSERT_EQ(w, 240u) << "no golden picture " << path;
  ASSERT_EQ(h, 160u);
  size_t differing = 0;
  // Counts pixels, not bytes: a pixel with three wrong channels adds 1.
  for (size_t i = 0; i < rgb.size(); i += 3) differing += !std::equal(&rgb[i], &rgb[i] + 3, &expected[i]);
  EXPECT_EQ(differing, 0u) << name;
}

// A run begins at column 0 of a row and wherever a pixel differs from its left neighbour. Runs do
// not continue onto the next row, so a surface of one colour has 160.
size_t runs_of(const std::vector<uint16_t>& surface) {
  size_t runs = 0;
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 240; ++x) runs += x == 0 || surface[y * 240 + x] != surface[y * 240 + x - 1];
  return runs;
}

TEST(SelectOverlay, ComposedPicturesMatchTheGoldenPictures) {
  const struct {
    const char* name;
    LocalSelection s;
  } cases[] = {
      // Player 1 choosing fighter 0 on cell 13, player 2 confirmed fighter 7 on cell 22.
      {"select_versus", selection(13, 0, 0, 22, 7, 1, false)},
      // Training: player 1 confirmed fighter 19 (cell 2); the computer's cursor on random cell 11.
      {"select_training", selection(2, 19, 1, 11, 255, 0, true)},
      // Both on cell 5 (fighter 3): player 2's box surrounds player 1's.
      {"select_same_cell", selection(5, 3, 1, 5, 3, 0, false)},
  };
  for (const auto& c : cases) {
    SelectionArtStore store = fixture_store();
    const std::vector<uint16_t>& surface = quor::compose_select_overlay(store, c.s);
    RecordingOverlay overlay;
    quor::draw_select_surface(overlay, surface);
    // One rectangle per run of equal pixels, covering every pixel once.
    EXPECT_EQ(static_cast<size_t>(overlay.fills), runs_of(surface)) << c.name;
    // Fewer than 19,200 rectangles means that the average run is longer than two pixels.
    EXPECT_LT(overlay.fills, 38400 / 2) << c.name;
    EXPECT_EQ(overlay.painted, 38400) << c.name;
    EXPECT_EQ(overlay.odd_arguments + overlay.outside + overlay.other, 0) << c.name;
    check_golden(c.name, overlay.rgb);
  }
}

// The lowest five bits are red. The full range has to be used: 31 becomes 255 and 19 becomes 156,
// where a plain shift by three would give 248 and 152.
TEST(SelectOverlay, ColoursScaleEachChannelToEightBits) {
  EXPECT_EQ(quor::overlay_rgba(0x0000), 0xFF000000u);
  EXPECT_EQ(quor::overlay_rgba(0x7FFF), 0xFFFFFFFFu);
  EXPECT_EQ(quor::overlay_rgba(0xFFFF), 0xFFFFFFFFu);  // bit 15 ignored
  EXPECT_EQ(quor::overlay_rgba(0x0E7F), 0xFF189CFFu);  // orange: 31, 19, 3
  EXPECT_EQ(quor::overlay_rgba(0x0001), 0xFF000008u);
}

// Rows 144 to 159 of a composition against a band with the expected status text.
void expect_status(const LocalSelection& s, const std::string& text) {
  SelectionArtStore store = fixture_store();
  const std::vector<uint16_t> got = quor::compose_select_overlay(store, s);
  SelectionArtStore reference = fixture_store();
  std::fill(reference.surface.begin(), reference.surface.end(), quor::kOverlayDarkBlue);
  // A character advances six columns, so half a text is three per character: the 14 of TRAINING
  // READY start at 78. The help line's 26 characters start at 42 by the same rule.
  quor::draw_overlay_text(reference, 120 - 3 * static_cast<int>(text.size()), 144, text, quor::kOverlayLightBlue);
  quor::draw_overlay_text(reference, 42, 152, "A READY  B BACK  DPAD MOVE", quor::kOverlayNearWhite);
  EXPECT_TRUE(std::equal(got.begin() + 144 * 240, got.end(), reference.surface.begin() + 144 * 240)) << text;
}

TEST(SelectOverlay, StatusLineReadsEachPlayersState) {
  expect_status(selection(13, 255, 0, 22, 7, 1, false), "1P SELECT  2P READY");
  expect_status(selection(13, 23, 0, 22, 40, 0, false), "1P NOT PORTED  2P NOT PORTED");
  // Fighter 31 has the last bit of the mask and becomes selectable, while 40 has no bit at all.
  // Shifting a 32-bit value by 40 is undefined in C++, so the range must be checked before the
  // mask.
  LocalSelection all = selection(13, 40, 0, 22, 31, 0, false);
  all.available = 0xFFFFFFFF;  // 32 and above are never portable, whatever the mask says
  expect_status(all, "1P NOT PORTED  2P SELECT");
  // Training asks for player 1's fighter first, then for the opponent once player 1 is ready, and
  // reports ready when both are.
  expect_status(selection(2, 19, 1, 11, 255, 0, true), "TRAINING SELECT OPPONENT");
  expect_status(selection(2, 19, 0, 11, 255, 0, true), "TRAINING SELECT FIGHTER");
  expect_status(selection(2, 19, 1, 11, 4, 1, true), "TRAINING READY");
}

// The help line's text sits inside the bottom band with a band row on each side: clear of the
// status line above and of the picture's last row, whatever the mode.
TEST(SelectOverlay, HelpLineLiesInsideTheBand) {
  for (const LocalSelection& s : {selection(13, 0, 0, 22, 7, 1, false), selection(2, 19, 1, 11, 255, 0, true)}) {
    SelectionArtStore store = fixture_store();
    const std::vector<uint16_t> got = quor::compose_select_overlay(store, s);
    // The limits start crossed, so a band without help text leaves bottom at -1 and fails the
    // first check.
    int top = 160, bottom = -1;
    for (int y = 144; y < 160; ++y) {
      for (int x = 0; x < 240; ++x) {
        // Colour alone tells the help text from the status text, which is light blue.
        if (got[y * 240 + x] != quor::kOverlayNearWhite) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    ASSERT_GE(bottom, 0) << "no help text";
    EXPECT_EQ(bottom - top + 1, 7) << "the whole glyph height is drawn";
    EXPECT_GE(top, 152) << "a band row under the status line (rows 144 to 150)";
    EXPECT_LE(bottom, 158) << "a band row between the text and the picture's edge";
    EXPECT_TRUE(std::all_of(got.begin() + 159 * 240, got.end(), [](uint16_t p) { return p == quor::kOverlayDarkBlue; }))
        << "the last row is the band's";
  }
}

TEST(SelectOverlay, FightersFromThirtyUpDrawNoPortrait) {
  SelectionArtStore a = fixture_store(), b = fixture_store();
  const std::vector<uint16_t> with_30 = quor::compose_select_overlay(a, selection(13, 30, 0, 22, 255, 0, false));
  // The two fighters have changed sides. Were 30 drawn for either player, the rows above the band
  // would differ between the two pictures.
  const std::vector<uint16_t> with_255 = quor::compose_select_overlay(b, selection(13, 255, 0, 22, 30, 0, false));
  // Above the status band both are the background with the cursor boxes only.
  EXPECT_TRUE(std::equal(with_30.begin(), with_30.begin() + 144 * 240, with_255.begin()));
  // The top 16 rows are the untouched background, image 0, so the comparison above is not between
  // two equally wrong pictures.
  EXPECT_TRUE(std::equal(with_30.begin(), with_30.begin() + 16 * 240, fixture_store().images.at(0).pixels.begin()));
}

TEST(SelectOverlay, TextAndImagesClipAtTheEdges) {
  SelectionArtStore store = fixture_store();
  std::fill(store.surface.begin(), store.surface.end(), 0);
  // B would start at column 242, wholly outside; just part of A is visible.
  quor::draw_overlay_text(store, 236, 0, "AB", 0x7FFF);
  // Three of H's rows fit above the bottom edge, and its first three columns fall off the left.
  quor::draw_overlay_text(store, -3, 157, "H", 0x7FFF);
  // A's first four columns at 236 to 239; nothing wraps onto the next rows or the left edge.
  EXPECT_EQ(store.surface[1 * 240 + 236], 0x7FFF);  // A column 0 has rows 1 to 6
  EXPECT_EQ(store.surface[0 * 240 + 237], 0x7FFF);  // column 1 has the top row
  for (int y = 0; y < 8; ++y) EXPECT_EQ(store.surface[y * 240 + 0], 0) << y;
  for (int y = 7; y < 157; ++y)
    for (int x = 0; x < 240; ++x) ASSERT_EQ(store.surface[y * 240 + x], 0) << x << "," << y;
  EXPECT_EQ(store.surface[158 * 240 + 1], 0x7FFF);  // H column 4 at x 1

  std::fill(store.surface.begin(), store.surface.end(), 0);
  // Image 100 hangs over the right and bottom edges, then over the left and top ones, so clipping
  // is tried on all four sides in both directions of reading.
  quor::blit_selection_image(store, 100, 200, 120, true);
  quor::blit_selection_image(store, 100, -90, -70, false);
  quor::blit_selection_image(store, 12345, 0, 0, false);  // no such image: nothing
  size_t painted = 0;
  for (uint16_t p : store.surface) painted += p != 0;
  EXPECT_GT(painted, 0u);
  // Bit 15 marks a transparent pixel in the art and must not be copied to the surface.
  for (uint16_t p : store.surface) ASSERT_EQ(p & 0x8000, 0);
}

TEST(SelectOverlay, MirroredBlitReversesEachRow) {
  SelectionArtStore store;
  store.surface.assign(240 * 160, 0);
  store.images[7] = {7, 3, 1, {0x0001, 0x8000, 0x0003}};
  quor::blit_selection_image(store, 7, 10, 5, true);
  EXPECT_EQ(store.surface[5 * 240 + 10], 0x0003);
  // The surface keeps the 0 it was cleared with.
  EXPECT_EQ(store.surface[5 * 240 + 11], 0x0000);  // transparent pixel skipped
  EXPECT_EQ(store.surface[5 * 240 + 12], 0x0001);
}

}  // namespace
