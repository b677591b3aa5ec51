// synth_cart: writes a synthetic game-sized cartridge for the generator's scale benchmarks.
//
//   synth_cart --routines N --out FILE [--seed S] [--passes P]
//
// An ARM start stub enters a Thumb loop that calls routine 0 P times (default 1), then writes
// kDoneWord to kDoneAddress and spins on a branch to itself: the run's defined end. Routine i calls
// routines 2i+1 and 2i+2 (and now and then one more later routine) with BL, so every routine
// is reachable from the entry and runs in every pass. Bodies mix loads, stores, compares with
// short forward branches, ALU work and one counted loop, about 57 instructions each; each
// routine's loads and stores go to its own 64-byte block in the low 16 KiB of IWRAM, clear of
// the stack. A flash save signature follows the code, and random bytes pad the image to a power
// of two of at least 1 MiB.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRomBase = 0x08000000u;
constexpr uint32_t kFirstRoutine = 0x100u;
constexpr uint32_t kDoneAddress = 0x02000000u;
constexpr uint32_t kDoneWord = 0x0000600Du;

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// One Thumb halfword, or a BL pair (callee index) resolved once addresses are known.
struct Item {
  uint16_t half = 0;
  int32_t call = -1;
};

const unsigned kScratch[] = {0, 1, 2, 3, 6, 7};

unsigned scratch(Rng& r) { return kScratch[r.below(6)]; }

void chunk(Rng& r, std::vector<Item>& out) {
  const unsigned rd = scratch(r), rs = scratch(r);
  switch (r.below(8)) {
    case 0: case 1: {  // load from the RAM block in r4
      static const uint16_t ops[] = {0x6800, 0x8800, 0x7800};
      const unsigned k = r.below(3);
      const unsigned off = r.below(16) << 6;
      out.push_back({static_cast<uint16_t>(ops[k] | off | 4u << 3 | rd)});
      break;
    }
    case 2: case 3: {  // store
      static const uint16_t ops[] = {0x6000, 0x8000, 0x7000};
      const unsigned k = r.below(3);
      const unsigned off = r.below(16) << 6;
      out.push_back({static_cast<uint16_t>(ops[k] | off | 4u << 3 | rs)});
      break;
    }
    case 4: {  // compare and skip the next two instructions
      out.push_back({static_cast<uint16_t>(0x2800 | rd << 8 | r.below(256))});
      const unsigned cond = r.below(14);
      out.push_back({static_cast<uint16_t>(0xD000 | cond << 8 | 1u)});  // target pc + 4 + 2
      out.push_back({static_cast<uint16_t>(0x1800 | rs << 6 | rd << 3 | rd)});
      out.push_back({static_cast<uint16_t>(0x0000 | (1 + r.below(31)) << 6 | rd << 3 | rs)});
      break;
    }
    case 5: {  // register compare
      out.push_back({static_cast<uint16_t>(0x4280 | rs << 3 | rd)});
      out.push_back({static_cast<uint16_t>(0x4000 | 0x40u * r.below(2) | rs << 3 | rd)});
      break;
    }
    case 6: {  // stack slot
      out.push_back({static_cast<uint16_t>(0x9800 | rd << 8 | r.below(5))});
      out.push_back({static_cast<uint16_t>(0x3000 | rd << 8 | r.below(256))});
      break;
    }
    default: {  // ALU
      out.push_back({static_cast<uint16_t>(0x2000 | rd << 8 | r.below(256))});
      out.push_back({static_cast<uint16_t>(0x4300 | rs << 3 | rd)});
      break;
    }
  }
}

// Body of routine i without its literal word.
std::vector<Item> routine(uint32_t i, uint32_t count, Rng& r) {
  std::vector<Item> v;
  v.push_back({0xB5F0});                                               // push {r4-r7, lr}
  v.push_back({0x4C00});                                               // ldr r4, [pc, #lit] (patched)
  v.push_back({static_cast<uint16_t>(0x2500 | (2 + r.below(6)))});  // movs r5, #k
  const size_t loop = v.size();
  const unsigned body = 6 + r.below(6);
  for (unsigned k = 0; k < body; ++k) chunk(r, v);
  v.push_back({0x3D01});  // subs r5, #1
  const int32_t back = static_cast<int32_t>(loop) - static_cast<int32_t>(v.size() + 2);
  v.push_back({static_cast<uint16_t>(0xD100 | (static_cast<uint32_t>(back) & 0xFFu))});  // bne loop
  std::vector<uint32_t> callees;
  if (2 * i + 1 < count) callees.push_back(2 * i + 1);
  if (2 * i + 2 < count) callees.push_back(2 * i + 2);
  if (i + 3 < count && r.below(2) == 0) callees.push_back(i + 3 + r.below(count - i - 3));
  for (uint32_t c : callees) {
    v.push_back({0, static_cast<int32_t>(c)});
    v.push_back({0, -2});  // second half of the pair
    for (unsigned k = 0, n = 1 + r.below(4); k < n; ++k) chunk(r, v);
  }
  for (unsigned k = 0, n = 9 + r.below(8); k < n; ++k) chunk(r, v);
  v.push_back({0xBDF0});  // pop {r4-r7, pc}
  return v;
}

void put16(std::vector<uint8_t>& img, uint32_t off, uint16_t h) {
  img[off] = static_cast<uint8_t>(h);
  img[off + 1] = static_cast<uint8_t>(h >> 8);
}
void put32(std::vector<uint8_t>& img, uint32_t off, uint32_t w) {
  put16(img, off, static_cast<uint16_t>(w));
  put16(img, off + 2, static_cast<uint16_t>(w >> 16));
}

