#include "jp_fixture/fighter_art.h"

#include <stdexcept>

namespace quor::fixture {

namespace {

struct Look {
  uint16_t skin, hair, outfit, trim, glove;
  int hair_style;  // 0 short, 1 spiky, 2 long, 3 headband
  float build;     // half-width of the torso
};

const char* const kNames[kFighters] = {"ARDEN", "BRAKA", "CYRA",  "DOVAN", "ELKE",  "FARO",  "GILDA", "HOSK",
                                       "IVRA",  "JORN",  "KAELA", "LUDO",  "MIRA",  "NESTO", "ORLA",  "PAVO",
                                       "QUILL", "RHEA",  "SOLEN", "TAVI",  "UMBRA", "VESK",  "WREN",  "XAVO",
                                       "YSKA",  "ZORAN", "ABEL",  "BRIN",  "CALEN", "DARA"};

uint16_t outfit_colour(uint32_t n) {
  static const uint16_t kOutfits[10] = {rgb15(26, 5, 5),  rgb15(5, 9, 27),   rgb15(5, 21, 7),  rgb15(29, 15, 3),
                                        rgb15(17, 5, 25), rgb15(3, 18, 17),  rgb15(27, 24, 5), rgb15(29, 10, 19),
                                        rgb15(25, 25, 27), rgb15(8, 8, 10)};
  return kOutfits[n % 10];
}

Look look_of(uint32_t fighter, bool alternate = false) {
  static const uint16_t kHairs[6] = {rgb15(3, 3, 4),   rgb15(12, 7, 3),  rgb15(28, 23, 9),
                                     rgb15(23, 7, 4),  rgb15(27, 27, 28), rgb15(6, 8, 20)};
  static const uint16_t kSkins[4] = {rgb15(29, 22, 17), rgb15(25, 17, 11), rgb15(18, 11, 7), rgb15(30, 25, 21)};
  if (fighter >= kFighters) throw std::runtime_error("no such fixture fighter");
  const uint32_t o = alternate ? fighter + 5 : fighter;
  Look l;
  l.skin = kSkins[(fighter * 3) % 4];
  l.hair = kHairs[(fighter * 7) % 6];
  l.outfit = outfit_colour(o);
  l.trim = outfit_colour(o + 3 + fighter / 10);
  l.glove = fighter % 2 ? rgb15(24, 4, 4) : rgb15(28, 28, 26);
  l.hair_style = static_cast<int>(fighter % 4);
  l.build = 4.5f + 0.8f * static_cast<float>((fighter / 4) % 3);
  return l;
}

struct Point {
  float x, y;
};

// Joints of a pose, facing right: the back arm and leg first, then the front ones.
struct Skeleton {
  Point head, neck, hip;
  Point back_shoulder, back_elbow, back_hand;
  Point front_shoulder, front_elbow, front_hand;
  Point back_hip, back_knee, back_foot;
  Point front_hip, front_knee, front_foot;
};

const Skeleton kSkeletons[kPoseCount] = {
    // stand
    {{33, 12}, {32, 19}, {32, 38}, {29, 22}, {25, 29}, {29, 25}, {35, 22}, {40, 29}, {44, 22},
     {30, 39}, {26, 50}, {23, 60}, {34, 39}, {39, 50}, {42, 60}},
    // walk, legs together
    {{33, 12}, {32, 19}, {32, 38}, {29, 22}, {26, 29}, {30, 26}, {35, 22}, {40, 29}, {43, 23},
     {30, 39}, {29, 50}, {28, 60}, {34, 39}, {36, 50}, {36, 60}},
    // walk, legs apart
    {{33, 12}, {32, 19}, {32, 38}, {29, 22}, {24, 29}, {28, 25}, {35, 22}, {41, 28}, {45, 22},
     {30, 39}, {24, 50}, {19, 60}, {34, 39}, {41, 49}, {46, 60}},
    // punch
    {{35, 13}, {34, 20}, {31, 38}, {30, 23}, {25, 30}, {29, 31}, {37, 22}, {48, 22}, {59, 21},
     {30, 39}, {24, 50}, {19, 60}, {33, 39}, {40, 50}, {45, 60}},
    // kick
    {{27, 13}, {28, 20}, {30, 38}, {26, 22}, {20, 27}, {17, 22}, {31, 22}, {36, 28}, {40, 23},
     {29, 39}, {28, 50}, {28, 60}, {33, 38}, {46, 35}, {59, 33}},
    // jump
    {{32, 10}, {32, 17}, {32, 35}, {29, 20}, {24, 15}, {21, 9}, {35, 20}, {41, 15}, {44, 9},
     {30, 36}, {26, 45}, {25, 54}, {34, 36}, {40, 42}, {38, 52}},
    // hurt: thrown back, arms trailing
    {{25, 16}, {28, 22}, {33, 40}, {26, 24}, {20, 31}, {15, 36}, {30, 24}, {25, 32}, {21, 38},
     {31, 41}, {29, 51}, {26, 60}, {35, 41}, {40, 51}, {41, 60}},
    // knocked out, lying on the bottom rows of a 64 x 32 picture
    {{8, 24}, {14, 25}, {36, 27}, {16, 26}, {22, 30}, {28, 30}, {16, 24}, {20, 18}, {25, 15},
     {36, 28}, {46, 26}, {58, 28}, {36, 26}, {47, 23}, {59, 24}},
};

void capsule(Canvas& c, Point a, Point b, float r, uint8_t colour) { fill_capsule(c, a.x, a.y, b.x, b.y, r, colour); }

void draw_head(Canvas& c, const Look& look, float hx, float hy, float s, bool eyes_closed) {
  if (look.hair_style == 2) fill_capsule(c, hx - 3 * s, hy - 2 * s, hx - 6 * s, hy + 9 * s, 3 * s, kHairShade);
  fill_ellipse(c, hx, hy, 5.5f * s, 6.2f * s, kSkin);
  if (look.hair_style == 3) {
    fill_capsule(c, hx - 5.2f * s, hy - 2.6f * s, hx + 5.2f * s, hy - 2.6f * s, 1.1f * s, kTrim);
    fill_capsule(c, hx - 5 * s, hy - 2.6f * s, hx - 9 * s, hy + 1 * s, 0.9f * s, kTrim);
  } else {
    fill_ellipse(c, hx - 0.8f * s, hy - 2.2f * s, 6 * s, 4.6f * s, kHair);
    fill_ellipse(c, hx + 1.4f * s, hy + 1.6f * s, 4.4f * s, 4.6f * s, kSkin);
    if (look.hair_style == 1) {
      fill_capsule(c, hx - 2 * s, hy - 4 * s, hx - 7 * s, hy - 9 * s, 1.4f * s, kHair);
      fill_capsule(c, hx, hy - 5 * s, hx - 1 * s, hy - 11 * s, 1.4f * s, kHair);
      fill_capsule(c, hx + 2 * s, hy - 4 * s, hx + 5 * s, hy - 9 * s, 1.4f * s, kHair);
    }
  }
  const int ex = static_cast<int>(hx + 2 * s), ey = static_cast<int>(hy - 1.2f * s);
  const int ew = static_cast<int>(2 * s + 0.5f), eh = static_cast<int>(1.4f * s + 0.5f);
  if (eyes_closed) {
    fill_rect(c, ex, ey + eh / 2, ex + ew, ey + eh / 2 + 1, kOutline);
  } else {
    fill_rect(c, ex, ey, ex + ew, ey + eh, kEyeWhite);
    fill_rect(c, ex + ew - (ew + 1) / 2, ey, ex + ew, ey + eh, kOutline);
  }
  fill_capsule(c, hx + 2.8f * s, hy + 3.2f * s, hx + 4.2f * s, hy + 3.2f * s, 0.4f * s, kSkinShade);
}

void draw_body(Canvas& c, const Look& look, const Skeleton& k, bool eyes_closed) {
  capsule(c, k.back_shoulder, k.back_elbow, 2.2f, kSkinShade);
  capsule(c, k.back_elbow, k.back_hand, 2.0f, kSkinShade);
  fill_ellipse(c, k.back_hand.x, k.back_hand.y, 2.8f, 2.8f, kGlove);
  capsule(c, k.back_hip, k.back_knee, 3.0f, kOutfitShade);
  capsule(c, k.back_knee, k.back_foot, 2.6f, kOutfitShade);
  fill_ellipse(c, k.back_foot.x + 1, k.back_foot.y - 0.5f, 3.4f, 2.2f, kGlove);
  capsule(c, k.head, k.neck, 2.2f, kSkin);
  fill_capsule(c, k.neck.x, k.neck.y + 1.5f, k.hip.x, k.hip.y - 1, look.build, kOutfit);
  fill_capsule(c, k.hip.x - look.build + 0.5f, k.hip.y - 1, k.hip.x + look.build - 0.5f, k.hip.y - 1, 1.3f, kTrim);
  capsule(c, k.front_hip, k.front_knee, 3.0f, kOutfit);
  capsule(c, k.front_knee, k.front_foot, 2.6f, kOutfit);
  fill_ellipse(c, k.front_foot.x + 1, k.front_foot.y - 0.5f, 3.4f, 2.2f, kGlove);
  draw_head(c, look, k.head.x, k.head.y, 1.0f, eyes_closed);
  capsule(c, k.front_shoulder, k.front_elbow, 2.2f, kSkin);
  capsule(c, k.front_elbow, k.front_hand, 2.0f, kSkin);
  fill_ellipse(c, k.front_hand.x, k.front_hand.y, 2.9f, 2.9f, kGlove);
  outline(c, kOutline);
}

}  // namespace

std::string fighter_name(uint32_t fighter) {
  if (fighter >= kFighters) throw std::runtime_error("no such fixture fighter");
  return kNames[fighter];
}

std::vector<uint16_t> fighter_palette(uint32_t fighter, bool alternate) {
  const Look l = look_of(fighter, alternate);
  const uint16_t white = rgb15(31, 31, 31);
  const uint16_t light = rgb15(((l.outfit & 31) + 31) / 2, (((l.outfit >> 5) & 31) + 31) / 2, (((l.outfit >> 10) & 31) + 31) / 2);
  std::vector<uint16_t> p = {0,
                             rgb15(2, 2, 3),
                             l.skin,
                             shade(l.skin, 3, 4),
                             l.hair,
                             shade(l.hair, 2, 3),
                             l.outfit,
                             shade(l.outfit, 2, 3),
                             l.trim,
                             rgb15(30, 30, 30),
                             l.glove,
                             white,
                             light,
                             l.outfit,
                             shade(l.outfit, 1, 2),
                             rgb15(31, 0, 31)};
  for (size_t n = 4; n < p.size(); n += 5) p[n] |= 0x8000;
  return p;
}

Canvas fighter_pose(uint32_t fighter, Pose pose) {
  Canvas c(64, pose == kKnockedOut ? 32 : 64);
  draw_body(c, look_of(fighter), kSkeletons[pose], pose == kKnockedOut);
  return c;
}

Canvas fighter_portrait(uint32_t fighter) {
  const Look look = look_of(fighter);
  Canvas c(96, 76);
  fill_capsule(c, 76, 40, 77, 54, 5.5f, kSkin);
  fill_ellipse(c, 82, 76, 20, 22, kOutfit);
  fill_ellipse(c, 90, 80, 8, 16, kOutfitShade);
  fill_capsule(c, 68, 55, 94, 55, 2.2f, kTrim);
  draw_head(c, look, 76, 27, 2.3f, false);
  fill_capsule(c, 64, 58, 58, 62, 5, kSkinShade);
  fill_capsule(c, 58, 62, 57, 46, 4.5f, kSkinShade);
  fill_ellipse(c, 57, 43, 6.5f, 6.5f, kGlove);
  fill_ellipse(c, 55, 40, 2, 1.6f, kHighlight);
  outline(c, kOutline);
  return c;
}

Canvas fighter_emblem(uint32_t) {
  Canvas c(72, 32);
  const uint8_t colours[3] = {kAuraDark, kAuraMid, kAuraLight};
  for (int k = 0; k < 3; ++k) {
    const float x0 = 20.0f + 16.0f * static_cast<float>(k);
    fill_capsule(c, x0, 5, x0 + 11, 16, 3.2f, colours[k]);
    fill_capsule(c, x0 + 11, 16, x0, 27, 3.2f, colours[k]);
  }
  fill_ellipse(c, 11, 27, 2.2f, 2.2f, kAuraLight);
  outline(c, kOutline);
  return c;
}

std::vector<uint16_t> plate_palette() {
  std::vector<uint16_t> p = {0, rgb15(1, 1, 2), rgb15(5, 6, 9), rgb15(14, 15, 19), rgb15(31, 31, 31), rgb15(30, 24, 6)};
  while (p.size() < 16) p.push_back(rgb15(static_cast<int>(p.size()), 8, 16));
  for (size_t n = 4; n < p.size(); n += 5) p[n] |= 0x8000;
  return p;
}

Canvas fighter_plate(uint32_t fighter) {
  Canvas c(48, 16);
  fill_rect(c, 0, 0, 8, 16, 2);
  fill_rect(c, 0, 0, 1, 16, 3);
  fill_rect(c, 0, 15, 8, 16, 3);
  fill_rect(c, 3, 3, 5, 5, 5);
  fill_rect(c, 8, 0, 48, 8, 2);
  fill_rect(c, 8, 7, 48, 8, 3);
  const std::string name = fighter_name(fighter);
  draw_text(c, 8 + (40 - text_width(name)) / 2, 0, name, 4);
  return c;
}

Canvas fighter_icon(uint32_t fighter) {
  const Look look = look_of(fighter);
  Canvas figure(16, 24);
  fill_ellipse(figure, 8, 24, 7, 5.5f, kOutfit);
  fill_capsule(figure, 8.5f, 14, 8.5f, 19, 1.8f, kSkin);
  draw_head(figure, look, 8.5f, 10, 1.15f, false);
  outline(figure, kOutline);
  Canvas c(16, 24);
  fill_rect(c, 0, 0, 16, 24, kOutline);
  fill_rect(c, 1, 1, 15, 23, kOutfitShade);
  for (int y = 1; y < 23; ++y)
    for (int x = 1; x < 15; ++x)
      if (figure.at(x, y) != 0) c.set(x, y, figure.at(x, y));
  return c;
}

}  // namespace quor::fixture
