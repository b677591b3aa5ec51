/*
 * Checks how a cartridge's save medium is chosen, loaded from a file and written back. The first
 * tests call the pure parts directly: type names, the choice between ROM, configuration and
 * environment, the default path and the frame-count rule for flushing. The fixture tests then go
 * through a bus: a load configures its save hardware and fills it from the file, later writes set
 * the dirty flag, and a flush writes the bytes out and clears the flag. Refused or failed
 * operations must leave the user's file byte for byte as it was, so these tests also read the disk
 * afterwards.
 */
#include "session/battery_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "machine/gba_bus.h"
#include "session_test_support.h"
#include "unreadable_file.h"

namespace tessel {
namespace {

// Names match in any letter case but otherwise exactly: a trailing space is refused, and so is
// plain "flash", which doesn't say which of the two flash sizes is meant.
TEST(SaveConfigTest, TypeNames) {
  struct Case {
    const char* text;
    bool ok;
    gba::SaveType type;
  } cases[] = {{"sram", true, gba::SaveType::sram},          {"SRAM", true, gba::SaveType::sram},
               {"Flash512", true, gba::SaveType::flash64},   {"FLASH1M", true, gba::SaveType::flash128},
               {"eeprom", true, gba::SaveType::eeprom},      {"flash", false, {}},
               {"", false, {}},                              {"sram ", false, {}}};
  for (const Case& c : cases) {
    gba::SaveType t = gba::SaveType::unknown;
    EXPECT_EQ(parse_save_type_name(c.text, t), c.ok) << c.text;
    // Refused rows carry an empty type only to fill the struct, so there is nothing to compare for
    // them.
    if (c.ok) {
      EXPECT_EQ(t, c.type) << c.text;
    }
  }
  // These numbers are the values the next test expects in the resolved config's source field; a
  // number outside 0 to 2 gets a name too.
  EXPECT_STREQ(save_config_source_name(0), "rom-signature");
  EXPECT_STREQ(save_config_source_name(1), "game-config");
  EXPECT_STREQ(save_config_source_name(2), "environment");
  EXPECT_STREQ(save_config_source_name(9), "unknown");
}

// The environment wins over a configured type, which wins over the type detected in the ROM. The
// given flag belongs to the type, not the size: a size of 512 with no type given is still checked,
// here against the detected type. Size 0 asks for the type's default, so EEPROM (4) becomes 8192
// bytes, while an explicit 512 is kept. A null environment value means unset, but an empty one
// counts as set and is refused.
TEST(SaveConfigTest, ResolutionOrderAndSizes) {
  struct Case {
    gba::SaveType detected;
    uint32_t configured;
    bool given;
    uint64_t size;
    const char* env;
    bool ok;
    uint32_t type;
    uint64_t out_size;
    uint32_t source;
    const char* error;
  } cases[] = {
      {gba::SaveType::sram, 0, false, 0, nullptr, true, 1, 32768, 0, ""},
      {gba::SaveType::unknown, 0, false, 0, nullptr, true, 0, 0, 0, ""},
      {gba::SaveType::sram, 4, true, 512, nullptr, true, 4, 512, 1, ""},
      {gba::SaveType::sram, 4, true, 0, nullptr, true, 4, 8192, 1, ""},
      {gba::SaveType::sram, 0, false, 0, "FLASH1M", true, 3, 131072, 2, ""},
      {gba::SaveType::sram, 4, true, 0, "flash512", true, 2, 65536, 2, ""},
      {gba::SaveType::sram, 0, false, 0, "flash", false, 0, 0, 0,
       "unknown TESSEL_SAVE_TYPE=\"flash\" (expected sram|eeprom|flash512|flash1m)"},
      {gba::SaveType::sram, 0, false, 0, "", false, 0, 0, 0,
       "unknown TESSEL_SAVE_TYPE=\"\" (expected sram|eeprom|flash512|flash1m)"},
      {gba::SaveType::sram, 1, true, 512, nullptr, false, 0, 0, 0,
       "save size 512 is incompatible with SRAM (expected 32768)"},
      {gba::SaveType::sram, 4, true, 1024, nullptr, false, 0, 0, 0,
       "save size 1024 is incompatible with EEPROM (expected 512 or 8192)"},
      {gba::SaveType::unknown, 0, false, 512, nullptr, false, 0, 0, 0,
       "save size 512 is incompatible with unknown (expected 0)"},
      // A configured size stays and is checked against the environment's type.
      {gba::SaveType::sram, 1, true, 32768, "flash1m", false, 0, 0, 0,
       "save size 32768 is incompatible with Flash 128KB (1 Mbit) (expected 131072)"},
  };
  for (const Case& c : cases) {
    SaveConfig out;
    std::string error;
    const bool ok = resolve_save_config(c.detected, c.configured, c.given, c.size, c.env, out, &error);
    EXPECT_EQ(ok, c.ok) << error;
    // Compared on success as well: an accepted configuration must leave the message empty.
    EXPECT_EQ(error, c.error);
    if (ok) {
      EXPECT_EQ(out.type, c.type);
      EXPECT_EQ(out.size, c.out_size);
      EXPECT_EQ(out.source, c.source);
    }
  }
}

// An extension is replaced, and a name without one gets .sav appended.
TEST(SaveConfigTest, DefaultSavePath) {
  EXPECT_EQ(default_save_path("games/x.gba"), "games/x.sav");
  EXPECT_EQ(default_save_path("noext"), "noext.sav");
}

TEST(BatterySaveTrackerTest, FlushesSixtyFramesAfterTheLastChangeOrEverySixHundred) {
  // A single burst: frames 100..110 change the medium, then it stays quiet.
  BatterySaveTracker burst;
  uint64_t counter = 0;
  uint64_t flushed_at = 0;
  // The counter last moves at frame 110, so the 60 quiet frames end at 170. The loop stops at the
  // first due frame, which makes an early flush show up as a smaller number.
  for (uint64_t f = 100; f < 300 && flushed_at == 0; ++f) {
    if (f <= 110) ++counter;
    if (burst.due(f, true, counter)) flushed_at = f;
  }
  EXPECT_EQ(flushed_at, 170u);

  // Writes every frame: one flush per 600 frames.
  BatterySaveTracker busy;
  std::vector<uint64_t> flushes;
  // The counter differs on every frame, so the quiet period never completes and only the 600-frame
  // limit can trigger. Reporting the flush restarts that limit from the flush frame itself: 600,
  // then 1200, with 1800 beyond the loop.
  for (uint64_t f = 0; f < 1300; ++f) {
    if (busy.due(f, true, f)) {
      flushes.push_back(f);
      busy.flushed(f);
    }
  }
  EXPECT_EQ(flushes, (std::vector<uint64_t>{600, 1200}));

  // Clean media never flush, and tracking starts over once clean.
  BatterySaveTracker clean;
  // Dirty at frame 0, clean at 59, dirty again at 100: the wait counts from 100, so 159 is 59
  // frames and not yet due, while 160 is.
  EXPECT_FALSE(clean.due(0, true, 1));
  EXPECT_FALSE(clean.due(59, false, 1));
  EXPECT_FALSE(clean.due(100, true, 2));
  EXPECT_FALSE(clean.due(159, true, 2));
  EXPECT_TRUE(clean.due(160, true, 2));
}

class BatterySaveTest : public ::testing::Test {
 protected:
  void SetUp() override { bus = std::make_unique<gba::GbaBus>(); }
  // Stands in for ROM detection with just the two fields the loader's choice and its printed line
  // are checked on.
  gba::RomHeaderInfo header(gba::SaveType type) {
    gba::RomHeaderInfo h;
    h.save_type = type;
    h.signature = type == gba::SaveType::sram ? "SRAM_V113" : "";
    return h;
  }
  test::ScratchDir dir;
  std::unique_ptr<gba::GbaBus> bus;
  HostOptions options;
};

// Byte 99 is the last one from the file; from 100 on the medium keeps 0xFF, its erased value.
// Loading must not count as a change, or the next flush would rewrite a file the game never
// touched.
TEST_F(BatterySaveTest, LoadsAShortFileAndLeavesTheRestErased) {
  options.save_path = dir.file("game.sav");
  test::write_bytes(options.save_path, std::vector<uint8_t>(100, 0x42));
  ASSERT_TRUE(load_battery_save(*bus, header(gba::SaveType::sram), options, nullptr));
  const std::vector<uint8_t> bytes = bus->save.sram_bytes();
  ASSERT_EQ(bytes.size(), 32768u);
  EXPECT_EQ(bytes[99], 0x42);
  EXPECT_EQ(bytes[100], 0xFF);
  EXPECT_EQ(bytes[32767], 0xFF);
  EXPECT_EQ(bus->save.dirty, 0);
}

TEST_F(BatterySaveTest, TooLargeFilesAreRefusedAndLeftUntouched) {
  // The flash and EEPROM files are a single byte over the largest size of their type, 65536 and
  // 8192, so an off-by-one in the limit would be caught.
  struct Case {
    gba::SaveType type;
    size_t bytes;
  } cases[] = {{gba::SaveType::sram, 40000}, {gba::SaveType::flash64, 65537}, {gba::SaveType::eeprom, 8193}};
  for (const Case& c : cases) {
    auto fresh = std::make_unique<gba::GbaBus>();
    HostOptions o;
    o.save_path = dir.file("big.sav");
    const std::vector<uint8_t> content(c.bytes, 0x5A);
    test::write_bytes(o.save_path, content);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_battery_save(*fresh, header(c.type), o, nullptr));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[tessel:runtime] save file too large: " + o.save_path + " (" + std::to_string(c.bytes) +
                       " bytes, "),
              std::string::npos)
        << err;
    EXPECT_EQ(test::read_file(o.save_path), std::string(content.begin(), content.end()));
  }
}

