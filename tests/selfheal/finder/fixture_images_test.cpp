// The finder over the test BIOS and the test cartridges, seeded only with
// their entry points, must find the functions their sources define.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "selfheal/finder/function_finder.h"

namespace {

namespace fs = std::filesystem;

struct Symbol {
  std::string name;
  uint32_t address = 0;
  bool thumb = false;
  bool function = false;  // STT_FUNC; otherwise a plain assembly label
};

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Function symbols of the ELF: STT_FUNC symbols, and the labels of hand-written
// assembly (no type) that lie in code, with the instruction set taken from the
// ARM mapping symbols ($a, $t, $d).
std::vector<Symbol> function_symbols(const fs::path& elf, std::string& error) {
  const std::string listing = run_command("arm-none-eabi-readelf -sW '" + elf.string() + "' 2>/dev/null");
  if (listing.empty()) {
    error = "arm-none-eabi-readelf gave nothing for " + elf.string();
    return {};
  }
  struct Row {
    uint32_t value;
    std::string type, ndx, name;
  };
  std::vector<Row> rows;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.empty() || num.back() != ':') continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(value.c_str(), &end, 16);
    if (end == value.c_str() || *end != '\0') continue;  // the header line
    rows.push_back({static_cast<uint32_t>(v), type, ndx, name});
  }
  // Mapping symbols: address -> 'a', 't' or 'd', per section.
  std::map<std::string, std::map<uint32_t, char>> mapping;
  for (const Row& r : rows) {
    if (r.name.size() >= 2 && r.name[0] == '$') mapping[r.ndx][r.value] = r.name[1];
  }
  std::vector<Symbol> out;
  for (const Row& r : rows) {
    if (r.name[0] == '$' || r.ndx == "ABS" || r.ndx == "UND") continue;
    if (r.type == "FUNC") {
      out.push_back({r.name, r.value & ~1u, (r.value & 1) != 0, true});
      continue;
    }
    if (r.type != "NOTYPE") continue;
    const auto& marks = mapping[r.ndx];
    auto it = marks.upper_bound(r.value);
    if (it == marks.begin()) continue;
    const char kind = std::prev(it)->second;
    if (kind == 'a' || kind == 't') out.push_back({r.name, r.value, kind == 't', false});
  }
  return out;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Image {
  std::string stem;
  fs::path bytes;
  fs::path elf;
  uint32_t base;
  std::vector<uint32_t> entries;  // ARM
};

std::string read_text(const fs::path& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The assembly and C sources an image is built from.
std::string source_text(const std::string& stem) {
  const fs::path root = fs::path(TESSEL_SOURCE_DIR) / "tests" / "fixtures";
  std::vector<fs::path> files;
  std::error_code ec;
  auto add_dir = [&](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  };
  if (stem == "test_bios") {
    add_dir(root / "bios");
  } else {
    files.push_back(root / "carts" / (stem + ".s"));
    add_dir(root / "carts" / stem);
    add_dir(root / "carts" / "include");
  }
  std::string text;
  for (const fs::path& f : files) {
    const std::string ext = f.extension().string();
    if (ext == ".s" || ext == ".S" || ext == ".inc" || ext == ".c") text += read_text(f) + "\n";
  }
  return text;
}

// Labels ("name:") and C functions ("name(") of the fixture's own sources;
// library code linked in beside them does not count.
bool defined_in(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
    const size_t after = at + name.size();
    if (starts && after < text.size() && (text[after] == ':' || text[after] == '(')) return true;
  }
  return false;
}

// Entries that no control flow the finder follows can reach; the build
// configuration names such functions as extra entries.
struct Extra {
  const char* image;
  const char* label;
  const char* why;
};
const Extra kExtraEntries[] = {
    {"test_bios", "irq_return", "return address of the handler call through ldr pc"},
    {"alu", "subs_return", "entered in Thumb by an exception return from the SPSR"},
    {"alu", "t_mov_pc_target", "register values do not cross the switch into Thumb"},
    {"alu", "arm_from_thumb", "register values do not cross the switch into Thumb"},
    {"mem", "ldm_pc_target", "loaded into pc by ldm through a different base register"},
    {"timing", "thumb_block", "its routines are called through a table of addresses (config/timing.toml names them)"},
};
// Labels no code refers to, or only code copied to RAM and run there.
const Extra kUnreferenced[] = {
    {"irq", "report_pass", "the program never reports through it"},
    {"stops", "report_pass", "the program never reports through it"},
    {"ram_swi", "ram_begin", "the ROM copy of the IWRAM program"},
    {"ram_swi", "frame", "the ROM copy of the IWRAM program"},
    {"ram_swi", "report_fail", "the ROM copy of the IWRAM program"},
};

