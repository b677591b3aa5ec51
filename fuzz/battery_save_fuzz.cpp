// Battery-save loading, per medium: the first byte picks the cartridge's
// medium (SRAM, 64 or 128 KiB flash, EEPROM), the rest is the save file. A
// refused file leaves the medium as the start-up configured it; an accepted
// one, written out again, loads to the same medium.
#include "fuzz_files.h"
#include "fuzz_machine.h"
#include "session/battery_save.h"
#include "session/host_options.h"

namespace {

using tessel::fuzz::Bytes;

constexpr gba::SaveType kMedia[] = {gba::SaveType::sram, gba::SaveType::flash64, gba::SaveType::flash128,
                                    gba::SaveType::eeprom};

Bytes media_of(gba::GbaBus& bus) {
  Bytes out;
  bus.save.save_snapshot(out);
  return out;
}

// Three machines for the whole run; only their media take part.
gba::GbaBus& bus_number(int n) {
  static gba::GbaBus* buses = new gba::GbaBus[3];
  return buses[n];
}

// Configures a fresh medium for the type and loads path (a missing file
// leaves it blank).
bool load(gba::GbaBus& bus, gba::SaveType type, const std::string& path) {
  bus.save = gba::GbaSaveMedia();
  gba::RomHeaderInfo header;
  header.save_type = type;
  tessel::HostOptions options;
  options.quiet = 1;
  options.save_path = path;
  return tessel::load_battery_save(bus, header, options, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::fuzz;
  if (size == 0) return 0;
  const gba::SaveType type = kMedia[data[0] % 4];
  const std::string path = scratch().put("game.sav", data + 1, size - 1);
  gba::GbaBus& blank = bus_number(0);
  check(load(blank, type, scratch().file("missing.sav")), "a missing save starts blank");
  gba::GbaBus& bus = bus_number(1);
  if (!load(bus, type, path)) {
    check(media_of(bus) == media_of(blank), "a refused save leaves the medium blank");
    return 0;
  }
  const Bytes content = bus.save.sram_present    ? bus.save.sram_bytes()
                        : bus.save.flash_present ? bus.save.flash_bytes()
                                                 : bus.save.eeprom_bytes();
  const std::string again = scratch().put("again.sav", content.data(), content.size());
  gba::GbaBus& reloaded = bus_number(2);
  check(load(reloaded, type, again), "a written save loads");
  check(media_of(reloaded) == media_of(bus), "an accepted save round-trips");
  return 0;
}

void tessel_fuzz_seeds(std::vector<Bytes>& seeds) {
  const size_t sizes[] = {0x8000, 0x10000, 0x20000, 0x2000};
  for (uint8_t m = 0; m < 4; ++m) {
    Bytes s{m};
    for (size_t i = 0; i < sizes[m]; ++i) s.push_back(static_cast<uint8_t>(i * 31 + m));
    seeds.push_back(std::move(s));
  }
  seeds.push_back(Bytes{3, 1, 2, 3, 4, 5, 6, 7, 8});  // a short EEPROM file
}
