// A mutated "GBAS" snapshot loaded into a running machine and run for a few frames through
// the interpreter bridge alone: no generated unit is linked, BIOS included.
#include "snapshot_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::fuzz::run_machine().run_input(data, size);
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) { tessel::fuzz::snapshot_run_seeds(seeds); }
