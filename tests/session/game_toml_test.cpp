/*
 * Writes small config texts to a scratch game.toml, runs read_game_toml on them and checks the
 * HostOptions fields, the returned flag, the error text and the warnings. The table-driven tests
 * give every row a fresh HostOptions, so a value set by one row cannot reach the next. The tables
 * keep three outcomes apart: a value taken or replaced with the read still succeeding, a warning
 * beside a successful read, and an error that ends the read. One test also goes through
 * load_game_config, to show that it hands the reader's warnings on.
 */
#include "session/game_toml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session/command_line.h"

#include "session_test_support.h"

namespace tessel {
namespace {

class GameTomlTest : public ::testing::Test {
 protected:
  // Every call overwrites the same game.toml in the scratch directory, so relative paths in the
  // text resolve against that directory. The error is cleared first, so a message left by an
  // earlier row cannot satisfy a later check.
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
  // A lone quote cannot be both the opening and the closing one, so it stays. Only an enclosing
  // pair of double quotes is removed: single quotes are kept, and so is a double quote inside the
  // pair.
  EXPECT_EQ(clean_toml_value("\""), "\"");
  EXPECT_EQ(clean_toml_value("'x'"), "'x'");
  EXPECT_EQ(clean_toml_value("\"a\"b\""), "a\"b");
}

// A '#' starts a comment unless it is inside double quotes, so the unquoted roms/a#1.gba ends at
// roms/a. Later keys win: widescreen = 20 gives 240 + 2 * 20 = 280 and replaces the 300 that
// view_width set one line before. Keys before the first section or in an unknown table change
// nothing.
TEST_F(GameTomlTest, KeysAndTheirRules) {
  using Check = std::function<void(const HostOptions&, const test::ScratchDir&)>;
  struct Case {
    const char* text;
    // The scratch directory is passed in because the expected absolute path of a relative rom path
    // is known only at run time.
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
         // A checksum that does not parse leaves 0, and the read goes on to the keys after it.
         EXPECT_EQ(o.expected_bios_crc32, 0u);
         EXPECT_EQ(o.bios_hle, 1);
         EXPECT_EQ(o.skip_intro, 1);
         // Only the spellings true and 1 switch a flag on in these rows; yes leaves it at 0.
         EXPECT_EQ(o.hle_keep_intro, 0);
       }},
      {"[save]\ntype = SRAM\nsize = 0x8000\n",
       [](const HostOptions& o, const test::ScratchDir&) {
         EXPECT_EQ(o.save_type, 1u);
         // The separate flag records that the file named a type, which the type's number alone
         // would not tell.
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
         // An unrecognised word also leaves the given flag at 0, so the key counts as not set
         // rather than as set to false.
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
         // The carriage return must be dropped from section lines and from values alike; otherwise
         // the section would not match or the title would end in '\r'.
         EXPECT_EQ(o.title, "crlf");
         EXPECT_EQ(o.audio_shadow, 1);
       }},
      {"[game]\nshort_name = a\nshort_name = b\nnot a key line\n",
       [](const HostOptions& o, const test::ScratchDir&) { EXPECT_EQ(o.title, "b"); }},
  };
  for (const Case& c : cases) {
    HostOptions o;
    // The two preset values tell a field left alone from one set to empty: path = TBD and path =
    // "" keep "before", while screen = "" does replace "keep" with an empty string.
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
    // rfind with position 0 can match only at the start, so this is a prefix test; the file's path
    // follows in the first two messages.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
  }
  HostOptions o;
  EXPECT_FALSE(read("[game]\nshort_name = first\n[save]\nsize = bad\n[game]\nshort_name = after\n", o));
  // Lines are applied as they are read and are not rolled back: the title before the bad size
  // stays, and the one after it is never reached.
  EXPECT_EQ(o.title, "first");
}

