// The "NCF2" native frame snapshot of products' frame drivers: a refused one
// leaves the machine as it was; an accepted one saves again to one that loads
// to the same machine.
#include "fuzz_machine.h"
#include "session/native_frame_control.h"

namespace {

tessel::NativeSnapshotContext& native() {
  static tessel::NativeSnapshotContext* c = [] {
    tessel::fuzz::FuzzMachine& m = tessel::fuzz::machine();
    return new tessel::NativeSnapshotContext(*m.bus, *m.ppu, tessel::fuzz::kRomSha1, m.registry);
  }();
  return *c;
}

tessel::fuzz::Bytes save() {
  tessel::fuzz::Bytes out;
  std::string error;
  tessel::fuzz::check(native().save(out, error), "the machine can be saved", error);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::fuzz;
  FuzzMachine& m = machine();
  const Bytes before = save();
  std::string error;
  if (!native().load({data, size}, error)) {
    check(!error.empty(), "a refused snapshot names its error");
    check(save() == before, "a refused snapshot changes nothing", error);
    return 0;
  }
  const Bytes saved = save();
  m.reset();
  check(native().load(saved, error), "a saved snapshot loads", error);
  check(save() == saved, "an accepted snapshot round-trips");
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  tessel::fuzz::machine();
  seeds.push_back(save());
}
