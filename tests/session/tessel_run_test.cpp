// Start-up, images, saves and option precedence through the tessel_run host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "damaged_states.h"
#include "machine/rom_identification.h"
#include "process_runner.h"
#include "session/debug_client.h"
#include "session/serving_child.h"
#include "session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Runs the host to its end with given options, environment and files, and checks exit code, the
// lines on its two output streams and the files it wrote. The fixture gives each test a scratch
// folder that is both the working folder and the place of the host's remembered paths, and builds
// command lines from images plus options. Many tests are tables of cases run through one loop.
// Tests of generated code use other hosts of the build tree through links and skip when those were
// not built. The last tests start a host with its debug server and drive it through a client.
const std::string kHost = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run";
const std::string kFixtures = TESSEL_FIXTURE_DIR;

// Digest of the file as it is now, so a start with images() matches whichever fixture was built;
// the refusal tests pass some other digest on purpose.
std::string file_sha1(const std::string& path) {
  const std::string bytes = test::slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// An empty part is found in any text, so an empty string in the tables below means that nothing is
// expected of that stream.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TesselRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kHost)) GTEST_SKIP() << "tessel_run not built at " << kHost;
    bios = kFixtures + "/test_bios.bin";
    if (!fs::exists(bios)) GTEST_SKIP() << "fixtures not built (arm-none-eabi toolchain missing?)";
    // Computed after the check that the file exists, once per test, since each command line of the
    // test needs it.
    bios_sha1 = file_sha1(bios);
    // The host keeps bios.cfg and rom.cfg beside argv[0]: run it through a link
    // in the scratch folder so every test has its own.
    host = dir.file("tessel_run");
    fs::create_symlink(kHost, host);
  }

  std::string cart(const std::string& name) { return kFixtures + "/" + name + ".gba"; }

  // Another host of the build tree, through a link in the scratch folder.
  std::string linked(const std::string& program) {
    const std::string link = dir.file(fs::path(program).filename().string());
    // symlink_status looks at the link itself, so a second call for the same program returns the
    // link already made; create_symlink would throw on the taken name. The link is named by the
    // file name alone, so two programs with equal names cannot both be used in one test.
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(program, link);
    return link;
  }

  // Each path goes with the digest of that same file, so these options get past the image checks
  // by themselves. Tests of a wrong or absent digest write the options out.
  std::vector<std::string> images(const std::string& rom) {
    return {"--bios", bios, "--bios-sha1", bios_sha1, "--rom", rom, "--rom-sha1", file_sha1(rom)};
  }

  test::ProcessResult run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // The link is also argv[0], which is where the host looks for its remembered paths. Callers
    // pass just the options.
    args.insert(args.begin(), host);
    return test::run_process(host, args, dir.path().string(), env);
  }

  // The irq cartridge's back-ends: its generated host, the bridge and forced interpretation.
  struct IrqHost {
    const char* name;
    std::string program;
    std::vector<std::string> env;
  };
  // The bridge and forced interpretation are the same program told apart by the environment alone.
  // The generated host is passed in because it is optional: callers check for it and skip before
  // they ask for this list.
  std::vector<IrqHost> irq_hosts(const std::string& generated_link) {
    return {{"generated code", generated_link, {"TESSEL_FORCE_INTERP"}},
            {"the bridge", host, {"TESSEL_FORCE_INTERP"}},
            {"forced interpretation", host, {"TESSEL_FORCE_INTERP=1"}}};
  }

  // Thirty frames of the irq cartridge on the test BIOS through a host, with more options.
  test::ProcessResult run_irq(const std::string& program, const std::vector<std::string>& options,
                              const std::vector<std::string>& env = {}) {
    // The program goes in front as argv[0] and the caller's options go last. Runs within one test
    // share g.sav, so a later run starts with the save an earlier one left.
    std::vector<std::string> a = images(cart("irq"));
    a.insert(a.begin(), program);
    a.insert(a.end(), {"--no-window", "--frames", "30", "--no-bios-hle", "--save", dir.file("g.sav")});
    a.insert(a.end(), options.begin(), options.end());
    return test::run_process(program, a, dir.path().string(), env);
  }

  test::ScratchDir dir;
  std::string host;
  std::string bios;
  std::string bios_sha1;
};

