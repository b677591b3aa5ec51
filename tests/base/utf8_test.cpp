// Printable text: what may be shown of a file's bytes in a message.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, PrintableIsStrictUtf8WithoutControlCharacters) {
  const struct {
    std::string text;
    bool printable;
  } cases[] = {
      {"/home/ana/roms/gba_bios.bin", true},
      {"/home/j\xC3\xBCrgen/\xE6\xB8\xB8\xE6\x88\xB2/bios.bin", true},  // U+00FC, CJK
      {"\xC2\xA0 after U+009F", true},                                    // U+00A0 is no control
      {"", true},
      {std::string("/x/bios.bin\0tail", 16), false},  // a NUL would cut a message short
      {"/x/\x1B[2Jbios.bin", false},                  // a terminal escape
      {"/x/\tbios.bin", false},
      {"/x/bios.bin\x7F", false},
      {"/x/\xC2\x85" "bios.bin", false},  // U+0085, a C1 control
      {"/x/\xC2\x9F" "bios.bin", false},
      {"/x/\xFF\xFE" "bios.bin", false},  // not UTF-8
      {"/x/\xC0\xAF" "bios.bin", false},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_printable_utf8(c.text), c.printable) << c.text;
}

}  // namespace
