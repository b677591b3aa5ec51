// jp_fixture: writes the synthetic Japanese cartridge data image and a selector capture.
//
//   jp_fixture --out image.gba [--capture selector.rgb] [--base program.bin]
//     --base     start from this image (a fixture program), padded with 0xFF to 8 MiB; its
//                bytes inside the data regions must be 0xFF padding
//     --capture  also write the 240 x 160 RGB selector capture (115,200 bytes)

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "jp_fixture/jp_fixture_image.h"

namespace {

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      throw std::runtime_error("cannot write " + path);
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    throw std::runtime_error("cannot replace " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, capture, base;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && a == "--out") {
      out = argv[++i];
    } else if (i + 1 < argc && a == "--capture") {
      capture = argv[++i];
    } else if (i + 1 < argc && a == "--base") {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "usage: jp_fixture --out image.gba [--capture selector.rgb] [--base program.bin]\n");
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "jp_fixture: --out is required\n");
    return 2;
  }
  try {
    std::vector<uint8_t> image = base.empty() ? std::vector<uint8_t>() : read_all(base);
    quor::fixture::fill_jp_fixture_data(image);
    write_all(out, image);
    if (!capture.empty()) write_all(capture, quor::fixture::make_selector_capture());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jp_fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
