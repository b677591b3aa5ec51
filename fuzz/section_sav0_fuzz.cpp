// "SAV0": the save media section.
#include "sections_fuzz.h"

// Runs the input against the shared machine's save unit, where any refusal must change nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tessel::fuzz::run_section(tessel::fuzz::machine().bus->save, data, size, false, nullptr);
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  auto& m = tessel::fuzz::machine();
  seeds.push_back(tessel::fuzz::section_of(m.bus->save));
  // Separate local units supply the flash and EEPROM seeds, leaving the shared machine's
  // configuration alone.
  gba::GbaSaveMedia flash;
  flash.configure_flash(0x20000);
  seeds.push_back(tessel::fuzz::section_of(flash));
  gba::GbaSaveMedia eeprom;
  eeprom.configure_eeprom(0x2000);
  seeds.push_back(tessel::fuzz::section_of(eeprom));
}
