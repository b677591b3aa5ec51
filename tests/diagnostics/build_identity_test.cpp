// Build identifier, executable fingerprint and the replay-capture setting.
#include "diagnostics/build_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "diagnostics/replay_format.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::write_file;

TEST(BuildIdentity, TheBuildIdIsTheRevisionWithItsDirtyMarker) {
  const std::string id = diagnostics_build_id();
  // The anchors make the whole text count: twelve lower-case hex digits may carry "-dirty", but
  // "unknown" must stand alone.
  EXPECT_TRUE(std::regex_match(id, std::regex("^([0-9a-f]{12}(-dirty)?|unknown)$"))) << id;
}

TEST(BuildIdentity, FingerprintsHashWholeFilesOrSayUnknown) {
  ScratchDir dir;
  write_file(dir.file("empty"), "");
  // The 5 bytes beyond 3 MiB leave an odd tail, so a reader that works in blocks must also hash a
  // short last one.
  std::string big(3 * 1048576 + 5, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once, zero bytes included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  write_file(dir.file("big"), big);
  EXPECT_EQ(hash_file_fingerprint(dir.file("empty")), "b8cb396de59eab6a");
  EXPECT_EQ(hash_file_fingerprint(dir.file("big")), hash_text(stream_hash64(big.data(), big.size())));
  EXPECT_EQ(hash_file_fingerprint(dir.file("missing")), "unknown");
  EXPECT_EQ(hash_file_fingerprint(fs::path()), "unknown");
  EXPECT_EQ(hash_file_fingerprint(dir.path()), "unknown") << "a folder reads with an error";
}

TEST(BuildIdentity, TheBuildFingerprintIsThatOfTheRunningExecutable) {
  const fs::path exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(fs::exists(exe));
  // This ties the test to the name of its executable; renaming the build target makes it fail.
  EXPECT_EQ(exe.filename(), "test_diagnostics_build_identity");
  const std::string fingerprint = diagnostics_build_fingerprint();
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(fingerprint, hash_file_fingerprint(exe));
  EXPECT_EQ(diagnostics_build_fingerprint(), fingerprint);
}

TEST(BuildIdentity, ReplayCaptureSettingOfTheDiagnosticsSection) {
  // Only the exact value "0" switches capture off; "00", "off" and an empty value count as on. The
  // section name is case-sensitive, a missing closing bracket is tolerated, and the last
  // assignment wins. Where a setting should be found, the fallback is the opposite of the expected
  // result, so the fallback cannot pass for it.
  const struct {
    const char* text;
    bool fallback;
    bool expected;
  } cases[] = {
      {"[Diagnostics]\nreplay_capture=0\n", true, false},
      {"[Diagnostics]\nreplay_capture = 0 \r\n", true, false},
      {"[ Diagnostics ]\n\treplay_capture\t=0\n", true, false},
      {"[diagnostics]\nreplay_capture=0\n", true, true},
      {"[Diagnostics]\nreplay_capture=00\n", false, true},
      {"[Diagnostics]\nreplay_capture=off\n", false, true},
      {"[Diagnostics]\nreplay_capture=\n", false, true},
      {"replay_capture=1\n[Audio]\nreplay_capture=1\n", false, false},
      {"[Diagnostics]\nreplay_capture=1\nreplay_capture=0\n", true, false},
      {"[Diagnostics]\n; replay_capture=1\n# replay_capture=1\nreplay_capture\n", false, false},
      {"[Diagnostics\nreplay_capture=1", false, true},
      {"[Diagnostics]\nother=0\n", true, true},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    write_file(dir.file("config.ini"), c.text);
    EXPECT_EQ(diagnostics_replay_capture_setting(dir.file("config.ini"), c.fallback), c.expected) << c.text;
  }
  // Both fallbacks are tried, because one alone could not be told from a fixed answer.
  EXPECT_TRUE(diagnostics_replay_capture_setting(dir.file("missing.ini"), true));
  EXPECT_FALSE(diagnostics_replay_capture_setting(dir.file("missing.ini"), false));
}

TEST(BuildIdentity, TrimBlanks) {
  // Carriage returns count as blanks, which lets lines from CRLF files compare cleanly.
  EXPECT_EQ(trim_blanks(" \t a b \r"), "a b");
  EXPECT_EQ(trim_blanks(" \t\r "), "");
  EXPECT_EQ(trim_blanks(""), "");
  // A newline is not a blank, so it also shields whatever lies behind it.
  EXPECT_EQ(trim_blanks("\nx\n"), "\nx\n");
}

}  // namespace
}  // namespace tessel
