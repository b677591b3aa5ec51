/*
 * Checks how an image file is verified and how it is chosen. verify_image loads one file and
 * compares its size and digests with an ImageSpec; resolve_image takes a requested path, or else
 * tries the path remembered in bios.cfg beside the program and then the dialog. The fixture
 * supplies a matching image and spec, and replaces the dialog with callbacks that count their
 * calls. A successful resolve can rewrite bios.cfg, so table rows that depend on its content set
 * it up again before each call.
 */
#include "session/image_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "machine/rom_identification.h"
#include "session_test_support.h"

namespace tessel {
namespace {

std::string sha1_of(const std::vector<uint8_t>& b) { return gba::sha1_hex(gba::sha1(b.data(), b.size())); }

// Shared state of the tests: a 16384-byte image, a spec that matches it, a program path whose
// folder holds bios.cfg, and the record of dialog calls.
class ImageResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    good.assign(16384, 0);
    // The product is cut to a byte, so the pattern repeats every 256 bytes; byte 37, for example,
    // is 259 - 256 = 3.
    for (size_t i = 0; i < good.size(); ++i) good[i] = static_cast<uint8_t>(i * 7);
    spec.label = "GBA BIOS";
    spec.config_name = "bios.cfg";
    spec.expected_size = 16384;
    // Taken from the image itself, so changing the pattern above needs no new digest.
    spec.expected_sha1 = sha1_of(good);
    // No program file is created here; the path serves to locate the folder for bios.cfg. That
    // folder must exist before a path can be remembered in it.
    argv0 = dir.file("bin/prog");
    std::filesystem::create_directories(dir.file("bin"));
  }
  // A dialog that hands out the given answers, then is cancelled; the titles it was shown with
  // are kept.
  ImagePicker picker(std::vector<std::string> answers) {
    // The answers are captured by copy and the lambda is mutable, so each call uses up its own
    // list. It also holds the fixture's pointer and must not outlive the test.
    return [this, answers](const ImageSpec& shown) mutable {
      ++picks;
      titles.push_back(shown.dialog_title);
      // An empty list means cancelled at once, so picker({}) also shows that a dialog was not
      // needed: had it been asked, the resolve would have failed.
      if (answers.empty()) return platform::FilePickResult{platform::FilePickOutcome::cancelled, {}};
      platform::FilePickResult r{platform::FilePickOutcome::chosen, answers.front()};
      answers.erase(answers.begin());
      return r;
    };
  }
  // Where no dialog can be shown.
  ImagePicker no_dialog() {
    // Calls are counted here as well, but titles are not recorded.
    return [this](const ImageSpec&) {
      ++picks;
      return platform::FilePickResult{platform::FilePickOutcome::unavailable, {}};
    };
  }
  test::ScratchDir dir;
  std::vector<uint8_t> good;
  ImageSpec spec;
  std::string argv0;
  int picks = 0;
  std::vector<std::string> titles;
};

