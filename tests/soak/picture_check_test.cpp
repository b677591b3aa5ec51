// The soak's look at a window's picture: the frame the game presented, fitted into the window
// with its letterbox at any scale and a frame of lag, shows; a magnified, shifted or stale part
// of it does not, nor a picture that differs from the frame in a few pixels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "picture_check.h"

namespace {

using soak::Picture;

// A 240 x 160 frame of small blocks of many colours, as busy as a menu's text: `seed` makes
// another frame.
Picture frame(uint32_t seed) {
  Picture f;
  f.width = 240;
  f.height = 160;
  f.rgb.resize(240 * 160 * 3);
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) {
      uint32_t h = (static_cast<uint32_t>(x / 2) * 73856093u) ^ (static_cast<uint32_t>(y / 2) * 19349663u) ^ (seed * 83492791u);
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      uint8_t* p = f.rgb.data() + 3 * (y * 240 + x);
      p[0] = static_cast<uint8_t>(h);
      p[1] = static_cast<uint8_t>(h >> 8);
      p[2] = static_cast<uint8_t>(h >> 16);
    }
  }
  return f;
}

// A window of w x h as the renderer draws it: cleared dark, the frame scaled by the nearest
// pixel into the picture at (x, y) of pw x ph; magnify > 1 draws the frame's top-left part that
// much larger, shift moves the frame's content by frame pixels.
struct Drawing {
  int w, h;
  int x, y, pw, ph;
  double magnify = 1;
  int shift_x = 0, shift_y = 0;
};

Picture draw(const Picture& f, const Drawing& d) {
  Picture out;
  out.width = d.w;
  out.height = d.h;
  out.rgb.assign(static_cast<size_t>(d.w) * d.h * 3, 0);
  for (int y = 0; y < d.h; ++y) {
    for (int x = 0; x < d.w; ++x) {
      uint8_t* o = out.rgb.data() + 3 * (static_cast<size_t>(y) * d.w + x);
      const bool inside = x >= d.x && x < d.x + d.pw && y >= d.y && y < d.y + d.ph;
      if (!inside) {
        o[0] = 7, o[1] = 11, o[2] = 20;
        continue;
      }
      int fx = static_cast<int>(std::floor((x - d.x + 0.5) * f.width / d.pw / d.magnify)) + d.shift_x;
      int fy = static_cast<int>(std::floor((y - d.y + 0.5) * f.height / d.ph / d.magnify)) + d.shift_y;
      fx = std::clamp(fx, 0, f.width - 1);
      fy = std::clamp(fy, 0, f.height - 1);
      const uint8_t* p = f.at(fx, fy);
      o[0] = p[0], o[1] = p[1], o[2] = p[2];
    }
  }
  return out;
}

// `f` with the w x h frame pixels at (x, y) in another colour.
Picture with_block(Picture f, int x, int y, int w, int h) {
  for (int row = y; row < y + h; ++row) {
    for (int col = x; col < x + w; ++col) {
      uint8_t* p = f.rgb.data() + 3 * (row * f.width + col);
      p[0] = static_cast<uint8_t>(p[0] + 128);
    }
  }
  return f;
}

// The top `rows` rows of `top` over the rest of `bottom`.
Picture spliced(const Picture& top, const Picture& bottom, int rows) {
  Picture f = bottom;
  std::copy_n(top.rgb.begin(), 3 * top.width * rows, f.rgb.begin());
  return f;
}