int usage() {
  std::fprintf(stderr, "usage: synth_cart --routines N --out FILE [--seed S] [--passes P]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t count = 0;
  uint64_t seed = 1;
  uint32_t passes = 1;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--routines") count = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else if (a == "--out") out = argv[i + 1];
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--passes") passes = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else return usage();
  }
  // The pass count is an ARM immediate of 8 bits.
  if (count == 0 || out.empty() || argc % 2 == 0 || passes == 0 || passes > 255) return usage();

  Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
  std::vector<std::vector<Item>> bodies(count);
  std::vector<uint32_t> at(count);
  uint32_t pc = kFirstRoutine;
  for (uint32_t i = 0; i < count; ++i) {
    bodies[i] = routine(i, count, rng);
    at[i] = pc;
    pc += static_cast<uint32_t>(bodies[i].size()) * 2;
    pc = (pc + 3) & ~3u;
    pc += 4;  // literal word
  }
  if (pc > 0x02000000u) {
    std::fprintf(stderr, "synth_cart: %u routines do not fit in 32 MiB\n", count);
    return 1;
  }
  // The largest save medium games carry, so a session's machine state is as large as a game's.
  static const char kSaveSignature[] = "FLASH1M_V103";
  const size_t data = pc + sizeof kSaveSignature;
  size_t size = 1u << 20;
  while (size < data) size *= 2;
  std::vector<uint8_t> img(size, 0);
  std::memcpy(&img[pc], kSaveSignature, sizeof kSaveSignature);
  for (size_t i = data; i < size; ++i) img[i] = static_cast<uint8_t>(rng.next());

  put32(img, 0x00, 0xEA00002Eu);  // b 0x080000C0
  // A header a session accepts: title, game and maker codes, the fixed byte and the checksum.
  std::memcpy(&img[0xA0], "SYNTHETIC   SYNT01", 18);
  img[0xB2] = 0x96;
  unsigned sum = 0x19;
  for (uint32_t i = 0xA0; i <= 0xBC; ++i) sum += img[i];
  img[0xBD] = static_cast<uint8_t>(0u - sum);
  // An ARM entry into a Thumb loop: the routines return with a Thumb POP {PC}, which does not
  // change state. The loop counts passes in r8, which no routine names.
  put32(img, 0xC0, 0xE3A08000u | passes);  // mov r8, #passes
  put32(img, 0xC4, 0xE59F001Cu);           // ldr r0, [pc, #0x1C]: the Thumb loop
  put32(img, 0xC8, 0xE12FFF10u);           // bx r0
  const int32_t first = static_cast<int32_t>(at[0]) - static_cast<int32_t>(0xCC + 4);
  put16(img, 0xCC, static_cast<uint16_t>(0xF000 | ((static_cast<uint32_t>(first) >> 12) & 0x7FFu)));  // bl routine 0
  put16(img, 0xCE, static_cast<uint16_t>(0xF800 | ((static_cast<uint32_t>(first) >> 1) & 0x7FFu)));
  put16(img, 0xD0, 0x4640);  // mov r0, r8
  put16(img, 0xD2, 0x3801);  // subs r0, #1
  put16(img, 0xD4, 0x4680);  // mov r8, r0
  put16(img, 0xD6, 0xD1F9);  // bne 0x080000CC
  put16(img, 0xD8, 0x4901);  // ldr r1, [pc, #4]: kDoneAddress
  put16(img, 0xDA, 0x4A02);  // ldr r2, [pc, #8]: kDoneWord
  put16(img, 0xDC, 0x600A);  // str r2, [r1]
  put16(img, 0xDE, 0xE7FE);  // b 0x080000DE
  put32(img, 0xE0, kDoneAddress);
  put32(img, 0xE4, kDoneWord);
  put32(img, 0xE8, (kRomBase + 0xCCu) | 1u);

  uint64_t halves = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<Item>& v = bodies[i];
    const uint32_t base = at[i];
    const uint32_t lit = ((base + static_cast<uint32_t>(v.size()) * 2 + 3) & ~3u);
    for (size_t k = 0; k < v.size(); ++k) {
      const uint32_t p = base + static_cast<uint32_t>(k) * 2;
      uint16_t h = v[k].half;
      if (k == 1) h = static_cast<uint16_t>(0x4C00 | (lit - ((p + 4) & ~3u)) / 4);
      if (v[k].call >= 0) {
        const int32_t off = static_cast<int32_t>(at[v[k].call]) - static_cast<int32_t>(p + 4);
        put16(img, p, static_cast<uint16_t>(0xF000 | ((static_cast<uint32_t>(off) >> 12) & 0x7FFu)));
        put16(img, p + 2, static_cast<uint16_t>(0xF800 | ((static_cast<uint32_t>(off) >> 1) & 0x7FFu)));
        continue;
      }
      if (v[k].call == -2) continue;
      put16(img, p, h);
    }
    put32(img, lit, 0x03000000u + ((i * 64u) & 0x3FC0u));
    halves += v.size();
  }
  FILE* f = std::fopen(out.c_str(), "wb");
  if (f == nullptr || std::fwrite(img.data(), 1, img.size(), f) != img.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "synth_cart: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("synth_cart: routines=%u passes=%u code_bytes=%u thumb_instructions=%llu image_bytes=%zu\n", count,
              passes, pc, static_cast<unsigned long long>(halves), img.size());
  return 0;
}