// Each row is one start that must end with the given exit code and put the message on stderr. Rows
// that name no image depend on nothing being remembered from the row before.
TEST_F(TesselRunTest, StartupRefusals) {
  const std::string small = dir.file("small.gba");
  test::write_bytes(small, std::vector<uint8_t>(100, 0));
  // One byte short of the 16384 a BIOS must have, so the size check is tried right at its edge.
  const std::string short_bios = dir.file("short_bios.bin");
  test::write_bytes(short_bios, std::vector<uint8_t>(16383, 0));
  // with_images: the sram cartridge and the test BIOS come first on the command line.
  struct Case {
    bool with_images;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string message;
  } cases[] = {
      {false, {"--bios", bios, "--bios-sha1", bios_sha1, "--no-window"},
       {},
       1,
       "[tessel:runtime] missing expected ROM SHA-1; refusing to launch (per-game TOML must set [rom].sha1)\n"},
      {false, {"--bios", bios, "--bios-sha1", bios_sha1, "--rom", small, "--rom-sha1", file_sha1(small), "--steps", "0"},
       {},
       1,
       "[tessel:runtime] invalid ROM size: 100 bytes\n"},
      {false, {"--steps", "12abc"}, {}, 1, "[tessel:runtime] invalid --steps value\n"},
      {false, {"-x"}, {}, 1, "[tessel:runtime] unknown argument -x\n"},
      {false, {"--tcp", "0"}, {}, 1, "[tessel:runtime] invalid --tcp value\n"},
      {false, {"--rom-crc32", "nothex"}, {}, 1, "[tessel:runtime] invalid --rom-crc32 value"},
      {false, {"--bios", short_bios, "--rom-sha1", "00"},
       {},
       1,
       "[tessel:runtime] BIOS resolution failed: " + short_bios +
           " cannot be used.\nGBA BIOS size mismatch: got 16383 bytes, expected 16384 bytes.\n"
           "Give --bios the path of your own GBA BIOS dump.\n"},
      {false, {"--bios", bios, "--bios-sha1", bios_sha1, "--rom", cart("alu"), "--rom-sha1",
        "0000000000000000000000000000000000000000", "--steps", "0"},
       {},
       1,
       "[tessel:runtime] ROM resolution failed: " + cart("alu") + " cannot be used.\ngame ROM hash mismatch:\n"
           "  SHA-1 got " + file_sha1(cart("alu")) + "\n        expected 0000000000000000000000000000000000000000\n"},
      {true, {"--internal-resolution", "2", "--steps", "0"}, {}, 1, "This game has not enabled higher internal resolution.\n"},
      {true, {"--steps", "0"},
       {"TESSEL_FORCE_INTERP=1", "TESSEL_STRICT_STATIC=1"},
       1,
       "force_interp=REJECTED strict static mode requires the generated native backend\n"},
      {true, {"--steps", "0"}, {"TESSEL_SAVE_TYPE=flash"}, 1,
       "[tessel:runtime] unknown TESSEL_SAVE_TYPE=\"flash\" (expected sram|eeprom|flash512|flash1m)\n"},
      // The default mode is windowed; a window that cannot be created ends the start.
      {true, {}, {"SDL_VIDEODRIVER=no_such_driver"}, 1, "host_window: "},
      {true, {"--load-state", "x.state", "--steps", "0"}, {}, 1, "[tessel:runtime] --load-state \"x.state\" failed: "},
      {true, {"--replay-diagnostic", "r", "--steps", "0"}, {}, 2,
       "[tessel:diagnostics] replay FAILED at frame 0: replay path must name a <stem>-NNNNNN.replay segment"},
  };
  for (Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.with_images) {
      const std::vector<std::string> base = images(cart("sram"));
      // The images go in front, so the row's own options come after them on the command line.
      args.insert(args.begin(), base.begin(), base.end());
    }
    // A row that reached its images could leave remembered paths, and a later row without --rom
    // would then find one and fail for another reason. Removing a file that is not there is no
    // error.
    fs::remove(dir.file("bios.cfg"));
    fs::remove(dir.file("rom.cfg"));
    const test::ProcessResult r = run(args, c.env);
    EXPECT_EQ(r.code, c.code) << c.message << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << "expected: " << c.message << "\nstderr: " << r.err;
  }
}

// With --steps 0 the host goes through its whole start and its closing lines without running the
// guest, which keeps this and the other start-up tests independent of the CPU back-end.
TEST_F(TesselRunTest, GoodRunPrintsItsLinesAndRemembersThePaths) {
  const std::string rom = cart("sram");
  const test::ProcessResult r = run(
      [&] {
        auto a = images(rom);
        a.insert(a.end(), {"--no-window", "--steps", "0"});
        return a;
      }());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "bios_loaded sha1=" + bios_sha1 + " size=16384\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "rom_loaded sha1=" + file_sha1(rom) + " size=")) << r.out;
  EXPECT_TRUE(contains(r.out, "code=TSRM")) << r.out;
  EXPECT_TRUE(contains(r.out, "save=SRAM")) << r.out;
  EXPECT_TRUE(contains(r.out, "bios_boot=LLE (real intro)\n")) << r.out;
  // Nothing was executed, so the program counter is still at the reset address, the start of the
  // BIOS.
  EXPECT_TRUE(contains(r.out, "final_pc=0x00000000")) << r.out;
  // The back-end line goes to stderr, while the image, boot and final lines go to stdout.
  EXPECT_TRUE(contains(r.err, "cpu_backend=static-recompiled\n")) << r.err;
  EXPECT_EQ(test::slurp(dir.file("bios.cfg")), bios + "\n");
  EXPECT_EQ(test::slurp(dir.file("rom.cfg")), rom + "\n");

  // The next start finds both images without the path options.
  const test::ProcessResult again =
      run({"--bios-sha1", bios_sha1, "--rom-sha1", file_sha1(rom), "--no-window", "--steps", "0", "--bios-hle"});
  // Only the paths are remembered: the digests had to be given again, and the images are still
  // checked against them.
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "bios_boot=HLE (intro skipped)\n")) << again.out;
  EXPECT_TRUE(contains(again.out, "bios_backend=")) << again.out;
}

// A named image is used or refused with one message that says what to do: never replaced by the
// remembered one, and a refused one is never remembered.
TEST_F(TesselRunTest, NamedImagesAreUsedOrRefusedNeverRememberedWhenRefused) {
  const std::string rom = cart("sram");
  // A good start first, so both paths are remembered and there is something a refused image could
  // wrongly be replaced with.
  ASSERT_EQ(run([&] {
              auto a = images(rom);
              a.insert(a.end(), {"--no-window", "--steps", "0"});
              return a;
            }())
                .code,
            0);
  const std::string noise = dir.file("noise.gba");
  // A fixed seed gives the same bytes on every run, as the standard defines the generator's
  // output.
  std::mt19937 rng(564);
  // Four MiB is an acceptable cartridge size, so the refusal comes from the digest and not from
  // the size check that the 100-byte image meets above.
  std::vector<uint8_t> bytes(4u << 20);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  test::write_bytes(noise, bytes);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bios", bios, "--bios-sha1", bios_sha1, "--rom", noise, "--rom-sha1", file_sha1(rom)},
       "[tessel:runtime] ROM resolution failed: " + noise + " cannot be used.\ngame ROM hash mismatch:\n  SHA-1 got " +
           file_sha1(noise) + "\n        expected " + file_sha1(rom) + "\n  CRC32 got "},
      {{"--bios", dir.file("absent.bin"), "--bios-sha1", bios_sha1, "--rom", rom, "--rom-sha1", file_sha1(rom)},
       "[tessel:runtime] BIOS resolution failed: GBA BIOS: " + dir.file("absent.bin") +
           " does not exist. Check the path given with --bios.\n"},
      {{"--bios", bios, "--bios-sha1", bios_sha1, "--rom", dir.file("absent.gba"), "--rom-sha1", file_sha1(rom)},
       "[tessel:runtime] ROM resolution failed: game ROM: " + dir.file("absent.gba") +
           " does not exist. Check the path given with --rom.\n"},
  };
  for (Case& c : cases) {
    c.args.insert(c.args.end(), {"--no-window", "--steps", "0"});
    const test::ProcessResult r = run(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << "expected: " << c.message << "\nstderr: " << r.err;
    // First and last occurrence being the same means the tag appears once; the check above has
    // already shown that it appears.
    EXPECT_EQ(r.err.find("[tessel:runtime]"), r.err.rfind("[tessel:runtime]")) << "one message: " << r.err;
    EXPECT_FALSE(contains(r.err, "proceeding anyway")) << r.err;
    // The text is shared by bios_loaded and rom_loaded. In the rows with a bad ROM the BIOS is
    // good, and still neither line may appear: nothing is announced until both images are
    // accepted.
    EXPECT_FALSE(contains(r.out, "loaded sha1=")) << r.out;
    // Both files must still hold the paths of the first, good start.
    EXPECT_EQ(test::slurp(dir.file("bios.cfg")), bios + "\n");
    EXPECT_EQ(test::slurp(dir.file("rom.cfg")), rom + "\n");
  }
}

