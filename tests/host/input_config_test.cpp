/*
 * Checks how hotkey texts and config.ini turn into an InputConfig and a TouchAudioConfig, and how
 * the touch and audio settings go back into the file. The file tests write a config.ini into a
 * scratch folder, load it over default values or rewrite it, and compare the fields, the report or
 * the bytes left on disk. Two loaders read the same file for different sections, while
 * rewrite_config_ini_file replaces [Touch] and [Audio] and carries the rest over. Messages are
 * compared word for word, so a change of wording has to be made here too.
 */
#include "host/input_config.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "host_test_support.h"
#include "unreadable_file.h"

namespace tessel {
namespace {

using test::ScratchDir;

// A text is a run of modifier prefixes in either order, then a key name. If the name is missing or
// unknown the whole hotkey is empty and the prefixes already read are dropped: "Shift+Nonsense"
// gives modifiers 0, not kModShift.
TEST(ParseHotkey, TextsAndModifiers) {
  struct Case {
    const char* text;
    int32_t key;
    uint16_t mods;
  } cases[] = {
      {"Alt+Return", SDLK_RETURN, kModAlt},
      {"Shift+P", SDLK_p, kModShift},
      {"Tab", SDLK_TAB, 0},
      {"F", SDLK_f, 0},
      {"Ctrl+Shift+F", SDLK_f, kModCtrl | kModShift},
      {"Shift+Ctrl+F", SDLK_f, kModCtrl | kModShift},
      {"ctrl+F", 0, 0},        // prefixes are case-sensitive, "ctrl+F" is no key name
      {"Shift+Nonsense", 0, 0},
      {"Ctrl+", 0, 0},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    const Hotkey h = parse_hotkey(c.text);
    EXPECT_EQ(h.key, c.key) << (c.text ? c.text : "null");
    EXPECT_EQ(h.modifiers, c.mods) << (c.text ? c.text : "null");
  }
}

// What a text that gives no key could not read, and the text of a hotkey, which reads back.
TEST(ParseHotkey, SaysWhatCouldNotBeReadAndWritesTheTextBack) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"Gee", "no key named \"Gee\""},
      {"Shift+Nonsense", "no key named \"Nonsense\""},
      {"ctrl+F", "no key named \"ctrl+F\""},
      {"Ctrl+Alt+", "no key after \"Ctrl+Alt+\""},
      {"", ""},
      {"Alt+Return", ""},
  };
  for (const auto& c : cases) {
    // Starting from "old" shows that parse_hotkey clears the string when there is nothing to
    // complain of, for a good text as for an empty one, so a caller can reuse one string.
    std::string problem = "old";
    parse_hotkey(c.text, &problem);
    EXPECT_EQ(problem, c.problem) << c.text;
  }
  // A Hotkey holds modifier bits and not the order they were typed in, so only a text in
  // hotkey_text's own order, such as Ctrl+Alt+Shift+F10, can come back unchanged.
  for (const char* text : {"Alt+Return", "Shift+P", "Tab", "F", "Ctrl+Alt+Shift+F10", "Keypad 5"}) {
    EXPECT_EQ(hotkey_text(parse_hotkey(text)), text);
  }
  EXPECT_EQ(hotkey_text(Hotkey{}), "");
}

// Left and right keys count as one group, and Ctrl, Alt and Shift must each be held exactly when
// the hotkey asks for them. Ctrl+F therefore matches right Ctrl with Num Lock and Caps Lock on,
// but not left Ctrl together with Shift.
TEST(HotkeyMods, GroupsMustAgreeOthersIgnored) {
  const Hotkey ctrl_f{SDLK_f, kModCtrl};
  EXPECT_TRUE(hotkey_mods_match(ctrl_f, KMOD_LCTRL));
  EXPECT_TRUE(hotkey_mods_match(ctrl_f, KMOD_RCTRL | KMOD_GUI | KMOD_NUM | KMOD_CAPS));
  EXPECT_FALSE(hotkey_mods_match(ctrl_f, KMOD_LCTRL | KMOD_LSHIFT));
  EXPECT_FALSE(hotkey_mods_match(ctrl_f, 0));
  const Hotkey alt_return{SDLK_RETURN, kModAlt};
  EXPECT_FALSE(hotkey_mods_match(alt_return, KMOD_LALT | KMOD_RSHIFT));
  EXPECT_TRUE(hotkey_mods_match(alt_return, KMOD_RALT));
  // No modifiers means that none may be held, not that any will do: Ctrl+Tab must not set off a
  // plain Tab hotkey.
  const Hotkey tab{SDLK_TAB, 0};
  EXPECT_FALSE(hotkey_mods_match(tab, KMOD_LCTRL));
}

