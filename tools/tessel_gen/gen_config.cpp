/*
 * Reads a small TOML-like text, made of [[section]] headers and key = value lines, into a
 * GenConfig. parse_gen_config collects a section's values as raw text in a table; at the next
 * header or the end of the text, build converts and checks them and appends one entry to the list
 * for that section. Failures travel up as false with a message, to which the parser adds a line
 * number.
 */
#include "gen_config.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

namespace tessel_gen {

namespace {

// Carriage returns count as blanks, so text with CRLF line ends parses the same.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The line without a comment that starts outside a string.
std::string strip_comment(const std::string& s) {
  // Each quote flips the state and a backslash has no meaning: name = "a#b" # c is cut at the
  // second hash.
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') in_string = !in_string;
    if (s[i] == '#' && !in_string) return s.substr(0, i);
  }
  return s;
}

// Base 0 accepts 0x for hexadecimal and a leading 0 for octal, so 010 is 8. The whole text must be
// a number of at most 32 bits; a minus sign is refused because strtoull would accept it and wrap.
// A failure leaves out unchanged.
bool parse_uint(const std::string& text, uint32_t* out) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, 0);
  if (errno != 0 || end == t.c_str() || *end != '\0' || v > 0xFFFFFFFFull || t[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

using Table = std::map<std::string, std::string>;

bool get_uint(const Table& t, const char* key, uint32_t* out, bool required, std::string* error) {
  auto it = t.find(key);
  // An absent optional key counts as success and leaves out alone, so callers put the default
  // there beforehand.
  if (it == t.end()) {
    if (required) *error = std::string("missing key ") + key;
    return !required;
  }
  if (!parse_uint(it->second, out)) {
    *error = std::string("bad number for ") + key + ": " + it->second;
    return false;
  }
  return true;
}

bool get_string(const Table& t, const char* key, std::string* out) {
  auto it = t.find(key);
  if (it == t.end()) return false;
  const std::string v = trim(it->second);
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  *out = v.substr(1, v.size() - 2);
  return true;
}

// mode = "arm" | "thumb" (| "auto" when allowed); absent means arm.
bool get_mode(const Table& t, bool allow_auto, bool* thumb, bool* is_auto, std::string* error) {
  std::string m;
  if (t.find("mode") == t.end()) {
    *thumb = false;
    // Where auto is allowed, an absent mode means auto, with thumb false. Callers that allow it
    // must pass is_auto, which is written without a test further down.
    if (is_auto) *is_auto = allow_auto;
    return true;
  }
  if (!get_string(t, "mode", &m)) {
    *error = "mode must be a string";
    return false;
  }
  if (is_auto) *is_auto = false;
  if (m == "arm") {
    *thumb = false;
  } else if (m == "thumb") {
    *thumb = true;
  } else if (allow_auto && m == "auto") {
    *is_auto = true;
  } else {
    *error = "unknown mode \"" + m + "\"";
    return false;
  }
  return true;
}

// An entry is appended after its last check, so a section that fails adds nothing to out. Keys
// that a section does not look up are ignored.
bool build(const std::string& section, const Table& t, GenConfig* out, std::string* error) {
  if (section == "extra_func") {
    ExtraFunc f;
    if (!get_uint(t, "addr", &f.addr, true, error) || !get_mode(t, false, &f.thumb, nullptr, error)) return false;
    out->extra_funcs.push_back(f);
  } else if (section == "omit_func") {
    OmitRange f;
    if (!get_uint(t, "addr", &f.addr, true, error) || !get_mode(t, false, &f.thumb, nullptr, error)) return false;
    // Set before the lookup, which overwrites it when the section has an end key.
    f.end = f.addr + 1;
    if (!get_uint(t, "end", &f.end, false, error)) return false;
    out->omit_funcs.push_back(f);
  } else if (section == "jump_table") {
    JumpTable j;
    if (!get_uint(t, "addr", &j.addr, true, error) || !get_uint(t, "count", &j.count, true, error) ||
        !get_uint(t, "stride", &j.stride, false, error)) {
      return false;
    }
    std::string fmt;
    if (get_string(t, "format", &fmt) && fmt != "abs32") {
      *error = "unsupported jump-table format \"" + fmt + "\"";
      return false;
    }
    bool is_auto = true;
    if (!get_mode(t, true, &j.thumb, &is_auto, error)) return false;
    std::string entries;
    // This overrides an explicit mode: with mode = "thumb" and entries_mode = "auto", thumb and
    // mode_auto are both true.
    if (get_string(t, "entries_mode", &entries) && entries == "auto") is_auto = true;
    j.mode_auto = is_auto;
    if (j.stride < 4 || j.count > 65536) {
      *error = "jump table stride must be at least 4 and count at most 65536";
      return false;
    }
    out->jump_tables.push_back(j);
  } else if (section == "hook") {
    HookPoint h;
    if (!get_string(t, "name", &h.name)) {
      *error = "hook without a name";
      return false;
    }
    if (!get_uint(t, "addr", &h.addr, true, error) || !get_mode(t, false, &h.thumb, nullptr, error)) return false;
    out->hooks.push_back(h);
  } else if (section == "ram_window") {
    RamRange r;
    if (!get_uint(t, "rom_start", &r.rom_start, true, error) || !get_uint(t, "rom_end", &r.rom_end, true, error) ||
        !get_mode(t, false, &r.thumb, nullptr, error)) {
      return false;
    }
    // The order is tested first, so the unsigned subtraction cannot wrap. A range from 0x100 to
    // 0x106 is 6 bytes: three Thumb instructions, but refused for ARM, which needs multiples of 4.
    if (r.rom_end <= r.rom_start || (r.rom_end - r.rom_start) % (r.thumb ? 2 : 4) != 0) {
      *error = "ram_window range is empty or not a whole number of instructions";
      return false;
    }
    auto it = t.find("live");
    if (it != t.end()) {
      std::string v = trim(it->second);
      if (v.size() < 2 || v.front() != '[' || v.back() != ']') {
        *error = "live must be an array";
        return false;
      }
      std::stringstream items(v.substr(1, v.size() - 2));
      std::string item;
      while (std::getline(items, item, ',')) {
        // Skipping blank items allows an empty array and a trailing comma.
        if (trim(item).empty()) continue;
        uint32_t a = 0;
        if (!parse_uint(item, &a)) {
          *error = "bad live address " + item;
          return false;
        }
        r.live.push_back(a);
      }
    }
    out->ram_windows.push_back(r);
  } else if (!section.empty()) {
    *error = "unknown section [[" + section + "]]";
    return false;
  }
  return true;
}

}  // namespace

bool parse_gen_config(const std::string& text, GenConfig* out, std::string* error) {
  *out = GenConfig{};
  std::string section;
  Table table;
  bool open = false;
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  // Callers may pass *error itself as what: the new text is complete before it is assigned.
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line_no) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++line_no;
    const std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.rfind("[[", 0) == 0) {
      // The shortest header accepted has 5 characters, as in [[a]].
      if (line.size() < 5 || line.substr(line.size() - 2) != "]]") return fail("bad section header");
      // A section is built when the next header is met, so an error in its values is reported with
      // that header's line number.
      if (open && !build(section, table, out, error)) return fail(*error);
      section = trim(line.substr(2, line.size() - 4));
      table.clear();
      open = true;
      continue;
    }
    if (line[0] == '[') return fail("only [[...]] sections are understood");
    // The split is at the first equals sign, so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key.empty() || value.empty()) return fail("expected key = value");
    if (!open) return fail("key outside a section");
    // A key repeated within a section keeps its last value.
    table[key] = value;
  }
  // No header follows the last section, so it is built here. If this fails, out still holds the
  // sections before it.
  if (open && !build(section, table, out, error)) return fail(*error);
  return true;
}

}  // namespace tessel_gen