TEST_F(ImageResolutionTest, VerifyReportsSizeDigestAndEmptyFiles) {
  test::write_bytes(dir.file("good.bin"), good);
  test::write_bytes(dir.file("short.bin"), std::vector<uint8_t>(16383, 1));
  test::write_bytes(dir.file("empty.bin"), {});
  std::vector<uint8_t> other = good;
  // Flipping one bit keeps the size right, so the file passes the size check and differs only in
  // its digests.
  other[0] ^= 1;
  test::write_bytes(dir.file("other.bin"), other);

  ImageLoad r = verify_image(dir.file("good.bin"), spec);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sha1, sha1_of(good));
  EXPECT_EQ(r.crc32, gba::crc32(good.data(), good.size()));
  EXPECT_TRUE(r.warning.empty());

  r = verify_image(dir.file("short.bin"), spec);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "GBA BIOS size mismatch: got 16383 bytes, expected 16384 bytes.");
  // A refused file hands back no bytes, so a caller cannot go on with a partial image.
  EXPECT_TRUE(r.bytes.empty());

  r = verify_image(dir.file("empty.bin"), spec);
  EXPECT_EQ(r.error, "read failed: " + dir.file("empty.bin"));

  r = verify_image(dir.file("missing.bin"), spec);
  EXPECT_EQ(r.error, "open failed: " + dir.file("missing.bin"));

  r = verify_image(dir.path().string(), spec);  // a directory
  EXPECT_FALSE(r.ok);

  r = verify_image(dir.file("other.bin"), spec);
  // Without strict, a digest mismatch is a warning on a successful load; the strict copy of the
  // spec below turns the same mismatch into an error.
  EXPECT_TRUE(r.ok);
  EXPECT_NE(r.warning.find("GBA BIOS hash mismatch:\n  SHA-1 got " + sha1_of(other) + "\n        expected " +
                           spec.expected_sha1 + "\n  CRC32 got "),
            std::string::npos)
      << r.warning;
  EXPECT_NE(r.warning.find("proceeding anyway."), std::string::npos);

  ImageSpec strict = spec;
  strict.strict = true;
  r = verify_image(dir.file("other.bin"), strict);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("GBA BIOS hash mismatch:", 0), 0u);

  // The expected digest is compared without regard to case, and an expected checksum of 0 asks for
  // no comparison.
  ImageSpec upper = spec;
  for (char& c : upper.expected_sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.expected_crc32 = 0;
  EXPECT_TRUE(verify_image(dir.file("good.bin"), upper).warning.empty());

  ImageSpec crc = spec;
  // With no expected SHA-1 only the checksum can mismatch. The message still gives both computed
  // values, but an "expected" line follows just the one that was compared.
  crc.expected_sha1.clear();
  crc.expected_crc32 = 0x12345678;
  r = verify_image(dir.file("good.bin"), crc);
  EXPECT_NE(r.warning.find("\n  CRC32 got " + crc32_hex(r.crc32) + "\n        expected 12345678"), std::string::npos);
  EXPECT_EQ(r.warning.find("SHA-1 got " + r.sha1 + "\n        expected"), std::string::npos);
}

TEST_F(ImageResolutionTest, FilesAboveTheLimitAreNotRead) {
  ImageSpec any = spec;
  // A size of 0 turns the exact-size check off, leaving max_size as the limit under test; 1001
  // bytes is one above it.
  any.expected_size = 0;
  any.max_size = 1000;
  test::write_bytes(dir.file("big.gba"), std::vector<uint8_t>(1001, 0));
  const ImageLoad r = verify_image(dir.file("big.gba"), any);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("1001 bytes"), std::string::npos) << r.error;
}