// The loaders change only what the file names, so starting from filled hotkeys lets a test tell an
// untouched action from an unbound one.
InputConfig defaults() {
  InputConfig c;
  c.set_default_hotkeys();
  return c;
}

// Section and action names match in any case, a section may appear again later, and a line without
// "=" is passed over. In [KeyMap] a "#" after the value starts a comment, so Fullscreen reads as
// Ctrl+F.
TEST(ConfigIni, KeyMapAndLauncherReadingRules) {
  ScratchDir dir;
  dir.write("config.ini",
            "; comment\n"
            "# another\n"
            "[keymap]\n"
            "   Fullscreen = Ctrl+F   # inline comment\n"
            "Pause =\n"
            "Turbo = Shift+NoSuchKey\n"
            "no equals here\n"
            "[Launcher]\n"
            "assist_fast_forward_multiplier = 25\n"
            "assist_fast_key = 0\n"
            "assist_rewind_pad = 104 ; not a comment\n"
            "[Other]\n"
            "WindowBigger = F10\n"
            "[KeyMap]\n"
            "windowbigger = Ctrl+Up\n"
            "VolumeUp = Ctrl+Up\n"
            "unknown = F\n");
  InputConfig c = defaults();
  load_input_config_file(config_ini_path(dir.path()), 0, 3, c);
  EXPECT_EQ(c.hotkeys[kHotkeyFullscreen].key, SDLK_f);
  EXPECT_EQ(c.hotkeys[kHotkeyFullscreen].modifiers, kModCtrl);
  // An empty value is a deliberate unbinding, unlike the unreadable Turbo value, which changes
  // nothing.
  EXPECT_EQ(c.hotkeys[kHotkeyPause].key, 0);
  EXPECT_EQ(c.hotkeys[kHotkeyTurbo].key, SDLK_TAB);  // a key that cannot be read leaves the default
  // The second [KeyMap] applies too; [Other] does not.
  EXPECT_EQ(c.hotkeys[kHotkeyWindowBigger].key, SDLK_UP);
  // WindowBigger and VolumeUp now share Ctrl+Up: the loader does not reject a key given to two
  // actions.
  EXPECT_EQ(c.hotkeys[kHotkeyVolumeUp].key, SDLK_UP);
  EXPECT_EQ(c.hotkeys[kHotkeyDisplayPerf].key, SDLK_f);
  EXPECT_FALSE(c.assist_tools);
  // The file's 25 replaces the 3 passed in and is then cut to the upper limit of 10.
  EXPECT_EQ(c.fast_forward_multiplier, 10);
  EXPECT_EQ(c.assist_fast_key, 0);
  // The file has no assist_rewind_key, so this is the default, whereas the 0 written for
  // assist_fast_key is taken as a value.
  EXPECT_EQ(c.assist_rewind_key, 30);
  EXPECT_EQ(c.assist_rewind_pad, 104);  // atoi stops at the blank
}

