// What every fuzz target provides and may use. A target defines
// LLVMFuzzerTestOneInput and tessel_fuzz_seeds; libFuzzer drives the first in
// the fuzz build, fuzz_driver.cpp drives both everywhere else (seed corpus
// writer, regression runner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tessel::fuzz {

using Bytes = std::vector<uint8_t>;

// A failed rule ends the process the way a sanitizer report does, so libFuzzer
// keeps the input and the regression run fails.
[[noreturn]] inline void fail(const char* rule, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz rule broken: %s%s%s\n", rule, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

inline void check(bool ok, const char* rule, const std::string& detail = {}) {
  if (!ok) fail(rule, detail);
}

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace tessel::fuzz

// The valid inputs a target starts from, one per kind it reads.
void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds);
