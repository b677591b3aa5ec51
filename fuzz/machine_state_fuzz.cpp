// The machine-state stream (the rollback and native snapshots' machine part):
// a refused stream leaves the machine as it was; an accepted one saves again
// to a stream that loads to the same machine.
#include "fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::fuzz;
  FuzzMachine& m = machine();
  const Bytes before = m.machine_state();
  std::string error;
  if (!gba::load_simulation_state(*m.bus, *m.ppu, {data, size}, &error)) {
    check(!error.empty(), "a refused stream names its error");
    check(m.machine_state() == before, "a refused stream changes nothing", error);
    return 0;
  }
  const Bytes saved = m.machine_state();
  m.reset();
  check(gba::load_simulation_state(*m.bus, *m.ppu, saved, &error), "a saved stream loads", error);
  check(m.machine_state() == saved, "an accepted stream round-trips");
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  seeds.push_back(tessel::fuzz::machine().machine_state());
}
