// The per-game TOML: no crash on any text. A file stops at its first invalid
// line, keeping what came before, so reading the same file again onto the
// result must give the same result and the same answer.
#include "fuzz_files.h"
#include "session/game_toml.h"
#include "session/host_options.h"

namespace {

// Writes the input to a scratch file, since the reader takes a path, and reads that file twice
// into one options object and one region string. Options and region are flattened into a single
// text after each read, so one string comparison covers the listed fields. The first text has to
// be taken before the second read, because that read works on the same objects.
std::string describe(const tessel::HostOptions& o, const std::string& region) {
  return o.title + '|' + region + '|' + o.bios_path + '|' + o.expected_bios_sha1 + '|' +
         std::to_string(o.expected_bios_crc32) + '|' + std::to_string(o.bios_hle) + std::to_string(o.hle_keep_intro) +
         std::to_string(o.skip_intro) + '|' + o.rom_path + '|' + o.expected_rom_sha1 + '|' +
         std::to_string(o.expected_rom_crc32) + '|' + o.save_path + '|' + std::to_string(o.save_type) +
         std::to_string(o.save_type_given) + '|' + std::to_string(o.save_size) + '|' + o.screen + '|' +
         std::to_string(o.view_width) + '|' + std::to_string(o.resize_view) + std::to_string(o.sharp_filter) +
         std::to_string(o.affine_filter) + '|' + std::to_string(o.internal_resolution) + '|' +
         std::to_string(o.audio_shadow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::fuzz;
  const std::string path = scratch().put("game.toml", data, size);
  tessel::HostOptions options;
  std::string region, error;
  const bool ok = tessel::read_game_toml(path, options, &region, &error);
  check(ok || !error.empty(), "a refused file names its error");
  const std::string first = describe(options, region);
  // A separate string that starts empty, so text left by the first read can't pass for the second
  // read's error.
  std::string error2;
  // Options and region go in as the first read left them, so a reader that appended to a field
  // instead of assigning it would show up in the comparison below.
  const bool ok2 = tessel::read_game_toml(path, options, &region, &error2);
  check(ok2 == ok && error2 == error, "the same file gets the same answer", error + " / " + error2);
  check(describe(options, region) == first, "reading the same file again changes nothing", first);
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::bytes_of;
  // The save size agrees with the save type: 1 Mbit is 131072 bytes.
  seeds.push_back(bytes_of("[game]\nshort_name = \"demo\"\ndefault_region = \"jp\"\n\n[bios]\npath = \"bios.bin\"\n"
                           "sha1 = \"300C20DF6731A33952DED8C436F7F186D25D3492\"\ncrc32 = 0x81977335\nhle = true\n"
                           "skip_intro = false\n\n[rom]\npath = \"game.gba\"\nsha1 = \"TBD\"\n\n[save]\npath = "
                           "\"game.sav\"\ntype = \"flash1m\"\nsize = 131072\n\n[video]\nscreen = \"lcd\"\n"
                           "widescreen = 40\nresize_view = 1\ninternal_resolution = 2\n\n[audio]\nshadow = true\n"));
  seeds.push_back(bytes_of("# comment\n[save]\ntype = \"nope\"\n"));
}
