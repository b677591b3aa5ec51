// The JSON reader of debug-server requests: no crash on any text; a document
// it accepts, written back out, reads as the same document.
#include <cmath>
#include <cstdio>
#include <string>

#include "fuzz_target.h"
#include "platform/json_reader.h"

namespace {

using tessel::JsonValue;

// Parses the input into a value tree, writes the tree out as text, parses that text into a second
// tree and compares the two. Writing and comparing both recurse once per nesting level, so their
// stack use grows with the depth of the document the reader accepted. Comparing trees rather than
// texts lets spacing, escapes and number spelling differ from the input.
void write(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonValue::kNull: out += "null"; break;
    case JsonValue::kBoolean: out += v.boolean ? "true" : "false"; break;
    case JsonValue::kNumber: {
      // An overflowing literal reads as infinity; 1e999 reads back as the same.
      char buffer[40];
      // Seventeen significant digits are enough to bring any finite double back exactly; 0.1 is
      // written as 0.10000000000000001. Infinity needs its own branch because %g would print
      // "inf", which is not JSON.
      if (std::isinf(v.number)) std::snprintf(buffer, sizeof buffer, "%s1e999", v.number < 0 ? "-" : "");
      else std::snprintf(buffer, sizeof buffer, "%.17g", v.number);
      out += buffer;
      break;
    }
    case JsonValue::kString: tessel::append_json_string(out, v.text); break;
    case JsonValue::kArray:
      out += '[';
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i) out += ',';
        write(v.elements[i], out);
      }
      out += ']';
      break;
    // Objects are written here, so a kind without a case of its own would come out as an object
    // too.
    default:
      out += '{';
      for (auto it = v.members.begin(); it != v.members.end(); ++it) {
        if (it != v.members.begin()) out += ',';
        tessel::append_json_string(out, it->first);
        out += ':';
        write(it->second, out);
      }
      out += '}';
      break;
  }
}

bool same(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonValue::kBoolean: return a.boolean == b.boolean;
    // NaN is unequal to itself, hence the second test; -0 and 0 count as equal.
    case JsonValue::kNumber: return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case JsonValue::kString: return a.text == b.text;
    case JsonValue::kArray:
      if (a.elements.size() != b.elements.size()) return false;
      for (size_t i = 0; i < a.elements.size(); ++i)
        if (!same(a.elements[i], b.elements[i])) return false;
      return true;
    case JsonValue::kObject: {
      if (a.members.size() != b.members.size()) return false;
      // Walks both member lists in step, so order counts as well as content; the size check above
      // keeps j from running past its end.
      for (auto i = a.members.begin(), j = b.members.begin(); i != a.members.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    // Null carries no value, so matching kinds are enough.
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonValue v;
  std::string error;
  if (!tessel::JsonReader(reinterpret_cast<const char*>(data), size).parse(v, &error)) {
    tessel::fuzz::check(!error.empty(), "a refused document names its error");
    return 0;
  }
  std::string text;
  write(v, text);
  JsonValue again;
  tessel::fuzz::check(tessel::JsonReader(text).parse(again, &error), "written document reads back", error + ": " + text);
  tessel::fuzz::check(same(v, again), "written document reads as the same document", text);
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::bytes_of;
  seeds.push_back(bytes_of(R"({"cmd":"peek","addr":"0x02000000","len":16})"));
  // 33554432 is 0x02000000, the address the first seed gives as a hexadecimal string.
  seeds.push_back(bytes_of(R"({"cmd":"poke","addr":33554432,"bytes":[1,2,3],"ok":true,"x":null,"s":"a\u00e9\n"})"));
  seeds.push_back(bytes_of(R"([1.5e3,-0,"\ud83d\ude00",{"a":{"b":[]}}])"));
}