// A save that is not a file the session can read, or larger than its medium, is refused at once
// (a FIFO is never opened), left as it is, and the refusal says what it is.
TEST_F(BatterySaveTest, SaveFilesItCannotLoadAreNamedAndLeftAsTheyAre) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. An ASSERT inside one
    // returns from the lambda only, so the lstat check after the call is what ends the test if
    // nothing was created.
    void (*arrange)(const std::string& path);
    std::string what;
    std::string logged;  // after the path
  };
  const Case cases[] = {
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/inside"); }, "is a folder",
       " is a folder"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO (a named pipe)",
       " is a FIFO (a named pipe)"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "links to a device", " links to a device"},
      {"link to nothing", [](const std::string& p) { ASSERT_EQ(::symlink((p + ".gone").c_str(), p.c_str()), 0); },
       "is a link to nothing", " is a link to nothing"},
      {"oversized", [](const std::string& p) { test::write_bytes(p, std::vector<uint8_t>(40000, 0x5A)); },
       "is larger than the cartridge's SRAM (40000 bytes; it holds 32768)", " (40000 bytes, SRAM is 32768 bytes)"},
  };
  for (const Case& c : cases) {
    // Each case needs its own folder, because all of them create the same file name.
    test::ScratchDir folder;
    auto fresh = std::make_unique<gba::GbaBus>();
    HostOptions o;
    o.save_path = folder.file("game.sav");
    c.arrange(o.save_path);
    struct stat before {};
    // lstat looks at the link itself. A following stat would describe the device behind one link
    // and fail on the link to nothing.
    ASSERT_EQ(::lstat(o.save_path.c_str(), &before), 0) << c.name;
    SaveFileRefusal refusal;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_battery_save(*fresh, header(gba::SaveType::sram), o, nullptr, nullptr, &refusal)) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusal.path, o.save_path) << c.name;
    EXPECT_EQ(refusal.what, c.what) << c.name;
    EXPECT_NE(err.find(o.save_path + c.logged + "\n"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("could not stat"), std::string::npos) << err;
    struct stat after {};
    ASSERT_EQ(::lstat(o.save_path.c_str(), &after), 0) << c.name;
    // The mode includes the file type, so this also proves that a FIFO, folder or link is still
    // one and was not replaced by a regular file.
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
  }

  test::ScratchDir folder;
  const std::string path = folder.file("game.sav");
  test::write_file(path, "progress");
  const std::string answer = test::run_where_unreadable(path, folder.path().string(), [&] {
    auto fresh = std::make_unique<gba::GbaBus>();
    HostOptions o;
    o.save_path = path;
    SaveFileRefusal refusal;
    const bool loaded = load_battery_save(*fresh, header(gba::SaveType::sram), o, nullptr, nullptr, &refusal);
    // Folding the result and the reason into one string lets a single comparison cover both.
    return (loaded ? std::string("loaded") : "refused: " + refusal.what);
  });
  EXPECT_EQ(answer, "refused: cannot be read (Permission denied)");
  EXPECT_EQ(test::read_file(path), "progress");
}