// A value that is read but cannot be what its key names is said, with the file, the line and what
// was expected; it is still taken as the key's rule says. Lines the reader skips say nothing.
TEST_F(GameTomlTest, ValuesThatCannotBeWhatTheirKeysNameAreSaid) {
  // Exactly 40 hexadecimal digits. Cutting it to 39 and adding "g" keeps the length right, so that
  // row fails on the digit check alone.
  const std::string digest = "46eea510284ff68e91efe35703e592c3d679f175";
  struct Case {
    std::string text;
    std::string warning;  // empty: none; else what the one message holds after the file's name
  };
  // The rows sit on both sides of each rule: nine checksum digits are one too many, 0x100 is 256
  // and so passes the minimum of 240, and 200 is warned about. TBD and an empty value count as not
  // filled in and raise no warning.
  const Case cases[] = {
      {"[bios]\nsha1 = \"" + digest + "\n",
       " line 2: [bios].sha1 = \"" + digest + ": the quote is never closed; expected 40 hexadecimal digits"},
      {"[bios]\nsha1 = " + digest + "\"  # the retail image\n", " line 2: [bios].sha1 = " + digest + "\""},
      {"\n[rom]\nsha1 = \"46ee\"\n", " line 3: [rom].sha1 = \"46ee\": expected 40 hexadecimal digits"},
      {"[rom]\nsha1 = \"" + digest.substr(0, 39) + "g\"\n", " line 2: [rom].sha1"},
      {"[rom]\ncrc32 = 0xZZ\n", " line 2: [rom].crc32 = 0xZZ: expected a CRC-32 of up to 8 hexadecimal digits"},
      {"[bios]\ncrc32 = 123456789\n", " line 2: [bios].crc32 = 123456789: expected a CRC-32"},
      {"[video]\nview_width = wide\n", " line 2: [video].view_width = wide: expected a whole number of at least 240"},
      {"[video]\nview_width = 200\n", " line 2: [video].view_width = 200: expected a whole number of at least 240"},
      {"[video]\nwidescreen = -3\n", " line 2: [video].widescreen = -3: expected a whole number from 0"},
      {"[video]\nresize_view = yes\n", " line 2: [video].resize_view = yes: expected true or false"},
      {"[game]\nshort_name = \"Quor\n", " line 2: [game].short_name = \"Quor: the quote is never closed"},
      {"[rom]\npath = \"roms/us.gba # mine\n", " line 2: [rom].path = \"roms/us.gba # mine: the quote is never closed"},
      // What the key's rule takes as it stands.
      {"[bios]\nsha1 = \"" + digest + "\"\ncrc32 = 0x1A2B3C4D\nhle = false\n[rom]\nsha1 = " + digest + "\n", ""},
      {"[bios]\nsha1 = TBD\ncrc32 = \"\"\n[rom]\nsha1 = \"\"\ncrc32 = 1a2b3c4d\n[video]\nview_width = TBD\n", ""},
      {"[video]\nview_width = 0x100\nwidescreen = 8\nsharp_filter = 0\naffine_filter = 1\n", ""},
      // Lines the reader skips: the generator's tables and unknown keys.
      {"[[extra_func]]\naddr = 0x08001F44\nmode = \"thumb\nsha1 = \"nope\n[bios]\nsha2 = \"x\nnot a key line\n", ""},
  };
  for (const Case& c : cases) {
    HostOptions o;
    std::vector<std::string> warnings;
    const std::string path = dir.file("game.toml");
    test::write_file(path, c.text);
    EXPECT_TRUE(read_game_toml(path, o, nullptr, &error, &warnings)) << c.text << error;
    if (c.warning.empty()) {
      // The streamed operands are evaluated only when the expectation fails, that is when the
      // vector has an element, so front() is not called on an empty one.
      EXPECT_TRUE(warnings.empty()) << c.text << warnings.front();
      continue;
    }
    // This has to be an ASSERT because the next line indexes the first warning.
    ASSERT_EQ(warnings.size(), 1u) << c.text;
    EXPECT_EQ(warnings[0].rfind(path + c.warning, 0), 0u) << warnings[0];
  }

  // The digest is taken as the rule says, and the session's load passes the message on.
  HostOptions o;
  std::vector<std::string> warnings;
  test::write_file(dir.file("game.toml"), "[bios]\nsha1 = \"" + digest + "\n");
  o.config_path = dir.file("game.toml");
  EXPECT_TRUE(load_game_config(o, &error, &warnings)) << error;
  // With no closing quote there is no pair to strip, so the stored digest keeps its leading quote
  // and is 41 characters long.
  EXPECT_EQ(o.expected_bios_sha1, "\"" + digest);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("game.toml line 2: [bios].sha1"), std::string::npos) << warnings[0];
}

// Where a key's rule makes the value an error, the message names the line too.
TEST_F(GameTomlTest, InvalidLinesAreNamed) {
  struct Case {
    const char* text;
    const char* before;  // the message up to the file's name
    const char* after;   // and from it
  } cases[] = {
      {"[save]\n\ntype = flash\n", "invalid [save].type value \"flash\" in ",
       " line 3 (expected sram|eeprom|flash512|flash1m)"},
      {"# sizes\n[save]\nsize = 32k\n", "invalid [save].size value in ", " line 3 (expected a number of bytes"},
      {"[video]\ninternal_resolution = 17\n", "video.internal_resolution must be from 1 through 16 (in ", " line 2)"},
  };
  for (const Case& c : cases) {
    HostOptions o;
    EXPECT_FALSE(read(c.text, o)) << c.text;
    EXPECT_EQ(error.rfind(std::string(c.before) + dir.file("game.toml") + c.after, 0), 0u) << error;
  }
}

TEST_F(GameTomlTest, DefaultRegionOnlyWhenAsked) {
  HostOptions o;
  std::string region;
  ASSERT_TRUE(read("[game]\ndefault_region = jp\n", o, &region));
  EXPECT_EQ(region, "jp");
  // A null region is allowed, and the key is then passed over without an error.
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
    // The result is ignored because some of these texts may be accepted and others refused; the
    // test asks only that the reader returns. The last text holds a number too large for 64 bits.
    read(t, o);
  }
}

}  // namespace
}  // namespace tessel
