/*
 * Tests the text file that stores both players' key and gamepad bindings, and the step that puts
 * new bindings in force. Bindings go out through save_control_bindings, come back through
 * load_control_bindings, and same() compares the two ends, with defaults() as the starting point.
 * Loading skips a bad line and keeps that setting's default, while an unsupported version drops
 * the whole file. Saving goes through a .pending file beside the target, so the failure tests
 * check both that the old content survives and that no pending file is left. Key indexes used here
 * are 0 A, 1 B, 3 Start, 4 Right, 6 Up, 7 Down, 8 R and 9 L.
 */
#include "host/control_bindings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "host_test_support.h"
#include "unreadable_file.h"

namespace tessel {
namespace {

using test::ScratchDir;

// Compares field by field, so padding bytes cannot make equal bindings differ. A new binding field
// must be added here too, or the round-trip tests would pass while losing it.
bool same(const ControlBindings& a, const ControlBindings& b) {
  for (int p = 0; p < 2; ++p) {
    const PlayerBindings &x = a.players[p], &y = b.players[p];
    if (x.keyboard != y.keyboard || x.pad_slot != y.pad_slot) return false;
    for (int k = 0; k < kGbaKeyCount; ++k) {
      if (x.keys[k] != y.keys[k]) return false;
      for (int i = 0; i < 2; ++i) {
        if (x.pad[k][i].kind != y.pad[k][i].kind || x.pad[k][i].code != y.pad[k][i].code) return false;
      }
    }
  }
  return true;
}

ControlBindings defaults() {
  ControlBindings d;
  default_control_bindings(d);
  return d;
}

// The 65 lines are one version line plus 32 for each player: keyboard, pad, and three lines (key,
// pad1, pad2) for each of the ten keys. The damage test below relies on the same layout when it
// names lines by number.
TEST(ControlBindings, DefaultsRoundTripThroughA65LineFile) {
  ScratchDir dir;
  const std::string path = dir.file("controls.ini");
  // Starts non-empty to show that a successful save clears an old message.
  std::string error = "stale";
  ASSERT_TRUE(save_control_bindings(defaults(), path, error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(dir.exists("controls.ini.pending"));
  const std::string text = dir.read("controls.ini");
  std::istringstream lines(text);
  std::string first, line;
  std::getline(lines, first);
  EXPECT_EQ(first, "version 1");
  int count = 1;
  while (std::getline(lines, line)) ++count;
  EXPECT_EQ(count, 65);
  EXPECT_NE(text.find("p1.key.A 27\n"), std::string::npos);
  EXPECT_NE(text.find("p2.pad 1\n"), std::string::npos);
  EXPECT_NE(text.find("p1.pad2.Up 3 1\n"), std::string::npos);

  ControlBindings edited = defaults();
  // Slot -1 means no gamepad, and kind 2 with code 5 is the positive direction of axis 5. Both
  // differ from the defaults, so a load that merely fell back to defaults would fail the
  // comparison.
  edited.players[1].pad_slot = -1;
  edited.players[0].pad[9][1] = {2, 5};
  ASSERT_TRUE(save_control_bindings(edited, path, error));
  ControlBindings back;
  EXPECT_TRUE(load_control_bindings(back, path, &error));
  EXPECT_TRUE(same(back, edited));
}

// Each case loads one small text over the defaults. A value equal to the default after loading (27
// for A, 29 for B) therefore means the line was ignored.
TEST(ControlBindings, LoadingLineRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // loaded bindings as their argument.
    void (*expect)(const ControlBindings&);
  } cases[] = {
      {"empty file", "", true, [](const ControlBindings& b) { EXPECT_TRUE(same(b, defaults())); }},
      {"key binding", "p1.key.A 4\n", true, [](const ControlBindings& b) { EXPECT_EQ(b.players[0].keys[0], 4); }},
      {"names are case-sensitive", "p1.key.a 4\n", true,
       [](const ControlBindings& b) { EXPECT_EQ(b.players[0].keys[0], 27); }},
      {"no equals sign", "p1.key.A=4\n", true, [](const ControlBindings& b) { EXPECT_EQ(b.players[0].keys[0], 27); }},
      {"scancode out of range", "p1.key.B 512\n", true,
       [](const ControlBindings& b) { EXPECT_EQ(b.players[0].keys[1], 29); }},
      {"pad slot 2 ignored, -1 accepted", "p2.pad 2\np1.pad -1\n", true,
       [](const ControlBindings& b) {
         // Slots are 0, 1 or -1 for none; the refused 2 leaves player 2 on the default slot 1.
         EXPECT_EQ(b.players[1].pad_slot, 1);
         EXPECT_EQ(b.players[0].pad_slot, -1);
       }},
      {"pad inputs", "p1.pad1.Up 2 1\np1.pad1.Down 1 26\np1.pad2.L 0 0\np1.pad2.R 0 3\np2.pad1.A 3\n", true,
       [](const ControlBindings& b) {
         EXPECT_EQ(b.players[0].pad[6][0].kind, 2);
         EXPECT_EQ(b.players[0].pad[6][0].code, 1);
         EXPECT_EQ(b.players[0].pad[7][0].code, 12);  // button 26 does not exist
         // Kind 0 is a valid way to unbind an input, whatever code follows it, as the R line with
         // code 3 shows.
         EXPECT_EQ(b.players[0].pad[9][1].kind, 0);
         EXPECT_EQ(b.players[0].pad[8][1].kind, 0);
         EXPECT_EQ(b.players[1].pad[0][0].code, 0);  // missing code: line skipped
       }},
      {"keyboard without a number, comments, leading blanks", "p1.keyboard\n#p1.keyboard 0\n   p2.keyboard 0 trailing\n",
       true,
       [](const ControlBindings& b) {
         // A setting without its number changes nothing, and the line starting with # is not read
         // as a setting.
         EXPECT_TRUE(b.players[0].keyboard);
         // Blanks before the name are skipped, and the 0 still counts although text follows it.
         EXPECT_FALSE(b.players[1].keyboard);
       }},
      {"version 1 anywhere", "p1.key.A 4\nversion 1\n", true,
       [](const ControlBindings& b) { EXPECT_EQ(b.players[0].keys[0], 4); }},
      {"unsupported version", "p1.key.A 4\nversion 2\np1.key.B 5\n", false,
       [](const ControlBindings& b) { EXPECT_TRUE(same(b, defaults())); }},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("controls.ini", c.text);
    ControlBindings b;
    std::string error;
    EXPECT_EQ(load_control_bindings(b, dir.file("controls.ini"), &error), c.ok) << c.name;
    // The version case also expects plain defaults: the A binding read before the version line
    // must not survive the refusal.
    const std::string want_error = c.ok ? "" : "Unsupported controls file version; using defaults.";
    EXPECT_EQ(error, want_error) << c.name;
    c.expect(b);
  }
  ControlBindings b;
  // A missing file is reported as a failure, the error pointer may be null, and the caller still
  // ends up with usable defaults.
  EXPECT_FALSE(load_control_bindings(b, "/nonexistent/controls.ini", nullptr));
  EXPECT_TRUE(same(b, defaults()));
}

TEST(ControlBindings, SaveFailuresKeepThePreviousFile) {
  ScratchDir dir;
  std::string error;
  // The folder itself does not exist, so the save fails before there is anything to move into
  // place.
  EXPECT_FALSE(save_control_bindings(defaults(), dir.file("missing/controls.ini"), error));
  EXPECT_EQ(error, "Cannot write controller bindings in the launcher folder.");

  // A non-empty folder where the file should be: the move fails and nothing is replaced.
  ASSERT_EQ(mkdir(dir.file("controls.ini").c_str(), 0700), 0);
  dir.write("controls.ini/keep", "x");
  EXPECT_FALSE(save_control_bindings(defaults(), dir.file("controls.ini"), error));
  EXPECT_EQ(error, "Controller bindings could not replace the previous file.");
  EXPECT_FALSE(dir.exists("controls.ini.pending")) << "a failed replace leaves no pending file";

  // A full disk: the pending file's writes fail at the flush.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // GTEST_SKIP returns from the test, so everything from here on, the runtime checks included,
  // runs only where /dev/full is writable.
  dir.write("full.ini", "previous");
  // Opening the pending file follows this link, so the written bytes reach a device that answers
  // every write with "no space left".
  ASSERT_EQ(symlink("/dev/full", dir.file("full.ini.pending").c_str()), 0);
  EXPECT_FALSE(save_control_bindings(defaults(), dir.file("full.ini"), error));
  EXPECT_EQ(error, "Controller bindings could not be written completely.");
  EXPECT_FALSE(dir.exists("full.ini.pending")) << "a failed write leaves no pending file";
  EXPECT_EQ(dir.read("full.ini"), "previous");

  BindingsRuntime rt;
  // This path is still the folder made above, so the save inside apply_control_bindings must fail.
  // The bindings in force and the hold flags then have to stay untouched.
  rt.path = dir.file("controls.ini");
  ControlBindings edited = defaults();
  edited.players[0].keys[0] = 4;
  EXPECT_FALSE(apply_control_bindings(rt, edited, error));
  EXPECT_EQ(rt.current.players[0].keys[0], 27);
  EXPECT_FALSE(rt.hold[0]);

  rt.path = dir.file("ok.ini");
  // Presses recorded under the old bindings, here bits 0 and 1 for A and B. A successful apply
  // must drop them and hold both players, or a press made for the old layout would act under the
  // new one.
  rt.pressed[1] = 3;
  EXPECT_TRUE(apply_control_bindings(rt, edited, error));
  EXPECT_EQ(rt.current.players[0].keys[0], 4);
  EXPECT_TRUE(rt.hold[0] && rt.hold[1]);
  EXPECT_EQ(rt.pressed[1], 0);
}

// A damaged controls.ini: the bindings that could be read are used and the lines that could not
// are named; the next save keeps the file exactly as it was beside it before replacing it.
TEST(ControlBindings, ADamagedFileIsNamedAndKeptBesideItBeforeTheSave) {
  // The edits sit near the start, near the end and on the very last line, and none equals its
  // default, so each tells whether the part of the file around it was read.
  ControlBindings edited = defaults();
  edited.players[0].keys[0] = 4;          // p1.key.A, line 4
  edited.players[1].keys[9] = 7;          // p2.key.L, line 63
  edited.players[1].pad[9][1] = {2, 3};   // p2.pad2.L, line 65
  std::string text;
  {
    ScratchDir source;
    std::string error;
    ASSERT_TRUE(save_control_bindings(edited, source.file("controls.ini"), error));
    text = source.read("controls.ini");
  }
  ASSERT_EQ(text.substr(text.size() - 14), "p2.pad2.L 2 3\n");
  // A fixed seed gives the same junk on every run, so a failure can be repeated.
  std::mt19937 rng(75);
  auto random_bytes = [&](size_t n) {
    std::string r(n, '\0');
    for (char& c : r) c = static_cast<char>(rng());
    return r;
  };
  // The valid lines come first and fit well inside the 1048576 bytes that are read, so the
  // bindings survive while the rest is cut off and reported as the last entry.
  std::string junk_50mb = text;
  while (junk_50mb.size() < (50u << 20)) junk_50mb += random_bytes(1 << 16);
  std::string nul_bytes = text;
  nul_bytes.insert(text.find("p1.pad1.B"), std::string(12, '\0') + "\n");  // a line of its own: line 8
  nul_bytes.insert(nul_bytes.find("\n", nul_bytes.find("p1.key.B")), std::string(3, '\0'));  // after line 7's value
  std::string random = text;
  random.insert(text.find("p2.keyboard"), random_bytes(4096));  // from line 34
  // Dropping three characters removes the blank, the 3 and the newline, which leaves a kind
  // without a code.
  std::string cut = text.substr(0, text.size() - 3);  // "p2.pad2.L 2": its code is lost

  struct Case {
    const char* name;
    std::string bytes;
    std::string first_unread;
    bool p2_alternate_l;  // the last line was read
    // Left empty where the last entry is not worth predicting or there is only one; the check is
    // then skipped.
    std::string last_unread;
  };
  const Case cases[] = {
      {"50 MB: bindings, then junk", junk_50mb, "line 66 is not a setting", true,
       "only its first 1048576 bytes are read"},
      {"NUL bytes", nul_bytes, "line 7 (p1.key.B): text follows the value", true, "line 8 is not a setting"},
      {"random bytes", random, "line 34 is not a setting", true, ""},
      {"cut short", cut, "line 65 (p2.pad2.L): the input's code is missing", false, ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.file("controls.ini");
    dir.write("controls.ini", c.bytes);
    ControlBindings loaded;
    std::vector<std::string> unread;
    // Damage is not a failure: load still returns true and lists the trouble in unread.
    EXPECT_TRUE(load_control_bindings(loaded, path, nullptr, &unread)) << c.name;
    ASSERT_FALSE(unread.empty()) << c.name;
    EXPECT_EQ(unread[0], c.first_unread) << c.name;
    if (!c.last_unread.empty()) {
      EXPECT_EQ(unread.back(), c.last_unread) << c.name;
    }
    EXPECT_EQ(loaded.players[0].keys[0], 4) << c.name;
    EXPECT_EQ(loaded.players[1].keys[9], 7) << c.name;
    EXPECT_EQ(loaded.players[1].pad[9][1].kind, c.p2_alternate_l ? 2 : 0) << c.name;

    std::string error;
    ASSERT_TRUE(save_control_bindings(loaded, path, error)) << c.name << ": " << error;
    // Compares the whole file byte for byte, including the part beyond the read limit. EXPECT_TRUE
    // instead of EXPECT_EQ keeps a mismatch from printing 50 MB.
    EXPECT_TRUE(dir.read("controls.ini.bad") == c.bytes) << c.name << ": the file as it was";
    ControlBindings back;
    // unread still holds the entries of the first load, so this also checks that a load empties
    // the list.
    EXPECT_TRUE(load_control_bindings(back, path, nullptr, &unread)) << c.name;
    EXPECT_TRUE(unread.empty()) << c.name;
    EXPECT_TRUE(same(back, loaded)) << c.name;
    // A sound file is replaced without another copy.
    ASSERT_TRUE(save_control_bindings(edited, path, error)) << c.name;
    EXPECT_FALSE(dir.exists("controls.ini.bad.2")) << c.name;
  }
}

// A controls.ini that cannot be read, or whose damage cannot be copied aside, is never replaced.
TEST(ControlBindings, ASaveLeavesAFileItCannotReadOrKeep) {
  ScratchDir dir;
  const std::string path = dir.file("controls.ini");
  dir.write("controls.ini", "p1.key.A 4\n");
  // The result and the message come back as one string, so a single comparison covers both.
  const std::string answer = test::run_where_unreadable(path, dir.path(), [&] {
    std::string error;
    return std::string(save_control_bindings(defaults(), path, error) ? "saved: " : "refused: ") + error;
  });
  EXPECT_EQ(answer, "refused: " + path + " cannot be read (Permission denied), so it is not replaced.");
  EXPECT_EQ(dir.read("controls.ini"), "p1.key.A 4\n");
  EXPECT_FALSE(dir.exists("controls.ini.pending"));

  ScratchDir full;
  // One good line and one bad one: the file can be read, so the refusal below comes from the
  // missing copy, not from the reading.
  const std::string damaged = "p1.key.A 4\n\x01\x02junk\n";
  full.write("controls.ini", damaged);
  // Occupies each name a copy could get, from controls.ini.bad and controls.ini.bad.2 up to
  // controls.ini.bad.100. Folders are used because a copy cannot overwrite them.
  for (int n = 1; n <= 100; ++n) {
    ASSERT_EQ(mkdir(full.file("controls.ini.bad" + (n == 1 ? std::string() : "." + std::to_string(n))).c_str(), 0700), 0);
  }
  std::string error;
  EXPECT_FALSE(save_control_bindings(defaults(), full.file("controls.ini"), error));
  EXPECT_EQ(error, full.file("controls.ini") + " could not be read as written: line 2 is not a setting. No copy of it "
                                               "could be kept beside it, so it is not replaced.");
  EXPECT_EQ(full.read("controls.ini"), damaged);
  EXPECT_FALSE(full.exists("controls.ini.pending"));
}

// The result has one bit per key index, set while the key is down. A stick direction counts only
// beyond 16000, so 16000 gives 0 and 16001 gives bit 4.
TEST(ControlBindings, SnapshotKeysAxisThresholdAndKeyboardSwitch) {
  const ControlBindings d = defaults();
  InputSnapshot s;
  std::memset(&s, 0, sizeof s);
  s.axis[0] = 16000;
  EXPECT_EQ(snapshot_player_keys(d.players[0], s), 0);
  s.axis[0] = 16001;
  EXPECT_EQ(snapshot_player_keys(d.players[0], s), 1u << 4);  // Right
  s.axis[0] = 0;
  s.axis[1] = -16001;
  EXPECT_EQ(snapshot_player_keys(d.players[0], s), 1u << 6);  // Up
  s.axis[1] = 0;
  s.key_down[27] = 1;  // X
  s.button_down[6] = 1;  // Start
  // Keyboard and gamepad are combined: X is A's default key and button 6 is Start's, giving bits 0
  // and 3.
  EXPECT_EQ(snapshot_player_keys(d.players[0], s), (1u << 0) | (1u << 3));
  PlayerBindings no_keyboard = d.players[0];
  // X and Start are still down in the snapshot, so a result of 0 shows that each source was really
  // switched off.
  no_keyboard.keyboard = false;
  no_keyboard.pad_slot = -1;
  EXPECT_EQ(snapshot_player_keys(no_keyboard, s), 0);
}

// Pad inputs are a kind and a code: 0 is unbound, 1 a button, 2 an axis in its positive direction
// and 3 the negative one. Numbers outside the range get a fixed text instead of a lookup.
TEST(ControlBindings, Names) {
  EXPECT_EQ(key_binding_name(0), "Unbound");
  EXPECT_EQ(key_binding_name(4), "A");
  EXPECT_EQ(key_binding_name(600), "Unknown key");
  EXPECT_EQ(pad_input_name({0, 0}), "Unbound");
  EXPECT_EQ(pad_input_name({1, 1}), "East / B");
  EXPECT_EQ(pad_input_name({1, 6}), "start");
  EXPECT_EQ(pad_input_name({2, 0}), "leftx +");
  EXPECT_EQ(pad_input_name({3, 5}), "righttrigger -");
  EXPECT_EQ(pad_input_name({1, 25}), "Invalid binding");
}

}  // namespace
}  // namespace tessel
