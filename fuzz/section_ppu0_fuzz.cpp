// "PPU0": the picture unit section.
#include "sections_fuzz.h"

// Passes false and nullptr, so a refusal, even of a short payload, must leave the picture unit
// unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tessel::fuzz::run_section(*tessel::fuzz::machine().ppu, data, size, false, nullptr);
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  seeds.push_back(tessel::fuzz::section_of(*tessel::fuzz::machine().ppu));
}
