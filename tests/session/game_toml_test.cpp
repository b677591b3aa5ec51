#include "session/game_toml.h"

#include <gtest/gtest.h>

#include <functional>

#include "session_test_support.h"

namespace tessel {
namespace {

class GameTomlTest : public ::testing::Test {
 protected:
  bool read(const std::string& text, HostOptions& o, std::string* region = nullptr) {
    const std::string path = dir.file("game.toml");
    test::write_file(path, text);
    error.clear();
    return read_game_toml(path, o, region, &error);
  }
  test::ScratchDir dir;
  std::string error;
};

TEST_F(GameTomlTest, CleanValue) {
  EXPECT_EQ(clean_toml_value("  \"a b\"  "), "a b");
  EXPECT_EQ(clean_toml_value("\"\""), "");
  EXPECT_EQ(clean_toml_value("\""), "\"");
  EXPECT_EQ(clean_toml_value("'x'"), "'x'");
  EXPECT_EQ(clean_toml_value("\"a\"b\""), "a\"b");
}

TEST_F(GameTomlTest, KeysAndTheirRules) {
  using Check = std::function<void(const HostOptions&, const test::ScratchDir&)>;
  struct Case {
    const char* text;
    Check check;
  } cases[] = {
      {"[rom]\npath = \"roms/a#1.gba\" # note\n",
       [](const HostOptions& o, const test::ScratchDir& d) { EXPECT_EQ(o.rom_path, d.file("roms/a#1.gba")); }},
      {"[rom]\npath = roms/a#1.gba\n",
       [](const HostOptions& o, const test::ScratchDir& d) { EXPECT_EQ(o.rom_path, d.file("roms/a")); }},
      {"[rom]\npath = /abs/x/../y.gba\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.rom_path, "/abs/y.gba"); }},
      {"[rom]\npath = TBD\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.rom_path, "before"); }},
      {"[rom]\npath = \"\"\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.rom_path, "before"); }},
      {"[rom]\nsha1 = TBD\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.expected_rom_sha1, ""); }},
      {"[rom]\nsha1 = ABCD\ncrc32 = 0xdeadBEEF\n",
       [](const HostOptions& o, const test::ScratchDir&) {
         EXPECT_EQ(o.expected_rom_sha1, "abcd");
         EXPECT_EQ(o.expected_rom_crc32, 0xDEADBEEFu);
       }},
      {"[bios]\ncrc32 = nothex\nhle = true\nskip_intro = 1\nhle_keep_intro = yes\n",
       [](const HostOptions& o, const test::ScratchDir&) {
         EXPECT_EQ(o.expected_bios_crc32, 0u);
         EXPECT_EQ(o.bios_hle, 1);
         EXPECT_EQ(o.skip_intro, 1);
         EXPECT_EQ(o.hle_keep_intro, 0);
       }},
      {"[save]\ntype = SRAM\nsize = 0x8000\n",
       [](const HostOptions& o, const test::ScratchDir&) {
         EXPECT_EQ(o.save_type, 1u);
         EXPECT_EQ(o.save_type_given, 1);
         EXPECT_EQ(o.save_size, 32768u);
       }},
      {"[video]\nview_width = 200\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.view_width, 240u); }},
      {"[video]\nview_width = 300\nwidescreen = 20\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.view_width, 280u); }},
      {"[video]\nwidescreen = -1\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.view_width, 240u); }},
      {"[video]\nresize_view = yes\nsharp_filter = 1\naffine_filter = true\n",
       [](const HostOptions& o, const test::ScratchDir&) {
         EXPECT_EQ(o.resize_view, 0);
         EXPECT_EQ(o.resize_view_given, 0);
         EXPECT_EQ(o.sharp_filter, 1);
         EXPECT_EQ(o.affine_filter, 1);
       }},
      {"[  video  ]\nscreen = \"\"\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.screen, ""); }},
      {"screen = nope\n[other]\nscreen = nope\n[[extra_func]]\nscreen = nope\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.screen, "keep"); }},
      {"[game]\r\nshort_name = crlf\r\n[audio]\r\nshadow = true\r\n",
       [](const HostOptions& o, const test::ScratchDir&) {
         EXPECT_EQ(o.title, "crlf");
         EXPECT_EQ(o.audio_shadow, 1);
       }},
      {"[game]\nshort_name = a\nshort_name = b\nnot a key line\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.title, "b"); }},
  };
  for (const Case& c : cases) {
    HostOptions o;
    o.rom_path = "before";
    o.screen = "keep";
    EXPECT_TRUE(read(c.text, o)) << c.text << error;
    c.check(o, dir);
  }
}

TEST_F(GameTomlTest, InvalidLinesStopTheRead) {
  struct Case {
    const char* text;
    const char* error_start;
  } cases[] = {
      {"[save]\ntype = flash\n", "invalid [save].type value \"flash\" in "},
      {"[save]\nsize = 32k\n", "invalid [save].size value in "},
      {"[video]\ninternal_resolution = 17\n", "video.internal_resolution must be from 1 through 16"},
      {"[video]\ninternal_resolution = two\n", "video.internal_resolution must be from 1 through 16"},
  };
  for (const Case& c : cases) {
    HostOptions o;
    EXPECT_FALSE(read(c.text, o)) << c.text;
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
  }
  HostOptions o;
  EXPECT_FALSE(read("[game]\nshort_name = first\n[save]\nsize = bad\n[game]\nshort_name = after\n", o));
  EXPECT_EQ(o.title, "first");
}

TEST_F(GameTomlTest, DefaultRegionOnlyWhenAsked) {
  HostOptions o;
  std::string region;
  ASSERT_TRUE(read("[game]\ndefault_region = jp\n", o, &region));
  EXPECT_EQ(region, "jp");
  EXPECT_TRUE(read("[game]\ndefault_region = jp\n", o, nullptr));
}

TEST_F(GameTomlTest, UnopenableFile) {
  HostOptions o;
  EXPECT_FALSE(read_game_toml(dir.file("none.toml"), o, nullptr, &error));
  EXPECT_EQ(error, "could not open config " + dir.file("none.toml"));
}

TEST_F(GameTomlTest, MalformedInputNeverCrashes) {
  const char* texts[] = {"[", "]", "[]", "=", "==", "\"", "#", "[save]\ntype=\"", "[video]\nview_width=0x",
                         "\xff\xfe[\x01", "[bios]\npath = \"\"\"\n", "[save]\nsize = 99999999999999999999999\n"};
  for (const char* t : texts) {
    HostOptions o;
    read(t, o);
  }
}

}  // namespace
}  // namespace tessel
