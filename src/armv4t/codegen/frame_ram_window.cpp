// The RAM-window frame: code the cartridge copies to guest RAM, lowered at a
// canonical address and run wherever the runtime finds it (_ram_base). Every
// slot first checks that guest memory still holds the instruction it was
// lowered from; live immediates are read from guest memory.
#include <algorithm>

#include "armv4t/codegen/lowering.h"

namespace armv4t::lowering {

namespace {

class RamWindowFrame final : public Frame {
 public:
  RamWindowFrame(const CodegenContext& options, const RamWindowSpec& window)
      : Frame(options, window.thumb,
              CodeImage{window.code.data(), window.code.size(), kRamCanonical}, kRamCanonical,
              kRamCanonical + static_cast<uint32_t>(window.code.size())),
        window_(window) {}

  std::string lower() const {
    Text t;
    t.out = "void " + window_.name + "(void) {\n";
    t.put("    const uint32_t _ram_base = g_runtime_native_ram_base;");
    resume_switch(t);
    t.put("    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);");
    lower_range(t, entry(), end());
    t.out += "}\n";
    return t.out;
  }

  std::string address(uint32_t canonical) const override {
    const uint32_t off = canonical - kRamCanonical;
    return off == 0 ? std::string("_ram_base") : format("(_ram_base + 0x%Xu)", off);
  }
  std::string word_address(uint32_t canonical) const override {
    return format("((_ram_base + 0x%Xu) & ~3u)", canonical - kRamCanonical);
  }
  // Waits of the region the window runs in, known only at run time.
  void add_fetch_wait(Cost& k, uint32_t, bool seq) const override {
    k.terms.push_back(format("(uint32_t)g_runtime_waits.%c%s[(_ram_base >> 24) & 15u]", seq ? 's' : 'n',
                             thumb() ? "16" : "32"));
  }
  void add_static_refill(Cost& k, uint32_t target, bool thumb) const override {
    k.terms.push_back(format("runtime_refill_cycles(%s, %uu)", address(target).c_str(), thumb ? 1u : 0u));
  }
  bool prefetch_region(uint32_t) const override { return false; }
  // The window's start is a label its loops go back to, not an entry.
  bool own_entry(uint32_t, uint32_t) const override { return false; }
  bool idle_candidate(uint32_t, uint32_t) const override { return false; }
  // Whoever copied the code may call it: every BX asks the call-return stack.
  bool bx_returns(const DecodedInsn&) const override { return true; }
  bool folds_pc_relative() const override { return false; }
  bool live_immediate(const DecodedInsn& d) const override {
    const auto& live = window_.live_offsets;
    return live_immediate_candidate(d) && std::find(live.begin(), live.end(), d.address - kRamCanonical) != live.end();
  }

  // Guest memory must still hold the instruction (its immediate left out when
  // live), or the slot dispatches from there.
  void before_instruction(Text& t, uint32_t pc) const override {
    DecodedInsn d{};
    const bool live = decode(pc, d) && live_immediate(d);
    const uint32_t off = pc - kRamCanonical;
    uint32_t expected = 0;
    const uint32_t size = width();
    if (thumb()) {
      uint16_t h = 0;
      image().read16(pc, h);
      expected = h;
    } else {
      image().read32(pc, expected);
    }
    if (live) {
      t.put(format("    if (!runtime_native_ram_instruction_matches_masked(_ram_base + %uu, 0x%08Xu, %uu, 0xFFFFF000u)) {",
                   off, expected, size));
    } else {
      t.put(format("    if (!runtime_native_ram_instruction_matches(_ram_base + %uu, 0x%08Xu, %uu)) {", off, expected,
                   size));
    }
    t.put(format("        g_cpu.R[15] = _ram_base + %uu;", off));
    t.put(format("        TESSEL_TAIL_DISPATCH(_ram_base + %uu);", off));
    t.put("    }");
  }

 private:
  const RamWindowSpec& window_;
};

}  // namespace

std::string lower_ram_window(const CodegenContext& options, const RamWindowSpec& window) {
  return RamWindowFrame(options, window).lower();
}

}  // namespace armv4t::lowering
