// A small JSON document model and reader for one-line requests, and the
// string writer for replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct JsonValue {
  enum Kind : uint32_t { kNull = 0, kBoolean = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };

  uint32_t kind = kNull;
  uint8_t boolean = 0;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> elements;
  std::map<std::string, JsonValue, std::less<>> members;  // byte-wise key order

  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue&) = default;
  // The source keeps its kind but no text, elements or members.
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;

  // The member's value, or null when this is not an object or has no such member.
  const JsonValue* find(std::string_view key) const;
  // A number member truncated toward zero (clamped to the i64 range); a string
  // member through strtoll base 0 when it uses at least one character;
  // otherwise fallback.
  int64_t get_int(std::string_view key, int64_t fallback) const;
};

// Reads one whole document. The text is not owned and must outlive the reader.
class JsonReader {
 public:
  static constexpr int kMaxDepth = 64;

  JsonReader(const char* text, size_t length) : text_(text), length_(length) {}
  explicit JsonReader(std::string_view text) : text_(text.data()), length_(text.size()) {}

  // False with the first recorded error ("<message> at offset <n>"), "invalid
  // JSON", or "trailing characters after JSON value" in *error when given.
  bool parse(JsonValue& out, std::string* error = nullptr);

 private:
  bool parse_value(JsonValue& out, int depth);
  bool parse_string(std::string& out);
  bool parse_number(JsonValue& out);
  bool parse_array(JsonValue& out, int depth);
  bool parse_object(JsonValue& out, int depth);
  bool parse_literal(JsonValue& out);
  bool read_hex4(uint32_t& out);
  void skip_whitespace();
  bool fail(const char* message, size_t position);

  const char* text_;
  size_t length_;
  size_t position_ = 0;
  std::string error_;
};

// Appends bytes as a quoted JSON string: tab, line feed, carriage return, quote
// and backslash escaped by letter, other bytes below 0x20 as \u00XX, the rest as they are.
void append_json_string(std::string& out, std::string_view bytes);

}  // namespace tessel
