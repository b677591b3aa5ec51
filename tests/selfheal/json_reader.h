// A strict little JSON reader for checking report text: one value, nothing
// after it, strings with every escape decoded to UTF-8.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace selfheal_test {

// Turns a text into a tree of Json nodes by recursive descent. JsonReader::parse() starts value(),
// which picks a reader by the first character that is not white space; array() and object() call
// value() again for what they contain. All of them share the cursor pos_, and a false from one of
// them is passed straight up, so a failed parse can leave the tree partly filled. Use the tree
// only after parse() returned true, then look up members with get().
struct Json {
  enum Kind { null, boolean, number, string, array, object } kind = null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  // Gives the first match when a key occurs twice, and nullptr when the key is absent or the node
  // is no object. The pointer goes into members, so parsing into the same Json again invalidates
  // it.
  const Json* get(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// The private readers expect pos_ on the first character of their value: string(), array() and
// object() step over it without looking at it.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  // False on any syntax error or trailing text.
  bool parse(Json& out) {
    pos_ = 0;
    if (!value(out)) return false;
    // White space may follow the value, nothing else: "{} x" stops at 3 of 4 characters and fails.
    skip();
    return pos_ == s_.size();
  }

 private:
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Moves the cursor only on a match. Too short a rest compares unequal, so the end of the text
  // needs no check of its own.
  bool literal(const char* word) {
    const std::string w(word);
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  bool value(Json& out) {
    // Callers reuse one Json for several texts; without this, new items would be added to the old
    // ones.
    out = Json();
    skip();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out.kind = Json::string;
      return string(out.str);
    }
    if (c == 't' || c == 'f') {
      out.kind = Json::boolean;
      out.b = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out.kind = Json::null;
      return literal("null");
    }
    // Any other character ends up here and fails for want of a digit, which is also how the "]" in
    // "[1,]" is rejected.
    return number(out);
  }
  bool number(Json& out) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t digits = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++digits;
    if (digits == 0) return false;
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    }
    out.kind = Json::number;
    out.num = std::strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
    return true;
  }
  // The first byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // The length is checked once, before the loop reads. "20AC" builds up as 0x2, 0x20, 0x20A,
  // 0x20AC.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool string(std::string& out) {
    ++pos_;
    out.clear();
    while (pos_ < s_.size()) {
      // Unsigned, because bytes of 0x80 and above could be negative as plain char and would fail
      // the control character test below.
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // A high surrogate needs a low one right after it. D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool array(Json& out) {
    out.kind = Json::array;
    ++pos_;
    skip();
    // The empty array is settled before the loop, since inside it a value must follow.
    if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      Json item;
      if (!value(item)) return false;
      out.items.push_back(std::move(item));
      skip();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }
  bool object(Json& out) {
    out.kind = Json::object;
    ++pos_;
    skip();
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      skip();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      Json v;
      if (!value(v)) return false;
      // Duplicate keys are all kept, in order.
      out.members.emplace_back(std::move(key), std::move(v));
      skip();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }

  // Not a copy: the text must outlive the reader. parse_json() keeps to this even for a temporary
  // string, as its reader is gone when it returns.
  const std::string& s_;
  size_t pos_ = 0;
};

inline bool parse_json(const std::string& text, Json& out) { return JsonReader(text).parse(out); }

}  // namespace selfheal_test
