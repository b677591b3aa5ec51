// The "GBAS" savestate reader: a refused file leaves the machine, the CPU and
// the session counters as they were; an accepted one saves again to a file
// that loads to the same machine.
#include "fuzz_machine.h"
#include "fuzz_states.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::fuzz;
  FuzzMachine& m = machine();
  const Bytes before = m.snapshot();
  std::string error;
  if (!tessel::snapshot_read_bytes(data, size, m.context(), &error)) {
    check(!error.empty(), "a refused snapshot names its error");
    check(m.snapshot() == before, "a refused snapshot changes nothing", error);
    return 0;
  }
  const Bytes saved = m.snapshot();
  m.reset();
  check(tessel::snapshot_read_bytes(saved.data(), saved.size(), m.context(), &error), "a saved snapshot loads", error);
  check(m.snapshot() == saved, "an accepted snapshot round-trips");
  return 0;
}

// The machine's state, and copies with their CPU image damaged.
void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using namespace tessel::fuzz;
  const Bytes state = machine().snapshot();
  seeds.push_back(state);
  for (uint32_t seed = 1; seed <= 3; ++seed) seeds.push_back(with_damaged_cpu(state, seed));
}
