// The three game files: verification by size and digest, "launcher-settings.ini", and the
// "Game files" page.
#include <imgui.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/state_entry.h"
#include "base/utf8.h"
#include "platform/file_digest.h"
#include "platform/file_picker.h"
#include "platform/damaged_copy.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "product/image_digests.h"
#include "quorgate/launcher.h"
#include "quorgate/launcher_ui.h"

namespace quor {
namespace fs = std::filesystem;

namespace {

// The supported images' digests: the build settings, replaceable for tests on fixture images.
std::string g_digests[3] = {kUsRomSha256, kJpRomSha256, kBiosSha1};
TESSEL_PROCESS_LIFETIME(g_digests, "the accepted digests: the build's settings, replaced by tests at start-up");

}  // namespace

// Kinds above 2 are ignored. The text is compared as it stands with the computed digest, so its
// letters must have the case file_digest_hex gives.
void set_expected_digest(uint32_t kind, const std::string& hex) {
  if (kind < 3) g_digests[kind] = hex;
}

// Any kind but the two cartridges counts as the BIOS, whose digest is SHA-1; the cartridges use
// SHA-256.
ExpectedFile expected_file(uint32_t kind) {
  switch (kind) {
    case kUsCartridge:
      return {4194304, false, g_digests[0].c_str(), "This file has the wrong cartridge size"};
    case kJpCartridge:
      return {8388608, false, g_digests[1].c_str(), "This file has the wrong cartridge size"};
    default:
      return {16384, true, g_digests[2].c_str(), "Choose the extracted 16 KB BIOS, not a ZIP archive"};
  }
}

// Leaves the outcome in the record: the verified flag and a status text for the page. The flag is
// cleared first, so every early return and a caught exception leave it false. The checks run from
// cheap to costly: path, kind of file, size, then digest.
void verify_game_file(GameFileRecord& r, const std::string& base) {
  r.verified = false;
  if (r.path.empty()) {
    r.status = "Choose a file";
    return;
  }
  try {
    fs::path p(r.path);
    if (p.is_relative() && !base.empty()) {
      // The resolved path goes back into the record: "../roms/a.gba" with base "/games/quor"
      // becomes "/games/roms/a.gba". With an empty base it stays relative to the working
      // directory.
      p = (fs::path(base) / p).lexically_normal();
      r.path = p.string();
    }
    const tessel::platform::PathFacts facts = tessel::platform::path_facts(p.string());
    if (facts.kind != tessel::platform::PathFacts::regular) {
      r.status = "File not found or unreadable";
      return;
    }
    const ExpectedFile want = expected_file(r.kind);
    // Saves hashing a file that cannot match, and gives a more useful message, such as the one
    // about a ZIP archive.
    if (facts.size != want.size) {
      r.status = want.wrong_size;
      return;
    }
    std::string hex, error;
    const auto algorithm = want.sha1 ? tessel::platform::DigestAlgorithm::sha1 : tessel::platform::DigestAlgorithm::sha256;
    if (!tessel::platform::file_digest_hex(p.string(), algorithm, &hex, &error)) {
      r.status = error;
      return;
    }
    if (want.digest[0] != '\0' && hex == want.digest) {
      r.verified = true;
      r.status = "Verified";
    } else {
      r.status = "Unsupported file revision";
    }
  } catch (const std::exception& e) {
    r.status = e.what();
  }
}

// Makes paths below base relative, so that the folder can be moved together with its files. With
// base "/games", "/games/roms/a.gba" is stored as "roms/a.gba", while "/other/a.gba" would need
// "../other/a.gba" and is kept in full. verify_game_file undoes this when given the same base.
std::string storable_path(const std::string& path, const std::string& base) {
  if (path.empty()) return {};
  const fs::path p(path);
  if (p.is_relative()) return p.lexically_normal().generic_string();
  if (!base.empty()) {
    // Works on the text alone, without asking the file system. The result is empty when the two
    // have no common root, as with different Windows drives.
    const fs::path rel = p.lexically_normal().lexically_relative(fs::path(base).lexically_normal());
    const std::string text = rel.generic_string();
    if (!text.empty() && text.rfind("..", 0) != 0) return text;
  }
  return path;
}

namespace {

// The counterpart of read_settings_line: C:\roms is written as "C:\\roms" and read back unchanged.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Shows short printable text in quotes, for naming what a line held; empty for anything else.
std::string shown(const std::string& text) {
  constexpr size_t kLongest = 24;
  if (text.empty() || text.size() > kLongest) return {};
  for (char c : text) {
    // Where char is signed, bytes above 0x7f are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x20 || c > 0x7e) return {};
  }
  return "\"" + text + "\"";
}

// isspace is undefined for most negative values, which the bytes of UTF-8 text can be as plain
// char.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One line of the settings file: the first word is the key, then a quoted value with backslash
// escapes or one unquoted word.
struct SettingsLine {
  std::string key;
  std::string value;
  bool has_value = false;  // false: nothing could be read as a value
  std::string problem;     // what keeps the line from being read as written
};

// Reads as much as it can. A problem does not rule out a value: the line scale "4" x gives the
// value 4 together with the problem that text follows it.
SettingsLine read_settings_line(const std::string& line) {
  SettingsLine out;
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) out.key.push_back(line[i++]);
  while (i < line.size() && is_space(line[i])) ++i;
  if (i == line.size()) {
    out.problem = "the value is missing";
    return out;
  }
  if (line[i] == '"') {
    bool closed = false;
    for (++i; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        // A backslash as the last character leaves the quote open, which is reported below as a
        // missing one.
        if (++i == line.size()) break;
        c = line[i];
      } else if (c == '"') {
        closed = true;
        ++i;
        break;
      }
      out.value.push_back(c);
    }
    if (!closed) {
      // Half a path must not be taken for the whole, so the part read is dropped.
      out.value.clear();
      out.problem = "the closing quote is missing";
      return out;
    }
  } else {
    while (i < line.size() && !is_space(line[i])) out.value.push_back(line[i++]);
  }
  out.has_value = true;
  while (i < line.size() && is_space(line[i])) ++i;
  if (i != line.size()) out.problem = "text follows the value";
  return out;
}