TEST(SoakPictureCheck, TheFrameFittedIntoTheWindowShowsAndAnythingElseDoesNot) {
  const Picture a = frame(1), b = frame(2), c = frame(3);
  const Picture a_block = with_block(a, 100, 60, 6, 8), a_pixel = with_block(a, 239, 159, 1, 1);
  const Picture torn = spliced(a, b, 80);
  struct Case {
    const char* what;
    Drawing drawing;
    const Picture* shown;  // the frame the window shows
    bool ok;
    const char* said = "";  // part of what a fault is called
  };
  const Case cases[] = {
      {"scale 3", {720, 480, 0, 0, 720, 480}, &a, true},
      {"scale 1", {240, 160, 0, 0, 240, 160}, &a, true},
      {"a letterbox at the sides, a scale of 3.44", {1092, 550, 133, 0, 825, 550}, &a, true},
      {"the letterbox the renderer rounds to whole frame pixels", {1092, 550, 130, 0, 825, 550}, &a, true},
      {"a picture the renderer makes a frame pixel smaller", {946, 334, 221, 0, 498, 331}, &a, true},
      {"a picture a frame pixel higher and a frame pixel shorter", {713, 765, 0, 142, 713, 472}, &a, true},
      {"a letterbox above and below", {1280, 1024, 0, 85, 1280, 853}, &a, true},
      {"a frame behind: the frame presented before the last", {720, 480, 0, 0, 720, 480}, &b, true},
      {"the top-left part magnified 3 times", {720, 480, 0, 0, 720, 480, 3}, &a, false, "top-left 80x53 pixels magnified 3"},
      {"the top-left part magnified 4 times", {960, 640, 0, 0, 960, 640, 4}, &a, false, "magnified 4"},
      {"a magnification the scale does not divide", {1092, 550, 0, 0, 1092, 728, 3.44}, &a, false, "edges"},
      {"shifted by 8 frame pixels", {720, 480, 0, 0, 720, 480, 1, 8, 0}, &a, false, "edges"},
      {"shifted by 4 frame pixels down", {720, 480, 0, 0, 720, 480, 1, 0, 4}, &a, false, "edges"},
      {"a stale frame", {720, 480, 0, 0, 720, 480}, &c, false, "edges"},
      {"the picture drawn over the letterbox's bars", {1092, 550, 133, 0, 825, 550}, nullptr, false, "letterbox"},
      {"a block of 6 x 8 frame pixels of another frame", {720, 480, 0, 0, 720, 480}, &a_block, false,
       "otherwise than the frame, over the frame's pixels 100-105 x 60-67"},
      {"that block in a letterbox the renderer rounds", {1092, 550, 130, 0, 825, 550}, &a_block, false,
       "otherwise than the frame, over the frame's pixels 100-105 x 60-67"},
      {"the frame's last pixel of another frame, a frame pixel smaller", {946, 334, 221, 0, 498, 331}, &a_pixel,
       false, "over the frame's pixels 239-239 x 159-159"},
      {"the frame's last pixel of another frame, at scale 1", {240, 160, 0, 0, 240, 160}, &a_pixel, false,
       "over the frame's pixels 239-239 x 159-159"},
      {"the top half of one frame over the bottom half of the next", {720, 480, 0, 0, 720, 480}, &torn, false,
       "otherwise than the frame"},
  };
  for (const Case& k : cases) {
    Picture window;
    if (k.shown != nullptr) {
      window = draw(*k.shown, k.drawing);
    } else {
      // The picture where it belongs, and the frame again across the whole window under it.
      Drawing whole = k.drawing;
      whole.x = whole.y = 0;
      whole.pw = whole.w;
      whole.ph = whole.h;
      window = draw(a, whole);
      const Picture placed = draw(a, k.drawing);
      for (int y = 0; y < window.height; ++y) {
        for (int x = k.drawing.x; x < k.drawing.x + k.drawing.pw; ++x) {
          std::copy_n(placed.at(x, y), 3, window.rgb.data() + 3 * (static_cast<size_t>(y) * window.width + x));
        }
      }
    }
    const soak::PictureVerdict v = soak::judge_window_picture(window, window.width, window.height, {&a, &b});
    EXPECT_TRUE(v.judged) << k.what;
    EXPECT_EQ(v.ok, k.ok) << k.what << ": " << v.what;
    EXPECT_NE(v.what.find(k.said), std::string::npos) << k.what << ": " << v.what;
  }
}

// A picture of tests/soak/pictures: a PNG of 8-bit RGB rows without filters, as they were
// written from the soak's captures; an empty picture when it is none.
Picture stored(const std::string& name) {
  std::ifstream in(std::string(TESSEL_SOURCE_DIR) + "/tests/soak/pictures/" + name + ".png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  uint32_t w = 0, h = 0;
  std::string idat;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(at);
    if (at + 12 + len > png.size()) break;
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") w = be32(at + 8), h = be32(at + 12);
    if (type == "IDAT") idat += png.substr(at + 8, len);
    at += 12 + len;
  }
  Picture p;
  std::vector<uint8_t> raw(static_cast<size_t>(w * 3 + 1) * h);
  uLongf raw_len = raw.size();
  if (raw.empty() ||
      ::uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size()) {
    return p;
  }
  for (uint32_t y = 0; y < h; ++y) {
    if (raw[y * (w * 3 + 1)] != 0) return Picture();
    const uint8_t* row = &raw[y * (w * 3 + 1) + 1];
    p.rgb.insert(p.rgb.end(), row, row + w * 3);
  }
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  return p;
}