// With no image named, a remembered path that names nothing or a remembered-path file that holds
// no text is said as it is: with no dialog here nothing was cancelled, and the option to pass is
// named; a dialog that opens says in its title why; no byte of a damaged file reaches the log.
TEST_F(TesselRunTest, RememberedPathsThatCannotBeUsedAreSaidAsTheyAre) {
  const std::string rom = cart("sram");
  const std::string gone = dir.file("gone/gba_bios.bin");
  // The length is given because the fifth byte is a NUL, at which the string would otherwise end.
  // The first four are the terminal sequence that clears the screen, which would act on a terminal
  // if it were logged raw.
  std::string damaged = std::string("\x1B[2J\x00", 5);
  std::mt19937 rng(75);
  for (int i = 0; i < 200; ++i) damaged.push_back(static_cast<char>(rng()));
  // A stand-in for zenity that keeps its arguments and is cancelled.
  const std::string bin = dir.file("bin");
  fs::create_directories(bin);
  // Writes each argument on a line of its own, so the title can be looked up as a whole line, and
  // exits with 1, which is how zenity reports a cancelled dialog.
  test::write_file(bin + "/zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                        dir.file("zenity.args") + "\nexit 1\n");
  fs::permissions(bin + "/zenity", fs::perms::owner_all);
  // The scratch folder comes first in PATH, so the script is found before an installed zenity.
  // DISPLAY is set so that the host takes a dialog to be possible; the script never opens a
  // display.
  const std::vector<std::string> with_dialog = {"DISPLAY=:0", "PATH=" + bin + ":/usr/bin:/bin"};
  struct Case {
    const char* name;
    std::string bios_cfg, rom_cfg;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
    std::string title;  // the dialog's, empty when none opens
  } cases[] = {
      {"bios.cfg names nothing", gone + "\n", rom + "\n", {"--bios-sha1", bios_sha1, "--rom-sha1", file_sha1(rom)}, {},
       "[tessel:runtime] BIOS resolution failed: GBA BIOS: no file given. The path remembered in " +
           dir.file("bios.cfg") + ", \"" + gone +
           "\", names nothing. No file dialog is available here; pass --bios <path> on the command line.\n",
       ""},
      {"rom.cfg is damaged", bios + "\n", damaged, {"--bios-sha1", bios_sha1, "--rom-sha1", file_sha1(rom)}, {},
       "[tessel:runtime] ROM resolution failed: game ROM: no file given. " + dir.file("rom.cfg") +
           " is damaged: it does not hold a path as text. No file dialog is available here; pass --rom <path> on "
           "the command line.\n",
       ""},
      {"a dialog for the missing file", gone + "\n", rom + "\n",
       {"--bios-sha1", bios_sha1, "--rom-sha1", file_sha1(rom)}, with_dialog,
       "[tessel:runtime] BIOS resolution failed: GBA BIOS: no file selected (dialog cancelled). The path "
       "remembered in " + dir.file("bios.cfg") + ", \"" + gone + "\", names nothing.\n",
       "--title=Select your GBA BIOS dump (gba_bios.bin) - the remembered file " + gone + " is missing"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written for each row, the good one too, so a row does not depend on what the
    // previous start left.
    test::write_file(dir.file("bios.cfg"), c.bios_cfg);
    test::write_file(dir.file("rom.cfg"), c.rom_cfg);
    // Cleared so that its presence afterwards means this row's start opened the dialog.
    fs::remove(dir.file("zenity.args"));
    c.args.insert(c.args.end(), {"--no-window", "--steps", "0"});
    const test::ProcessResult r = run(c.args, c.env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << "expected: " << c.message << "\nstderr: " << r.err;
    if (c.title.empty()) {
      // Without a dialog the message must not claim that one was cancelled, and the script must
      // not have been run at all.
      EXPECT_FALSE(contains(r.err, "dialog cancelled")) << r.err;
      EXPECT_FALSE(fs::exists(dir.file("zenity.args")));
    } else {
      const std::string shown = test::slurp(dir.file("zenity.args"));
      EXPECT_TRUE(contains(shown, c.title + "\n")) << shown;
    }
    for (char ch : r.err) {
      // The cast matters: where char is signed, bytes from 0x80 up are negative and would fail the
      // comparison although they are allowed here. Control characters other than the newline, and
      // 0x7F, are what must not appear.
      EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F)) << "a raw byte in: " << r.err;
    }
    // A refused start must not rewrite or clear the file, not even a damaged one.
    EXPECT_EQ(test::slurp(dir.file("rom.cfg")), c.rom_cfg) << "left as it was";
  }
}

// --quiet drops the start-up lines, but the back-end and final lines stay, since scripts that read
// a run's result need them.
TEST_F(TesselRunTest, QuietSuppressesStartupLines) {
  auto a = images(cart("alu"));
  a.insert(a.end(), {"--no-window", "--steps", "0", "--quiet"});
  const test::ProcessResult r = run(a);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "bios_loaded"));
  EXPECT_FALSE(contains(r.out, "bios_boot="));
  EXPECT_TRUE(contains(r.out, "scanline_backend="));
  EXPECT_TRUE(contains(r.out, "final_pc="));
}

