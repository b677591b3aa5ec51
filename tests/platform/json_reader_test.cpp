/*
 * Checks the JSON reader by the tree it builds and by its exact error texts, and the string writer
 * by reading its output back. Each text goes through a small helper that makes a new reader, and
 * values are then looked up by key with find, which gives null for an absent key or a value that
 * is no object. The inputs range from fixed malformed texts to thousands of seeded random edits of
 * one valid document.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tessel::JsonReader;
using tessel::JsonValue;

// A new reader for each text, so no position or nesting depth carries over from the one before.
bool parse(const std::string& text, JsonValue& out, std::string& error) {
  JsonReader reader(text);
  return reader.parse(out, &error);
}

TEST(JsonReader, RefusesMalformedTextWithTheFirstErrorAndItsOffset) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "unexpected end at offset 0"},
      {"   ", "unexpected end at offset 3"},
      {"{} x", "trailing characters after JSON value"},
      {"{\"a\":1,}", "expected key at offset 7"},
      {"[1 2]", "expected , or ] at offset 3"},
      {"tru", "bad literal at offset 0"},
      {"[nul]", "bad literal at offset 1"},
      {"{\"a\" 1}", "expected : at offset 5"},
      {"{1:2}", "expected key at offset 1"},
      {"{\"a\":1 \"b\":2}", "expected , or } at offset 7"},
      {"[1,", "unexpected end at offset 3"},
      {"]", "expected value at offset 0"},
      {"1.2.3", "bad number at offset 5"},
      {"-", "bad number at offset 1"},
      {"\"abc", "unterminated string at offset 4"},
      {"\"ab\\", "unterminated string at offset 4"},
      {"\"a\\qb\"", "bad escape at offset 2"},
      {"\"\\u12\"", "short unicode escape at offset 3"},
      {"\"\\u12G4\"", "bad unicode escape at offset 6"},
      {"[\"ok\", {\"k\": tx}]", "bad literal at offset 13"},
  };
  for (const auto& c : cases) {
    JsonValue value;
    std::string error;
    EXPECT_FALSE(parse(c.text, value, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(JsonReader, ReadsEveryKindIntoTheTree) {
  JsonValue v;
  std::string error;
  ASSERT_TRUE(parse(" { \"s\":\"a\\\"b\\\\c\\/\\n\\t\", \"n\":-12.5e1, \"t\":true, \"f\":false,"
                    " \"z\":null, \"a\":[1,[],{}], \"s\":\"again\", \"o\":{} } ",
                    v, error))
      << error;
  // Fatal, because the lines below use the results of find without checking them for null.
  ASSERT_EQ(v.kind, JsonValue::kObject);
  // A repeated key keeps the later value.
  EXPECT_EQ(v.find("s")->text, "again");
  EXPECT_EQ(v.find("n")->kind, JsonValue::kNumber);
  // -12.5e1 is -125, which a double holds exactly, so plain equality works.
  EXPECT_EQ(v.find("n")->number, -125.0);
  EXPECT_EQ(v.find("t")->boolean, 1);
  EXPECT_EQ(v.find("f")->kind, JsonValue::kBoolean);
  EXPECT_EQ(v.find("f")->boolean, 0);
  EXPECT_EQ(v.find("z")->kind, JsonValue::kNull);
  ASSERT_EQ(v.find("a")->elements.size(), 3u);
  EXPECT_EQ(v.find("a")->elements[1].kind, JsonValue::kArray);
  EXPECT_EQ(v.find("a")->elements[2].kind, JsonValue::kObject);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v.find("a")->find("x"), nullptr);  // not an object

  // Members are ordered byte-wise, a prefix before its extensions.
  JsonValue keys;
  ASSERT_TRUE(parse("{\"ab\":1,\"B\":2,\"a\":3}", keys, error));
  std::string order;
  // The text gives ab, B, a, but B is byte 0x42 and a is 0x61, so the order follows the bytes and
  // not the input.
  for (const auto& [key, value] : keys.members) order += key + ",";
  EXPECT_EQ(order, "B,a,ab,");

  JsonValue empty;
  ASSERT_TRUE(parse(" \t{}\r\n ", empty, error)) << error;
  EXPECT_EQ(empty.kind, JsonValue::kObject);
  EXPECT_TRUE(empty.members.empty());

  JsonValue escaped;
  ASSERT_TRUE(parse("\"\\b\\f\\r\"", escaped, error));
  EXPECT_EQ(escaped.text, "\b\f\r");
}

TEST(JsonReader, UnicodeEscapesBecomeUtf8) {
  // The surrogate pair D83D DE00 joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes
  // four bytes. A surrogate alone is written as three bytes, so the result is not strict UTF-8 in
  // that case. One expected string is split in two so that its letter A is not read as part of the
  // hex escape before it.
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"\"\\u0041\"", "A"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      // A high surrogate before something other than a low one stands alone.
      {"\"\\uD83D\\u0041\"", "\xED\xA0\xBD" "A"},
      {"\"\\uDE00\"", "\xED\xB8\x80"},
  };
  for (const auto& c : cases) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parse(c.text, v, error)) << c.text << ": " << error;
    EXPECT_EQ(v.text, c.bytes) << c.text;
  }
}

TEST(JsonReader, NestingStopsBelowSixtyFiveLevels) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  JsonValue v;
  std::string error;
  // Sixty-five brackets are the most that parse. The sixty-sixth sits at offset 65, which is the
  // offset in the error below.
  EXPECT_TRUE(parse(nested(65), v, error)) << error;
  EXPECT_FALSE(parse(nested(66), v, error));
  EXPECT_EQ(error, "nesting too deep at offset 65");
  // Deep hostile input fails without exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '['), v, error));
  // The same offset as for 66 brackets shows that the reader stops at the limit, however much
  // follows.
  EXPECT_EQ(error, "nesting too deep at offset 65");
}

TEST(JsonValue, GetIntReadsNumbersAndNumericStrings) {
  JsonValue v;
  std::string error;
  ASSERT_TRUE(parse("{\"f\":3.9,\"neg\":-3.9,\"hex\":\"0x10\",\"oct\":\"010\",\"word\":\"abc\","
                    "\"big\":1e300,\"b\":true,\"part\":\"12ab\"}",
                    v, error));
  // Fractions are cut towards zero, so 3.9 gives 3 and -3.9 gives -3, not -4.
  EXPECT_EQ(v.get_int("f", -1), 3);
  EXPECT_EQ(v.get_int("neg", 0), -3);
  // Strings are read with the base their prefix tells: "0x10" is 16 and "010" is octal 8.
  EXPECT_EQ(v.get_int("hex", -1), 16);
  EXPECT_EQ(v.get_int("oct", -1), 8);
  // Text without leading digits gives the fallback, as does a boolean below, while "12ab" keeps
  // its leading 12.
  EXPECT_EQ(v.get_int("word", 77), 77);
  // Too large for 64 bits, so the value is held at the maximum; converting such a double directly
  // would be undefined in C++.
  EXPECT_EQ(v.get_int("big", 0), INT64_MAX);
  EXPECT_EQ(v.get_int("b", 5), 5);
  EXPECT_EQ(v.get_int("part", 0), 12);
  EXPECT_EQ(v.get_int("absent", 9), 9);
}

TEST(JsonValue, MoveLeavesTheSourceEmptyAndCopyIsDeep) {
  JsonValue v;
  std::string error;
  ASSERT_TRUE(parse("{\"a\":[\"x\"]}", v, error));
  JsonValue copy = v;
  // Changes a string two levels down, which a copy sharing its children would pass on to the
  // original.
  copy.members["a"].elements[0].text = "changed";
  EXPECT_EQ(v.find("a")->elements[0].text, "x");
  JsonValue moved = std::move(v);
  EXPECT_TRUE(v.members.empty());
  EXPECT_EQ(moved.find("a")->elements[0].text, "x");
}

TEST(AppendJsonString, EscapesQuotesBackslashesAndControlBytes) {
  std::string out = "x";
  // The length is given because the text contains a zero byte, where a plain C string would end.
  // The leading x in out stays, as the function appends.
  tessel::append_json_string(out, std::string("a\"b\\c\t\n\r\x01\x1f\0z\xC3\xA9", 14));
  EXPECT_EQ(out, "x\"a\\\"b\\\\c\\t\\n\\r\\u0001\\u001f\\u0000z\xC3\xA9\"");

  // Whatever goes in comes back out of the reader unchanged.
  std::string all;
  // Takes in bytes above 0x7F that form no valid UTF-8, which the writer and the reader both have
  // to pass through. Zero is covered by the check above.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string quoted;
  tessel::append_json_string(quoted, all);
  JsonValue v;
  std::string error;
  ASSERT_TRUE(parse(quoted, v, error)) << error;
  EXPECT_EQ(v.text, all);
}

}  // namespace

namespace {

TEST(JsonReader, TruncatedAndMutatedDocumentsFailCleanly) {
  const std::string document =
      "{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":\"00ff\",\"list\":[1,-2.5e3,true,false,null,"
      "{\"k\":\"\\u00e9\\uD83D\\uDE00\\n\"}],\"deep\":[[[[{}]]]]}";
  JsonValue whole;
  std::string error;
  ASSERT_TRUE(parse(document, whole, error)) << error;
  // The document is one object closed by its last byte, so every shorter prefix, the empty one
  // included, is incomplete and has to fail.
  for (size_t n = 0; n < document.size(); ++n) {
    JsonValue v;
    EXPECT_FALSE(parse(document.substr(0, n), v, error)) << n;
    EXPECT_FALSE(error.empty()) << n;
  }
  // Deterministic byte mutations: each either parses or reports an error.
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps at 32 bits, and the fixed start gives the same texts on every run,
  // so a failing text can be produced again.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const char alphabet[] = "{}[]\",:\\u0aeE+-.tfn \x01\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text = document;
    for (int k = 0, edits = 1 + next() % 4; k < edits; ++k) {
      // At most four bytes are erased from a much longer document, so the text is never empty and
      // the remainder is defined.
      size_t at = next() % text.size();
      // One less than the array size, which leaves out the terminating zero.
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    JsonValue v;
    if (!parse(text, v, error)) {
      EXPECT_FALSE(error.empty()) << text;
    }
  }
}

}  // namespace
