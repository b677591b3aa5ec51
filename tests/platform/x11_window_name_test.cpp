#include "platform/x11_window_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::platform {
namespace {

// A STRING carries Latin-1 and, of the controls, tab and newline only; anything else (or text
// that is no UTF-8) leaves the name to UTF8_STRING.
TEST(Latin1FromUtf8, TakesWhatAStringPropertyCanCarry) {
  const struct {
    const char* name;
    std::string utf8;
    bool latin1;
    std::string want;
  } cases[] = {
      {"empty", "", true, ""},
      {"ASCII", "Velkan QUOR Orvane / Tarnhold - Local VS", true, "Velkan QUOR Orvane / Tarnhold - Local VS"},
      {"Latin-1 letters", "Caf\xC3\xA9 \xC2\xB7 \xC3\x98\xC3\xBF", true, "Caf\xE9 \xB7 \xD8\xFF"},
      {"first and last of the two-byte range", "\xC2\xA0\xC3\xBF", true, "\xA0\xFF"},
      {"tab and newline", "a\tb\nc", true, "a\tb\nc"},
      {"an em dash", "xvfb \xE2\x80\x94 60.0 fps", false, ""},
      {"Cyrillic", "\xD0\x9E", false, ""},
      {"a C1 control", "a\xC2\x85", false, ""},
      {"DEL", "a\x7F", false, ""},
      {"a C0 control", "a\rb", false, ""},
      {"a lone lead byte at the end", "Caf\xC3", false, ""},
      {"a lead byte without its follower", "\xC3(", false, ""},
      {"an overlong ASCII", "\xC1\x81", false, ""},
      {"a stray follower", "\xA9", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(latin1_from_utf8(c.utf8, &out), c.latin1) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessel::platform
