/*
 * Parses JSON text into a tree of JsonValue nodes and writes strings out as JSON literals. parse()
 * starts a recursive descent: parse_value() looks at one character and hands over to the string,
 * array, object, literal or number parser, and arrays and objects call it again one level deeper.
 * They share position_, the next character to read, and error_, where fail() keeps its message.
 * The first failure unwinds the whole descent with false and can leave the result partly filled.
 */
#include "platform/json_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessel {

JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind(other.kind),
      boolean(other.boolean),
      number(other.number),
      text(std::move(other.text)),
      elements(std::move(other.elements)),
      members(std::move(other.members)) {
  // Emptied explicitly, because the standard leaves moved-from strings and containers in an
  // unspecified state. The kind stays, so a moved-from array reads as an empty array.
  other.text.clear();
  other.elements.clear();
  other.members.clear();
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // Without this check, moving a value onto itself would clear its own contents.
  if (this != &other) {
    kind = other.kind;
    boolean = other.boolean;
    number = other.number;
    text = std::move(other.text);
    elements = std::move(other.elements);
    members = std::move(other.members);
    other.text.clear();
    other.elements.clear();
    other.members.clear();
  }
  return *this;
}

// Null for a missing key and also for a value that is not an object, so callers need no kind check
// first. The pointer leads into members and is good only while that entry exists.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != kObject) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

int64_t JsonValue::get_int(std::string_view key, int64_t fallback) const {
  const JsonValue* v = find(key);
  if (!v) return fallback;
  if (v->kind == kNumber) {
    double d = std::trunc(v->number);
    // NaN would pass both range checks below, since its comparisons are false, and reach the cast.
    if (std::isnan(d)) return fallback;
    // Out-of-range doubles would make the conversion undefined.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    // The upper literal rounds to 2^63 as a double, one past INT64_MAX, so >= is needed there.
    // -2^63 is exact and equals INT64_MIN.
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v->kind == kString) {
    const char* begin = v->text.c_str();
    char* end = nullptr;
    // Base 0 reads the prefix: "0x1F" gives 31 and "010" gives 8. Text after the digits is
    // ignored, so "12ab" gives 12; text with no leading number leaves end at begin and yields the
    // fallback.
    long long value = std::strtoll(begin, &end, 0);
    if (end != begin) return value;
  }
  return fallback;
}

bool JsonReader::fail(const char* message, size_t position) {
  // Keeps the first message. The result is always false, so a parser can report and leave in one
  // return statement.
  if (error_.empty()) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s at offset %zu", message, position);
    error_ = buffer;
  }
  return false;
}