// A [KeyMap] line whose key cannot be read takes no key away: the action keeps the key it had
// (its default, or what an earlier line gave it), and the report names the file, the line's
// number and text, what could not be read and what the action keeps. An empty value still
// unbinds; unknown names and other sections are no concern of it.
TEST(ConfigIni, AKeyMapLineWhoseKeyCannotBeReadKeepsTheActionsKey) {
  ScratchDir dir;
  dir.write("config.ini",
            "[Launcher]\n"
            "assist_tools = 0\n"
            "[KeyMap]\r\n"
            "DisplayPerf = Gee\r\n"
            "  pause = Shift+Nonsense   # a comment\n"
            "WindowBigger = Ctrl+\n"
            "Turbo = Ctrl+T\n"
            "Turbo = T+T\n"
            "Fullscreen =\n"
            "Unknown = Gee\n"
            "[Other]\n"
            "VolumeUp = Gee\n");
  InputConfig c = defaults();
  ConfigIniReport report;
  const std::string path = config_ini_path(dir.path());
  load_input_config_file(path, 1, 4, c, &report);
  // This field is for a file that cannot be read as a whole; trouble with single lines goes to
  // unread_lines and does not stop the lines after it.
  EXPECT_EQ(report.unreadable, "");
  const std::vector<std::string> want = {
      path + " line 4: \"DisplayPerf = Gee\": no key named \"Gee\"; DisplayPerf keeps F",
      path + " line 5: \"pause = Shift+Nonsense   # a comment\": no key named \"Nonsense\"; Pause keeps Shift+P",
      path + " line 6: \"WindowBigger = Ctrl+\": no key after \"Ctrl+\"; WindowBigger stays unbound",
      path + " line 8: \"Turbo = T+T\": no key named \"T+T\"; Turbo keeps Ctrl+T",
  };
  EXPECT_EQ(report.unread_lines, want);
  EXPECT_EQ(c.hotkeys[kHotkeyDisplayPerf].key, SDLK_f);
  EXPECT_EQ(c.hotkeys[kHotkeyDisplayPerf].modifiers, 0);
  EXPECT_EQ(c.hotkeys[kHotkeyPause].key, SDLK_p);
  EXPECT_EQ(c.hotkeys[kHotkeyPause].modifiers, kModShift);
  EXPECT_EQ(c.hotkeys[kHotkeyWindowBigger].key, 0);
  EXPECT_EQ(c.hotkeys[kHotkeyTurbo].key, SDLK_t);
  EXPECT_EQ(c.hotkeys[kHotkeyTurbo].modifiers, kModCtrl);
  EXPECT_EQ(c.hotkeys[kHotkeyFullscreen].key, 0) << "an empty value unbinds";
  // VolumeUp has no default key, and the line under [Other] neither binds it nor adds to the
  // report.
  EXPECT_EQ(c.hotkeys[kHotkeyVolumeUp].key, 0);
  EXPECT_FALSE(c.assist_tools);

  // Lines are counted as the file has them: a line longer than a piece is one line.
  ScratchDir wide;
  // The comment line is 602 characters long; if each piece of it counted as a line, SolarLive
  // would be reported with a number above 3.
  wide.write("config.ini", "[KeyMap]\n# " + std::string(600, 'x') + "\nSolarLive = Gee\n");
  ConfigIniReport wide_report;
  InputConfig w = defaults();
  load_input_config_file(config_ini_path(wide.path()), 1, 4, w, &wide_report);
  ASSERT_EQ(wide_report.unread_lines.size(), 1u);
  EXPECT_EQ(wide_report.unread_lines[0], config_ini_path(wide.path()) +
                                             " line 3: \"SolarLive = Gee\": no key named \"Gee\"; SolarLive stays "
                                             "unbound");
}

