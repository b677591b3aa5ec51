/*
 * Draws, writes and reads the steps of a walk. One table gives each kind of action its name, field
 * names and weight, and drawing, printing and parsing all go by it, so the text form and the
 * values in v stay in step. A draw builds its own generator from the seed and the step number, so
 * no state passes from one step to the next. Reading a record turns its lines back into actions
 * without drawing anything, so a record keeps its steps even when weights or ranges change.
 */
#include "walk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace soak {

const char* const kSettingsFiles[] = {"controls.ini", "config.ini",        "keybinds.ini",
                                      "player-name.txt", "controllerdb.txt", "launcher-settings.ini"};
// Taken from the array, so a name added there also widens the draw for damage. Records hold the
// index, not the name, so new names belong at the end.
const int kSettingsFileCount = static_cast<int>(sizeof kSettingsFiles / sizeof kSettingsFiles[0]);

namespace {

struct KindInfo {
  const char* name;
  // The position of a name here is the slot of v it fills, both when printing and when parsing.
  // Renaming one makes older records unreadable.
  const char* keys[4];  // field names of v[0..3]; null past the last
  int weight;           // how often the walk draws it, of the total
};

// Indexed by the value of Act, so the rows must keep the order of the enum; the assert below
// compares only the number of rows.
const KindInfo kKinds[] = {
    {"keys", {"p", "mask", "n", "ms"}, 150},
    {"hold", {"p", "mask", "ms"}, 60},
    {"wait", {"ms"}, 25},
    {"menu", {}, 20},
    {"enter", {"mode"}, 60},
    {"cursor", {"p", "dir", "n"}, 60},
    {"confirm", {"p"}, 45},
    {"back", {"p"}, 20},
    {"lead-in", {"mode", "then", "ms"}, 60},
    {"play-out", {}, 15},
    {"hotkey", {"which"}, 40},
    {"slot", {"load", "n"}, 45},
    {"queued-slot", {"load", "n"}, 20},
    {"rewind", {"ms"}, 20},
    {"fast", {"key", "ms"}, 20},
    {"controls", {"ops", "seed", "close"}, 35},
    {"resize", {"w", "h"}, 15},
    {"click", {"which"}, 25},
    {"close-game", {}, 6},
    {"online", {"op", "stage", "how"}, 50},
    {"invite", {}, 8},
    {"damage", {"file", "kind"}, 6},
    {"relaunch", {}, 4},
    {"replay-wide", {}, 4},
    {"last-frames", {"key", "before", "hold"}, 30},
};
static_assert(sizeof kKinds / sizeof kKinds[0] == static_cast<size_t>(Act::count), "one entry a kind");

// The splitmix64 step. Each operation can be undone, so two different inputs never give the same
// output.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Keys a player mashes: mostly one or two of the ten, now and then Start or Select.
unsigned random_keys(Rng& r) {
  static const unsigned kCommon[] = {kKeyA, kKeyB, kKeyRight, kKeyLeft, kKeyUp, kKeyDown, kKeyR, kKeyL};
  unsigned mask = kCommon[r.below(8)];
  // The second draw may pick the same key again, which leaves a single key in the mask.
  if (r.below(3) == 0) mask |= kCommon[r.below(8)];
  if (r.below(12) == 0) mask |= kKeyStart;
  if (r.below(16) == 0) mask |= kKeySelect;
  return mask;
}

}  // namespace

uint64_t Rng::next() {
  s_ = mix(s_);
  return s_;
}

bool Action::operator==(const Action& o) const { return act == o.act && std::memcmp(v, o.v, sizeof v) == 0; }

Action draw_action(uint64_t seed, uint64_t k) {
  // Each step number gives a different starting state under one seed. An extra draw inside one
  // action therefore shifts only the later values of that action, not the steps after it.
  Rng r(mix(seed * 0x2545F4914F6CDD1Dull) ^ mix(k + 1));
  int total = 0;
  for (const KindInfo& info : kKinds) total += info.weight;
  // The weights are used up row by row: a pick of 215 loses 150 for keys and 60 for hold, and the
  // 5 left is below the 25 of wait. As pick starts below the total, the loop stops inside the
  // table.
  int pick = r.below(total);
  int kind = 0;
  while (pick >= kKinds[kind].weight) pick -= kKinds[kind++].weight;
  Action a;
  a.act = static_cast<Act>(kind);
  int* v = a.v;
  switch (a.act) {
    case Act::keys:
      v[0] = r.range(1, 2);
      v[1] = static_cast<int>(random_keys(r));
      v[2] = r.range(1, 6);
      v[3] = r.range(20, 120);
      break;
    case Act::hold:
      v[0] = r.range(1, 2);
      v[1] = static_cast<int>(random_keys(r));
      v[2] = r.range(150, 1500);
      break;
    case Act::wait: v[0] = r.range(50, 1500); break;
    case Act::menu: break;
    case Act::enter: v[0] = r.below(3); break;
    case Act::cursor:
      v[0] = r.range(1, 2);
      v[1] = r.below(4);
      v[2] = r.range(1, 5);
      break;
    case Act::confirm: v[0] = r.range(1, 3); break;
    case Act::back: v[0] = r.range(1, 2); break;
    case Act::lead_in:
      // One lead-in in four is for training, the rest for local versus.
      v[0] = r.below(4) == 0 ? 1 : 0;
      v[1] = r.below(kThenCount);
      v[2] = r.range(0, 900);  // how long after the confirm
      break;
    case Act::play_out: break;
    case Act::hotkey: v[0] = r.below(kHotkeyCount); break;
    case Act::slot:
    case Act::queued_slot:
      v[0] = r.below(2);
      v[1] = r.range(1, 3);
      break;
    case Act::rewind: v[0] = r.range(100, 2500); break;
    case Act::fast:
      v[0] = r.below(2);
      v[1] = r.range(100, 2500);
      break;
    case Act::controls:
      v[0] = r.range(0, 12);
      v[1] = r.range(0, 0xFFFF);
      v[2] = r.below(4);  // 0 F4, 1 Escape, 2 Save and close, 3 Discard changes
      break;
    case Act::resize:
      v[0] = r.range(160, 1400);
      v[1] = r.range(120, 1000);
      break;
    case Act::click: v[0] = r.range(0, 63); break;
    case Act::close_game: break;
    case Act::online:
      v[0] = r.below(kOnlineOpCount);
      v[1] = r.below(4);
      // 0 Escape, 1 B in the select, 2 the lobby's Back button, 3 Select (the game's own way
      // out: a short US battle that ends on the main menu)
      v[2] = r.below(4);
      break;
    case Act::invite: break;
    case Act::damage:
      v[0] = r.below(kSettingsFileCount);
      v[1] = r.below(5);
      break;
    case Act::relaunch: break;
    case Act::replay_wide: break;
    case Act::last_frames:
      v[0] = r.below(2);
      // Half of them in the last two frames, which the fight no longer reads.
      v[1] = r.below(2) == 0 ? r.range(1, 35) : r.range(1, 100);
      v[2] = r.below(2) == 0 ? r.range(30, 90) : r.range(150, 1200);
      break;
    case Act::count: break;
  }
  return a;
}

