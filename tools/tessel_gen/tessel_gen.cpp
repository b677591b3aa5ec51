// tessel_gen: turns a BIOS or cartridge image and its configuration into
// generated units and the image's dispatch and native-RAM tables.
//
//   tessel_gen --kind bios|cart --image FILE --config FILE --out DIR
//              [--units N | --unit-slots S [--unit-files F]] [--annotate]
//
// bios: DIR/bios_unit.c. cart: DIR/cart_decls.h, DIR/cart_unit_NN.c, DIR/cart_tables.c and
// DIR/hook_points.inc. The cartridge's functions go to N units (--units), or to as many as
// keep each unit at S instruction slots or fewer (default 1024); --unit-files F writes exactly
// F unit files (the build's list), those past the units the code needs left empty.
// --annotate puts each instruction's disassembly in a comment.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "armv4t/codegen/arm_codegen.h"
#include "armv4t/decoder.h"
#include "base/byte_codec.h"
#include "gen_config.h"
#include "loop_join.h"
#include "unit_plan.h"
#include "machine/rom_identification.h"
#include "selfheal/finder/function_finder.h"

namespace {

using armv4t::FunctionSpec;
using armv4t::RamWindowSpec;
using tessel_gen::Window;

struct Options {
  std::string kind, image, config, out;
  unsigned units = 0;  // 0: from the slot bound
  unsigned unit_slots = 1024;
  unsigned unit_files = 0;
  bool annotate = false;
};

bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Rewrites path only when its contents change, so unchanged units are not rebuilt.
bool write_file(const std::string& path, const std::string& text) {
  std::string old;
  if (read_file(path, &old) && old == text) return true;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << text;
  return static_cast<bool>(f);
}

uint64_t key_of(uint32_t pc, bool thumb) { return uint64_t{pc} * 2 + (thumb ? 1 : 0); }

struct Image {
  std::string bytes;
  uint32_t base = 0;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  bool contains(uint32_t a, uint32_t n) const {
    return a >= base && uint64_t{a} - base + n <= bytes.size();
  }
  uint32_t word(uint32_t a) const { return base::load_le32(data() + (a - base)); }
};

std::vector<FunctionSpec> find_functions(const Image& img, bool bios, const tessel_gen::GenConfig& cfg) {
  tessel::FunctionFinder finder(img.data(), img.bytes.size(), img.base);
  auto add = [&](uint32_t addr, bool thumb) {
    if (!img.contains(addr, thumb ? 2 : 4)) return;
    finder.add_discovery_entry({addr, static_cast<uint8_t>(thumb ? 1 : 0), false});
  };
  if (bios) {
    add(0x00, false);  // reset
    add(0x08, false);  // SWI
    add(0x18, false);  // IRQ
  } else {
    add(img.base, false);
  }
  for (const auto& f : cfg.extra_funcs) add(f.addr, f.thumb);
  for (const auto& h : cfg.hooks) add(h.addr, h.thumb);
  for (const auto& j : cfg.jump_tables) {
    for (uint32_t i = 0; i < j.count; ++i) {
      const uint32_t at = j.addr + i * j.stride;
      if (!img.contains(at, 4)) break;
      const uint32_t v = img.word(at);
      const bool thumb = j.mode_auto ? (v & 1u) != 0 : j.thumb;
      add(v & (thumb ? ~1u : ~3u), thumb);
    }
  }
  finder.run();

  std::set<uint64_t> hooked;
  for (const auto& h : cfg.hooks) hooked.insert(key_of(h.addr, h.thumb));
  auto omitted = [&cfg](uint32_t entry, bool thumb) {
    for (const auto& f : cfg.omit_funcs) {
      if (f.thumb == thumb && entry >= f.addr && entry < f.end) return true;
    }
    return false;
  };
  std::vector<FunctionSpec> out;
  std::set<uint64_t> entries;
  // Lowering stops before an undefined encoding: the function falls through to it and the
  // address gets no table entry, so reaching it is a dispatch miss. An entry that is itself
  // undefined gets no function at all.
  auto add_spec = [&](uint32_t entry, uint32_t end, bool thumb) {
    const uint32_t w = thumb ? 2 : 4;
    if (end < entry + w || !img.contains(entry, end - entry)) return;
    if (omitted(entry, thumb)) return;
    uint32_t stop = entry;
    for (; stop < end; stop += w) {
      armv4t::DecodedInsn d{};
      if (thumb) {
        armv4t::decode_thumb(d, base::load_le16(img.data() + (stop - img.base)), stop);
      } else {
        armv4t::decode_arm(d, img.word(stop), stop);
      }
      if (d.undefined) break;
    }
    if (stop == entry || !entries.insert(key_of(entry, thumb)).second) return;
    out.push_back({entry, stop, thumb, hooked.count(key_of(entry, thumb)) != 0, {}});
  };
  for (const tessel::FunctionRecord& r : finder.records()) add_spec(r.entry, r.end, r.mode == 1);
  // Blocks reached through Thumb offset tables become functions of their own.
  for (const tessel::FunctionRecord& r : finder.records()) {
    for (const tessel::CodeRange& range : r.ranges) add_spec(range.start, range.end, r.mode == 1);
  }
  std::sort(out.begin(), out.end(), [](const FunctionSpec& a, const FunctionSpec& b) {
    return a.entry != b.entry ? a.entry < b.entry : (!a.thumb && b.thumb);
  });
  if (!bios) tessel_gen::join_loops(out, armv4t::CodeImage{img.data(), img.bytes.size(), img.base});
  return out;
}

std::string header_lines() { return "/* Generated by tessel_gen; do not edit. */\n#include \"runtime/generated.h\"\n\n"; }

std::string declarations(const std::vector<FunctionSpec>& fns, const std::vector<Window>& windows) {
  std::string s;
  for (const FunctionSpec& f : fns) s += "void " + armv4t::function_name(f.entry, f.thumb) + "(void);\n";
  for (const Window& w : windows) s += "void " + w.spec.name + "(void);\n";
  return s;
}

// The declarations of one unit: the image's functions its code names (named, by index: a
// unit that declared every function of a game-sized image would parse tens of thousands of
// them) and every RAM window.
std::string unit_declarations(const std::vector<bool>& named, const std::vector<FunctionSpec>& fns,
                              const std::vector<Window>& windows) {
  std::string s;
  for (size_t i = 0; i < fns.size(); ++i) {
    if (named[i]) s += "void " + armv4t::function_name(fns[i].entry, fns[i].thumb) + "(void);\n";
  }
  for (const Window& w : windows) s += "void " + w.spec.name + "(void);\n";
  return s;
}

// Block index of the cartridge table (runtime_dispatch_table_find): the index of the first entry
// at or past each block of 1 << kDispatchBlockShift bytes of guest addresses from the first
// entry's block, and one past the last block, so a lookup searches only its block's entries.
constexpr uint32_t kDispatchBlockShift = 6;

std::string dispatch_table(const char* table, const char* count, const std::vector<FunctionSpec>& fns,
                           bool block_index = false) {
  struct Entry {
    uint32_t pc;
    uint8_t thumb, resume;
    uint32_t owner;
    std::string fn;
  };
  std::vector<Entry> entries;
  for (const FunctionSpec& f : fns) {
    const uint32_t w = f.thumb ? 2 : 4;
    const std::string name = armv4t::function_name(f.entry, f.thumb);
    // Slots past the first inner entry are found in the functions they belong to.
    const uint32_t own_end = f.inner_entries.empty() ? f.end : f.inner_entries.front();
    for (uint32_t p = f.entry; p < own_end; p += w) {
      entries.push_back({p, static_cast<uint8_t>(f.thumb), static_cast<uint8_t>(p != f.entry), f.entry, name});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.pc != b.pc) return a.pc < b.pc;
    if (a.thumb != b.thumb) return a.thumb < b.thumb;
    if (a.resume != b.resume) return a.resume < b.resume;
    return a.owner < b.owner;
  });
  std::string s = std::string("const NativeDispatchEntry ") + table + "[] = {\n";
  char buf[128];
  for (const Entry& e : entries) {
    std::snprintf(buf, sizeof buf, "    {0x%08Xu, %u, %u, 0, %s},\n", e.pc, e.thumb, e.resume, e.fn.c_str());
    s += buf;
  }
  if (entries.empty()) s += "    {0u, 0, 0, 0, 0},\n";
  std::snprintf(buf, sizeof buf, "};\nconst uint32_t %s = %zuu;\n\n", count, entries.size());
  s += buf;
  if (!block_index || entries.empty()) return s;
  const uint32_t base = entries.front().pc & ~((1u << kDispatchBlockShift) - 1u);
  const uint32_t blocks = ((entries.back().pc - base) >> kDispatchBlockShift) + 1u;
  std::snprintf(buf, sizeof buf, "const uint32_t g_cart_dispatch_block_base = 0x%08Xu;\n", base);
  s += buf;
  std::snprintf(buf, sizeof buf, "const uint32_t g_cart_dispatch_block_shift = %uu;\n", kDispatchBlockShift);
  s += buf;
  std::snprintf(buf, sizeof buf, "const uint32_t g_cart_dispatch_block_count = %uu;\n", blocks);
  s += buf;
  s += "const uint32_t g_cart_dispatch_blocks[] = {";
  size_t e = 0;
  for (uint32_t b = 0; b <= blocks; ++b) {
    const uint64_t start = uint64_t{base} + (uint64_t{b} << kDispatchBlockShift);
    while (e < entries.size() && entries[e].pc < start) ++e;
    std::snprintf(buf, sizeof buf, "%s%zuu,", b % 12 == 0 ? "\n    " : " ", e);
    s += buf;
  }
  s += "\n};\n\n";
  return s;
}

