// The sound-driver shadow on the mp2k fixture cartridge, whose minimal driver streams a wave into
// FIFO A and B: arming, going live, reverting when the driver's output stops following its own
// SoundInfo, the exit report, and the m4a debug commands on the running cartridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "process_runner.h"
#include "session/debug_client.h"
#include "session/serving_child.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;

// Runs the host program as a child process and judges it from outside, by its exit code, its
// stderr lines and the JSON replies of its debug server. The fixture prepares a scratch directory
// and the command line, run() carries a session through a fixed number of frames, and
// exit_report() turns the closing audio line into numbers. The last test instead keeps the child
// serving and steers it by commands until it is told to quit. Without the built host or cartridge
// the tests skip.
const std::string kHost = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_mp2k";
const std::string kFixtures = TESSEL_FIXTURE_DIR;
// Compared as a whole line including its line break, so any change to the host's wording has to be
// made here too.
const char kArmed[] =
    "[audio] MP2K shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n";

// Hashes the file at run time, so the checksums on the command line fit whatever fixtures were
// built.
std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

class Mp2kCart : public ::testing::Test {
 protected:
  void SetUp() override {
    bios = kFixtures + "/test_bios.bin";
    rom = kFixtures + "/mp2k.gba";
    if (!fs::exists(kHost)) GTEST_SKIP() << "tessel_run_mp2k not built at " << kHost;
    if (!fs::exists(rom)) GTEST_SKIP() << "fixtures not built";
    host = dir.file("tessel_run_mp2k");
    // The runs start through this link in the scratch directory. create_symlink throws if the name
    // is taken, which cannot happen here because gtest builds a new fixture, and with it a new
    // directory, for each test.
    fs::create_symlink(kHost, host);
  }
  std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {host,  "--bios",     bios,           "--bios-sha1", file_sha1(bios),
                                  "--rom", rom,        "--rom-sha1",   file_sha1(rom), "--save",
                                  dir.file("g.sav")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  test::ProcessResult run(int frames, std::vector<std::string> extra, const std::vector<std::string>& env) {
    extra.insert(extra.end(), {"--no-window", "--frames", std::to_string(frames)});
    return test::finish_process(test::start_process(host, args(extra), dir.path().string(), env),
                                dir.path().string());
  }

  test::ScratchDir dir;
  std::string host, bios, rom;
};

// "live P% of S s, driver ticks T (stale N), reverts R, unsupported waves U"
struct Report {
  bool found = false;
  // Starts at -1 so that a report that was not read cannot pass for the 0.0 a short run is
  // expected to show.
  double live = -1, seconds = -1;
  unsigned long long ticks = 0, stale = 0, reverts = 0, unsupported = 0;
};

Report exit_report(const std::string& err) {
  Report r;
  const size_t at = err.find("[audio] MP2K shadow (exit): ");
  if (at == std::string::npos) return r;
  // Counts as found when all six numbers were converted. If the wording changes midway, the fields
  // read so far keep their values but found stays false, so callers check it before they trust the
  // rest.
  r.found = std::sscanf(err.c_str() + at,
                        "[audio] MP2K shadow (exit): live %lf%% of %lf s, driver ticks %llu (stale %llu), reverts %llu, "
                        "unsupported waves %llu",
                        &r.live, &r.seconds, &r.ticks, &r.stale, &r.reverts, &r.unsupported) == 6;
  return r;
}

TEST_F(Mp2kCart, ShadowGoesLiveAndRevertsAsTheMonitorDecides) {
  // The driver follows its SoundInfo for 4 s, then plays an inverted envelope.
  const test::ProcessResult r = run(600, {}, {"TESSEL_AUDIO_SHADOW=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, kArmed)) << r.err;
  // The text ends in a minus sign on purpose: an inverted envelope has to give a negative
  // correlation, and a merely weak positive one would not match.
  EXPECT_TRUE(contains(r.err, "[audio] MP2K shadow DEGRADED: shadow/canon correlation -")) << r.err;
  EXPECT_TRUE(contains(r.err, " (driver variant or unsupported feature)\n")) << r.err;
  const Report rep = exit_report(r.err);
  ASSERT_TRUE(rep.found) << r.err;
  EXPECT_EQ(rep.ticks, 600u);
  EXPECT_EQ(rep.stale, 0u);
  EXPECT_EQ(rep.reverts, 1u);
  EXPECT_EQ(rep.unsupported, 0u);
  // 600 frames at the console's rate of about 59.73 per second last 10.05 seconds, inside the
  // tolerance.
  EXPECT_NEAR(rep.seconds, 10.0, 0.1);
  // Live from the end of the first good second until three poor seconds after the change.
  EXPECT_GT(rep.live, 40.0);
  EXPECT_LT(rep.live, 75.0);
}

TEST_F(Mp2kCart, ArmingFollowsTheGameSettingUnlessTheEnvironmentSaysOtherwise) {
  const std::string on = dir.file("on.toml"), off = dir.file("off.toml");
  test::write_file(on, "[audio]\nshadow = true\n");
  test::write_file(off, "[audio]\nshadow = false\n");
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> env;
    bool armed;
  };
  // Rows that give the bare variable name, without an equals sign, are decided by the config file.
  // With an equals sign the environment wins: exactly "0" disarms, while an empty value and "00"
  // both arm.
  const Case cases[] = {
      {"setting on", on, {"TESSEL_AUDIO_SHADOW"}, true},
      {"setting off", off, {"TESSEL_AUDIO_SHADOW"}, false},
      {"setting on, environment 0", on, {"TESSEL_AUDIO_SHADOW=0"}, false},
      {"setting off, environment empty", off, {"TESSEL_AUDIO_SHADOW="}, true},
      {"setting off, environment 00", off, {"TESSEL_AUDIO_SHADOW=00"}, true},
  };
  for (const Case& c : cases) {
    const test::ProcessResult r = run(30, {"--config", c.config}, c.env);
    ASSERT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(contains(r.err, kArmed), c.armed) << c.name << "\n" << r.err;
    const Report rep = exit_report(r.err);
    // The exit line is tied to arming: a shadow that was not armed must print no report at all.
    EXPECT_EQ(rep.found, c.armed) << c.name;
    if (c.armed) {
      EXPECT_EQ(rep.ticks, 30u) << c.name;
      EXPECT_EQ(rep.live, 0.0) << c.name;  // half a second: no decision yet
    }
  }
}

TEST_F(Mp2kCart, M4aCommandsOverTheDebugServer) {
  test::DebugClient client;
  test::ProcessResult early;
  const pid_t pid = test::start_serving_child(host, args({"--tcp", "{port}"}), dir.path().string(),
                                              {"TESSEL_AUDIO_SHADOW"}, client, {}, &early)
                        .pid;
  // If the child ends before it serves, its captured output is in early and explains the failure.
  ASSERT_GT(pid, 0) << "no debug server\n" << early.err;
  const std::string detect = client.ask("{\"cmd\":\"m4a_detect\"}");
  const std::string prefix = "{\"ok\":true,\"sigs\":[{\"sound_main_off\":";
  ASSERT_EQ(detect.rfind(prefix, 0), 0u) << detect;
  EXPECT_TRUE(contains(detect, ",\"sound_main_ram\":50339840}]}")) << detect;  // 0x03002000
  // Parsing starts right behind the prefix and stops at the comma after the number.
  const unsigned long long offset = std::strtoull(detect.c_str() + prefix.size(), nullptr, 10);
  const std::string image = test::slurp(rom);
  // Keeps the substr below inside the image, where a wrong offset would otherwise throw or return
  // too few bytes.
  ASSERT_LT(offset + 4, image.size());
  EXPECT_EQ(offset % 4, 0u);
  // The little-endian word 0x03007FF0, the fixed address where m4a keeps its SoundInfo pointer.
  // The explicit length of 4 is needed because the third byte is zero and would end a plain C
  // string.
  EXPECT_EQ(image.substr(offset, 4), std::string("\xF0\x7F\x00\x03", 4));

  // Gives the driver ten frames to set up its SoundInfo and start the voice that the dump has to
  // show.
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"run_frames\",\"n\":10}"), "\"ok\":true"));
  // In the reply, sound_info 50335744 is 0x03001000, and ident 1752395091 is 0x68736D53, the bytes
  // "Smsh" in memory order. The rate fits the buffer: 224 samples per frame at 59.73 frames per
  // second make 13379.
  const std::string dump = client.ask("{\"cmd\":\"m4a_dump\"}");
  // Between frames the driver is at rest: not live, but its voice is there.
  EXPECT_EQ(dump.rfind("{\"ok\":true,\"sound_info\":50335744,\"ident\":1752395091,\"live\":false,\"master_vol\":15,"
                       "\"reverb\":0,\"max_chans\":1,\"pcm_freq\":13379,\"spv\":224,\"channels\":[{\"ch\":0,"
                       "\"active\":true,\"status\":1,\"type\":0,\"vol_r\":255,\"vol_l\":128,",
                       0),
            0u)
      << dump;
  EXPECT_TRUE(contains(dump, "\"wav_region_ok\":true,\"wav_hdr_ok\":true,\"wav_size\":64,\"wav_loop\":0,\"loop\":true,"
                             "\"corrupt\":false}"))
      << dump;
  EXPECT_TRUE(contains(dump, "],\"any_corrupt\":false}")) << dump;
  // The child has to end by itself with code 0, so it is told to quit before the connection is
  // closed and its result collected.
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
  client.close();
  const test::ProcessResult r = test::finish_process(pid, dir.path().string());
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
}  // namespace tessel