// Each row writes one game.toml and gives the command line, exit code and expected text that go
// with it. No row passes --config: the host finds the file because the scratch folder is its
// working folder.
TEST_F(TesselRunTest, TomlAndCommandLinePrecedence) {
  const std::string alu = cart("alu");
  const std::string mem = cart("mem");
  struct Case {
    std::string toml;
    std::vector<std::string> args;
    int code;
    std::string out_part;
    std::string err_part;
  } cases[] = {
      // The TOML names the images and digests.
      {"[bios]\npath = \"" + bios + "\"\nsha1 = " + bios_sha1 + "\n[rom]\npath = \"" + alu + "\"\nsha1 = " +
           file_sha1(alu) + "\n",
       {"--no-window", "--steps", "0"}, 0, "rom_loaded sha1=" + file_sha1(alu), ""},
      // The command line's ROM and digest beat the TOML's.
      {"[bios]\npath = \"" + bios + "\"\nsha1 = " + bios_sha1 + "\n[rom]\npath = \"" + alu + "\"\nsha1 = " +
           file_sha1(alu) + "\n",
       {"--rom", mem, "--rom-sha1", file_sha1(mem), "--no-window", "--steps", "0"}, 0,
       "rom_loaded sha1=" + file_sha1(mem), ""},
      // A TOML digest that does not match refuses the cartridge.
      {"[bios]\npath = \"" + bios + "\"\nsha1 = " + bios_sha1 + "\n[rom]\npath = \"" + alu + "\"\nsha1 = " +
           std::string(40, 'a') + "\n",
       {"--no-window", "--steps", "0"}, 1, "", "game ROM hash mismatch:\n  SHA-1 got " + file_sha1(alu)},
      // "TBD" leaves the ROM digest empty.
      {"[bios]\npath = \"" + bios + "\"\nsha1 = " + bios_sha1 + "\n[rom]\nsha1 = TBD\n",
       {"--no-window", "--steps", "0"}, 1, "", "missing expected ROM SHA-1"},
      // The TOML's HLE switch, overridden by the command line.
      {"[bios]\nhle = true\n", [&] {
         // This TOML names no image, so the command line supplies both, and the HLE switch is all
         // that comes from the file.
         auto a = images(alu);
         a.insert(a.end(), {"--no-window", "--steps", "0"});
         return a;
       }(),
       0, "bios_boot=HLE (intro skipped)", ""},
      {"[bios]\nhle = true\n", [&] {
         auto a = images(alu);
         // The same file as the row above with one option more; the changed boot line shows that
         // the command line wins.
         a.insert(a.end(), {"--no-window", "--steps", "0", "--no-bios-hle"});
         return a;
       }(),
       0, "bios_boot=LLE (real intro)", ""},
      // A TOML save type replaces the detected one and says so.
      {"[save]\ntype = eeprom\nsize = 512\n", [&] {
         // The cartridge is detected as SRAM, so a configured EEPROM of 512 bytes is a real
         // conflict and must be reported with both types.
         auto a = images(cart("sram"));
         a.insert(a.end(), {"--no-window", "--steps", "0"});
         return a;
       }(),
       0, "save_config source=game-config type=EEPROM size=512 (detected=SRAM", ""},
      // A digest with its quote left open is said, naming the file and the line, before the images'
      // messages; the BIOS check then warns of the mismatch as before.
      {"[bios]\npath = \"" + bios + "\"\nsha1 = \"" + bios_sha1 + "\n[rom]\npath = \"" + alu + "\"\nsha1 = " +
           file_sha1(alu) + "\n",
       {"--no-window", "--steps", "0"}, 0, "rom_loaded sha1=" + file_sha1(alu),
       "[tessel:runtime] " + dir.file("game.toml") + " line 3: [bios].sha1 = \"" + bios_sha1 +
           ": the quote is never closed; expected 40 hexadecimal digits"},
      // TOML type and range errors end the start.
      {"[save]\ntype = flash\n", {"--no-window"}, 1, "", "[tessel:runtime] invalid [save].type value \"flash\" in "},
      {"[video]\ninternal_resolution = 20\n", {"--no-window"}, 1, "",
       "[tessel:runtime] video.internal_resolution must be from 1 through 16 (in " + dir.file("game.toml") +
           " line 2)\n"},
      {"[save]\nsize = 32k\n", {"--no-window"}, 1, "", "[tessel:runtime] invalid [save].size value in "},
  };
  for (Case& c : cases) {
    test::write_file(dir.file("game.toml"), c.toml);
    // The last three rows pass no images and still expect the configuration's own message: a bad
    // value has to end the start before the images are looked for.
    const test::ProcessResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.toml << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, c.out_part)) << c.toml << "\n" << r.out;
    EXPECT_TRUE(contains(r.err, c.err_part)) << c.toml << "\n" << r.err;
  }
  // A named configuration that does not exist is no error.
  fs::remove(dir.file("game.toml"));
  // game.toml is gone by now, so the images and digests must come from the command line for the
  // start to succeed.
  auto a = images(alu);
  a.insert(a.end(), {"--config", "absent.toml", "--no-window", "--steps", "0"});
  EXPECT_EQ(run(a).code, 0);
}

// 40000 bytes do not fit the 32768 of SRAM. Cutting the file down would lose data at the next
// flush, so the start is refused and the file must stay byte for byte as it was, with no temporary
// file beside it.
TEST_F(TesselRunTest, OversizedSaveFileIsRefusedAndUntouched) {
  const std::string save = dir.file("game.sav");
  const std::string content(40000, 'S');
  test::write_file(save, content);
  auto a = images(cart("sram"));
  a.insert(a.end(), {"--save", save, "--no-window", "--steps", "0"});
  const test::ProcessResult r = run(a);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "[tessel:runtime] save file too large: " + save +
                                  " (40000 bytes, SRAM is 32768 bytes)\n"))
      << r.err;
  EXPECT_EQ(test::slurp(save), content);
  EXPECT_FALSE(fs::exists(save + ".tmp"));
}

