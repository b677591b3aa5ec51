/*
 * Splits a cartridge's generated code into pieces: RAM ranges are cut into windows of bounded
 * size, then functions and windows are spread over the C units by slot count. The two steps share
 * no state; the caller passes the window count from the first to the second. A plan holds indices
 * into the caller's lists, so their order must not change before emission.
 */
#include "unit_plan.h"

#include <algorithm>
#include <cstdio>

#include "armv4t/decoder.h"
#include "base/byte_codec.h"

namespace tessel_gen {

bool cut_windows(const uint8_t* image, uint64_t size, uint32_t base, const std::vector<RamRange>& ram_windows,
                 std::vector<Window>* out, std::string* error) {
  auto contains = [&](uint32_t a, uint32_t n) { return a >= base && uint64_t{a} - base + n <= size; };
  auto word = [&](uint32_t a) { return base::load_le32(image + (a - base)); };
  for (const auto& r : ram_windows) {
    if (!contains(r.rom_start, r.rom_end - r.rom_start)) {
      *error = "ram_window outside the image";
      return false;
    }
    for (uint32_t a = r.rom_start; a < r.rom_end; a += kWindowMax) {
      const uint32_t len = std::min(kWindowMax, r.rom_end - a);
      Window win;
      win.rom_address = a;
      win.spec.thumb = r.thumb;
      win.spec.code.assign(image + (a - base), image + (a - base) + len);
      for (uint32_t live : r.live) {
        if (live >= a && live < a + len) {
          armv4t::DecodedInsn d{};
          // A live word must lie whole inside one window, as its offset counts from that window's
          // start; one cut by the window's end is refused. The test below looks at d last, once it
          // has been decoded.
          const bool whole = live - a + 4 <= len;
          if (whole) armv4t::decode_arm(d, word(live), live);
          if (r.thumb || (live - a) % 4 != 0 || !whole || !armv4t::live_immediate_candidate(d)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "0x%08X is not a live-immediate candidate", live);
            *error = buf;
            return false;
          }
          win.spec.live_offsets.push_back(live - a);
        }
      }
      char name[32];
      std::snprintf(name, sizeof name, "nram_%04zu", out->size());
      win.spec.name = name;
      out->push_back(std::move(win));
    }
  }
  return true;
}

UnitPlan plan_units(const std::vector<uint64_t>& slots, size_t windows, unsigned units, unsigned unit_slots,
                    unsigned unit_files) {
  UnitPlan plan;
  const bool fixed = units != 0;
  for (uint64_t s : slots) plan.slots += s;
  if (!fixed) {
    // Rounds up: 2500 slots at 1024 give 3 units. No slots still give one, which min_element and
    // the modulo below need.
    units = static_cast<unsigned>(std::max<uint64_t>(1, (plan.slots + unit_slots - 1) / unit_slots));
    plan.needed = units;
    if (unit_files != 0 && units > unit_files) {
      plan.capped = true;
      units = unit_files;
    }
  } else {
    plan.needed = units;
  }
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so functions of equal size keep their index order and the plan is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a] > slots[b]; });
  // Largest first onto the lightest unit; with the count from the bound, one more unit
  // while the heaviest still exceeds it.
  for (;;) {
    plan.functions.assign(units, {});
    std::vector<uint64_t> load(units, 0);
    for (size_t i : order) {
      const size_t u = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      plan.functions[u].push_back(i);
      load[u] += slots[i];
    }
    const uint64_t heaviest = *std::max_element(load.begin(), load.end());
    // Three functions of 600 slots under a bound of 1024 start with 2 units, the heaviest holding
    // 1200, and end with 3. A function above the bound cannot be split, so the function count also
    // stops the growth.
    if (fixed || heaviest <= unit_slots || units >= slots.size() || (unit_files != 0 && units >= unit_files)) break;
    ++units;
  }
  for (auto& v : plan.functions) std::sort(v.begin(), v.end());
  plan.units = units;
  plan.files = std::max(units, unit_files);
  plan.windows.assign(units, {});
  // Windows are dealt out in turn and add nothing to the loads.
  for (size_t i = 0; i < windows; ++i) plan.windows[i % units].push_back(i);
  return plan;
}

}  // namespace tessel_gen