std::vector<Image> fixture_images() {
  std::vector<Image> images;
  const fs::path dir = TESSEL_FIXTURE_DIR;
  std::error_code ec;
  if (fs::exists(dir / "test_bios.bin", ec) && fs::exists(dir / "test_bios.elf", ec)) {
    images.push_back({"test_bios", dir / "test_bios.bin", dir / "test_bios.elf", 0x00000000, {0x00, 0x08, 0x18}});
  }
  std::vector<fs::path> carts;
  // Only the shared test cartridges: other folders assemble programs of their own into the
  // same output folder, with sources elsewhere.
  const fs::path carts_src = fs::path(TESSEL_SOURCE_DIR) / "tests" / "fixtures" / "carts";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".gba") continue;
    const std::string stem = e.path().stem().string();
    if (fs::exists(carts_src / (stem + ".s"), ec) || fs::is_directory(carts_src / stem, ec)) carts.push_back(e.path());
  }
  std::sort(carts.begin(), carts.end());
  for (const fs::path& gba : carts) {
    fs::path elf = gba;
    elf.replace_extension(".elf");
    if (fs::exists(elf, ec)) images.push_back({gba.stem().string(), gba, elf, 0x08000000, {0x08000000}});
  }
  return images;
}

TEST(FixtureImages, EveryDefinedFunctionIsFound) {
  const std::vector<Image> images = fixture_images();
  if (images.empty()) GTEST_SKIP() << "no fixture images in " << TESSEL_FIXTURE_DIR << " (build the fixtures target)";
  for (const Image& image : images) {
    SCOPED_TRACE(image.bytes.filename().string());
    std::string error;
    const std::vector<Symbol> symbols = function_symbols(image.elf, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(symbols.empty());
    const std::vector<uint8_t> bytes = read_file(image.bytes);
    ASSERT_FALSE(bytes.empty());

    const std::string source = source_text(image.stem);
    ASSERT_FALSE(source.empty()) << "no sources for " << image.stem;

    tessel::FunctionFinder finder(bytes.data(), bytes.size(), image.base);
    for (uint32_t e : image.entries) finder.add_discovery_entry({e, 0, false});
    for (const Extra& x : kExtraEntries) {
      if (image.stem != x.image) continue;
      auto it = std::find_if(symbols.begin(), symbols.end(), [&](const Symbol& s) { return s.name == x.label; });
      ASSERT_NE(it, symbols.end()) << x.label;
      finder.add_discovery_entry({it->address, static_cast<uint8_t>(it->thumb ? 1 : 0), false});
    }
    finder.run();

    size_t checked = 0;
    for (const Symbol& s : symbols) {
      if (!defined_in(source, s.name)) continue;
      const bool unreferenced = std::any_of(std::begin(kUnreferenced), std::end(kUnreferenced), [&](const Extra& x) {
        return image.stem == x.image && s.name == x.label;
      });
      if (unreferenced) continue;
      ++checked;
      // A function must be an entry; a label inside straight-line code only
      // has to lie in a recorded function of its instruction set.
      const bool found = std::any_of(finder.records().begin(), finder.records().end(), [&](const auto& r) {
        if ((r.mode == 1) != s.thumb) return false;
        if (r.entry == s.address) return true;
        if (s.function) return false;
        if (s.address >= r.entry && s.address < r.end) return true;
        return std::any_of(r.ranges.begin(), r.ranges.end(), [&](const tessel::CodeRange& c) {
          return s.address >= c.start && s.address < c.end;
        });
      });
      char where[32];
      std::snprintf(where, sizeof where, "0x%08X %s", s.address, s.thumb ? "Thumb" : "ARM");
      EXPECT_TRUE(found) << s.name << " at " << where << " was not found";
    }
    EXPECT_GT(checked, 0u);
  }
}

// Entries spread over each image in both modes and both halfword alignments,
// some speculative: real code and data walked from arbitrary places.
TEST(FixtureImages, EveryOffsetAsAnEntry) {
  const std::vector<Image> images = fixture_images();
  if (images.empty()) GTEST_SKIP() << "no fixture images in " << TESSEL_FIXTURE_DIR;
  for (const Image& image : images) {
    SCOPED_TRACE(image.bytes.filename().string());
    const std::vector<uint8_t> bytes = read_file(image.bytes);
    tessel::FunctionFinder finder(bytes.data(), bytes.size(), image.base);
    // 26 bytes apart: every other entry is 2 mod 4.
    for (uint32_t off = 0; off < bytes.size(); off += 26) {
      finder.add_discovery_entry({image.base + off, static_cast<uint8_t>((off >> 1) & 1), (off & 4) != 0});
      finder.add_discovery_entry({image.base + off, static_cast<uint8_t>(~(off >> 1) & 1), (off & 4) == 0});
    }
    finder.run();
    const uint64_t end = uint64_t{image.base} + bytes.size();
    ASSERT_FALSE(finder.records().empty());
    for (const tessel::FunctionRecord& r : finder.records()) {
      ASSERT_GE(r.end, r.entry);
      ASSERT_LE(r.end, end);
      for (const tessel::CodeRange& c : r.ranges) ASSERT_LE(c.end, end);
      for (uint32_t a : r.resume_points) ASSERT_LT(a, end);
    }
  }
}

}  // namespace