// The fixture's menu and title as the game host presented them and windows of a walk that
// showed them (some partly off the screen); a window left on one menu item while the game
// shows another (the item's colour and the cursor differ, the rest of the picture does not).
TEST(SoakPictureCheck, RealWindowsShowTheirFramesAndAMenuLeftOnAnotherItemDoesNot) {
  const char* const frame_names[] = {"title", "menu-local-vs", "menu-training", "menu-online"};
  std::vector<Picture> frames;
  for (const char* name : frame_names) {
    frames.push_back(stored(name));
    ASSERT_EQ(frames.back().width, 240) << name;
    ASSERT_EQ(frames.back().height, 160) << name;
  }
  const Picture& title = frames[0];
  const Picture& local_vs = frames[1];
  const Picture& training = frames[2];
  const Picture& online = frames[3];
  struct Case {
    const char* window;
    soak::WindowBox shown;
    const Picture* frame;
    bool ok;
    const char* said = "";
  };
  const Case cases[] = {
      {"window-title-720x480", {}, &title, true},
      {"window-menu-training-631x620", {}, &training, true},
      {"window-menu-local-vs-1125x402", {0, 0, 1000, 402}, &local_vs, true},
      {"window-menu-online-524x844", {0, 0, 524, 752}, &online, true},
      {"window-menu-online-1227x652", {0, 0, 1000, 652}, &online, true},
      {"window-menu-training-631x620", {}, &online, false,
       "otherwise than the frame, over the frame's pixels 74-147 x 93-123"},
      {"window-menu-training-631x620", {}, &local_vs, false},
      {"window-menu-online-1227x652", {0, 0, 1000, 652}, &training, false, "otherwise than the frame"},
      {"window-menu-online-524x844", {0, 0, 524, 752}, &local_vs, false},
      {"window-menu-local-vs-1125x402", {0, 0, 1000, 402}, &online, false},
  };
  for (const Case& k : cases) {
    Picture window = stored(k.window);
    ASSERT_GT(window.width, 0) << k.window;
    window.shown = k.shown;
    const soak::PictureVerdict v = soak::judge_window_picture(window, window.width, window.height, {k.frame, k.frame});
    const std::string what = std::string(k.window) + " against " + frame_names[k.frame - frames.data()];
    EXPECT_TRUE(v.judged) << what;
    EXPECT_EQ(v.ok, k.ok) << what << ": " << v.what;
    EXPECT_NE(v.what.find(k.said), std::string::npos) << what << ": " << v.what;
  }
  // The menu on TRAINING drawn as the renderer draws it, at a whole scale and in a letterbox it
  // rounds, against the game's frame before the cursor moved and after.
  for (const Drawing& d : {Drawing{720, 480, 0, 0, 720, 480}, Drawing{1092, 550, 130, 0, 825, 550},
                           Drawing{713, 765, 0, 142, 713, 472}}) {
    const Picture window = draw(training, d);
    const soak::PictureVerdict left = soak::judge_window_picture(window, d.w, d.h, {&training, &online});
    EXPECT_TRUE(left.judged && left.ok) << d.w << "x" << d.h << ": " << left.what;
    const soak::PictureVerdict stale = soak::judge_window_picture(window, d.w, d.h, {&online, &online});
    EXPECT_TRUE(stale.judged) << d.w << "x" << d.h;
    EXPECT_FALSE(stale.ok) << d.w << "x" << d.h;
  }
}

TEST(SoakPictureCheck, WhatCannotBeToldIsNotJudged) {
  const Picture a = frame(1);
  // A plain frame (a fade to black) shows the same magnified or not.
  Picture plain = a;
  std::fill(plain.rgb.begin(), plain.rgb.end(), 0);
  const Picture dark_window = draw(plain, {720, 480, 0, 0, 720, 480, 3});
  EXPECT_FALSE(soak::judge_window_picture(dark_window, 720, 480, {&plain}).judged);
  // A window mostly off the screen is judged by the part on it.
  Picture window = draw(a, {720, 480, 0, 0, 720, 480});
  window.shown = {0, 0, 100, 480};
  for (int y = 0; y < 480; ++y) std::fill_n(window.rgb.data() + 3 * (y * 720 + 100), 3 * 620, 0);
  const soak::PictureVerdict part = soak::judge_window_picture(window, 720, 480, {&a});
  EXPECT_TRUE(part.judged && part.ok) << part.what;
  // A window smaller than the frame shows only some of its pixels, one a little larger some of
  // them twice.
  const Picture small_window = draw(a, {200, 150, 0, 8, 200, 133});
  EXPECT_FALSE(soak::judge_window_picture(small_window, 200, 150, {&a}).judged);
  const Picture narrow_window = draw(a, {250, 829, 0, 330, 249, 165});
  EXPECT_FALSE(soak::judge_window_picture(narrow_window, 250, 829, {&a}).judged);
  // Frames of two sizes are no frame and its successor.
  Picture small;
  small.width = 120;
  small.height = 80;
  small.rgb.assign(120 * 80 * 3, 0);
  EXPECT_FALSE(soak::judge_window_picture(window, 720, 480, {&a, &small}).judged);
}

TEST(SoakPictureCheck, TheFrameIsReadFromTheDebugServersReply) {
  Picture p;
  ASSERT_TRUE(soak::read_frame_reply("{\"ok\":true,\"w\":2,\"h\":1,\"scale\":1,\"data\":\"ff00107f80Aa\"}", &p));
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 1);
  EXPECT_EQ(p.rgb, (std::vector<uint8_t>{0xFF, 0x00, 0x10, 0x7F, 0x80, 0xAA}));
  for (const char* bad : {"{\"ok\":false,\"error\":\"ppu unavailable\"}", "{\"ok\":true,\"w\":2,\"h\":1,\"data\":\"ff00107f80\"}",
                          "{\"ok\":true,\"w\":2,\"h\":1,\"data\":\"ff00107f80aa00\"}",
                          "{\"ok\":true,\"w\":2,\"h\":1,\"data\":\"ff00107f80ag\"}", "{\"ok\":true,\"w\":0,\"h\":1,\"data\":\"\"}"}) {
    EXPECT_FALSE(soak::read_frame_reply(bad, &p)) << bad;
  }
}

}  // namespace