// The mask is written in hex and the rest in decimal; parse_action tells them apart by the 0x
// prefix.
std::string action_text(const Action& a) {
  const KindInfo& info = kKinds[static_cast<int>(a.act)];
  std::string out = info.name;
  for (int i = 0; i < 4 && info.keys[i] != nullptr; ++i) {
    char field[48];
    if (std::strcmp(info.keys[i], "mask") == 0) {
      std::snprintf(field, sizeof field, " %s=0x%03x", info.keys[i], static_cast<unsigned>(a.v[i]));
    } else {
      std::snprintf(field, sizeof field, " %s=%d", info.keys[i], a.v[i]);
    }
    out += field;
  }
  return out;
}

// Fields may come in any order, but each one of the kind must be there, and an unknown one is
// refused. *out is written only on success.
bool parse_action(const std::string& text, Action* out) {
  std::istringstream in(text);
  std::string name;
  if (!(in >> name)) return false;
  for (int kind = 0; kind < static_cast<int>(Act::count); ++kind) {
    const KindInfo& info = kKinds[kind];
    if (name != info.name) continue;
    Action a;
    a.act = static_cast<Act>(kind);
    std::string field;
    int seen = 0;
    while (in >> field) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) return false;
      const std::string key = field.substr(0, eq);
      int slot = -1;
      for (int i = 0; i < 4 && info.keys[i] != nullptr; ++i) {
        if (key == info.keys[i]) slot = i;
      }
      if (slot < 0) return false;
      char* end = nullptr;
      // Base 0 accepts both forms that action_text writes, but it also reads a leading zero as
      // octal: n=010 gives 8.
      const long value = std::strtol(field.c_str() + eq + 1, &end, 0);
      if (end == field.c_str() + eq + 1 || *end != '\0') return false;
      a.v[slot] = static_cast<int>(value);
      seen |= 1 << slot;
    }
    // One bit a field: slot needs load and n, so wanted is 3, and "slot n=2" alone leaves seen at
    // 2 and fails. A kind without fields wants 0.
    int wanted = 0;
    for (int i = 0; i < 4 && info.keys[i] != nullptr; ++i) wanted |= 1 << i;
    if (seen != wanted) return false;
    *out = a;
    return true;
  }
  return false;
}

std::string record_header(uint64_t seed) { return "# seed " + std::to_string(seed) + "\n"; }

bool read_record(std::istream& in, std::vector<Action>* out, uint64_t* seed, std::string* bad) {
  static const char kSeed[] = "# seed ";
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the start of the line. This must come before the comment test below, which
    // would skip the seed line as well.
    if (line.rfind(kSeed, 0) == 0) {
      char* end = nullptr;
      const char* digits = line.c_str() + sizeof kSeed - 1;
      const unsigned long long value = std::strtoull(digits, &end, 10);
      if (end == digits || *end != '\0') {
        *bad = line;
        return false;
      }
      *seed = value;
      continue;
    }
    const size_t tab = line.find('\t');
    // Drops the step number: "12<TAB>menu" becomes "menu". A line without a tab is taken whole, so
    // a list of bare actions reads too.
    const std::string text = tab == std::string::npos ? line : line.substr(tab + 1);
    if (text.empty() || text[0] == '#') continue;
    Action a;
    if (!parse_action(text, &a)) {
      *bad = line;
      return false;
    }
    // Appended to what *out already holds; the actions ahead of a bad line stay there when the
    // read fails.
    out->push_back(a);
  }
  return true;
}

bool seed_of_record_name(const std::string& path, uint64_t* seed) {
  static const char kPrefix[] = "seed-", kSuffix[] = ".actions";
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  // The length test comes first: it ensures at least one character between prefix and suffix, and
  // keeps the subtraction below from wrapping.
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
    return false;
  }
  const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
  // Any 19 digits fit in 64 bits, so strtoull cannot overflow; longer numbers are refused.
  if (digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *seed = std::strtoull(digits.c_str(), nullptr, 10);
  return true;
}

}  // namespace soak