// The scale as written, 2 to 6; *problem says when it was not such a number.
int parse_scale(const std::string& text, std::string* problem) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old error would look like a new
  // one.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  const bool number = !text.empty() && *end == '\0' && end != text.c_str();
  // 9 becomes 6 and 1 becomes 2, but text that is no number, or a number too large for long,
  // becomes 3.
  const int scale = !number || errno != 0 ? 3 : static_cast<int>(std::clamp(v, 2L, 6L));
  const std::string subject = shown(text).empty() ? "the scale" : "the scale " + shown(text);
  if (!number) {
    *problem = subject + " is not a number, so 3 is used";
  } else if (errno != 0 || v != scale) {
    *problem = subject + " is outside 2 to 6, so " + std::to_string(scale) + " is used";
  }
  return scale;
}

}  // namespace

// Applies the readable lines in file order, so a repeated key takes its last value and an absent
// key leaves the state as it was. Then it checks the game files, also when there was nothing to
// read. The returned lines name the trouble found.
SettingsDamage load_launcher_settings(LauncherState& state, const std::string& settings_path) {
  // Anything but a readable regular file reads as a missing one: no saved choices.
  SettingsDamage damage;
  tessel::platform::read_settings_file(settings_path, damage.text);
  std::istringstream in(damage.text);
  std::string line;
  // Blank lines are counted too, so the numbers match what an editor shows.
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::all_of(line.begin(), line.end(), is_space)) continue;
    SettingsLine l = read_settings_line(line);
    int kind = -1;
    if (l.key == "us") kind = kUsCartridge;
    if (l.key == "japanese") kind = kJpCartridge;
    if (l.key == "bios") kind = kGbaBios;
    const bool known = kind >= 0 || l.key == "scale";
    if (!known) {
      l.problem = (shown(l.key).empty() ? "the key" : "the key " + shown(l.key)) +
                  " is not one of us, japanese, bios, scale";
    } else if (l.has_value && kind >= 0) {
      // A path is UTF-8 text; a NUL would cut it short where the file is opened.
      if (l.value.find('\0') != std::string::npos) {
        l.problem = "the path holds a NUL byte";
        // Treated as no value, so the path set before stays.
        l.has_value = false;
      } else if (!base::is_valid_utf8(l.value)) {
        l.problem = "the path is not UTF-8 text";
        l.has_value = false;
      }
    }
    if (known && l.has_value) {
      if (kind >= 0) {
        state.files[kind].path = l.value;
      } else {
        std::string clamped;
        state.scale = parse_scale(l.value, &clamped);
        if (l.problem.empty()) l.problem = clamped;
      }
    }
    if (!l.problem.empty()) {
      damage.lines.push_back("line " + std::to_string(number) + (known ? " (" + l.key + ")" : "") + ": " + l.problem);
    }
  }
  const std::string base = fs::path(settings_path).parent_path().string();
  // Waits until the lines are read, so that a key given twice costs one hash, and resolves
  // relative paths against the settings file's folder.
  for (GameFileRecord& r : state.files) verify_game_file(r, base);
  return damage;
}

