// One device section loader of the "GBAS" container (SAV0, IO_0, AUD0, PPU0):
// a payload the unit refuses leaves the unit as it was, except that a short
// payload zero-fills what is missing where the unit says so; a payload it
// takes whole saves again to one that loads to the same unit.
#pragma once

#include "fuzz_machine.h"
#include "machine/snapshot_io.h"

namespace tessel::fuzz {

// Unit: has save_snapshot(Bytes&) and load_snapshot(SnapshotReader&, std::string*).
template <typename Unit>
int run_section(Unit& unit, const uint8_t* data, size_t size, bool short_zero_fills, const char* truncated_error) {
  Bytes before;
  unit.save_snapshot(before);
  gba::SnapshotReader reader(data, size);
  std::string error;
  if (!unit.load_snapshot(reader, &error)) {
    Bytes after;
    unit.save_snapshot(after);
    const bool short_payload = error.empty() || (truncated_error != nullptr && error == truncated_error);
    if (!(short_zero_fills && short_payload)) check(after == before, "a refused payload changes nothing", error);
    return 0;
  }
  Bytes saved;
  unit.save_snapshot(saved);
  gba::SnapshotReader again(saved.data(), saved.size());
  check(unit.load_snapshot(again, &error), "a saved payload loads", error);
  Bytes resaved;
  unit.save_snapshot(resaved);
  check(resaved == saved, "an accepted payload round-trips");
  return 0;
}

template <typename Unit>
Bytes section_of(Unit& unit) {
  Bytes out;
  unit.save_snapshot(out);
  return out;
}

}  // namespace tessel::fuzz