std::string hex_byte(uint8_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

std::string bytes_array(const std::string& name, const std::vector<uint8_t>& v) {
  std::string s = "static const uint8_t " + name + "[] = {";
  char buf[16];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s0x%02X", i == 0 ? "\n    " : i % 16 == 0 ? ",\n    " : ", ", v[i]);
    s += buf;
  }
  return s + "\n};\n";
}

std::string native_ram_tables(const std::vector<Window>& windows) {
  std::string s;
  struct Key {
    uint64_t key;
    uint32_t index, offset, length;
  };
  std::vector<Key> keys;
  std::vector<std::string> descriptors;
  char buf[256];
  for (size_t i = 0; i < windows.size(); ++i) {
    const RamWindowSpec& w = windows[i].spec;
    const std::string code = "nram_code_" + std::to_string(i);
    s += bytes_array(code, w.code);
    std::string mask = "0";
    if (!w.live_offsets.empty()) {
      std::vector<uint8_t> m(w.code.size(), 0xFF);
      for (uint32_t o : w.live_offsets) {
        m[o] = 0x00;
        m[o + 1] = 0xF0;
      }
      mask = "nram_mask_" + std::to_string(i);
      s += bytes_array(mask, m);
    }
    std::snprintf(buf, sizeof buf, "    {%s, %zuu, %uu, %s, 0, %s},\n", code.c_str(), w.code.size(), w.thumb ? 1u : 0u,
                  w.name.c_str(), mask.c_str());
    descriptors.push_back(buf);
    const uint32_t step = w.thumb ? 2 : 4;
    for (uint32_t o = 0; o + step <= w.code.size(); o += step) {
      uint32_t insn = w.thumb ? base::load_le16(w.code.data() + o) : base::load_le32(w.code.data() + o);
      const bool live = std::find(w.live_offsets.begin(), w.live_offsets.end(), o) != w.live_offsets.end();
      if (live) insn &= 0xFFFFF000u;
      keys.push_back({(uint64_t{insn} << 1) | (w.thumb ? 1u : 0u), static_cast<uint32_t>(i), o,
                      static_cast<uint32_t>(w.code.size())});
    }
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.length != b.length) return a.length > b.length;
    if (a.index != b.index) return a.index < b.index;
    return a.offset < b.offset;
  });
  s += "\nconst NativeRamFunction g_native_ram_functions[] = {\n";
  for (const std::string& d : descriptors) s += d;
  if (descriptors.empty()) s += "    {0, 0u, 0u, 0, 0, 0},\n";
  std::snprintf(buf, sizeof buf, "};\nconst uint32_t g_native_ram_function_count = %zuu;\n\n", windows.size());
  s += buf;
  s += "const NativeRamKey g_native_ram_keys[] = {\n";
  for (const Key& k : keys) {
    std::snprintf(buf, sizeof buf, "    {0x%llXull, %uu, %uu},\n", static_cast<unsigned long long>(k.key), k.index,
                  k.offset);
    s += buf;
  }
  if (keys.empty()) s += "    {0ull, 0u, 0u},\n";
  std::snprintf(buf, sizeof buf, "};\nconst uint32_t g_native_ram_key_count = %zuu;\n\n", keys.size());
  s += buf;
  s += "__attribute__((constructor)) static void tessel_register_native_ram(void) {\n"
       "    runtime_register_native_ram_functions(g_native_ram_functions, g_native_ram_function_count,\n"
       "                                          g_native_ram_keys, g_native_ram_key_count);\n}\n";
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: tessel_gen --kind bios|cart --image FILE --config FILE --out DIR\n"
               "                  [--units N | --unit-slots S [--unit-files F]] [--annotate]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--annotate") {
      opt.annotate = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--kind") opt.kind = v;
    else if (a == "--image") opt.image = v;
    else if (a == "--config") opt.config = v;
    else if (a == "--out") opt.out = v;
    else if (a == "--units") opt.units = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 0));
    else if (a == "--unit-slots") opt.unit_slots = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 0));
    else if (a == "--unit-files") opt.unit_files = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 0));
    else return usage();
  }
  if ((opt.kind != "bios" && opt.kind != "cart") || opt.image.empty() || opt.out.empty() || opt.unit_slots == 0) {
    return usage();
  }
  const bool bios = opt.kind == "bios";
  Image img;
  img.base = bios ? 0u : 0x08000000u;
  if (!read_file(opt.image, &img.bytes) || img.bytes.empty()) {
    std::fprintf(stderr, "tessel_gen: cannot read image %s\n", opt.image.c_str());
    return 1;
  }
  if (img.bytes.size() > (bios ? 0x4000u : 0x06000000u)) {
    std::fprintf(stderr, "tessel_gen: image %s is too large\n", opt.image.c_str());
    return 1;
  }
  tessel_gen::GenConfig cfg;
  if (!opt.config.empty()) {
    std::string text, error;
    if (!read_file(opt.config, &text)) {
      std::fprintf(stderr, "tessel_gen: cannot read config %s\n", opt.config.c_str());
      return 1;
    }
    if (!tessel_gen::parse_gen_config(text, &cfg, &error)) {
      std::fprintf(stderr, "tessel_gen: %s: %s\n", opt.config.c_str(), error.c_str());
      return 1;
    }
  }

  const std::vector<FunctionSpec> fns = find_functions(img, bios, cfg);
  std::vector<Window> windows;
  std::string error;
  if (bios && !cfg.ram_windows.empty()) {
    std::fprintf(stderr, "tessel_gen: RAM windows belong to a cartridge configuration\n");
    return 1;
  }
  if (!tessel_gen::cut_windows(img.data(), img.bytes.size(), img.base, cfg.ram_windows, &windows, &error)) {
    std::fprintf(stderr, "tessel_gen: %s\n", error.c_str());
    return 1;
  }

  std::set<uint64_t> known;
  for (const FunctionSpec& f : fns) known.insert(key_of(f.entry, f.thumb));
  armv4t::CodegenContext ctx;
  ctx.image = armv4t::CodeImage{img.data(), img.bytes.size(), img.base};
  ctx.known_entry = [&known](uint32_t pc, bool thumb) { return known.count(key_of(pc, thumb)) != 0; };
  ctx.annotate = opt.annotate;

  const std::string dir = opt.out + "/";
  if (bios) {
    std::string s = header_lines() + declarations(fns, windows) + "\n";
    for (const FunctionSpec& f : fns) s += armv4t::emit_function(ctx, f) + "\n";
    s += dispatch_table("g_bios_dispatch_table", "g_bios_dispatch_count", fns);
    // The runtime uses these units only for the BIOS image they were generated from.
    const auto digest = gba::sha1(img.data(), img.bytes.size());
    s += "\nconst uint8_t g_bios_image_sha1[20] = {";
    for (size_t i = 0; i < digest.size(); ++i) s += (i == 0 ? "0x" : ", 0x") + hex_byte(digest[i]);
    s += "};\n";
    if (!write_file(dir + "bios_unit.c", s)) {
      std::fprintf(stderr, "tessel_gen: cannot write %sbios_unit.c\n", dir.c_str());
      return 1;
    }
    std::printf("tessel_gen: bios functions=%zu\n", fns.size());
    return 0;
  }

  std::vector<uint64_t> slots(fns.size());
  // A function run by its host's body is one slot of code.
  for (size_t i = 0; i < fns.size(); ++i) {
    slots[i] = fns[i].host != 0 ? 1 : (fns[i].end - fns[i].entry) / (fns[i].thumb ? 2 : 4);
  }
  const tessel_gen::UnitPlan plan =
      tessel_gen::plan_units(slots, windows.size(), opt.units, opt.unit_slots, opt.unit_files);
  if (plan.capped) {
    std::fprintf(stderr, "tessel_gen: %llu slots need %u units; the build has %u, so units grow past %u slots\n",
                 static_cast<unsigned long long>(plan.slots), plan.needed, opt.unit_files, opt.unit_slots);
  }

  if (!write_file(dir + "cart_decls.h", "/* Generated by tessel_gen; do not edit. */\n#pragma once\n" +
                                            declarations(fns, windows))) {
    std::fprintf(stderr, "tessel_gen: cannot write %scart_decls.h\n", dir.c_str());
    return 1;
  }
  std::unordered_map<uint64_t, size_t> index;
  for (size_t i = 0; i < fns.size(); ++i) index.emplace(key_of(fns[i].entry, fns[i].thumb), i);
  std::vector<bool> named;
  ctx.named = [&index, &named](uint32_t pc, bool thumb) {
    if (const auto it = index.find(key_of(pc, thumb)); it != index.end()) named[it->second] = true;
  };
  for (unsigned u = 0; u < plan.files; ++u) {
    std::string s;
    if (u < plan.units) {
      // The unit's own functions are declared too, as the code names them.
      named.assign(fns.size(), false);
      std::string code;
      for (size_t i : plan.functions[u]) {
        named[i] = true;
        code += armv4t::emit_function(ctx, fns[i]) + "\n";
      }
      for (size_t i : plan.windows[u]) code += armv4t::emit_ram_window(ctx, windows[i].spec) + "\n";
      s = header_lines() + unit_declarations(named, fns, windows) + "\n" + code;
    } else {
      s = "/* Generated by tessel_gen; do not edit. Not needed by this image's code. */\n"
          "typedef int tessel_unused_unit;\n";
    }
    char name[32];
    std::snprintf(name, sizeof name, "cart_unit_%02u.c", u);
    if (!write_file(dir + name, s)) {
      std::fprintf(stderr, "tessel_gen: cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  std::string tables = header_lines() + "#include \"cart_decls.h\"\n\n" +
                       dispatch_table("g_cart_dispatch_table", "g_cart_dispatch_count", fns, true) +
                       native_ram_tables(windows);
  std::string hooks = "/* Generated by tessel_gen; do not edit. TESSEL_HOOK_POINT(name, pc, thumb) */\n";
  for (const auto& h : cfg.hooks) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "TESSEL_HOOK_POINT(\"%s\", 0x%08Xu, %u)\n", h.name.c_str(), h.addr, h.thumb ? 1u : 0u);
    hooks += buf;
  }
  if (!write_file(dir + "cart_tables.c", tables) || !write_file(dir + "hook_points.inc", hooks)) {
    std::fprintf(stderr, "tessel_gen: cannot write the tables in %s\n", dir.c_str());
    return 1;
  }
  std::printf("tessel_gen: cart functions=%zu windows=%zu slots=%llu units=%u files=%u\n", fns.size(),
              windows.size(), static_cast<unsigned long long>(plan.slots), plan.units, plan.files);
  return 0;
}