void JsonReader::skip_whitespace() {
  while (position_ < length_) {
    char c = text_[position_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++position_;
  }
}

bool JsonReader::parse(JsonValue& out, std::string* error) {
  position_ = 0;
  error_.clear();
  skip_whitespace();
  if (!parse_value(out, 0)) {
    if (error) *error = error_.empty() ? "invalid JSON" : error_;
    return false;
  }
  skip_whitespace();
  // Only whitespace may follow the value: "1 2" fails, although out already holds 1.
  if (position_ != length_) {
    if (error) *error = "trailing characters after JSON value";
    return false;
  }
  return true;
}

bool JsonReader::parse_value(JsonValue& out, int depth) {
  // Bounds the recursion, so deeply nested input ends in an error before it can use up the stack.
  // The outermost value has depth 0.
  if (depth > kMaxDepth) return fail("nesting too deep", position_);
  skip_whitespace();
  if (position_ >= length_) return fail("unexpected end", position_);
  // Drops what the caller's value held, since the parsers below append to text and elements.
  out = JsonValue();
  switch (text_[position_]) {
    case '"':
      ++position_;
      out.kind = JsonValue::kString;
      return parse_string(out.text);
    case '[':
      ++position_;
      return parse_array(out, depth);
    case '{':
      ++position_;
      return parse_object(out, depth);
    case 't':
    case 'f':
    case 'n':
      return parse_literal(out);
    default:
      return parse_number(out);
  }
}

bool JsonReader::parse_literal(JsonValue& out) {
  static constexpr struct {
    std::string_view word;
    uint32_t kind;
    uint8_t boolean;
  } kLiterals[] = {{"true", JsonValue::kBoolean, 1},
                   {"false", JsonValue::kBoolean, 0},
                   {"null", JsonValue::kNull, 0}};
  const size_t start = position_;
  std::string_view rest(text_ + start, length_ - start);
  for (const auto& literal : kLiterals) {
    if (literal.word[0] != rest[0]) continue;
    // The three words start with different letters, so once the first letter fits no other word
    // can match.
    if (rest.substr(0, literal.word.size()) != literal.word) break;
    out.kind = literal.kind;
    out.boolean = literal.boolean;
    position_ += literal.word.size();
    return true;
  }
  return fail("bad literal", start);
}

bool JsonReader::parse_number(JsonValue& out) {
  const size_t start = position_;
  size_t end = start;
  if (end < length_ && (text_[end] == '+' || text_[end] == '-')) ++end;
  // Gathers the characters a number may hold and leaves the judgement to strtod: 1-2 is taken
  // whole, strtod stops after the 1, and the run is refused.
  while (end < length_) {
    char c = text_[end];
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      ++end;
    } else {
      break;
    }
  }
  if (end == start) return fail("expected value", start);
  // strtod needs a terminating NUL, and text_ is bounded by length_ instead.
  std::string run(text_ + start, end - start);
  char* used = nullptr;
  double value = std::strtod(run.c_str(), &used);
  position_ = end;
  if (used != run.c_str() + run.size()) return fail("bad number", end);
  out.kind = JsonValue::kNumber;
  out.number = value;
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC. A
// lone surrogate takes the three-byte branch like its neighbours.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// At the first of four hex digits (just after the 'u').
bool JsonReader::read_hex4(uint32_t& out) {
  if (length_ - position_ < 4) return fail("short unicode escape", position_);
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_digit(text_[position_]);
    // Moves on before the test, so the reported offset is one past the bad digit.
    ++position_;
    if (digit < 0) return fail("bad unicode escape", position_);
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  out = value;
  return true;
}

// Starts just after the opening quote and consumes the closing one. It appends to out, so callers
// pass an empty string. Bytes other than quote and backslash are copied as they stand, raw control
// characters included.
bool JsonReader::parse_string(std::string& out) {
  for (;;) {
    if (position_ >= length_) return fail("unterminated string", position_);
    char c = text_[position_++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (position_ >= length_) return fail("unterminated string", position_);
    const size_t escape_at = position_ - 1;
    char e = text_[position_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '/': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        // A high surrogate pairs only with a following low surrogate, so the
        // result stays within U+10FFFF; otherwise both stand alone.
        if (cp >= 0xD800 && cp <= 0xDBFF && length_ - position_ >= 6 &&
            text_[position_] == '\\' && text_[position_ + 1] == 'u') {
          const size_t saved = position_;
          position_ += 2;
          uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // The constant is 0xD800 * 1024 + 0xDC00 - 0x10000, taking off both surrogate bases
            // and adding the 0x10000 offset in one step. For D83D and DE00: 0x360F400 + 0xDE00 -
            // 0x35FDC00 = 0x1F600.
            cp = cp * 1024 + low - 0x35FDC00;
          } else {
            // Returns to the second escape's backslash, so the next round reads it as a character
            // of its own.
            position_ = saved;
          }
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail("bad escape", escape_at);
    }
  }
}

bool JsonReader::parse_array(JsonValue& out, int depth) {
  out.kind = JsonValue::kArray;
  skip_whitespace();
  if (position_ < length_ && text_[position_] == ']') {
    ++position_;
    return true;
  }
  for (;;) {
    JsonValue element;
    // After a comma a value is required: in [1,] the bracket reaches parse_number(), which fails
    // with "expected value".
    if (!parse_value(element, depth + 1)) return false;
    out.elements.push_back(std::move(element));
    skip_whitespace();
    if (position_ >= length_) return fail("expected , or ]", position_);
    char c = text_[position_];
    if (c == ']') {
      ++position_;
      return true;
    }
    if (c != ',') return fail("expected , or ]", position_);
    ++position_;
  }
}

bool JsonReader::parse_object(JsonValue& out, int depth) {
  out.kind = JsonValue::kObject;
  skip_whitespace();
  if (position_ < length_ && text_[position_] == '}') {
    ++position_;
    return true;
  }
  for (;;) {
    skip_whitespace();
    // Also reached after a comma, so a comma before the closing brace fails here.
    if (position_ >= length_ || text_[position_] != '"') return fail("expected key", position_);
    ++position_;
    std::string key;
    if (!parse_string(key)) return false;
    skip_whitespace();
    if (position_ >= length_ || text_[position_] != ':') return fail("expected :", position_);
    ++position_;
    JsonValue value;
    if (!parse_value(value, depth + 1)) return false;
    // A repeated key overwrites the earlier value, so the last one wins.
    out.members[std::move(key)] = std::move(value);
    skip_whitespace();
    if (position_ >= length_) return fail("expected , or }", position_);
    char c = text_[position_];
    if (c == '}') {
      ++position_;
      return true;
    }
    if (c != ',') return fail("expected , or }", position_);
    ++position_;
  }
}

void append_json_string(std::string& out, std::string_view bytes) {
  out.push_back('"');
  // Unsigned, because as a negative char a byte from 0x80 up would pass the c < 0x20 test. Such
  // bytes go out unchanged, so UTF-8 text stays as it is.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          // Byte 0x01 becomes a backslash and u0001: six characters and the NUL, which fit the
          // buffer.
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace tessel