// A config.ini that is there but cannot be read is told apart from a missing one: both loaders
// give the defaults and say why in the report, in words that follow the file's name; a missing
// file says nothing.
TEST(ConfigIni, AFileThatIsThereButCannotBeReadIsSaid) {
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the folder comes in as an
    // argument. A failed ASSERT inside leaves the lambda alone, and the row still goes on to the
    // load.
    void (*arrange)(const ScratchDir&);
    // True sends the load through run_where_unreadable. File modes do not hold back a privileged
    // user, so mode 000 alone would not make the read fail for whoever runs the tests.
    bool unreadable;
    const char* problem;
    const char* notice;
  };
  // An ordinary open of a FIFO for reading waits for a writer, and none comes here, so a loader
  // that opened the path that way would hang instead of reporting. The mode 000 row holds valid
  // settings that differ from the defaults, so any value taken from it would show.
  const Case cases[] = {
      {"missing", [](const ScratchDir&) {}, false, "", ""},
      {"a folder", [](const ScratchDir& d) { ASSERT_EQ(mkdir(d.file("config.ini").c_str(), 0700), 0); }, false,
       "is a folder", "config.ini beside the game cannot be read: it is a folder; the default keys apply"},
      {"a FIFO", [](const ScratchDir& d) { ASSERT_EQ(mkfifo(d.file("config.ini").c_str(), 0600), 0); }, false,
       "is a FIFO (a named pipe)",
       "config.ini beside the game cannot be read: it is a FIFO (a named pipe); the default keys apply"},
      {"a link to nothing",
       [](const ScratchDir& d) { ASSERT_EQ(symlink(d.file("gone").c_str(), d.file("config.ini").c_str()), 0); },
       false, "is a link to nothing",
       "config.ini beside the game cannot be read: it is a link to nothing; the default keys apply"},
      {"mode 000", [](const ScratchDir& d) { d.write("config.ini", "[KeyMap]\nPause = F\n[Audio]\nenhanced = 1\n"); },
       true, "cannot be read (Permission denied)",
       "config.ini beside the game cannot be read (Permission denied); the default keys apply"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    c.arrange(dir);
    const std::string path = config_ini_path(dir.path());
    // Both loaders' results are joined into one string, so the direct and the wrapped run can be
    // compared in the same way. A refused file gives its reason twice, then 0 unread lines and the
    // two defaults, as in "is a folder|is a folder|0|default Pause|audio default".
    auto load = [&] {
      InputConfig input = defaults();
      ConfigIniReport keys;
      load_input_config_file(path, 1, 4, input, &keys);
      TouchAudioConfig touch;
      ConfigIniReport audio;
      load_touch_audio_file(path, touch, &audio);
      return keys.unreadable + "|" + audio.unreadable + "|" + std::to_string(keys.unread_lines.size()) + "|" +
             (input.hotkeys[kHotkeyPause].key == SDLK_p ? "default Pause" : "Pause moved") + "|" +
             (touch.audio_enhanced_set ? "audio set" : "audio default");
    };
    const std::string answer = c.unreadable ? test::run_where_unreadable(path, dir.path(), load) : load();
    EXPECT_EQ(answer, std::string(c.problem) + "|" + c.problem + "|0|default Pause|audio default") << c.name;
    if (c.problem[0] != '\0') {
      // The notice does not say "cannot be read" twice: a problem that already begins with those
      // words follows the file name directly, while "is a folder" is joined on as "cannot be read:
      // it is a folder".
      EXPECT_EQ(config_ini_notice("cannot be read", c.problem, "the default keys apply"), c.notice) << c.name;
    }
  }
  // Too large to be a settings file.
  ScratchDir dir;
  dir.write("config.ini", "[KeyMap]\n");
  // truncate lengthens the file with zero bytes to 1048576 + 1 = 1048577, the size the message
  // must give.
  ASSERT_EQ(truncate(dir.file("config.ini").c_str(), (1 << 20) + 1), 0);
  InputConfig input = defaults();
  ConfigIniReport report;
  load_input_config_file(config_ini_path(dir.path()), 1, 4, input, &report);
  EXPECT_EQ(report.unreadable, "is too large for a settings file (1048577 bytes)");
  std::string problem;
  // The section reader refuses the same file in the same words, and its false return tells this
  // from a section that is merely empty.
  EXPECT_FALSE(read_ini_section(config_ini_path(dir.path()), "KeyMap", [](const std::string&, const std::string&) {},
                                &problem));
  EXPECT_EQ(problem, "is too large for a settings file (1048577 bytes)");
}

TEST(ConfigIni, MultiplierClampAndMissingFile) {
  // Numbers are read up to the first character that does not fit, then raised to at least 2: "
  // 9x" gives 9, and "abc" reads as 0 and becomes 2, not the 4 passed to the loader.
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"1", 2}, {"abc", 2}, {"7", 7}, {"  9x", 9}, {"-4", 2}};
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("config.ini", std::string("[Launcher]\nassist_fast_forward_multiplier=") + c.value + "\n");
    InputConfig cfg = defaults();
    load_input_config_file(config_ini_path(dir.path()), 1, 4, cfg);
    EXPECT_EQ(cfg.fast_forward_multiplier, c.want) << c.value;
  }
  InputConfig cfg = defaults();
  // With no file the arguments themselves stand: 1 leaves assist_tools on, and 40 is held to the
  // same limit of 10 as a value from the file.
  load_input_config_file("/nonexistent/config.ini", 1, 40, cfg);
  EXPECT_TRUE(cfg.assist_tools);
  EXPECT_EQ(cfg.fast_forward_multiplier, 10);
  EXPECT_EQ(cfg.hotkeys[kHotkeyPause].key, SDLK_p);
}

