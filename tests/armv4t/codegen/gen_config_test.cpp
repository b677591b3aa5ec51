// The generator's configuration reader: every section, malformed text, and mutated input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "gen_config.h"

namespace {

using tessel_gen::GenConfig;

// The one text also carries the forms the reader has to tolerate: a leading and a trailing
// comment, hex and decimal numbers, blank lines, repeated sections and a comma after the last
// array element.
TEST(GenConfig, ReadsEverySection) {
  const std::string text = R"(# comment
[[extra_func]]
addr = 0x08000138   # trailing comment
mode = "thumb"

[[jump_table]]
addr = 0x190
stride = 4
count = 256
format = "abs32"
entries_mode = "auto"

[[jump_table]]
addr = 0x200
count = 3
mode = "arm"

[[hook]]
name = "quor.two-local-inputs"
addr = 0x08000860
mode = "thumb"

[[ram_window]]
rom_start = 0x08000240
rom_end = 0x08000248
live = [0x08000240, ]
)";
  GenConfig cfg;
  std::string error;
  ASSERT_TRUE(tessel_gen::parse_gen_config(text, &cfg, &error)) << error;
  ASSERT_EQ(cfg.extra_funcs.size(), 1u);
  EXPECT_EQ(cfg.extra_funcs[0].addr, 0x08000138u);
  EXPECT_TRUE(cfg.extra_funcs[0].thumb);
  ASSERT_EQ(cfg.jump_tables.size(), 2u);
  EXPECT_EQ(cfg.jump_tables[0].count, 256u);
  EXPECT_TRUE(cfg.jump_tables[0].mode_auto);
  // The second table leaves out stride, format and entries_mode, so these checks pin the defaults:
  // a stride of 4, and mode "arm" giving fixed ARM entries instead of automatic ones.
  EXPECT_FALSE(cfg.jump_tables[1].mode_auto);
  EXPECT_FALSE(cfg.jump_tables[1].thumb);
  EXPECT_EQ(cfg.jump_tables[1].stride, 4u);
  ASSERT_EQ(cfg.hooks.size(), 1u);
  EXPECT_EQ(cfg.hooks[0].name, "quor.two-local-inputs");
  ASSERT_EQ(cfg.ram_windows.size(), 1u);
  // The window names no mode, which has to mean ARM.
  EXPECT_FALSE(cfg.ram_windows[0].thumb);
  // The trailing comma in "[0x08000240, ]" must not add a second, empty address.
  ASSERT_EQ(cfg.ram_windows[0].live.size(), 1u);
  EXPECT_EQ(cfg.ram_windows[0].live[0], 0x08000240u);
}

TEST(GenConfig, RefusesMalformedText) {
  // Each text breaks one rule, and error is only a part of the expected message. Some cases sit on
  // an edge: 0x100000000 is the first value past 32 bits, and a window from 8 to 10 holds 2 bytes,
  // less than one 4-byte ARM instruction.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"addr = 1\n", "key outside a section"},
      {"[extra_func]\n", "only [[...]] sections"},
      {"[[extra_func\n", "bad section header"},
      {"[[nonsense]]\n", "unknown section"},
      {"[[extra_func]]\nmode = \"arm\"\n", "missing key addr"},
      {"[[extra_func]]\naddr = 0x1G\n", "bad number"},
      {"[[extra_func]]\naddr = -4\n", "bad number"},
      {"[[extra_func]]\naddr = 0x100000000\n", "bad number"},
      {"[[extra_func]]\naddr = 4\nmode = \"mips\"\n", "unknown mode"},
      {"[[extra_func]]\naddr = 4\nmode = arm\n", "mode must be a string"},
      {"[[extra_func]]\naddr\n", "expected key = value"},
      {"[[jump_table]]\naddr = 4\ncount = 2\nformat = \"rel16\"\n", "unsupported jump-table format"},
      {"[[jump_table]]\naddr = 4\ncount = 2\nstride = 2\n", "stride"},
      {"[[jump_table]]\naddr = 4\ncount = 70000\n", "count"},
      {"[[hook]]\naddr = 4\n", "hook without a name"},
      {"[[ram_window]]\nrom_start = 8\nrom_end = 8\n", "empty"},
      {"[[ram_window]]\nrom_start = 8\nrom_end = 10\n", "whole number"},
      {"[[ram_window]]\nrom_start = 8\nrom_end = 16\nlive = 8\n", "live must be an array"},
      {"[[ram_window]]\nrom_start = 8\nrom_end = 16\nlive = [8, x]\n", "bad live address"},
  };
  for (const auto& c : cases) {
    GenConfig cfg;
    std::string error;
    EXPECT_FALSE(tessel_gen::parse_gen_config(c.text, &cfg, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(GenConfig, MutatedInputNeverCrashes) {
  const std::string seed =
      "[[extra_func]]\naddr = 0x08000138\nmode = \"thumb\"\n[[ram_window]]\nrom_start = 0x08000240\n"
      "rom_end = 0x08000248\nlive = [0x08000240]\n[[hook]]\nname = \"a\"\naddr = 1\n";
  // The fixed seed makes each run produce the same mutations, so a failing round can be repeated.
  std::mt19937 rng(12345);
  const char alphabet[] = "[]=\"#,x0123456789abcdefABCDEF \n\t-";
  for (int round = 0; round < 5000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, so that an insertion can append; erasing and overwriting
      // skip that position.
      const size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        // The minus one keeps the string's terminating NUL out of the choice.
        case 0: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        // An overwrite can put in any byte value, including NUL and those above 0x7F.
        default: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
      }
    }
    GenConfig cfg;
    std::string error;
    // A mutated text may still parse, so either result is accepted, but a refusal must come with a
    // message.
    if (!tessel_gen::parse_gen_config(text, &cfg, &error)) {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
