// A product layer's registered guest hooks against the generator configurations of its
// cartridge, and against the units generated from one: a hook at a PC whose function does
// not call the hook registry never fires in generated code.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include "gen_config.h"
#include "product/guest_hook.h"

namespace hook_points {

using Point = std::tuple<std::string, uint32_t, bool>;  // name, entry PC, Thumb

inline std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::set<Point> registered(std::span<const quor::GuestHook> hooks) {
  std::set<Point> out;
  for (const quor::GuestHook& h : hooks) out.emplace(h.name, h.pc, true);  // every product hook is Thumb
  return out;
}

// The [[hook]] sections of a configuration under config/.
inline std::set<Point> configured(const std::string& name) {
  const std::string path = std::string(TESSEL_SOURCE_DIR) + "/config/" + name;
  tessel_gen::GenConfig cfg;
  std::string error;
  EXPECT_TRUE(tessel_gen::parse_gen_config(read(path), &cfg, &error)) << path << ": " << error;
  std::set<Point> out;
  for (const auto& h : cfg.hooks) out.emplace(h.name, h.addr, h.thumb);
  return out;
}

// What tessel_gen wrote in hook_points.inc of a generated folder.
inline std::set<Point> written(const std::string& dir) {
  std::set<Point> out;
  std::ifstream f(dir + "/hook_points.inc");
  for (std::string line; std::getline(f, line);) {
    char name[64];
    unsigned pc = 0, thumb = 0;
    if (std::sscanf(line.c_str(), "TESSEL_HOOK_POINT(\"%63[^\"]\", 0x%xu, %u)", name, &pc, &thumb) == 3) {
      out.emplace(name, pc, thumb != 0);
    }
  }
  return out;
}

// The (entry PC, Thumb) of every function of the folder's units that calls the registry.
inline std::set<std::pair<uint32_t, bool>> entry_calls(const std::string& dir) {
  std::set<std::pair<uint32_t, bool>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".c") continue;
    const std::string text = read(e.path().string());
    const std::string call = "if (gba_mod_function_entry(0x";
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      unsigned pc = 0, thumb = 0;
      if (std::sscanf(text.c_str() + at, "if (gba_mod_function_entry(0x%xu, %uu, &g_cpu)) return;", &pc, &thumb) == 2) {
        out.emplace(pc, thumb != 0);
      }
    }
  }
  return out;
}

inline std::set<std::pair<uint32_t, bool>> pcs(const std::set<Point>& points) {
  std::set<std::pair<uint32_t, bool>> out;
  for (const Point& p : points) out.emplace(std::get<1>(p), std::get<2>(p));
  return out;
}

// The fixture units in GENERATED_DIR (the test's build settings name it) were generated for
// exactly these hooks: the points tessel_gen wrote, and the functions that call the registry.
inline bool units_built() { return std::filesystem::exists(GENERATED_DIR "/hook_points.inc"); }
inline void expect_units_carry(const std::set<Point>& hooks) {
  EXPECT_EQ(written(GENERATED_DIR), hooks);
  EXPECT_EQ(entry_calls(GENERATED_DIR), pcs(hooks));
}

}  // namespace hook_points
