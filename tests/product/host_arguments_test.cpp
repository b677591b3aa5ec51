// The game host's own options taken out of the command line.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "product/host_arguments.h"

namespace quor {
namespace {

// Feeds short argument lists to scan_host_arguments and checks what it records and what it leaves
// in passed. The table covers placement, missing values and repeats; the other tests cover the
// save path worked out from a scan and the range and spelling of the port.
HostArguments scan(std::vector<const char*> argv) {
  return scan_host_arguments(static_cast<int>(argv.size()), argv.data());
}

using Args = std::vector<std::string>;

TEST(HostArguments, ScanTable) {
  struct Case {
    std::vector<const char*> argv;
    Args passed;
    std::string jp_rom, bios, join, import;
    int32_t port;
  };
  // --bios is recorded but stays in passed, while the other recorded options leave it together
  // with their value. An option takes the next argument whatever it looks like, so "--bios
  // --jp-rom x" gives the BIOS path "--jp-rom" and no Japanese ROM. At the end of the line,
  // without a value, --jp-rom is passed on; given twice, its last value wins.
  const Case cases[] = {
      {{"q", "--rom", "us.gba"}, {"q", "--rom", "us.gba"}, "", "", "", "", 0},
      {{"q", "--jp-rom", "jp.gba", "--window"}, {"q", "--window"}, "jp.gba", "", "", "", 0},
      {{"q", "--window", "--jp-rom"}, {"q", "--window", "--jp-rom"}, "", "", "", "", 0},
      {{"q", "--bios", "b.bin", "--frames", "3"}, {"q", "--bios", "b.bin", "--frames", "3"}, "", "b.bin", "", "", 0},
      {{"q", "--join-code", "QUOR1-X", "--jp-tcp", "5000"}, {"q"}, "", "", "QUOR1-X", "", 5000},
      {{"q", "--import-jp-assets", "out.bin"}, {"q"}, "", "", "", "out.bin", 0},
      {{"q", "--jp-tcp", "-7"}, {"q"}, "", "", "", "", -7},
      {{"q", "--bios", "--jp-rom", "x"}, {"q", "--bios", "--jp-rom", "x"}, "", "--jp-rom", "", "", 0},
      {{"q", "--jp-rom", "a", "--jp-rom", "b"}, {"q"}, "b", "", "", "", 0},
  };
  for (const Case& c : cases) {
    const HostArguments a = scan(c.argv);
    EXPECT_EQ(a.passed, c.passed) << c.argv.size();
    EXPECT_EQ(a.jp_rom_path, c.jp_rom);
    EXPECT_EQ(a.bios_path, c.bios);
    EXPECT_EQ(a.join_code, c.join);
    EXPECT_EQ(a.import_target, c.import);
    EXPECT_EQ(a.jp_tcp_port, c.port);
  }
}

TEST(HostArguments, JapaneseSavePathFollowsTheLastSave) {
  const HostArguments none = scan({"q"});
  EXPECT_EQ(jp_save_path(none, "/opt/game"), "/opt/game/local-vs-jp.sav");
  const HostArguments two = scan({"q", "--save", "a/one.sav", "--save", "b/two.sav"});
  EXPECT_EQ(two.passed, (Args{"q", "--save", "a/one.sav", "--save", "b/two.sav"}));
  EXPECT_EQ(jp_save_path(two, "/opt/game"), "b/two.sav.jp-local.sav");
}

TEST(HostArguments, BadJapaneseTcpPortIsRefused) {
  // 4294967296 would wrap to 0 in 32 bits; 2147483648 and -2147483649 lie just outside int32_t.
  for (const char* bad : {"", "abc", "12x", "0x50", "4294967296", "2147483648", "-2147483649", " 5", "+"}) {
    EXPECT_THROW(scan({"q", "--jp-tcp", bad}), std::invalid_argument) << bad;
  }
  EXPECT_EQ(scan({"q", "--jp-tcp", "2147483647"}).jp_tcp_port, 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int before the minus is applied.
  EXPECT_EQ(scan({"q", "--jp-tcp", "-2147483648"}).jp_tcp_port, -2147483647 - 1);
  try {
    scan({"q", "--jp-tcp", "fast"});
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("--jp-tcp"), std::string::npos);
  }
}

}  // namespace
}  // namespace quor