TEST(ConfigIni, TouchAndAudio) {
  ScratchDir dir;
  dir.write("config.ini", "[Touch]\npad_visible = 1\ntoggle_x = 1.7\ntoggle_y = -3\n[AUDIO]\nenhanced = 1\n");
  // Touch controls are off by default here. The file's pad_visible = 1 is still noted as a saved
  // choice, though the pad itself stays hidden.
  TouchAudioConfig off;
  load_touch_audio_file(config_ini_path(dir.path()), off);
  EXPECT_FALSE(off.pad_visible);  // touch controls off keeps the pad hidden
  EXPECT_TRUE(off.pad_visibility_saved);
  EXPECT_TRUE(off.toggle_position_saved);
  EXPECT_EQ(off.toggle_x, 1.0f);
  EXPECT_EQ(off.toggle_y, 0.0f);
  EXPECT_TRUE(off.audio_enhanced);
  EXPECT_TRUE(off.audio_enhanced_set);
  TouchAudioConfig on;
  // This has to be set before the load, because the loader looks at it when it decides
  // pad_visible.
  on.touch_controls = true;
  load_touch_audio_file(config_ini_path(dir.path()), on);
  EXPECT_TRUE(on.pad_visible);
}

// The toggle position: each key clamped on its own; a value that is no number at all ("nan")
// counts as absent, so it can neither place the toggle nowhere nor mark the position saved.
TEST(ConfigIni, TogglePositionValues) {
  // One usable key is enough to mark the position saved, and the other then stays at 0. Infinity
  // counts as a number and is clamped to an end of the range, but NaN fails every ordered
  // comparison, so a clamp alone might let it through. In the last row the later nan does not undo
  // the 0.4 before it.
  const struct {
    const char* lines;
    bool saved;
    float x, y;
  } cases[] = {
      {"toggle_x = 0.25\ntoggle_y = 0.75\n", true, 0.25f, 0.75f},
      {"toggle_x = 1.7\ntoggle_y = -3\n", true, 1.0f, 0.0f},
      {"toggle_x = inf\ntoggle_y = -inf\n", true, 1.0f, 0.0f},
      {"toggle_x = nan\ntoggle_y = 0.5\n", true, 0.0f, 0.5f},
      {"toggle_x = NAN\ntoggle_y = -nan\n", false, 0.0f, 0.0f},
      {"toggle_x = 0.4\ntoggle_x = nan\n", true, 0.4f, 0.0f},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("config.ini", std::string("[Touch]\n") + c.lines);
    TouchAudioConfig cfg;
    load_touch_audio_file(config_ini_path(dir.path()), cfg);
    EXPECT_EQ(cfg.toggle_position_saved, c.saved) << c.lines;
    EXPECT_EQ(cfg.toggle_x, c.x) << c.lines;
    EXPECT_EQ(cfg.toggle_y, c.y) << c.lines;
  }
}