// Returns a note for the user, empty when the file read without trouble. *may_replace becomes
// false in one case: the file was damaged and no copy of it could be kept, so that saving would
// lose its text.
std::string load_settings_at_start(LauncherState& state, const std::string& settings_path, bool* may_replace) {
  *may_replace = true;
  const SettingsDamage damage = load_launcher_settings(state, settings_path);
  if (damage.lines.empty()) return {};
  const std::string name = fs::path(settings_path).filename().string();
  std::string note = name + " could not be read as written: ";
  constexpr size_t kNamed = 3;
  // Five bad lines give the first three, then "and 2 more lines".
  for (size_t i = 0; i < damage.lines.size() && i < kNamed; ++i) note += (i == 0 ? "" : "; ") + damage.lines[i];
  if (damage.lines.size() > kNamed) {
    const size_t more = damage.lines.size() - kNamed;
    note += "; and " + std::to_string(more) + (more == 1 ? " more line" : " more lines");
  }
  const std::string copy = tessel::platform::keep_damaged_copy(settings_path);
  if (copy.empty()) {
    *may_replace = false;
    return note + ". The file as it was could not be copied beside it; it stays until the settings are saved.";
  }
  return note + ". The file as it was is kept beside it as " + fs::path(copy).filename().string() + ".";
}

// Writes the whole text to a pending file and then puts it in place of the old one, so that a
// write cut short does not damage the previous settings. status is set on failure alone.
bool save_launcher_settings(LauncherState& state, const std::string& settings_path, std::string& status) {
  const fs::path target(settings_path);
  const std::string base = target.parent_path().string();
  const std::string pending = (target.parent_path() / "launcher-settings.pending").string();
  std::FILE* f = std::fopen(pending.c_str(), "wb");
  if (f == nullptr) {
    status = "Cannot save settings in the launcher folder.";
    return false;
  }
  std::string text;
  const char* keys[3] = {"us", "japanese", "bios"};
  // The keys stand in the order of state.files. An empty path is written as a pair of quotes and
  // reads back as an empty value, not a missing one.
  for (int i = 0; i < 3; ++i) text += std::string(keys[i]) + " " + quote(storable_path(state.files[i].path, base)) + "\r\n";
  text += "scale " + quote(std::to_string(state.scale)) + "\r\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The call stands before the test of ok so that it runs even when an earlier step failed; the
  // same goes for fclose, since the file has to be closed before it is removed or moved.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  // A failed save leaves no pending file behind; the previous settings stay.
  if (!ok) {
    std::remove(pending.c_str());
    status = "Settings could not be written completely.";
    return false;
  }
  if (!tessel::platform::replace_file_durable(pending, settings_path)) {
    std::remove(pending.c_str());
    status = "Settings could not replace the previous file.";
    return false;
  }
  return true;
}

bool save_settings_in_folder(LauncherState& state) {
  const bool ok = save_launcher_settings(state, (fs::path(state.folder) / "launcher-settings.ini").string(), state.status);
  if (!ok) state.status_error = true;
  return ok;
}

