/*
 * Turns key bindings stored as SDL scancodes into X key names. A model starts from the built-in
 * bindings, and reading a settings file then overrides them line by line, with both paths going
 * through the same scancode translation. Bindings are matched by position: a button's place in the
 * name table is also its place in the default table and in the model's arrays.
 */
#include "key_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace soak {
namespace {

// One row per player, columns in the order of kKeyNames. Player one's A is 27, which becomes "x";
// player two's is 89, "KP_1".
const int kDefaultKeys[2][10] = {{27, 29, 229, 40, 79, 80, 82, 81, 25, 6}, {89, 90, 98, 88, 15, 13, 12, 14, 94, 92}};
const char* const kKeyNames[10] = {"A", "B", "Select", "Start", "Right", "Left", "Up", "Down", "R", "L"};

}  // namespace

// Letters, digits, function and keypad keys run consecutively, so they are computed: 29 gives 'a'
// + 25 = "z", 58 gives "F1". Zero follows nine in scancodes, hence its own case at 39.
std::string x_key_name(int sc) {
  if (sc >= 4 && sc <= 29) return std::string(1, static_cast<char>('a' + sc - 4));
  if (sc >= 30 && sc <= 38) return std::string(1, static_cast<char>('1' + sc - 30));
  if (sc >= 58 && sc <= 69) return "F" + std::to_string(sc - 57);
  if (sc >= 89 && sc <= 97) return "KP_" + std::to_string(sc - 88);
  switch (sc) {
    case 39: return "0";
    case 40: return "Return";
    case 41: return "Escape";
    case 42: return "BackSpace";
    case 43: return "Tab";
    case 44: return "space";
    case 45: return "minus";
    case 46: return "equal";
    case 47: return "bracketleft";
    case 48: return "bracketright";
    case 49: return "backslash";
    case 51: return "semicolon";
    case 52: return "apostrophe";
    case 53: return "grave";
    case 54: return "comma";
    case 55: return "period";
    case 56: return "slash";
    case 73: return "Insert";
    case 74: return "Home";
    case 75: return "Prior";
    case 76: return "Delete";
    case 77: return "End";
    case 78: return "Next";
    case 79: return "Right";
    case 80: return "Left";
    case 81: return "Down";
    case 82: return "Up";
    case 84: return "KP_Divide";
    case 85: return "KP_Multiply";
    case 86: return "KP_Subtract";
    case 87: return "KP_Add";
    case 88: return "KP_Enter";
    case 98: return "KP_0";
    case 99: return "KP_Decimal";
    case 224: return "Control_L";
    case 225: return "Shift_L";
    case 226: return "Alt_L";
    case 228: return "Control_R";
    case 229: return "Shift_R";
    default: return {};
  }
}

KeyModel::KeyModel() {
  for (int p = 0; p < 2; ++p) {
    for (int k = 0; k < 10; ++k) names[p][k] = x_key_name(kDefaultKeys[p][k]);
  }
}

KeyModel KeyModel::from_file(const std::string& path) {
  KeyModel m;
  // Never block on what lies there: a FIFO or a device is no settings file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return m;
  struct stat st {};
  std::string text;
  // When a check fails the text stays empty, the loop below reads no lines and the defaults are
  // returned.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
    text.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    long long value = 0;
    // A version other than 1 discards the bindings already read from earlier lines too.
    if (fields.str().rfind("version", 0) == 0 && (fields >> word >> value) && value != 1) return KeyModel();
    // The version test may have consumed the fields or set a failure flag; both are reset so that
    // the line is parsed from its start.
    fields.clear();
    fields.seekg(0);
    // The length test comes first because it makes the indexing and substr(3) below valid.
    if (!(fields >> word >> value) || word.size() < 4 || word[0] != 'p' || (word[1] != '1' && word[1] != '2') ||
        word[2] != '.') {
      continue;
    }
    const int p = word[1] - '1';
    const std::string suffix = word.substr(3);
    if (suffix == "keyboard" && (value == 0 || value == 1)) m.keyboard[p] = value == 1;
    // A scancode in range but without a name still replaces the default, with an empty string.
    if (suffix.compare(0, 4, "key.") != 0 || value < 0 || value > 511) continue;
    for (int k = 0; k < 10; ++k) {
      // "p2.key.A 4" sets names[1][0] to "a"; if a binding is repeated, the last line wins.
      if (suffix.substr(4) == kKeyNames[k]) m.names[p][k] = x_key_name(static_cast<int>(value));
    }
  }
  return m;
}

}  // namespace soak
