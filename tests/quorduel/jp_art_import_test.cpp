// QuorImportJpSelectionArt on the fixture Japanese cartridge and the test BIOS: through the
// loaded module (a headless run of the cartridge up to its selector), and in this process for
// the checks that end before any session starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jp_fixture/jp_fixture_image.h"
#include "platform/digest.h"
#include "product/selection_art_pack.h"
#include "quorduel/art_import_support.h"
#include "quorduel/donor_image.h"
#include "quorduel/donor_reader.h"
#include "quorduel/jp_art_import.h"
#include "session/debug_client.h"
#include "session/process_runner.h"

namespace fs = std::filesystem;
using tessel::test::contains;

namespace {

#ifdef QUORDUEL_FIXTURE_MODULE
const std::string kModule = QUORDUEL_FIXTURE_MODULE;
const std::string kDriver = JP_MODULE_DRIVER;
const std::string kJpCart = JP_FIXTURE_CART;
#else
// Empty paths stand for a build without the fixture module; SetUp sees the empty kModule and skips
// the tests.
const std::string kModule, kDriver, kJpCart;
#endif
const std::string kBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";

// Reads at most 64 MiB and returns the digest as hex text, at the full length of the chosen
// algorithm.
std::string file_digest(const std::string& path, tessel::platform::DigestAlgorithm a) {
  const std::vector<uint8_t> bytes = quor::read_file_bytes(path, 64u << 20);
  return quor::digest_hex(bytes.data(), bytes.size(), a, tessel::platform::digest_length(a));
}

// rfind with position 0 can match only at the start of the name, so this is a prefix test. It
// finds both the .sav file and its .sav.tmp. The folder must exist, as the iterator throws
// otherwise.
bool temp_save_left(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(".asset-import-", 0) == 0) return true;
  }
  return false;
}

// Gives each test a scratch folder with its own copy of the cartridge, so that tests can link to
// it or aim a pack at it without touching the built fixture. The import helper runs the driver as
// a separate process and hands back its output: the result code is read from stdout and the
// messages from stderr.
class JpArtImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the copy, and GoogleTest then does not run the test body.
    if (kModule.empty() || !fs::exists(kModule) || !fs::exists(kJpCart)) GTEST_SKIP() << "fixture module not built";
    rom = dir.file("jp.gba");
    fs::copy_file(kJpCart, rom);
  }
  tessel::test::ProcessResult import(const std::string& jp, const std::string& bios, const std::string& pack) {
    return tessel::test::run_process(kDriver, {kDriver, kModule, "import", jp, bios, pack}, dir.path().string());
  }
  tessel::test::ScratchDir dir;
  std::string rom;
};

TEST_F(JpArtImportTest, WritesAPackTheLoaderAccepts) {
  const std::string pack = dir.file("assets/orvane-selection.bin");
  const auto r = import(rom, kBios, pack);
  // Asserted, because the later steps read the pack that only a successful import leaves behind.
  ASSERT_TRUE(contains(r.out, "result=0")) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "abort handler default")) << r.out;
  ASSERT_TRUE(fs::exists(pack));
  // The byte count comes from the file on disk, so the message is held against what was really
  // written.
  const std::string line =
      "Imported JP selection art locally: 91 images, " + std::to_string(fs::file_size(pack)) + " bytes\n";
  EXPECT_TRUE(contains(r.err, line)) << r.err;
  EXPECT_FALSE(temp_save_left(dir.path() / "assets"));

  // The identity is computed here from the cartridge copy and the fixture's roster grid, not read
  // back from the pack, so the loader compares the pack with an independent source.
  quor::SelectionArtIdentity expected;
  expected.rom_sha256 = file_digest(rom, tessel::platform::DigestAlgorithm::sha256);
  std::copy(std::begin(quor::fixture::kFixtureRosterGrid), std::end(quor::fixture::kFixtureRosterGrid),
            expected.roster_grid);
  quor::SelectionArtStore store;
  ASSERT_NO_THROW(quor::load_selection_art_pack(store, pack, expected));
  EXPECT_EQ(store.images.size(), 91u);
  // The background is the cartridge's selector screen: not one flat colour.
  const quor::SelectionImage& background = store.images.at(0);
  // Must stop the test on a wrong size: the loop below reads pixels[0], which an empty image does
  // not have.
  ASSERT_EQ(background.pixels.size(), 240u * 160u);
  bool varied = false;
  for (uint16_t p : background.pixels) varied = varied || p != background.pixels[0];
  EXPECT_TRUE(varied);
  // It is the screen the cartridge shows, captured at the right frame, pixel for pixel.
  quor::DonorRom donor(quor::read_file_bytes(rom, 64u << 20));
  // The expected picture is built in this process from the cartridge bytes and a prepared capture,
  // while the pack's picture came from the run in the driver.
  EXPECT_EQ(background.pixels, quor::build_select_background(donor, quor::fixture::make_selector_capture()).pixels);
}

