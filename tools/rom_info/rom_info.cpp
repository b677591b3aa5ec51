// rom_info <image>: identifies a cartridge image and prints its summary line.

#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/rom_identification.h"

namespace {

constexpr std::size_t kMaxImage = 32u * 1024 * 1024;

// The size comes from seeking to the end and is checked against kMaxImage before the buffer is
// allocated. An empty file is no failure here: it yields an empty vector. Every failure throws,
// and main turns that into exit code 2.
std::vector<std::uint8_t> read_image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open failed: " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure, so the sign is tested before the cast to unsigned, which would turn
  // -1 into a huge size.
  if (size < 0) throw std::runtime_error("cannot size " + path);
  if (static_cast<std::uint64_t>(size) > kMaxImage) throw std::runtime_error("image larger than 32 MiB: " + path);
  in.seekg(0, std::ios::beg);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(data.data()), size);
  if (in.gcount() != size) throw std::runtime_error("short read: " + path);
  return data;
}

// Header text is outside input: keep the line printable and its quoting intact.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"') c = '?';
  return out;
}

}  // namespace

// Exit codes: 0 when the header parsed, even with a complement mismatch; 1 when the parser
// reported an error; 2 for wrong usage or an exception.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rom_info <image>\n");
    return 2;
  }
  try {
    const std::vector<std::uint8_t> image = read_image(argv[1]);
    const std::string digest = gba::sha1_hex(gba::sha1(image.data(), image.size()));
    const gba::RomHeaderInfo info = gba::parse_rom_header(image.data(), image.size());
    // Printed before info.error is looked at, so an image with a rejected header still gets its
    // hash and size on stdout.
    std::printf("rom_loaded sha1=%s size=%zu title=\"%s\" code=%s entry=0x%08x save=%s signature=%s\n",
                digest.c_str(), image.size(), printable(info.title).c_str(), printable(info.game_code).c_str(),
                static_cast<unsigned>(info.entry_word), gba::save_type_name(info.save_type),
                printable(info.signature).c_str());
    if (!info.error.empty()) {
      std::fprintf(stderr, "rom_info: %s\n", info.error.c_str());
      return 1;
    }
    if (!info.check_ok) std::fprintf(stderr, "rom_info: header complement check mismatch\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return 0;
}
