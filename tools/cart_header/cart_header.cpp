// cart_header: gives a raw ARM/Thumb cartridge binary a valid GBA cartridge header.
//
//   cart_header [options] <input.bin> <output.gba>
//     --title T      up to 12 printable ASCII characters (default empty)
//     --code C       4-character game code (default "TTST")
//     --maker M      2-character maker code (default "01")
//     --version N    software version byte (default 0)
//     --save SIG     append a save-library signature, e.g. "SRAM_V113"
//     --pad SIZE     pad the image with 0xFF to SIZE bytes (decimal or 0x hex)
//     --prepend      the input has no header space: insert 0xC0 bytes before it
//
// Without --prepend the first 0xC0 bytes of the input are the header area and are overwritten;
// the code must then start at 0xC0 (0x080000C0), where the entry branch at offset 0 leads.
// The logo area holds a pattern of our own, not the retail logo.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_codec.h"

namespace {

constexpr std::size_t kHeaderSize = 0xC0;
constexpr std::size_t kMaxImage = 32u * 1024 * 1024;
// B 0x080000C0 from 0x08000000: offset (0xC0 - 8) / 4 = 0x2E.
constexpr std::uint32_t kEntryBranch = 0xEA00002Eu;

struct Options {
  std::string title;
  std::string code = "TTST";
  std::string maker = "01";
  unsigned version = 0;
  std::string save;
  std::size_t pad = 0;
  bool prepend = false;
  std::string input;
  std::string output;
};

[[noreturn]] void usage_error(const std::string& msg) {
  throw std::invalid_argument(msg + " (usage: cart_header [--title T] [--code CCCC] [--maker MM] "
                                    "[--version N] [--save SIG] [--pad SIZE] [--prepend] in.bin out.gba)");
}

std::size_t parse_size(const std::string& text, const char* what) {
  if (text.empty() || text[0] == '-') usage_error(std::string("bad ") + what + ": " + text);
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') usage_error(std::string("bad ") + what + ": " + text);
  return static_cast<std::size_t>(v);
}

bool printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool known_signature(const std::string& s) {
  static const char* const prefixes[] = {"EEPROM_V", "SRAM_V", "FLASH1M_V", "FLASH512_V", "FLASH_V"};
  for (const char* p : prefixes)
    if (s.rfind(p, 0) == 0) return true;
  return false;
}

Options parse_args(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error("missing value after " + a);
      return argv[++i];
    };
    if (a == "--title") o.title = value();
    else if (a == "--code") o.code = value();
    else if (a == "--maker") o.maker = value();
    else if (a == "--version") {
      std::size_t v = parse_size(value(), "version");
      if (v > 0xFF) usage_error("version must fit in a byte");
      o.version = static_cast<unsigned>(v);
    } else if (a == "--save") o.save = value();
    else if (a == "--pad") o.pad = parse_size(value(), "pad size");
    else if (a == "--prepend") o.prepend = true;
    else if (a.size() > 1 && a[0] == '-') usage_error("unknown option " + a);
    else positional.push_back(a);
  }
  if (positional.size() != 2) usage_error("expected an input and an output path");
  o.input = positional[0];
  o.output = positional[1];
  if (o.title.size() > 12 || !printable(o.title)) usage_error("title must be at most 12 printable characters");
  if (o.code.size() != 4 || !printable(o.code)) usage_error("game code must be 4 printable characters");
  if (o.maker.size() != 2 || !printable(o.maker)) usage_error("maker code must be 2 printable characters");
  if (!o.save.empty() && (!known_signature(o.save) || !printable(o.save) || o.save.size() > 24))
    usage_error("unknown save signature: " + o.save);
  if (o.pad > kMaxImage) usage_error("pad size exceeds 32 MiB");
  return o;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("read failed: " + path);
  return data;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + tmp);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) throw std::runtime_error("write failed: " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot replace " + path);
  }
}

void put_text(std::vector<std::uint8_t>& img, std::size_t at, std::size_t width, const std::string& s) {
  for (std::size_t i = 0; i < width; ++i) img[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
}

void build(const Options& o) {
  std::vector<std::uint8_t> img = read_file(o.input);
  if (o.prepend) img.insert(img.begin(), kHeaderSize, 0);
  if (img.size() < kHeaderSize)
    throw std::runtime_error("input is smaller than the 0xC0-byte header area: " + o.input);

  base::store_le32(img.data(), kEntryBranch);
  // Logo area 0x04-0x9F: a simple diagonal pattern, far from all-0x00 or all-0xFF.
  for (std::size_t i = 0; i < 156; ++i) img[4 + i] = static_cast<std::uint8_t>(0x5A ^ (i * 0x1D));
  put_text(img, 0xA0, 12, o.title);
  put_text(img, 0xAC, 4, o.code);
  put_text(img, 0xB0, 2, o.maker);
  img[0xB2] = 0x96;
  img[0xB3] = 0x00;  // main unit: GBA
  img[0xB4] = 0x00;  // device type
  for (std::size_t i = 0xB5; i <= 0xBB; ++i) img[i] = 0;
  img[0xBC] = static_cast<std::uint8_t>(o.version);
  unsigned sum = 0x19;
  for (std::size_t i = 0xA0; i <= 0xBC; ++i) sum += img[i];
  img[0xBD] = static_cast<std::uint8_t>(0u - sum);
  img[0xBE] = 0;
  img[0xBF] = 0;

  if (!o.save.empty()) {
    // The save library's version string sits word-aligned in the image, with 16 bytes after it.
    while (img.size() % 4 != 0) img.push_back(0xFF);
    for (char c : o.save) img.push_back(static_cast<std::uint8_t>(c));
    img.insert(img.end(), 16, 0);
    while (img.size() % 4 != 0) img.push_back(0);
  }
  if (o.pad != 0) {
    if (o.pad < img.size())
      throw std::runtime_error("image (" + std::to_string(img.size()) + " bytes) is larger than the pad size " +
                               std::to_string(o.pad));
    img.resize(o.pad, 0xFF);
  }
  if (img.size() > kMaxImage) throw std::runtime_error("image exceeds 32 MiB");
  write_file(o.output, img);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    build(parse_args(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  return 0;
}
