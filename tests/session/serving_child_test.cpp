// The start of a server child on a port: a port that another program holds and answers on is
// passed over, that program is never talked to, and the child serves on a port of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "session/foreign_server.h"
#include "session/serving_child.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;

std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The first port offered is the given one, the rest are random.
test::PortChooser first_then_random(uint16_t first) {
  return [first, offered = 0]() mutable { return offered++ == 0 ? first : test::random_port(); };
}

// The test host on the SRAM fixture, driven over --tcp or observed over --tcp-observe beside a
// window of SDL's dummy driver (whose observe server fails on a taken port without ending the
// session): the foreigner on the first port offered is passed over.
TEST(ServingChild, PassesOverAPortAnotherProgramHoldsAndAnswersOn) {
  const std::string host = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run";
  const std::string bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  const std::string rom = std::string(TESSEL_FIXTURE_DIR) + "/sram.gba";
  if (!fs::exists(host) || !fs::exists(rom)) GTEST_SKIP() << "tessel_run or fixtures not built";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"TCP-driven", {"--tcp", "{port}"}, {"TESSEL_FORCE_INTERP=1"}},
      {"observing a window",
       {"--window", "--frames", "36000", "--tcp-observe", "{port}"},
       {"TESSEL_FORCE_INTERP=1", "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    test::ForeignServer foreign(test::Transport::tcp);
    ASSERT_NE(foreign.port(), 0);
    std::vector<std::string> args = {host,  "--bios",     bios,           "--bios-sha1", file_sha1(bios),
                                     "--rom", rom,        "--rom-sha1",   file_sha1(rom), "--save",
                                     dir.file("g.sav")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::ServingChild child;
    child.options.choose = first_then_random(foreign.port());
    ASSERT_TRUE(child.start(host, args, dir.path().string(), c.env)) << child.early.err;
    ASSERT_GE(child.offered.size(), 2u);
    EXPECT_EQ(child.offered.front(), foreign.port());
    EXPECT_NE(child.port(), foreign.port());
    EXPECT_EQ(child.client.ask("{\"cmd\":\"ping\"}"), "{\"ok\":true,\"who\":\"tessel_native\"}");
    test::DebugClient second;
    ASSERT_TRUE(child.connect(second));
    child.client.close();
    EXPECT_EQ(second.ask("{\"cmd\":\"ping\"}"), "{\"ok\":true,\"who\":\"tessel_native\"}");
    EXPECT_EQ(foreign.reached(), 0);
  }
}

// What a child ended for its port made in the folder is gone before the next start: here a
// wrapper that refuses to start where an earlier start left its mark, on the test host.
TEST(ServingChild, AChildStartedAgainFindsTheFolderAsTheFirstDid) {
  const std::string host = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run";
  const std::string bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
  const std::string rom = std::string(TESSEL_FIXTURE_DIR) + "/sram.gba";
  if (!fs::exists(host) || !fs::exists(rom)) GTEST_SKIP() << "tessel_run or fixtures not built";
  test::ScratchDir dir;
  test::write_file(dir.file("kept/before"), "the test's own");
  test::ForeignServer foreign(test::Transport::tcp);
  ASSERT_NE(foreign.port(), 0);
  const std::string wrapper = "[ -e kept/mark ] && exit 3; : > kept/mark; mkdir made; exec \"$0\" \"$@\"";
  test::ServingChild child;
  child.options.choose = first_then_random(foreign.port());
  ASSERT_TRUE(child.start("/bin/sh",
                          {"sh", "-c", wrapper, host, "--bios", bios, "--bios-sha1", file_sha1(bios), "--rom", rom,
                           "--rom-sha1", file_sha1(rom), "--save", dir.file("g.sav"), "--tcp", "{port}"},
                          dir.path().string(), {"TESSEL_FORCE_INTERP=1"}))
      << child.early.err;
  EXPECT_GE(child.offered.size(), 2u);
  EXPECT_EQ(test::slurp(dir.file("kept/before")), "the test's own");
  EXPECT_EQ(child.client.ask("{\"cmd\":\"ping\"}"), "{\"ok\":true,\"who\":\"tessel_native\"}");
}

// A child's word is not enough: one that says it listens on the port another program holds is
// never connected to that program, on any port offered.
TEST(ServingChild, ConnectsOnlyToAListenerOfTheChildsOwn) {
  test::ScratchDir dir;
  test::ForeignServer foreign(test::Transport::tcp);
  ASSERT_NE(foreign.port(), 0);
  const std::string claim = "echo \"native: tcp_debug_server listening on 127.0.0.1:$1\"; exec sleep 600";
  test::ServingChild child;
  child.options.choose = [&foreign] { return foreign.port(); };
  child.options.tries = 3;
  EXPECT_FALSE(child.start("/bin/sh", {"sh", "-c", claim, "sh", "{port}"}, dir.path().string()));
  EXPECT_EQ(child.offered, std::vector<uint16_t>(3, foreign.port()));
  EXPECT_EQ(foreign.reached(), 0);
}

}  // namespace
}  // namespace tessel