// An EEPROM configured as 512 bytes takes the size of an 8192-byte file instead of refusing it as
// too large, since both are valid EEPROM sizes.
TEST_F(BatterySaveTest, EightKilobyteFileGrowsASmallEeprom) {
  options.save_path = dir.file("e.sav");
  options.save_type = 4;
  options.save_type_given = 1;
  options.save_size = 512;
  test::write_bytes(options.save_path, std::vector<uint8_t>(8192, 0x11));
  ASSERT_TRUE(load_battery_save(*bus, header(gba::SaveType::unknown), options, nullptr));
  EXPECT_EQ(bus->save.eeprom_size, 8192u);
  EXPECT_EQ(bus->save.eeprom_bytes().size(), 8192u);
}

// Having no save hardware is a success, not a failure. No default path is derived either, and a
// flush then reports 0, nothing to write.
TEST_F(BatterySaveTest, UnknownTypeAttachesNothingAndReadsNoFile) {
  options.rom_path = dir.file("x.gba");
  ASSERT_TRUE(load_battery_save(*bus, header(gba::SaveType::unknown), options, nullptr));
  EXPECT_EQ(bus->save.sram_present | bus->save.flash_present | bus->save.eeprom_present, 0);
  EXPECT_TRUE(options.save_path.empty());
  std::string error;
  EXPECT_EQ(flush_battery_save(*bus, options, error), 0);
}

