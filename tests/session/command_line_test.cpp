/*
 * Checks how command-line text becomes HostOptions, from single numbers up to configuration files.
 * The number parsers are tested first, then the early scan that only picks the configuration path,
 * then the full parse, and last the loading of the file that path names together with its region
 * overrides. Most tests are tables: a loop builds an argument vector, runs one function on a new
 * HostOptions and compares the result, the exact error text and the fields touched. The
 * configuration tests write real files into a scratch folder.
 */
#include "session/command_line.h"

#include <gtest/gtest.h>

#include <functional>

#include "session/battery_save.h"
#include "session_test_support.h"

namespace tessel {
namespace {

using test::Argv;

// The prefix picks the base, so "0x10" is 16 and "010" is octal 8. Blanks are allowed before the
// number but nothing may follow it, so " 7" passes while "12 " and "12abc" fail. A number too
// large for 32 bits is not an error: 99999999999 is held at INT32_MAX and its negative at
// INT32_MIN.
TEST(CommandLineTest, IntegerAndFloatTexts) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } ints[] = {{"16", true, 16},         {"0x10", true, 16},     {"010", true, 8},        {" 7", true, 7},
              {"-3", true, -3},          {"12abc", false, 0},    {"12 ", false, 0},       {"", false, 0},
              {"99999999999", true, INT32_MAX}, {"-99999999999", true, INT32_MIN}, {"0x", false, 0}};
  for (const Case& c : ints) {
    // The 1234 is a marker: a refused text must leave the caller's value alone, so it has to be
    // there still after a failure.
    int32_t v = 1234;
    EXPECT_EQ(parse_int_text(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 1234) << c.text;
  }
  float f = 0;
  EXPECT_TRUE(parse_float_text("4", f));
  EXPECT_FLOAT_EQ(f, 4.0f);
  // Text that spells a non-finite float is refused, so range checks made later never have to
  // compare against a NaN.
  EXPECT_FALSE(parse_float_text("nan", f));
  EXPECT_FALSE(parse_float_text("inf", f));
  EXPECT_FALSE(parse_float_text("1.5x", f));
}

// These texts are read as hexadecimal with or without a prefix, so "deadbeef" and "0xDEADBEEF"
// give the same value. Nine digits such as "123456789" are refused rather than cut to 32 bits, and
// so are a sign and a trailing blank.
TEST(CommandLineTest, Crc32Texts) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {{"", true, 0},          {"0xDEADBEEF", true, 0xDEADBEEF}, {"deadbeef", true, 0xDEADBEEF},
               {"0X1", true, 1},       {"xyz", false, 0},                {"123456789", false, 0},
               {"12 ", false, 0},      {"-1", false, 0},                 {"0x", false, 0}};
  for (const Case& c : cases) {
    // Unlike the integer parser, this one overwrites its output on failure: the 77 must have
    // become 0 for each refused text.
    uint32_t v = 77;
    EXPECT_EQ(parse_crc32_text(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// The scan has to step over option values to tell them from a bare path: in "--steps 100
// mygame.toml" the 100 is skipped. An option takes the next word even if it looks like an option,
// so "--rom --steps 5" uses up "--steps" and leaves "5" as the path. Between a bare path and
// --config the later one wins, and unknown options are passed over without an error.
TEST(CommandLineTest, ScanFindsTheConfigurationPath) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
  } cases[] = {
      {{"prog"}, "game.toml"},
      {{"prog", "mygame.toml", "--steps", "100"}, "mygame.toml"},
      {{"prog", "--steps", "100", "mygame.toml"}, "mygame.toml"},
      {{"prog", "--rom", "--steps", "5"}, "5"},
      {{"prog", "--config", "a.toml", "b.toml"}, "b.toml"},
      {{"prog", "b.toml", "--config", "a.toml"}, "a.toml"},
      {{"prog", "--config"}, "game.toml"},
      {{"prog", "--quiet", "-x"}, "game.toml"},
  };
  for (Case& c : cases) {
    HostOptions o;
    Argv a(c.args);
    scan_config_path(a.argc(), a.argv(), o);
    EXPECT_EQ(o.config_path, c.config) << c.args.size();
  }
}

// The table pins down three kinds of behaviour. Most values out of range are errors, such as
// --view-width 239, but --fullscreen= clamps, so 7 becomes 2 and -1 becomes 0. Some options set
// other fields too: --tcp and --window turn quiet on, and a later --no-window leaves it on. Others
// are derived: --widescreen 40 gives a width of 240 + 2 * 40 = 320. Hash texts are stored in lower
// case, and --save writes the same field as --save-path, the later one winning.
TEST(CommandLineTest, OptionsAndTheirChecks) {
  using Check = std::function<void(const HostOptions&)>;
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    Check check;
  } cases[] = {
      {{"--steps", "0x10"}, "", [](const HostOptions& o) { EXPECT_EQ(o.steps, 16); EXPECT_EQ(o.steps_given, 1); }},
      {{"--steps", "010"}, "", [](const HostOptions& o) { EXPECT_EQ(o.steps, 8); }},
      {{"--steps", "12abc"}, "invalid --steps value", nullptr},
      {{"--steps", "12 "}, "invalid --steps value", nullptr},
      {{"--frames", "3"}, "", [](const HostOptions& o) { EXPECT_EQ(o.frames, 3); EXPECT_EQ(o.frames_given, 1); }},
      {{"--frames", "x"}, "invalid --frames value", nullptr},
      {{"--scale", "-9"}, "", [](const HostOptions& o) { EXPECT_EQ(o.scale, -9); }},
      {{"--tcp", "4000"}, "", [](const HostOptions& o) { EXPECT_EQ(o.tcp_port, 4000); EXPECT_EQ(o.quiet, 1); }},
      {{"--tcp", "0"}, "invalid --tcp value", nullptr},
      {{"--tcp", "70000"}, "invalid --tcp value", nullptr},
      {{"--tcp-observe", "65535"}, "", [](const HostOptions& o) { EXPECT_EQ(o.tcp_observe_port, 65535u); }},
      {{"--tcp-observe", "0"}, "invalid --tcp-observe port", nullptr},
      {{"--view-width", "239"}, "invalid --view-width value (expected >= 240)", nullptr},
      {{"--view-width", "400"}, "", [](const HostOptions& o) { EXPECT_EQ(o.view_width, 400u); }},
      {{"--widescreen", "40"}, "", [](const HostOptions& o) { EXPECT_EQ(o.view_width, 320u); }},
      {{"--widescreen", "-1"}, "invalid --widescreen value (expected >= 0)", nullptr},
      {{"--volume", "101"}, "invalid --volume value (expected 0..100)", nullptr},
      {{"--linear-filter", "2"}, "invalid --linear-filter value (expected 0 or 1)", nullptr},
      {{"--sharp-filter", "2"}, "invalid --sharp-filter value (expected 0 or 1)", nullptr},
      {{"--affine-filter", "1"}, "", [](const HostOptions& o) { EXPECT_EQ(o.affine_filter, 1); }},
      {{"--internal-resolution", "17"}, "--internal-resolution must be from 1 through 16", nullptr},
      {{"--internal-resolution", "4"}, "",
       [](const HostOptions& o) { EXPECT_EQ(o.internal_resolution, 4u); EXPECT_EQ(o.ir_given, 1); }},
      {{"--gyro-sensitivity", "4"}, "", [](const HostOptions& o) { EXPECT_FLOAT_EQ(o.gyro_sensitivity, 4.0f); }},
      {{"--gyro-sensitivity", "4.01"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", nullptr},
      {{"--gyro-sensitivity", "nan"}, "invalid --gyro-sensitivity value (expected 0.25..4.00)", nullptr},
      {{"--rom-sha1", "ABCDEF"}, "", [](const HostOptions& o) { EXPECT_EQ(o.expected_rom_sha1, "abcdef"); }},
      {{"--bios-sha1", "AB"}, "", [](const HostOptions& o) { EXPECT_EQ(o.expected_bios_sha1, "ab"); }},
      {{"--rom-crc32", "0x1234ABCD"}, "", [](const HostOptions& o) { EXPECT_EQ(o.expected_rom_crc32, 0x1234ABCDu); }},
      {{"--rom-crc32", "1234ABCD"}, "", [](const HostOptions& o) { EXPECT_EQ(o.expected_rom_crc32, 0x1234ABCDu); }},
      {{"--rom-crc32", "zz"}, "invalid --rom-crc32 value (expected up to 8 hexadecimal digits)", nullptr},
      {{"--rom-crc32", "123456789"}, "invalid --rom-crc32 value (expected up to 8 hexadecimal digits)", nullptr},
      {{"--fullscreen=7"}, "", [](const HostOptions& o) { EXPECT_EQ(o.fullscreen, 2u); }},
      {{"--fullscreen=-1"}, "", [](const HostOptions& o) { EXPECT_EQ(o.fullscreen, 0u); }},
      {{"--fullscreen="}, "invalid --fullscreen value (expected 0..2)", nullptr},
      {{"--fullscreen=a"}, "invalid --fullscreen value (expected 0..2)", nullptr},
      {{"--fullscreen"}, "", [](const HostOptions& o) { EXPECT_EQ(o.fullscreen, 1u); }},
      {{"--window"}, "",
       [](const HostOptions& o) { EXPECT_EQ(o.window, 1); EXPECT_EQ(o.quiet, 1); EXPECT_EQ(o.window_choice_given, 1); }},
      {{"--window", "--no-window"}, "", [](const HostOptions& o) { EXPECT_EQ(o.window, 0); EXPECT_EQ(o.quiet, 1); }},
      {{"--bios-skip-intro", "--no-bios-skip-intro"}, "", [](const HostOptions& o) { EXPECT_EQ(o.skip_intro, 0); }},
      {{"--no-resize-view"}, "",
       [](const HostOptions& o) { EXPECT_EQ(o.resize_view, 0); EXPECT_EQ(o.resize_view_given, 1); }},
      {{"--save-path", "a.sav", "--save", "b.sav"}, "", [](const HostOptions& o) { EXPECT_EQ(o.save_path, "b.sav"); }},
      {{"--rom", "--steps", "5"}, "",
       [](const HostOptions& o) { EXPECT_EQ(o.rom_path, "--steps"); EXPECT_EQ(o.steps_given, 0); }},
      {{"--help"}, "", [](const HostOptions& o) { EXPECT_EQ(o.steps, 16); }},
      {{"-h", "game.toml"}, "", nullptr},
      {{"-x"}, "unknown argument -x", nullptr},
      {{""}, "unknown argument ", nullptr},
      {{"--Steps", "1"}, "unknown argument --Steps", nullptr},
      {{"--config"}, "missing value for --config", nullptr},
      {{"--steps"}, "missing value for --steps", nullptr},
  };
  for (Case& c : cases) {
    // The parser takes the first word as the program name, so the cases leave it out and it is put
    // in front here.
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Argv a(args);
    HostOptions o;
    std::string error;
    const bool ok = parse_command_line(a.argc(), a.argv(), o, &error);
    const std::string shown = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(ok, c.error.empty()) << shown << ": " << error;
    EXPECT_EQ(error, c.error) << shown;
    // Cases without a check hold an empty std::function, and calling one would throw, hence the
    // test before the call.
    if (ok && c.check) c.check(o);
  }
}

// The message is optional: without a place to put it, the return value must still tell a bad
// argument from a good command line.
TEST(CommandLineTest, NullErrorPointerKeepsTheResult) {
  Argv a{"prog", "-x"};
  HostOptions o;
  EXPECT_FALSE(parse_command_line(a.argc(), a.argv(), o, nullptr));
  Argv none{"prog"};
  EXPECT_TRUE(parse_command_line(none.argc(), none.argv(), o, nullptr));
}

// Parsing stops at the first bad value and undoes nothing. The 3 from --steps is already stored
// when "bad" fails, while --scale 5 is not reached, so scale still has its default of 3.
TEST(CommandLineTest, FieldsBeforeAFailureKeepTheirValues) {
  Argv a{"prog", "--steps", "3", "--frames", "bad", "--scale", "5"};
  HostOptions o;
  std::string error;
  EXPECT_FALSE(parse_command_line(a.argc(), a.argv(), o, &error));
  EXPECT_EQ(o.steps, 3);
  EXPECT_EQ(o.scale, 3);
}

class GameConfigTest : public ::testing::Test {
 protected:
  test::ScratchDir dir;
};

TEST_F(GameConfigTest, MissingFilesAndTheDefaultName) {
  HostOptions o;
  // A configuration path that was named must exist, otherwise the load fails.
  o.config_path = dir.file("absent.toml");
  std::string error;
  EXPECT_FALSE(load_game_config(o, &error));
  o.config_path = "";
  EXPECT_TRUE(load_game_config(o, &error));
}

// The main file names region jp, so overrides are looked for in the config folder beside it: first
// jp.toml, then files named after the short name and the region. The sha1 goes from MAIN to REGION
// and is stored in lower case. For screen, the name without its underscore, mygame_jp, beats
// my_game_jp, so "compact" remains.
TEST_F(GameConfigTest, RegionOverridesAreReadInOrderAndLaterFilesWin) {
  test::write_file(dir.file("game.toml"),
                   "[game]\nshort_name = my_game\ndefault_region = jp\n[rom]\nsha1 = MAIN\n[video]\nscreen = main\n");
  test::write_file(dir.file("config/jp.toml"), "[rom]\nsha1 = REGION\n[save]\npath = saves/game.sav\n");
  test::write_file(dir.file("config/my_game_jp.toml"), "[video]\nscreen = titled\n");
  test::write_file(dir.file("config/mygame_jp.toml"), "[video]\nscreen = compact\n");
  HostOptions o;
  o.config_path = dir.file("game.toml");
  std::string error;
  ASSERT_TRUE(load_game_config(o, &error)) << error;
  EXPECT_EQ(o.expected_rom_sha1, "region");
  EXPECT_EQ(o.screen, "compact");
  // A relative save path belongs to the folder of the file that sets it. Here that is
  // config/jp.toml, so the result lies under config/saves and not beside game.toml.
  EXPECT_EQ(o.save_path, dir.file("config/saves/game.sav"));
}

// An error in an override fails the whole load, even though game.toml itself was read without
// trouble. Only part of the message is compared, which leaves room for other text around it.
TEST_F(GameConfigTest, FailedOverrideReportsItsMessage) {
  test::write_file(dir.file("game.toml"), "[game]\ndefault_region = us\n");
  test::write_file(dir.file("config/us.toml"), "[save]\ntype = flash\n");
  HostOptions o;
  o.config_path = dir.file("game.toml");
  std::string error;
  EXPECT_FALSE(load_game_config(o, &error));
  EXPECT_NE(error.find("invalid [save].type value \"flash\""), std::string::npos) << error;
}

}  // namespace
}  // namespace tessel