// The old [Touch] and [Audio] are cut out wherever they stand, the other sections keep their
// order, and the new pair goes at the end after a single blank line, however many blank lines
// ended the file. Headers are matched here by exact case, which is why [touch] survives with its
// old value.
TEST(ConfigIni, RewriteKeepsOtherSectionsAndReplacesTouchAndAudio) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {"no file", nullptr, "[Touch]\npad_visible = 1\ntoggle_x = 0.25\ntoggle_y = 0.333333\n\n[Audio]\nenhanced = 0\n"},
      {"touch then launcher",
       "[KeyMap]\nPause = Shift+P\n\n[Touch]\npad_visible = 0\n[Launcher]\nassist_tools = 1\n\n\n",
       "[KeyMap]\nPause = Shift+P\n\n[Launcher]\nassist_tools = 1\n\n[Touch]\npad_visible = 1\ntoggle_x = "
       "0.25\ntoggle_y = 0.333333\n\n[Audio]\nenhanced = 0\n"},
      {"lower-case touch header kept, CR removed",
       "[touch]\r\npad_visible = 0\r\n[Audio]\r\nenhanced = 1\r\n[Diagnostics]\r\nx = 1\r\n",
       "[touch]\npad_visible = 0\n[Diagnostics]\nx = 1\n\n[Touch]\npad_visible = 1\ntoggle_x = 0.25\ntoggle_y = "
       "0.333333\n\n[Audio]\nenhanced = 0\n"},
  };
  TouchAudioConfig cfg;
  cfg.pad_visibility_saved = true;
  cfg.pad_visible = true;
  cfg.toggle_position_saved = true;
  cfg.toggle_x = 0.25f;
  // A third shows the precision written: it comes out as 0.333333, while 0.25 gets no trailing
  // zeros.
  cfg.toggle_y = 1.0f / 3.0f;
  // audio_enhanced itself keeps its default of false, hence "enhanced = 0" in each expected file.
  cfg.audio_enhanced_set = true;
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.before != nullptr) dir.write("config.ini", c.before);
    EXPECT_TRUE(rewrite_config_ini_file(dir.path(), cfg)) << c.name;
    EXPECT_EQ(dir.read("config.ini"), c.after) << c.name;
    // The new text goes through config.ini.tmp, which must not stay behind once the rewrite is
    // done.
    EXPECT_FALSE(dir.exists("config.ini.tmp")) << c.name;
  }
}

TEST(ConfigIni, RewriteThatCannotWriteLeavesTheOldFile) {
  ScratchDir dir;
  dir.write("config.ini", "[KeyMap]\nPause = F\n");
  // A folder in the way of the temporary file makes the write fail before anything is replaced.
  ASSERT_EQ(mkdir(dir.file("config.ini.tmp").c_str(), 0700), 0);
  TouchAudioConfig cfg;
  std::string error;
  std::string problem;
  // The first string receives the full sentence with the path, the second only the reason, in the
  // form that config_ini_notice takes further down.
  EXPECT_FALSE(rewrite_config_ini_file(dir.path(), cfg, &error, &problem));
  EXPECT_EQ(dir.read("config.ini"), "[KeyMap]\nPause = F\n");
  // Said as a refusal to read is: the file named, why, and what is left as it was.
  EXPECT_EQ(problem, "cannot be rewritten (Is a directory)");
  EXPECT_EQ(error, dir.file("config.ini") +
                       " cannot be rewritten (Is a directory); it is left as it is, and the touch pad's settings are "
                       "not saved.");
  EXPECT_EQ(config_ini_notice("cannot be rewritten", problem, "the touch pad's settings are not saved"),
            "config.ini beside the game cannot be rewritten (Is a directory); the touch pad's settings are not saved");
  EXPECT_FALSE(rewrite_config_ini_file("", cfg));
}