TEST_F(TesselRunTest, SaveFileBesideTheCartridgeIsLoaded) {
  // The cartridge is copied because the default save is named after it, x.gba giving x.sav in the
  // same folder; a save beside the shared fixture would affect other tests.
  const std::string rom = dir.file("games/x.gba");
  fs::create_directories(dir.file("games"));
  fs::copy_file(cart("sram"), rom);
  test::write_file(dir.file("games/x.sav"), std::string(100, 'x'));
  auto a = images(rom);
  a.insert(a.end(), {"--no-window", "--steps", "0"});
  const test::ProcessResult r = run(a);
  ASSERT_EQ(r.code, 0) << r.err;
  // A file shorter than the SRAM is accepted: 100 of 32768 bytes are read, while a larger one is
  // refused in the test above.
  EXPECT_TRUE(contains(r.out, "save_loaded path=\"" + dir.file("games/x.sav") + "\" size=100/32768\n")) << r.out;
}

TEST_F(TesselRunTest, ForcedInterpreterRunsTheSramCartridgeAndFlushesItsSave) {
  const std::string save = dir.file("sram.sav");
  auto a = images(cart("sram"));
  // Ninety frames leave room for the cartridge's early write and the 60 quiet frames that must
  // pass before the save goes to disk during the run.
  a.insert(a.end(), {"--save", save, "--no-window", "--frames", "90"});
  const test::ProcessResult r = run(a, {"TESSEL_FORCE_INTERP=1"});
  // Looked at before the exit code is asserted, so a host built without the interpreter skips the
  // test and any other failure still fails it.
  if (r.code != 0 && contains(r.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked yet";
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "cpu_backend=interpreter (TESSEL_FORCE_INTERP)\n")) << r.err;
  EXPECT_TRUE(contains(r.out, "force_interp=ENABLED\n")) << r.out;
  // Flushed once, 60 quiet frames after the write; the final flush finds it clean.
  const std::string line = "save_flushed path=\"" + save + "\" size=32768\n";
  // The second search starts one character after the first hit, so it finds nothing exactly when
  // the line was printed once.
  const size_t at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
  EXPECT_TRUE(contains(r.out, "bounded_run start_frame=0 end_frame=90 presented=0 view_width=240")) << r.out;
  EXPECT_EQ(fs::file_size(save), 32768u);
}

TEST_F(TesselRunTest, NoWindowAloneRunsOneHeadlessFrame) {
  auto a = images(cart("alu"));
  // Neither --frames nor --steps is given, so the host's own default bound applies: the run goes
  // from frame 0 to frame 1 and ends.
  a.push_back("--no-window");
  const test::ProcessResult r = run(a, {"TESSEL_FORCE_INTERP=1"});
  if (r.code != 0 && contains(r.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked yet";
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "bounded_run start_frame=0 end_frame=1 ")) << r.out;
}

TEST_F(TesselRunTest, StateAndImageFilesAtTheEndAndStateAtTheStart) {
  const std::string state = dir.file("final.gbas");
  auto a = images(cart("demo"));
  // With no step run this is the state at reset, which is why the load below reports pc 0 and
  // frame 0.
  a.insert(a.end(), {"--no-window", "--steps", "0", "--dump-state", state, "--dump-png", dir.file("f.png"),
                     "--dump-bmp", dir.file("f.bmp")});
  test::ProcessResult r = run(a);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(state));
  // A PNG file starts with the byte 0x89 and then the letters, hence the offset of 1; a BMP starts
  // with its two letters.
  EXPECT_EQ(test::slurp(dir.file("f.png")).substr(1, 3), "PNG");
  EXPECT_EQ(test::slurp(dir.file("f.bmp")).substr(0, 2), "BM");

  a = images(cart("demo"));
  a.insert(a.end(), {"--no-window", "--steps", "0", "--load-state", state});
  r = run(a);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "savestate_loaded path=\"" + state + "\" pc=0x00000000 frame=0\n")) << r.out;
  // The loaded state takes the place of a boot, so no line may say how the BIOS was started.
  EXPECT_FALSE(contains(r.out, "bios_boot=")) << r.out;

  // A state of another cartridge is refused before anything changes.
  a = images(cart("alu"));
  a.insert(a.end(), {"--no-window", "--steps", "0", "--load-state", state});
  r = run(a);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "[tessel:runtime] --load-state \"" + state + "\" failed: ")) << r.err;

  // A snapshot that cannot be written fails the session; an image only warns.
  a = images(cart("demo"));
  a.insert(a.end(), {"--no-window", "--steps", "0", "--dump-bmp", dir.file("missing/f.bmp")});
  r = run(a);
  // The exit code stays 0 although the image was not written; the failed state dump below must
  // give 1.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(contains(r.err, "[tessel:runtime] failed to write " + dir.file("missing/f.bmp") + "\n")) << r.err;
  a = images(cart("demo"));
  a.insert(a.end(), {"--no-window", "--steps", "0", "--dump-state", dir.file("missing/s.gbas")});
  r = run(a);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "Final diagnostic snapshot failed: ")) << r.err;
  // The failure ends the session before its closing line, so a script cannot take the run for a
  // finished one.
  EXPECT_FALSE(contains(r.out, "final_pc=")) << r.out;
}