// The environment's type is attached although the header says SRAM, and the line names both. With
// no save path set, the loader derives it from the ROM path and stores it in the options.
TEST_F(BatterySaveTest, SaveConfigLineEvenWhenQuiet) {
  options.quiet = 1;
  options.rom_path = dir.file("games/x.gba");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(load_battery_save(*bus, header(gba::SaveType::sram), options, "FLASH1M"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("save_config source=environment type=Flash 128KB (1 Mbit) size=131072 (detected=SRAM "
                     "signature=\"SRAM_V113\" @ 0x000000)"),
            std::string::npos)
      << out;
  EXPECT_EQ(options.save_path, dir.file("games/x.sav"));
  EXPECT_EQ(bus->save.flash_size, 131072u);
}

TEST_F(BatterySaveTest, FlushWritesThroughTmpAndPrintsTheLine) {
  options.save_path = dir.file("nested/dir/game.sav");
  bus->save.configure_sram(32768);
  bus->save.sram_write(5, 0x77);
  ASSERT_EQ(bus->save.dirty, 1);
  std::string error;
  testing::internal::CaptureStdout();
  // A flush returns 1 when it wrote the file, 0 when there was nothing to do and 2 when it failed.
  // The nested folders are not made beforehand; the flush creates them.
  EXPECT_EQ(flush_battery_save(*bus, options, error), 1) << error;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "save_flushed path=\"" + options.save_path + "\" size=32768\n");
  EXPECT_EQ(bus->save.dirty, 0);
  const std::string file = test::read_file(options.save_path);
  ASSERT_EQ(file.size(), 32768u);
  EXPECT_EQ(static_cast<uint8_t>(file[5]), 0x77);
  EXPECT_FALSE(std::filesystem::exists(options.save_path + ".tmp"));
  EXPECT_EQ(flush_battery_save(*bus, options, error), 0);  // clean now
}

