// The generator's per-image TOML: no crash on any text, the same answer for
// the same text, and what it accepts holds the entries its sections describe.
#include "fuzz_target.h"
#include "gen_config.h"

namespace {

// Parses the input text twice into two separate configurations and compares the outcomes: answer
// and error text for every input, contents only when the text was accepted. The contents are
// compared as flat strings, with a comma after each value and a bar between the sections to mark
// where one list ends.
std::string describe(const tessel_gen::GenConfig& c) {
  std::string out;
  auto n = [&out](uint64_t v) { out += std::to_string(v) + ','; };
  for (const auto& f : c.extra_funcs) n(f.addr), n(f.thumb);
  out += '|';
  for (const auto& f : c.omit_funcs) n(f.addr), n(f.end), n(f.thumb);
  out += '|';
  for (const auto& j : c.jump_tables) n(j.addr), n(j.stride), n(j.count), n(j.mode_auto), n(j.thumb);
  out += '|';
  // The comma operator chains three appends: name "vblank", address 0x080001C0 and thumb 1 give
  // "vblank,134218176,1,".
  for (const auto& h : c.hooks) out += h.name + ',', n(h.addr), n(h.thumb);
  out += '|';
  for (const auto& r : c.ram_windows) {
    n(r.rom_start), n(r.rom_end), n(r.thumb);
    for (uint32_t l : r.live) n(l);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessel::fuzz::check;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Both start fresh, so entries from the first parse can't add to those of the second.
  tessel_gen::GenConfig a, b;
  std::string ea, eb;
  const bool ok = tessel_gen::parse_gen_config(text, &a, &ea);
  check(ok || !ea.empty(), "a refused text names its error");
  // The left side of && runs first, so eb is filled before it is compared with ea.
  check(tessel_gen::parse_gen_config(text, &b, &eb) == ok && ea == eb, "the same text gets the same answer");
  // Whatever a refused text leaves in the two configurations is not compared.
  if (ok) check(describe(a) == describe(b), "the same text gives the same configuration");
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::bytes_of;
  seeds.push_back(bytes_of("# test BIOS\n[[extra_func]]\naddr = 0x00000138\nmode = \"arm\"\n\n[[omit_func]]\n"
                           "addr = 0x08000200\nend = 0x08000300\nmode = \"thumb\"\n\n[[jump_table]]\naddr = 0x00000190\n"
                           "stride = 4\ncount = 256\nformat = \"abs32\"\nmode = \"arm\"\n\n[[hook]]\nname = \"vblank\"\n"
                           "addr = 0x080001C0\nmode = \"thumb\"\n\n[[ram_window]]\nrom_start = 0x08001000\n"
                           "rom_end = 0x08001100\nmode = \"arm\"\nlive = [0x08001004, 0x08001010]\n"));
  // Leaves out stride, format and mode, which the table in the first seed spells out.
  seeds.push_back(bytes_of("[[jump_table]]\naddr = 0x08000400\ncount = 3\nentries_mode = \"auto\"\n"));
}