// Inputs that are no regular file, or far larger than any image, are refused at once: nothing
// waits for a FIFO's writer, reads a device without end or holds a huge file in memory.
TEST_F(JpArtImportTest, InputsThatAreNoImageFileAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  {
    // The inner scope closes the empty file before it is resized.
    std::ofstream sparse(dir.file("huge.gba"), std::ios::binary);
  }
  fs::resize_file(dir.file("huge.gba"), 64ull << 30);  // sparse: 64 GiB of nothing on disk
  struct Case {
    std::string jp, bios, message;
  };
  // The huge file is a regular file, so it gets past the first check and is refused as the wrong
  // cartridge or BIOS. The FIFO, the device and the folder are refused as unreadable.
  const Case cases[] = {
      {dir.file("fifo"), kBios, "Cannot read an input file"},
      {"/dev/zero", kBios, "Cannot read an input file"},
      {rom, dir.file("fifo"), "Cannot read an input file"},
      {rom, "/dev/zero", "Cannot read an input file"},
      {dir.path().string(), kBios, "Cannot read an input file"},
      {dir.file("huge.gba"), kBios, "Select the supported Japanese Orvane cartridge"},
      {rom, dir.file("huge.gba"), "Select the supported extracted GBA BIOS"},
  };
  for (const Case& c : cases) {
    // Started without the import helper, because that one has no time limit and an import stuck on
    // a FIFO would hang the whole test program.
    const pid_t pid = tessel::test::start_process(kDriver, {kDriver, kModule, "import", c.jp, c.bios,
                                                            dir.file("assets/a.bin")},
                                                  dir.path().string());
    const auto r = tessel::test::finish_process_within(pid, dir.path().string(), 20000);
    // Ends the test at the first hang, since the output of a process that ran out of time says
    // nothing about its result.
    ASSERT_FALSE(r.timed_out) << c.jp << " / " << c.bios << ": the import did not return";
    EXPECT_TRUE(contains(r.out, "result=1")) << c.jp << " / " << c.bios << ": " << r.out;
    EXPECT_TRUE(contains(r.err, "Local JP art import: " + c.message + "\n")) << c.jp << " / " << c.bios << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.file("assets/a.bin")));
}