// States that leave the guest no handler it can run: the IRQ handler pointer at 0x03007FFC
// set to 0xFFFFFFFF, or all of EWRAM and IWRAM filled with 0xFF. Interrupts then nest in the
// guest with nothing to stop them; through generated code, the bridge and forced
// interpretation the load refuses the state when its trial frames end in the runtime's fatal
// report, and otherwise the session ends on its own or with that report, never by a signal
// the runtime did not raise.
TEST_F(TesselRunTest, CraftedStatesEndTheSessionNeverByASignal) {
  const std::string generated = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_irq";
  if (!fs::exists(generated)) GTEST_SKIP() << "no generated host of the irq cartridge";
  const std::string generated_link = linked(generated);
  const std::string good = dir.file("good.gbas");
  // Thirty frames on the generated host give one good state, which is then crafted and loaded by
  // all three back-ends.
  test::ProcessResult r = run_irq(generated_link, {"--dump-state", good});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string bytes = test::slurp(good);
  const size_t bus = bytes.find("BUS0");
  ASSERT_NE(bus, std::string::npos);
  // The memories start eight bytes after the beginning of the tag, EWRAM with its 256 KiB first
  // and the 32 KiB of IWRAM straight after it.
  const size_t ewram = bus + 8, iwram = ewram + 0x40000;
  // Makes sure that the file holds both memories, so that the replacements below overwrite
  // existing bytes and do not run past its end.
  ASSERT_GE(bytes.size(), iwram + 0x8000);
  struct State {
    const char* name;
    size_t at;
    // IWRAM offset 0x7FFC is address 0x03007FFC, four bytes long. 0x48000 is 0x40000 plus 0x8000,
    // so the second state fills both memories in one stretch.
    size_t length;
  } states[] = {{"vector", iwram + 0x7FFC, 4}, {"filled", ewram, 0x48000}};
  for (const State& st : states) {
    std::string crafted = bytes;
    // The replacement is as long as what it replaces, so the file keeps its size and the parts
    // after it keep their offsets.
    crafted.replace(st.at, st.length, std::string(st.length, '\xFF'));
    const std::string path = dir.file(std::string(st.name) + ".gbas");
    test::write_bytes(path, std::vector<uint8_t>(crafted.begin(), crafted.end()));
    for (const IrqHost& h : irq_hosts(generated_link)) {
      SCOPED_TRACE(std::string(st.name) + " through " + h.name);
      r = run_irq(h.program, {"--load-state", path}, h.env);
      // No loaded line means the trial frames refused the state. That must be an orderly exit with
      // 1, and the checks for a started session below do not apply.
      if (!contains(r.out, "savestate_loaded path=")) {
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "snapshot: the state does not run: runtime_")) << r.err;
        continue;
      }
      // An exit code of 0 is fine: the thirty frames went by. Anything else must be the runtime's
      // own abort, reported as 128 plus the signal number, 134 for SIGABRT, and come with its
      // message.
      if (r.code != 0) {
        EXPECT_EQ(r.code, 128 + SIGABRT) << r.err;
        EXPECT_TRUE(contains(r.err, "runtime_arm: ")) << r.err;
      }
    }
  }
}

// A damaged state given to --load-state ends the run before it starts: the refusal's line and
// exit code 1, never a signal, through generated code, the bridge and forced interpretation.
TEST_F(TesselRunTest, DamagedLoadStateEndsTheRunWithItsRefusal) {
  const std::string generated = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_irq";
  if (!fs::exists(generated)) GTEST_SKIP() << "no generated host of the irq cartridge";
  const std::string generated_link = linked(generated);
  const std::string good = dir.file("good.gbas");
  test::ProcessResult r = run_irq(generated_link, {"--dump-state", good});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<test::DamagedState> states =
      test::damaged_states(test::slurp(good), fs::file_size(cart("irq")), true);
  // An empty list would make the loops below pass without a single load.
  ASSERT_FALSE(states.empty());
  for (const test::DamagedState& st : states) {
    // One file name serves all entries; each is written once and then given to the three
    // back-ends.
    const std::string path = dir.file("damaged.gbas");
    test::write_file(path, st.bytes);
    for (const IrqHost& h : irq_hosts(generated_link)) {
      SCOPED_TRACE(st.name + " through " + h.name);
      r = run_irq(h.program, {"--load-state", path}, h.env);
      EXPECT_EQ(r.code, 1) << r.err;
      // The refusal must follow "failed: " directly, so the file is turned down for the damage it
      // was given and not for some other reason found first.
      EXPECT_TRUE(contains(r.err, "[tessel:runtime] --load-state \"" + path + "\" failed: " + st.refusal)) << r.err;
      EXPECT_FALSE(contains(r.out, "savestate_loaded")) << r.out;
    }
  }
}

// The runtime raises no undefined-instruction exception: an undefined instruction whose
// condition holds ends the program with the fatal report, in every back-end at the same
// instruction, past one whose condition fails. Generated code has no code for either: the
// first is reached through the bridge.
TEST_F(TesselRunTest, AnUndefinedInstructionEndsEveryBackEndWithTheFatalReport) {
  const std::string generated = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_undefined";
  if (!fs::exists(generated)) GTEST_SKIP() << "no generated host of the undefined cartridge";
  struct Host {
    const char* name;
    std::string program;
    std::vector<std::string> env;
    // All three reports name the same pc, 0x080002C0. The bridged ones also tell where the bridge
    // took over: at 0x080000D0 in the cartridge when there is generated code up to there, and at 0
    // in the plain host, which bridges from reset.
    const char* report;
  } hosts[] = {{"generated code", linked(generated), {"TESSEL_FORCE_INTERP"},
                "runtime_arm: SELF-HEAL bridge hit interpreter Undefined at pc=0x080002C0 while bridging dispatch "
                "miss 0x080000D0."},
               {"the bridge", host, {"TESSEL_FORCE_INTERP"},
                "runtime_arm: SELF-HEAL bridge hit interpreter Undefined at pc=0x080002C0 while bridging dispatch "
                "miss 0x00000000."},
               {"forced interpretation", host, {"TESSEL_FORCE_INTERP=1"},
                "runtime_arm: FORCE-INTERP hit interpreter Undefined at pc=0x080002C0."}};
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.name);
    auto a = images(cart("undefined"));
    a.insert(a.begin(), h.program);
    // The real BIOS start is used, so the plain host's bridge begins at address 0, as its expected
    // report says.
    a.insert(a.end(), {"--no-window", "--frames", "5", "--no-bios-hle", "--save", dir.file("g.sav")});
    const test::ProcessResult r = test::run_process(h.program, a, dir.path().string(), h.env);
    EXPECT_EQ(r.code, 128 + SIGABRT) << r.err;
    EXPECT_TRUE(contains(r.err, h.report)) << r.err;
  }
}