TEST_F(BatterySaveTest, ShrinkKeepsTheFirstLongerFileAsBackup) {
  options.save_path = dir.file("shrink.sav");
  options.quiet = 1;
  const std::vector<uint8_t> original(131072, 0xA1);
  test::write_bytes(options.save_path, original);
  bus->save.configure_flash(65536);
  // Set by hand because no write is made here, and a flush skips a clean medium.
  bus->save.dirty = 1;
  std::string error;
  ASSERT_EQ(flush_battery_save(*bus, options, error), 1) << error;
  const std::string backup = options.save_path + ".prev-size.bak";
  EXPECT_EQ(test::read_file(backup), std::string(original.begin(), original.end()));
  EXPECT_EQ(test::read_file(options.save_path).size(), 65536u);

  // A second shrink keeps the first backup.
  auto small = std::make_unique<gba::GbaBus>();
  small->save.configure_sram(32768);
  small->save.dirty = 1;
  ASSERT_EQ(flush_battery_save(*small, options, error), 1) << error;
  EXPECT_EQ(test::read_file(backup).size(), 131072u);
  EXPECT_EQ(test::read_file(options.save_path).size(), 32768u);
}

TEST_F(BatterySaveTest, FailedBackupLeavesTheSaveUntouchedAndDirty) {
  // Root ignores folder permissions, so the backup would succeed and the failure could not be
  // provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  const std::string folder = dir.file("locked");
  std::filesystem::create_directories(folder);
  options.save_path = folder + "/game.sav";
  const std::vector<uint8_t> original(65536, 0x3C);
  test::write_bytes(options.save_path, original);
  ::chmod(folder.c_str(), 0555);
  // 32768 bytes is shorter than the 65536 on disk, so a backup is required first, and the
  // read-only folder prevents creating it.
  bus->save.configure_sram(32768);
  bus->save.dirty = 1;
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_EQ(flush_battery_save(*bus, options, error), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  ::chmod(folder.c_str(), 0755);
  EXPECT_NE(err.find("save not written: could not back up " + options.save_path + " before shrinking it"),
            std::string::npos)
      << err;
  EXPECT_EQ(test::read_file(options.save_path), std::string(original.begin(), original.end()));
  // Staying dirty keeps the progress pending, so a later flush can try again.
  EXPECT_EQ(bus->save.dirty, 1);
}

TEST_F(BatterySaveTest, WriteSaveFileErrors) {
  std::string error;
  const std::string blocker = dir.file("blocker");
  test::write_file(blocker, "x");
  // A regular file sits where a folder is needed, so creating the directory must fail. Only the
  // start of the message is compared, as the rest is the system's own wording.
  EXPECT_FALSE(write_save_file(blocker + "/sub/game.sav", {1, 2}, &error));
  EXPECT_EQ(error.rfind("could not create save directory " + blocker + "/sub: ", 0), 0u) << error;
  // No bytes is a valid save: it succeeds and leaves an empty file.
  EXPECT_TRUE(write_save_file(dir.file("empty.sav"), {}, &error));
  EXPECT_EQ(test::read_file(dir.file("empty.sav")), "");
}

}  // namespace
}  // namespace tessel