TEST_F(JpArtImportTest, RefusedInputsLeaveNoPack) {
  std::vector<uint8_t> flipped = quor::read_file_bytes(rom, 64u << 20);
  // One flipped bit keeps the size and nearly the whole content, so only a check over the full
  // content can notice it.
  flipped[0x1234] ^= 0x01;
  tessel::test::write_bytes(dir.file("flipped.gba"), flipped);
  // 16384 bytes is the size of a real GBA BIOS, so the size alone cannot give this file away.
  tessel::test::write_bytes(dir.file("other_bios.bin"), std::vector<uint8_t>(16384, 0x5A));
  fs::create_directories(dir.file("assets"));
  // A hard link has another path but is the same file, so comparing path strings would not show
  // that writing the pack would destroy the ROM.
  fs::create_hard_link(rom, dir.file("assets/linked.bin"));
  // The BIOS is copied first so that the link leads to the copy; an import that did overwrite it
  // would leave the shared test BIOS unharmed.
  fs::copy_file(kBios, dir.file("bios.bin"));
  fs::create_hard_link(dir.file("bios.bin"), dir.file("bios_link.bin"));
  struct Case {
    std::string jp, bios, pack, message;
  };
  const Case cases[] = {
      {dir.file("flipped.gba"), kBios, dir.file("assets/a.bin"), "Select the supported Japanese Orvane cartridge"},
      {dir.file("missing.gba"), kBios, dir.file("assets/a.bin"), "Cannot read an input file"},
      {rom, dir.file("other_bios.bin"), dir.file("assets/a.bin"), "Select the supported extracted GBA BIOS"},
      {rom, kBios, dir.file("assets/linked.bin"), "The asset cache must not overwrite your Japanese ROM"},
      {rom, dir.file("bios.bin"), dir.file("bios_link.bin"), "The asset cache must not overwrite your BIOS"},
  };
  for (const Case& c : cases) {
    const auto r = import(c.jp, c.bios, c.pack);
    EXPECT_TRUE(contains(r.out, "result=1")) << c.message << ": " << r.out;
    EXPECT_TRUE(contains(r.err, "Local JP art import: " + c.message + "\n")) << c.message << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.file("assets/a.bin")));
  EXPECT_EQ(fs::file_size(dir.file("assets/linked.bin")), fs::file_size(rom));
  EXPECT_FALSE(temp_save_left(dir.path() / "assets"));
}

// In this process: a leftover temporary save of this process id blocks the first call and is
// gone afterwards; those of ended processes are cleared as the import starts.
TEST_F(JpArtImportTest, LeftoverTemporarySaveIsRemoved) {
  quor::JpModuleIdentity identity;
  const std::string sha1 = file_digest(rom, tessel::platform::DigestAlgorithm::sha1);
  const std::string sha256 = file_digest(rom, tessel::platform::DigestAlgorithm::sha256);
  const std::string bios_sha1 = file_digest(kBios, tessel::platform::DigestAlgorithm::sha1);
  // The identity holds bare character pointers, so the three strings must be named variables that
  // live until the last import call.
  identity.jp_rom_sha1 = sha1.c_str();
  identity.jp_rom_sha256 = sha256.c_str();
  identity.bios_sha1 = bios_sha1.c_str();
  fs::create_directories(dir.file("assets"));
  const std::string pack = dir.file("assets/orvane-selection.bin");
  const std::string leftover = quor::import_save_path(pack);
  EXPECT_EQ(fs::path(leftover).filename().string(), ".asset-import-" + std::to_string(::getpid()) + ".sav");
  // The save's name contains the process id, which is why this test calls the import directly: a
  // driver process would have another id and would not meet this file.
  tessel::test::write_file(leftover, "stale");
  // Those of an import that was killed: its save and the save's temporary file.
  const std::string killed = dir.file("assets/.asset-import-" + std::to_string(tessel::test::ended_process_id()));
  tessel::test::write_file(killed + ".sav", "killed");
  tessel::test::write_file(killed + ".sav.tmp", "killed");
  testing::internal::CaptureStderr();
  EXPECT_EQ(quor::import_jp_selection_art(rom.c_str(), kBios.c_str(), pack.c_str(), identity), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(contains(err, "Local JP art import: Selector import cache is already in use\n")) << err;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(killed + ".sav"));
  EXPECT_FALSE(fs::exists(killed + ".sav.tmp"));
  EXPECT_FALSE(fs::exists(pack));
  // Reading the captured text ended the first capture, so the second call needs a new one.
  testing::internal::CaptureStderr();
  EXPECT_EQ(quor::import_jp_selection_art(nullptr, kBios.c_str(), pack.c_str(), identity), 1);
  EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "Local JP art import: Missing local game input paths"));
}

}  // namespace