TEST_F(TesselRunTest, CheatsAreReported) {
  auto a = images(cart("alu"));
  a.insert(a.end(), {"--no-window", "--steps", "0"});
  // Five entries, of which one counts: a 16-bit value at an even EWRAM address. The second is
  // empty, the third is a 16-bit value at an odd address, the fourth lies in cartridge ROM, and
  // the last has no fields and is named in a message.
  const test::ProcessResult r = run(a, {"TESSEL_CHEATS=2000000:16:BEEF;;3007FFF:16:1;8000000:8:1;word"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "[tessel:runtime] cheats=ENABLED count=1 (validation only)\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "[tessel:runtime] invalid cheat ignored: word\n")) << r.err;
}

TEST_F(TesselRunTest, WindowedBoundedRunPresentsItsFrames) {
  auto a = images(cart("demo"));
  // --uncapped lets the five frames run without waiting for real time, and the dummy SDL drivers
  // stand in for a display and a sound device.
  a.insert(a.end(), {"--window", "--frames", "5", "--uncapped"});
  const test::ProcessResult r =
      run(a, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "TESSEL_FORCE_INTERP=1"});
  if (r.code != 0 && contains(r.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked yet";
  if (r.code != 0 && contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver: " << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "bounded_window start_frame=0 end_frame=5 presented=5 view_width=240 uncapped=1"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "bios_loaded"));  // --window is quiet
  EXPECT_TRUE(contains(r.out, "frames_presented=5")) << r.out;
}

TEST_F(TesselRunTest, GeneratedCodePresentsInPlaceInsideTheGuest) {
  const std::string program = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_demo";
  if (!fs::exists(program)) GTEST_SKIP() << "no generated demo host built";
  const std::string host_link = linked(program);
  auto a = images(cart("demo"));
  a.insert(a.begin(), host_link);
  a.insert(a.end(), {"--window", "--frames", "20", "--uncapped"});
  // TESSEL_FORCE_INTERP is not set here, unlike in the other windowed tests: it would take the
  // guest away from the generated code that is being tested.
  const test::ProcessResult r =
      test::run_process(host_link, a, dir.path().string(), {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
  if (r.code != 0 && contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver: " << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "[tessel:runtime] present-in-place ON")) << r.err;
  EXPECT_TRUE(contains(r.out, "bounded_window start_frame=0 end_frame=20 presented=20")) << r.out;
  // The frames were presented from inside generated code: it never had to unwind per frame.
  EXPECT_TRUE(contains(r.out, " steps=1 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "self_heal_coverage=FULLY_STATIC")) << r.out;
}

// Starting at frame 2 with a count of 3, the dumps are frames 2, 3 and 4. The session must then
// stop at frame 4 although ten frames were asked for, and frame 5 must have no file.
TEST_F(TesselRunTest, NumberedFrameDumpsStopTheWindowedSessionAtTheirCount) {
  const std::string frames = dir.file("frames");
  fs::create_directories(frames);
  auto a = images(cart("demo"));
  a.insert(a.end(), {"--window", "--frames", "10", "--uncapped"});
  const test::ProcessResult r =
      run(a, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "TESSEL_FORCE_INTERP=1",
              "TESSEL_FRAMEDUMP_DIR=" + frames, "TESSEL_FRAMEDUMP_START=2", "TESSEL_FRAMEDUMP_COUNT=3"});
  if (r.code != 0 && contains(r.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked yet";
  if (r.code != 0 && contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver: " << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"f_000002.png", "f_000003.png", "f_000004.png"}) {
    EXPECT_TRUE(fs::exists(frames + "/" + name)) << name;
  }
  EXPECT_FALSE(fs::exists(frames + "/f_000005.png"));
  EXPECT_TRUE(contains(r.out, "end_frame=4 ")) << r.out;
}

// The public ROMs through hosts linked with their generated units (built by
// the generator's test setup): each reaches its idle loop with no miss.
TEST_F(TesselRunTest, PublicRomsReachTheirIdleLoopThroughGeneratedCode) {
  const std::string roms = std::string(TESSEL_TESTROMS_DIR) + "/gba-tests/";
  // Without the optional ROMs the build generates no hosts for them: nothing is missing.
  if (!fs::is_directory(roms)) GTEST_SKIP() << "public test ROMs absent: " << TESSEL_TESTROMS_DIR;
  struct Case {
    const char* host;
    const char* rom;
    const char* idle;
    const char* frames;
  } cases[] = {{"gbatests_arm", "arm/arm.gba", "0x08001ec4", "10"},
               {"gbatests_thumb", "thumb/thumb.gba", "0x08000aac", "10"},
               {"gbatests_memory", "memory/memory.gba", "0x080004c8", "10"},
               {"gbatests_save_sram", "save/sram.gba", "0x08000470", "120"},
               {"gbatests_save_none", "save/none.gba", "0x080002a8", "120"}};
  int ran = 0;
  for (const Case& c : cases) {
    const std::string program = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run_" + c.host;
    const std::string rom = roms + c.rom;
    // Each host is optional by itself, so a row that was not built is passed over, and ran counts
    // the ones that were.
    if (!fs::exists(program) || !fs::exists(rom)) continue;
    ++ran;
    const std::string host_link = linked(program);
    auto a = images(rom);
    a.insert(a.begin(), host_link);
    // The intro is skipped, so the few frames in the table are spent in the ROM itself.
    a.insert(a.end(), {"--no-window", "--frames", c.frames, "--bios-hle", "--save", dir.file("g.sav")});
    // The rows share one save path. A file left by the row before would be loaded and could change
    // what a save test finds.
    fs::remove(dir.file("g.sav"));
    const test::ProcessResult r = test::run_process(host_link, a, dir.path().string());
    EXPECT_EQ(r.code, 0) << c.rom << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, std::string("final_pc=") + c.idle + " ")) << c.rom << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "self_heal_coverage=FULLY_STATIC")) << c.rom << "\n" << r.out;
  }
  // Without this the test would pass with no ROM run.
  if (ran == 0) GTEST_SKIP() << "no generated public-ROM hosts built";
}

// A host started with its debug server on a port of its own: `flag` and the port are appended.
struct ServingHost {
  // Stays below 1 when the start failed; last then holds the output of the program that ended.
  pid_t pid = -1;
  uint16_t port = 0;
  test::ProcessResult last;
};
// args must already begin with the program name, which run() adds by itself but this does not.
// After a true result the caller owns the child: nothing here ends it, so a test has to send quit
// and then call finish_process with the pid.
bool start_serving(const std::string& host, std::vector<std::string> args, const char* flag,
                   const std::vector<std::string>& env, const std::string& cwd, test::DebugClient& client,
                   ServingHost* out) {
  args.insert(args.end(), {flag, "{port}"});
  const test::ServingPid s = test::start_serving_child(host, args, cwd, env, client, {}, &out->last);
  out->pid = s.pid;
  out->port = s.port;
  return s.pid > 0;
}

TEST_F(TesselRunTest, TcpDrivenSessionServesStepsAndQuits) {
  const std::string save = dir.file("tcp.sav");
  auto a = images(cart("sram"));
  a.insert(a.begin(), host);
  a.insert(a.end(), {"--save", save});
  test::DebugClient client;
  ServingHost served;
  if (!start_serving(host, a, "--tcp", {"TESSEL_FORCE_INTERP=1"}, dir.path().string(), client, &served)) {
    const test::ProcessResult& r = served.last;
    if (contains(r.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked yet";
    FAIL() << "no debug server\n" << r.err;
  }
  const pid_t pid = served.pid;
  const std::string idle = client.ask("{\"cmd\":\"run_status\"}");
  EXPECT_TRUE(contains(idle, "\"run\":\"paused\"")) << idle;
  EXPECT_TRUE(contains(idle, "\"parked\":true")) << idle;
  const std::string step = client.ask("{\"cmd\":\"step\"}");
  EXPECT_TRUE(contains(step, "\"ok\":true")) << step;
  const std::string frames = client.ask("{\"cmd\":\"run_frames\",\"n\":70}");
  EXPECT_TRUE(contains(frames, "\"ok\":true")) << frames;
  const std::string after = client.ask("{\"cmd\":\"run_status\"}");
  // Compares a prefix, so 70 and 71 both pass and the test does not depend on whether the single
  // step before run_frames counted as a frame.
  EXPECT_TRUE(contains(after, "\"frame\":7")) << after;
  // Flushed 60 quiet frames after the cartridge's write, while the tool drives the machine: the
  // file comes from the writer thread, which a loaded machine may run a little later.
  bool flushed = fs::exists(save);
  // Looks every 10 ms for up to a minute. A normal run leaves the loop at once, and the long limit
  // only matters on a heavily loaded machine.
  for (int waited = 0; !flushed && waited < 60000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flushed = fs::exists(save);
  }
  EXPECT_TRUE(flushed);
  client.ask("{\"cmd\":\"continue\"}");
  // step_inst needs a parked core, so the machine set running by continue is paused again first.
  client.ask("{\"cmd\":\"pause\"}");
  const std::string inst = client.ask("{\"cmd\":\"step_inst\"}");
  EXPECT_TRUE(contains(inst, "\"ok\":true")) << inst;
  client.ask("{\"cmd\":\"quit\"}");
  const test::ProcessResult r = test::finish_process(pid, dir.path().string());
  EXPECT_EQ(r.code, 0) << r.err;
  // Throws if the file never appeared, and the size shows that the whole SRAM was written.
  EXPECT_EQ(fs::file_size(save), 32768u);
}

TEST_F(TesselRunTest, WindowedObserveServerQueuesSavestatesToTheFrameBoundary) {
  auto a = images(cart("demo"));
  a.insert(a.begin(), host);
  // The state folder is the scratch folder itself, so observed.gbas can be looked for there after
  // the run.
  a.insert(a.end(), {"--window", "--frames", "400", "--uncapped", "--state-dir", dir.path().string()});
  test::DebugClient client;
  ServingHost served;
  if (!start_serving(host, a, "--tcp-observe", {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "TESSEL_FORCE_INTERP=1"},
                     dir.path().string(), client, &served)) {
    const test::ProcessResult& r = served.last;
    if (contains(r.err, "no self-heal path linked")) GTEST_SKIP() << "no forced interpreter linked yet";
    if (contains(r.err, "host_window: SDL_")) GTEST_SKIP() << "no dummy video driver";
    FAIL() << "no observe server\n" << r.err;
  }
  const pid_t pid = served.pid;
  const uint16_t port = served.port;
  const std::string status = client.ask("{\"cmd\":\"run_status\"}");
  EXPECT_TRUE(contains(status, "\"ok\":true")) << status;
  const std::string saved = client.ask("{\"cmd\":\"savestate_save\",\"path\":\"observed.gbas\"}");
  // The reply alone does not show that the state was written at a frame boundary; the host's own
  // line and the file, both checked after it has ended, do.
  EXPECT_TRUE(contains(saved, "\"ok\":true")) << saved;
  const std::string step = client.ask("{\"cmd\":\"step\"}");
  EXPECT_TRUE(contains(step, "\"ok\":false")) << step;  // observing only
  client.ask("{\"cmd\":\"quit\"}");
  const test::ProcessResult r = test::finish_process(pid, dir.path().string());
  EXPECT_EQ(r.code, 0) << r.err;
  // The port in the host's line must be the one the client was connected to.
  EXPECT_TRUE(contains(r.err, "windowed observe TCP on 127.0.0.1:" + std::to_string(port))) << r.err;
  EXPECT_TRUE(contains(r.out, "observer_savestate_saved path=\"")) << r.out;
  EXPECT_TRUE(fs::exists(dir.file("observed.gbas")));
}

TEST_F(TesselRunTest, TcpServerThatCannotListenStillFlushesAndFails) {
  // Hold a port so the host cannot listen on it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, and getsockname reads it back so that it can
  // be given to the host.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening, and not just bound, so the port is fully taken while the host tries it; the socket
  // is closed only after the host has ended.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  auto a = images(cart("alu"));
  a.insert(a.end(), {"--tcp", std::to_string(ntohs(addr.sin_port))});
  const test::ProcessResult r = run(a);
  ::close(holder);
  // A debug server that cannot listen must be reported through the exit code: a driven session
  // that no client can reach has not succeeded.
  EXPECT_EQ(r.code, 1) << r.err;
}

}  // namespace
}  // namespace tessel