// The rewrite has to carry the other sections over, so a file it will not read in full must also
// not be replaced; otherwise everything but the touch and audio settings would be lost.
TEST(ConfigIni, RewriteLeavesAFileTooLargeToRead) {
  ScratchDir dir;
  dir.write("config.ini", "[KeyMap]\nPause = F\n");
  ASSERT_EQ(truncate(dir.file("config.ini").c_str(), (1 << 20) + 1), 0);
  TouchAudioConfig cfg;
  cfg.pad_visibility_saved = true;
  EXPECT_FALSE(rewrite_config_ini_file(dir.path(), cfg));
  struct stat st {};
  ASSERT_EQ(stat(dir.file("config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (1 << 20) + 1);
  // The original text is 19 bytes, 9 for the header line and 10 for the Pause line; what follows
  // is zero fill from truncate.
  EXPECT_EQ(dir.read("config.ini").substr(0, 19), "[KeyMap]\nPause = F\n");
}

// A config.ini that is there but cannot be read is not taken for an empty one: the player's
// [KeyMap] and [Launcher] are not replaced by a lone [Touch], and the refusal names the file.
TEST(ConfigIni, RewriteNeverReplacesAFileItCannotRead) {
  const std::string held = "[KeyMap]\nPause = F\n\n[Launcher]\nassist_tools = 0\n";
  TouchAudioConfig cfg;
  cfg.pad_visibility_saved = true;
  cfg.pad_visible = true;
  struct Case {
    const char* name;
    void (*arrange)(const ScratchDir&, const std::string& held);
    // Replacing a file by renaming another over it needs rights to the folder, not to the file.
    // The system would therefore let an unreadable config.ini be replaced, and only the rewrite's
    // own check prevents it.
    bool unreadable;
    mode_t left;  // what stays at the path afterwards
    const char* reason;
  };
  // /dev/zero never comes to an end, so reading through that link until end of file would not
  // finish; like the FIFO, it has to be recognised by its type.
  const Case cases[] = {
      {"unreadable", [](const ScratchDir& d, const std::string& h) { d.write("config.ini", h); }, true, S_IFREG,
       " cannot be read (Permission denied); it is left as it is, and the touch pad's settings are not saved."},
      {"a FIFO",
       [](const ScratchDir& d, const std::string&) { ASSERT_EQ(mkfifo(d.file("config.ini").c_str(), 0600), 0); },
       false, S_IFIFO, " is a FIFO (a named pipe); it is left as it is, and the touch pad's settings are not saved."},
      {"a link to a device",
       [](const ScratchDir& d, const std::string&) { ASSERT_EQ(symlink("/dev/zero", d.file("config.ini").c_str()), 0); },
       false, S_IFLNK, " links to a device; it is left as it is, and the touch pad's settings are not saved."},
      {"a folder",
       [](const ScratchDir& d, const std::string&) { ASSERT_EQ(mkdir(d.file("config.ini").c_str(), 0700), 0); },
       false, S_IFDIR, " is a folder; it is left as it is, and the touch pad's settings are not saved."},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    c.arrange(dir, held);
    const std::string path = dir.file("config.ini");
    // The outcome and the message travel back as one string, so that a rewrite that wrongly
    // succeeds shows up as "rewritten: " in the failure text.
    auto rewrite = [&] {
      std::string error;
      const bool ok = rewrite_config_ini_file(dir.path(), cfg, &error);
      return std::string(ok ? "rewritten: " : "refused: ") + error;
    };
    const std::string answer = c.unreadable ? test::run_where_unreadable(path, dir.path(), rewrite) : rewrite();
    EXPECT_EQ(answer, "refused: " + path + c.reason) << c.name;
    EXPECT_FALSE(dir.exists("config.ini.tmp")) << c.name;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it to the device and could not show that
    // the link is still there.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & S_IFMT, c.left) << c.name;
    // Only the regular file has text to compare; reading the FIFO or the device here would block
    // or go on without end.
    if (c.left == S_IFREG) {
      EXPECT_EQ(dir.read("config.ini"), held) << c.name;
    }
  }
  // Too large to read: named with its size.
  ScratchDir dir;
  dir.write("config.ini", held);
  ASSERT_EQ(truncate(dir.file("config.ini").c_str(), (1 << 20) + 1), 0);
  std::string error;
  EXPECT_FALSE(rewrite_config_ini_file(dir.path(), cfg, &error));
  EXPECT_EQ(error, dir.file("config.ini") + " is too large for a settings file (1048577 bytes); it is left as it is, "
                                            "and the touch pad's settings are not saved.");
}

// The rewrite keeps the lower-case [touch] with its 0 and appends [Touch] with 1, and the loader,
// which ignores case, reads both. The later value wins, so the new sections must stay at the end
// or the old 0 would come back.
TEST(ConfigIni, RewrittenFileReadsBack) {
  ScratchDir dir;
  dir.write("config.ini", "[touch]\npad_visible = 0\n");
  TouchAudioConfig cfg;
  cfg.touch_controls = true;
  cfg.pad_visibility_saved = true;
  cfg.pad_visible = true;
  ASSERT_TRUE(rewrite_config_ini_file(dir.path(), cfg));
  TouchAudioConfig back;
  // touch_controls is not among the keys written to the file, so it must be set again here;
  // without it the loader would keep the pad hidden whatever was saved.
  back.touch_controls = true;
  load_touch_audio_file(config_ini_path(dir.path()), back);
  EXPECT_TRUE(back.pad_visible);  // the appended [Touch] is read last
}

}  // namespace
}  // namespace tessel