// The paths are saved whatever the checks found; each file's result stays in its own status. The
// shared status is cleared before the save, so that the message of a failed save remains.
void verify_all_and_save(LauncherState& state) {
  for (GameFileRecord& r : state.files) verify_game_file(r, state.folder);
  state.status.clear();
  state.status_error = false;
  save_settings_in_folder(state);
}

namespace {

std::string choose_game_file(bool bios) {
  tessel::platform::FilePickRequest req;
  req.title = bios ? "Choose your extracted GBA BIOS" : "Choose your GBA cartridge";
  if (bios) {
    req.filters = {{"GBA BIOS image", "*.bin *.rom"}, {"All files", "*"}};
  } else {
    req.filters = {{"GBA cartridge", "*.gba"}, {"All files", "*"}};
  }
  return tessel::platform::pick_file(req);
}

}  // namespace

// An empty answer from the picker changes nothing. A chosen file is kept and saved even when it
// does not verify.
void browse_game_file(LauncherState& state, GameFileRecord& record) {
  if (!tessel::platform::file_picker_available()) {
    state.status =
        "No file picker is available here. Type the file's path into the field, or start the launcher with "
        "--rom, --jp-rom and --bios.";
    state.status_error = true;
    return;
  }
  const std::string chosen = choose_game_file(record.kind == kGbaBios);
  if (chosen.empty()) return;
  record.path = chosen;
  verify_game_file(record, state.folder);
  save_settings_in_folder(state);
}

void draw_game_files_page(LauncherState& state) {
  page_title("Game files");
  ImGui::TextColored(kMuted, "Your files stay on this PC. Original ROMs are never modified.");
  static const char* const kNames[3] = {"US cartridge", "Japanese cartridge", "GBA BIOS"};
  static const char* const kDescriptions[3] = {"Tarnhold (USA) / required for the baseline",
                                               "QUOR Orvane (Japan) / donor for the expanded roster and selection",
                                               "Extracted 16 KB BIOS image / required for the baseline"};
  // On a short window the boxes close up to their contents so the page's lines below stay in view.
  const ImVec2 padding(20, 18);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float below = 40 + 4 * line + style.ItemSpacing.y;
  const float fitted = std::floor((ImGui::GetContentRegionAvail().y - below) / 3 - style.ItemSpacing.y);
  // The height left is shared by three boxes: with 454 pixels, 20 per line and a spacing of 4,
  // below is 124 and a box gets 330 / 3 - 4 = 106. The lower limit fits the padding, two text
  // lines and the path field.
  const float box = std::clamp(fitted, 2 * padding.y + 2 * line + ImGui::GetFrameHeight(), 150.0f);
  for (int i = 0; i < 3; ++i) {
    GameFileRecord& r = state.files[i];
    ImGui::PushID(i);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::BeginChild("file", ImVec2(0, box), true);
    ImGui::TextUnformatted(kNames[i]);
    ImGui::SameLine();
    const ImVec4 colour = r.verified ? kGood : !r.path.empty() ? kWarning : kMuted;
    ImGui::TextColored(colour, "   %s", r.status.c_str());
    ImGui::TextColored(kMuted, "%s", kDescriptions[i]);
    char buf[4096];
    std::snprintf(buf, sizeof buf, "%s", r.path.c_str());
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 100);
    // True when the text was edited. The old result no longer applies then, and hashing waits for
    // a button instead of running on every keystroke.
    if (ImGui::InputText("##path", buf, sizeof buf)) {
      r.path = buf;
      r.verified = false;
      r.status = r.path.empty() ? "Choose a file" : "Verification required";
    }
    ImGui::SameLine();
    if (ImGui::Button("Browse", ImVec2(88, 0))) browse_game_file(state, r);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopID();
  }
  if (accent_button("Verify and save", ImVec2(190, 40))) verify_all_and_save(state);
  ImGui::SameLine();
  ImGui::TextColored(kMuted, "Saved beside the launcher");
  ImGui::TextWrapped(
      "The US cartridge supplies the menus. Local VS loads JP combat and its full selection grid from your verified "
      "Japanese cartridge.");
  draw_status_line(state);
}

}  // namespace quor
