// Small assembled guest programs for the function finder tests, with their
// symbols, and helpers to look at what the finder found.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "selfheal/finder/function_finder.h"

namespace finder_test {

// tests/selfheal/finder/asm/<name>.s, linked at 0x08000000 (TESSEL_FIXTURE_DIR/finder_<name>.*).
struct AsmImage {
  std::string name;
  std::vector<uint8_t> bytes;
  std::map<std::string, uint32_t> symbols;
  uint32_t base = 0x08000000;
  bool loaded = false;

  // "label", "label+0x10" or a number.
  uint32_t at(const std::string& expr) const {
    // A leading digit marks a number, with base 0 accepting hex, decimal and octal forms.
    if (!expr.empty() && expr[0] >= '0' && expr[0] <= '9') {
      return static_cast<uint32_t>(std::strtoul(expr.c_str(), nullptr, 0));
    }
    const size_t plus = expr.find('+');
    const std::string label = expr.substr(0, plus);
    const uint32_t offset =
        plus == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(expr.c_str() + plus + 1, nullptr, 0));
    auto it = symbols.find(label);
    // The failure is recorded without ending the test, and the caller carries on with address 0.
    if (it == symbols.end()) {
      ADD_FAILURE() << name << ": no symbol " << label;
      return 0;
    }
    // Bit 0 of a symbol can mark Thumb code, so it is cleared before the offset is added: a symbol
    // at 0x08000101 with "+0x10" gives 0x08000110.
    return (it->second & ~1u) + offset;
  }

  std::vector<uint32_t> at(const std::vector<std::string>& exprs) const {
    std::vector<uint32_t> out;
    for (const std::string& e : exprs) out.push_back(at(e));
    return out;
  }

  tessel::FunctionFinder finder() const {
    return tessel::FunctionFinder(bytes.data(), bytes.size(), base);
  }
};

// Returns an image with loaded still false when either the .bin or the .sym file cannot be opened,
// which lets the caller skip the test.
inline AsmImage load_asm(const std::string& name) {
  AsmImage image;
  image.name = name;
  const std::string stem = std::string(TESSEL_FIXTURE_DIR) + "/finder_" + name;
  std::ifstream bin(stem + ".bin", std::ios::binary);
  std::ifstream sym(stem + ".sym");
  if (!bin || !sym) return image;
  image.bytes.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
  std::string line;
  while (std::getline(sym, line)) {
    std::istringstream in(line);
    std::string value, type, label;
    // Skips lines with fewer than three fields, and the mapping symbols starting with '$', which
    // mark code and data regions and are not labels. If a label occurs twice, the later line wins.
    if (!(in >> value >> type >> label) || label[0] == '$') continue;
    image.symbols[label] = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
  }
  image.loaded = true;
  return image;
}

// Expands to several statements because var must stay in scope for the rest of the test.
// GTEST_SKIP returns from the enclosing function, so use this directly in a test body and not as
// the body of an unbraced if.
#define LOAD_ASM_OR_SKIP(var, name)                                                    \
  const ::finder_test::AsmImage var = ::finder_test::load_asm(name);                   \
  if (!var.loaded) GTEST_SKIP() << "assembled fixture " << (name) << " is not built"

// Both the address and the instruction set must match, as mode 1 means Thumb. The result points
// into the finder's own records, so it must not outlive them; it is null when nothing matches.
inline const tessel::FunctionRecord* find_record(const tessel::FunctionFinder& f, uint32_t entry,
                                                 bool thumb) {
  for (const tessel::FunctionRecord& r : f.records()) {
    if (r.entry == entry && (r.mode == 1) == thumb) return &r;
  }
  return nullptr;
}

inline tessel::DiscoveryEntry entry_at(uint32_t address, bool thumb, bool speculative = false) {
  return {address, static_cast<uint8_t>(thumb ? 1 : 0), speculative};
}

// A label and its instruction set.
struct Fn {
  const char* label;
  bool thumb;
};

}  // namespace finder_test