TEST_F(ImageResolutionTest, RequestedPathIsRememberedAndFoundAgain) {
  test::write_bytes(dir.file("good.bin"), good);
  ImageLoad r = resolve_image(dir.file("good.bin"), spec, argv0, picker({}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(picks, 0);
  EXPECT_EQ(test::read_file(dir.file("bin/bios.cfg")), dir.file("good.bin") + "\n");
  // An empty request falls back to the path that the call above stored.
  r = resolve_image("", spec, argv0, picker({}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, dir.file("good.bin"));
  EXPECT_EQ(picks, 0);
}

TEST_F(ImageResolutionTest, RememberedPathWithCrLfOrBlankLines) {
  test::write_bytes(dir.file("good.bin"), good);
  // The line ending must not become part of the path: a leftover '\r' would name a different file.
  // A last line with no newline at all is accepted too.
  for (const std::string& tail : {std::string("\r\n"), std::string("\n\n\n"), std::string("")}) {
    test::write_file(dir.file("bin/bios.cfg"), dir.file("good.bin") + tail);
    const ImageLoad r = resolve_image("", spec, argv0, picker({}));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, dir.file("good.bin"));
  }
}

TEST_F(ImageResolutionTest, WrongSizeInTheDialogIsShownAndTheDialogRepeats) {
  test::write_bytes(dir.file("short.bin"), std::vector<uint8_t>(16383, 1));
  test::write_bytes(dir.file("good.bin"), good);
  testing::internal::CaptureStderr();
  const ImageLoad r = resolve_image("", spec, argv0, picker({dir.file("short.bin"), dir.file("good.bin")}));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  // The first pick is one byte short, so its error is printed and the dialog is asked again; the
  // second pick ends the loop.
  EXPECT_EQ(picks, 2);
  EXPECT_NE(err.find("got 16383 bytes, expected 16384 bytes.\n\nPlease pick a different file."), std::string::npos)
      << err;
  // Only the accepted pick is remembered, not the refused one before it.
  EXPECT_EQ(test::read_file(dir.file("bin/bios.cfg")), dir.file("good.bin") + "\n");
}

// A named file is used or refused: never passed over for the remembered file or the dialog, and
// never remembered when refused.
TEST_F(ImageResolutionTest, RequestedFileIsUsedOrRefusedNeverPassedOver) {
  test::write_bytes(dir.file("good.bin"), good);
  test::write_bytes(dir.file("short.bin"), std::vector<uint8_t>(16383, 1));
  std::vector<uint8_t> other = good;
  other[0] ^= 1;
  test::write_bytes(dir.file("other.bin"), other);
  ImageSpec strict = spec;
  // Needed for the third row: without strict, the file with the wrong digest would be used with a
  // warning.
  strict.strict = true;
  strict.option = "--bios";
  struct Case {
    std::string requested;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("absent.bin"), "GBA BIOS: " + dir.file("absent.bin") + " does not exist. Check the path given with --bios."},
      {dir.file("short.bin"), dir.file("short.bin") + " cannot be used.\nGBA BIOS size mismatch: got 16383 bytes, "
                                                       "expected 16384 bytes.\nGive --bios the path of your own GBA BIOS dump."},
      {dir.file("other.bin"), dir.file("other.bin") + " cannot be used.\nGBA BIOS hash mismatch:\n  SHA-1 got " +
                                  sha1_of(other) + "\n        expected " + spec.expected_sha1 + "\n  CRC32 got " +
                                  crc32_hex(gba::crc32(other.data(), other.size())) +
                                  "\nGive --bios the path of your own GBA BIOS dump."},
  };
  for (const Case& c : cases) {
    // Both fallbacks would succeed here, since the remembered path and the dialog's answer name
    // the good image. A failure therefore shows that neither was tried.
    test::write_file(dir.file("bin/bios.cfg"), dir.file("good.bin") + "\n");
    const ImageLoad r = resolve_image(c.requested, strict, argv0, picker({dir.file("good.bin")}));
    EXPECT_FALSE(r.ok) << c.requested;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(picks, 0) << c.requested;
    EXPECT_EQ(test::read_file(dir.file("bin/bios.cfg")), dir.file("good.bin") + "\n");
  }
}

TEST_F(ImageResolutionTest, CancelledDialogIsTheOnlyFailureWithoutANamedFile) {
  const ImageLoad r = resolve_image("", spec, argv0, picker({}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "GBA BIOS: no file selected (dialog cancelled).");
  // One cancel ends the resolve; the dialog is repeated only after a file that cannot be used.
  EXPECT_EQ(picks, 1);
}

// A remembered path that names nothing, or a file that cannot be used, leads on to the dialog; when
// that gives nothing, the message names the remembered-path file and what it holds.
TEST_F(ImageResolutionTest, CancelledDialogNamesTheRememberedPathPassedOver) {
  test::write_bytes(dir.file("short.bin"), std::vector<uint8_t>(16383, 1));
  const std::string cfg = dir.file("bin/bios.cfg");
  // The message adds the working folder for a relative path, because what such a path names
  // depends on it. The absolute paths in the other rows get no such note.
  const std::string here = std::filesystem::current_path().string();
  const std::string cancelled = "GBA BIOS: no file selected (dialog cancelled).";
  struct Case {
    std::string held;  // the remembered-path file's text; empty: no file
    std::string error;
  };
  const Case cases[] = {
      {"build/default/fixtures/none.bin\n",
       cancelled + " The path remembered in " + cfg +
           ", \"build/default/fixtures/none.bin\", names nothing (a relative path is taken from the working "
           "folder, " + here + ")."},
      {dir.file("gone.bin") + "\r\n",
       cancelled + " The path remembered in " + cfg + ", \"" + dir.file("gone.bin") + "\", names nothing."},
      {dir.file("short.bin") + "\n",
       cancelled + " The path remembered in " + cfg + ", \"" + dir.file("short.bin") +
           "\", cannot be used: GBA BIOS size mismatch: got 16383 bytes, expected 16384 bytes."},
      {"", cancelled},
      {"\n", cancelled},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left; removing a file that does not exist is not an error. A
    // row with empty text then runs with no bios.cfg, while the "\n" row has one that holds no
    // path, and both give the plain message.
    std::filesystem::remove(cfg);
    if (!c.held.empty()) test::write_file(cfg, c.held);
    // The counter runs on through the whole test, so it is reset to count this row's dialog alone.
    picks = 0;
    const ImageLoad r = resolve_image("", spec, argv0, picker({}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(picks, 1) << c.held;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(test::read_file(cfg), c.held) << "the remembered path is left as it was";
  }
}

// Where no dialog can be shown, nothing was cancelled: the message names the remembered-path file
// and what it holds, and the option to pass instead.
TEST_F(ImageResolutionTest, WithoutADialogTheMessageSaysWhatToPassAndCancelsNothing) {
  test::write_bytes(dir.file("short.bin"), std::vector<uint8_t>(16383, 1));
  const std::string cfg = dir.file("bin/bios.cfg");
  spec.option = "--bios";
  // This hint comes last, after whatever is said about the remembered path.
  const std::string hint = " No file dialog is available here; pass --bios <path> on the command line.";
  struct Case {
    std::string held;  // empty: no file
    std::string error;
  };
  const Case cases[] = {
      {"", "GBA BIOS: no file given." + hint},
      {dir.file("gone.bin") + "\n", "GBA BIOS: no file given. The path remembered in " + cfg + ", \"" +
                                         dir.file("gone.bin") + "\", names nothing." + hint},
      {dir.file("short.bin") + "\n", "GBA BIOS: no file given. The path remembered in " + cfg + ", \"" +
                                          dir.file("short.bin") +
                                          "\", cannot be used: GBA BIOS size mismatch: got 16383 bytes, expected "
                                          "16384 bytes." + hint},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(cfg);
    if (!c.held.empty()) test::write_file(cfg, c.held);
    const ImageLoad r = resolve_image("", spec, argv0, no_dialog());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // With no option name the hint speaks of the path alone. bios.cfg still holds short.bin from the
  // last row, which is why the message names it.
  spec.option.clear();
  EXPECT_EQ(resolve_image("", spec, argv0, no_dialog()).error,
            "GBA BIOS: no file given. The path remembered in " + cfg + ", \"" + dir.file("short.bin") +
                "\", cannot be used: GBA BIOS size mismatch: got 16383 bytes, expected 16384 bytes. No file dialog "
                "is available here; pass the path on the command line.");
}

// A dialog opened because the remembered file is gone or unusable says so in its title.
TEST_F(ImageResolutionTest, TheDialogsTitleSaysWhyTheRememberedFileWasPassedOver) {
  test::write_bytes(dir.file("short.bin"), std::vector<uint8_t>(16383, 1));
  test::write_bytes(dir.file("good.bin"), good);
  const std::string cfg = dir.file("bin/bios.cfg");
  spec.dialog_title = "Select your GBA BIOS dump (gba_bios.bin)";
  struct Case {
    std::string held;
    std::string title;
  };
  // The last row gives its length explicitly because it holds a NUL byte, which would end a string
  // built from a plain literal.
  const Case cases[] = {
      {"", spec.dialog_title},
      {dir.file("gone.bin") + "\n", spec.dialog_title + " - the remembered file " + dir.file("gone.bin") +
                                         " is missing"},
      {dir.file("short.bin") + "\n", spec.dialog_title + " - the remembered file " + dir.file("short.bin") +
                                          " cannot be used"},
      {std::string("\xFF\x00\x1B[2J\n", 6), spec.dialog_title + " - bios.cfg is damaged"},
  };
  for (const Case& c : cases) {
    // Each row ends with the good image remembered, and that would satisfy the next row without a
    // dialog.
    std::filesystem::remove(cfg);
    if (!c.held.empty()) test::write_file(cfg, c.held);
    titles.clear();
    const ImageLoad r = resolve_image("", spec, argv0, picker({dir.file("good.bin")}));
    EXPECT_TRUE(r.ok) << r.error;
    // Exactly one title must be there before it is indexed; the good image is accepted at once, so
    // the dialog is shown a single time.
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], c.title);
    EXPECT_EQ(test::read_file(cfg), dir.file("good.bin") + "\n") << "the chosen file is remembered";
  }
}

// A remembered-path file whose line is no printable text is neither printed nor opened: the message
// says the file is damaged, with none of its bytes, and the file stays until a file is chosen.
TEST_F(ImageResolutionTest, ADamagedRememberedPathFileIsNamedNotPrinted) {
  test::write_bytes(dir.file("good.bin"), good);
  const std::string cfg = dir.file("bin/bios.cfg");
  spec.option = "--bios";
  const std::string damaged = cfg + " is damaged: it does not hold a path as text.";
  std::string random(64, '\0');
  // A fixed sequence rather than a random one, so a failure repeats: it starts 7, 158, 53. None of
  // the 64 bytes is a line feed, so all of them belong to one line.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 151 + 7) & 0xFF);
  // In the second text the part before the NUL names an existing image. A reader that stopped at
  // the NUL would open it, so the failure shows that the whole line is judged.
  const std::string helds[] = {
      random,
      dir.file("good.bin") + std::string("\0junk\n", 6),  // a NUL behind a good path
      "\x1B]0;owned\x07" + dir.file("good.bin") + "\n",  // terminal escapes
      dir.file("g\xC3ood.bin") + "\n",                    // not UTF-8
  };
  for (const std::string& held : helds) {
    test::write_file(cfg, held);
    ImageLoad r = resolve_image("", spec, argv0, no_dialog());
    EXPECT_FALSE(r.ok) << "a damaged line is not opened as a path";
    EXPECT_EQ(r.error, "GBA BIOS: no file given. " + damaged +
                           " No file dialog is available here; pass --bios <path> on the command line.");
    r = resolve_image("", spec, argv0, picker({}));
    EXPECT_EQ(r.error, "GBA BIOS: no file selected (dialog cancelled). " + damaged);
    // Compared after both failed calls, so neither the missing dialog nor the cancelled one
    // touches the damaged file.
    EXPECT_EQ(test::read_file(cfg), held);
  }
}

// A session handed its images by another neither reads nor writes the remembered paths.
TEST_F(ImageResolutionTest, WithoutRememberingNothingIsReadOrWritten) {
  test::write_bytes(dir.file("good.bin"), good);
  ImageSpec given = spec;
  given.remember = false;
  EXPECT_TRUE(resolve_image(dir.file("good.bin"), given, argv0, picker({})).ok);
  EXPECT_FALSE(std::filesystem::exists(dir.file("bin/bios.cfg")));
  // The remembered path is valid here, so the failure below can only mean that it was not read.
  // The single pick belongs to that second call, as the first one had a named file.
  test::write_file(dir.file("bin/bios.cfg"), dir.file("good.bin") + "\n");
  EXPECT_FALSE(resolve_image("", given, argv0, picker({})).ok);
  EXPECT_EQ(picks, 1);
}

// The remembered path goes through the durable writer, only when it changes; a failed write leaves
// the old file whole and is reported.
TEST_F(ImageResolutionTest, RememberedPathIsReplacedDurablyAndOnlyWhenItChanges) {
  const std::string cfg = dir.file("bin/bios.cfg");
  int writes = 0;
  FileWriteResult outcome = FileWriteResult::ok;
  SnapshotFileOps ops = default_snapshot_file_ops();
  // Copied before ops.write is replaced; calling ops.write from inside the new function would call
  // itself without end.
  const auto real_write = ops.write;
  ops.write = [&](const std::string& path, const uint8_t* data, size_t size) {
    ++writes;
    // outcome is captured by reference, so setting it later makes the next write fail without
    // touching the disk.
    return outcome == FileWriteResult::ok ? real_write(path, data, size) : outcome;
  };
  std::string error;
  EXPECT_TRUE(remember_image_path(cfg, "/images/a.bin", &error, ops)) << error;
  EXPECT_TRUE(remember_image_path(cfg, "/images/a.bin", &error, ops));
  EXPECT_EQ(writes, 1) << "an unchanged path is not written again";
  EXPECT_EQ(test::read_file(cfg), "/images/a.bin\n");

  struct Case {
    FileWriteResult write;
    std::string error;
  };
  for (const Case& c : {Case{FileWriteResult::write_failed, "cannot write " + cfg + ".tmp"},
                        Case{FileWriteResult::cannot_open, "cannot create " + cfg + ".tmp"}}) {
    outcome = c.write;
    // The path must differ from the stored one: an unchanged path returns true without a write,
    // and the failure would never be reached.
    EXPECT_FALSE(remember_image_path(cfg, "/images/b.bin", &error, ops));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(test::read_file(cfg), "/images/a.bin\n");
    EXPECT_FALSE(std::filesystem::exists(cfg + ".tmp"));
  }

  // Through the resolver, with a folder where the writer's temporary file goes: the image is used,
  // the failure is said, the old file stays.
  test::write_bytes(dir.file("good.bin"), good);
  // resolve_image is called here without the replaced file operations, so the failure has to be
  // caused on disk: a folder of that name keeps the temporary file from being created.
  std::filesystem::create_directories(cfg + ".tmp");
  testing::internal::CaptureStderr();
  const ImageLoad r = resolve_image(dir.file("good.bin"), spec, argv0, picker({}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_NE(err.find("[tessel:runtime] GBA BIOS: could not remember " + dir.file("good.bin") + " in " + cfg +
                     ": cannot create " + cfg + ".tmp\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(test::read_file(cfg), "/images/a.bin\n");
}

TEST_F(ImageResolutionTest, NonStrictMismatchIsReportedOnStderr) {
  std::vector<uint8_t> other = good;
  other[1] ^= 0x80;
  test::write_bytes(dir.file("other.bin"), other);
  testing::internal::CaptureStderr();
  // verify_image only returns the warning; this checks that the resolver prints it while still
  // accepting the image.
  const ImageLoad r = resolve_image(dir.file("other.bin"), spec, argv0, picker({}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok);
  EXPECT_NE(err.find("[tessel:runtime] GBA BIOS hash mismatch:"), std::string::npos) << err;
}

TEST_F(ImageResolutionTest, ProgramDirectory) {
  EXPECT_EQ(program_directory(""), ".");
  EXPECT_EQ(program_directory("prog"), ".");
  EXPECT_EQ(program_directory("/opt/x/prog"), "/opt/x");
  // The ".." is folded away in the text, so the result is the plain folder path. A bare program
  // name or an empty one gives ".".
  EXPECT_EQ(program_directory("/opt/x/../y/prog"), "/opt/y");
  // Padded with zeros to eight upper-case digits.
  EXPECT_EQ(crc32_hex(0xABC), "00000ABC");
}

}  // namespace
}  // namespace tessel
