/*
 * Carries out BIOS software interrupts in host code, working directly on the guest registers in
 * g_cpu and on guest memory through the bus. runtime_hle_swi picks a handler by number; the
 * handler takes its arguments from the registers, leaves its results there and returns a cycle
 * cost, which is charged once at the end. A number without a handler returns 0 with nothing
 * changed. runtime_set_bios_backend decides whether this dispatcher is hooked in at all, and
 * runtime_boot_skip_bios sets up the CPU and I/O state for starting at an entry point without
 * running a BIOS boot.
 */
#include "runtime/hle_bios.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "machine/state_registry.h"
#include "runtime/runtime_abi.h"

extern "C" {
// Change it through runtime_set_bios_backend: the SWI hook is a separate pointer, and writing this
// value alone would leave the two disagreeing.
uint32_t g_runtime_bios_backend = RUNTIME_BIOS_BACKEND_LLE;
TESSEL_STATE(g_runtime_bios_backend);
}

namespace {

constexpr uint32_t kSoundBias = 0x04000088u;
constexpr uint32_t kIrqHandlerPtr = 0x03007FFCu;
constexpr uint32_t kDispcnt = 0x04000000u;
constexpr uint32_t kBg2Affine = 0x04000020u;
constexpr uint32_t kBg3Affine = 0x04000030u;
constexpr uint32_t kSoundcntH = 0x04000082u;
constexpr uint32_t kRcnt = 0x04000134u;

// Returns a reference into the live CPU state, so a handler must take its arguments out before it
// stores a result in the same register.
uint32_t& reg(int n) { return g_cpu.R[n]; }

uint32_t read8(uint32_t a) { return bus_read_u8(a); }
uint32_t read16(uint32_t a) { return bus_read_u16(a); }
uint32_t read32(uint32_t a) { return bus_read_u32(a); }
void write8(uint32_t a, uint32_t v) { bus_write_u8(a, static_cast<uint8_t>(v)); }
void write16(uint32_t a, uint32_t v) { bus_write_u16(a, static_cast<uint16_t>(v)); }
void write32(uint32_t a, uint32_t v) { bus_write_u32(a, v); }

// 32-bit guest arithmetic without signed overflow: wraps like the ARM does.
int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t neg32(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
int32_t shl32(int32_t a, int n) { return static_cast<int32_t>(static_cast<uint32_t>(a) << n); }
// Signed division truncating toward zero; INT32_MIN / -1 wraps as on the guest.
int32_t div32(int32_t num, int32_t den) {
  // den must not be 0; swi_arctan2 deals with zero operands before it divides. INT32_MIN / -1 is
  // undefined in C++ and can trap on the host, hence the negation with wraparound.
  if (den == -1) return neg32(num);
  return num / den;
}

// Float to integer, truncating toward zero, clamped to the int32 range (NaN -> 0).
int32_t float_to_s32(float f) {
  if (!(f == f)) return 0;
  // The range is tested before the cast because casting an out-of-range float is undefined. The
  // bound is 2^31, which a float holds exactly, while INT32_MAX it cannot.
  if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(f);
}
uint32_t float_to_u32(float f) {
  // Written as a negated comparison so that NaN also gives 0, together with zero and negative
  // values.
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(f);
}

uint32_t clz32(uint32_t v) { return static_cast<uint32_t>(std::countl_zero(v)); }

// Significant-byte count of a multiply operand, signed form.
uint32_t mul_bytes(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  // True when the bits from this position up are all zeros or all ones, so small negative numbers
  // count as short too: 0xFFFFFF80 gives 1 byte, 0x00012345 gives 3.
  auto top_uniform = [u](int bit) {
    const uint32_t top = u >> bit;
    return top == 0 || top == (0xFFFFFFFFu >> bit);
  };
  if (top_uniform(8)) return 1;
  if (top_uniform(16)) return 2;
  if (top_uniform(24)) return 3;
  return 4;
}

// Leaves the quotient in r0, the remainder in r1 and the quotient's magnitude in r3. The cost
// grows with the difference in bit length: 100 / 7 has 7 and 3 bits, so 13 * 4 + 11 = 63. Lengths
// come from the raw bit patterns, so a negative operand counts as 32 bits.
uint32_t swi_div(int32_t num, int32_t den) {
  const int diff = static_cast<int>(clz32(static_cast<uint32_t>(den))) -
                   static_cast<int>(clz32(static_cast<uint32_t>(num)));
  const uint32_t cost = 13u * static_cast<uint32_t>(diff > 1 ? diff : 1) + 11u;
  if (den == 0) {
    // A zero divisor gives 1 or -1 by the sign of num, with num itself as the remainder; the host
    // division must not be reached.
    reg(0) = num < 0 ? 0xFFFFFFFFu : 1u;
    reg(1) = static_cast<uint32_t>(num);
    reg(3) = 1;
  } else if (num == std::numeric_limits<int32_t>::min() && den == -1) {
    reg(0) = 0x80000000u;
    reg(1) = 0;
    reg(3) = 0x80000000u;
  } else {
    const int32_t q = num / den;
    reg(0) = static_cast<uint32_t>(q);
    reg(1) = static_cast<uint32_t>(num % den);
    // Negated as unsigned because q can be INT32_MIN, from INT32_MIN / 1, and has no positive
    // int32 counterpart.
    reg(3) = q < 0 ? 0u - static_cast<uint32_t>(q) : static_cast<uint32_t>(q);
  }
  return cost;
}

// Integer square root by Newton's method from above. For x = 100 the first guess is 16, 100 / 16 =
// 6 gives (16 + 6) / 2 = 11, then 10, and the next step no longer gets smaller, so 10 is the
// result. The cost c is counted along the loops, so changing their shape changes the timing.
uint32_t swi_sqrt() {
  const uint32_t x = reg(0);
  if (x == 0) {
    reg(0) = 0;
    return 53;
  }
  uint32_t c = 15;
  uint32_t hi = 1;
  if (x > 1) {
    uint32_t t = x;
    // Doubles hi while halving t until they meet, which makes hi a power of two no smaller than
    // the integer root. The descent below relies on starting at or above the root.
    do {
      t >>= 1;
      hi <<= 1;
      c += 6;
    } while (hi < t);
  }
  const uint32_t half = x >> 1;
  for (;;) {
    c += 6;
    uint32_t rem = x;
    uint32_t q = 0;
    uint32_t d = hi;
    uint32_t prev;
    // Shifts the divisor up until it exceeds half of x, so the long division starts at the
    // quotient's top bit. Doubling only while d <= half also keeps d within 32 bits.
    do {
      c += 5;
      prev = d;
      if (d <= half) d <<= 1;
    } while (prev < half);
    for (;;) {
      c += 8;
      if (rem >= d) {
        q = 2 * q + 1;
        rem -= d;
      } else {
        q = 2 * q;
      }
      // d is hi shifted left by whole bits, so halving it comes back to hi exactly; that step
      // yields the last quotient bit.
      if (d == hi) break;
      d >>= 1;
    }
    const uint32_t next = (hi + q) >> 1;
    if (next < hi) {
      hi = next;
      continue;
    }
    reg(0) = hi;
    return c;
  }
}

// Carries the intermediate values along with the angle because they are visible to the guest:
// swi_arctan stores a in r1 and t in r3, swi_arctan2 stores only a.
struct ArcTanResult {
  int32_t result;
  int32_t a;
  int32_t t;
  uint32_t cost;
};

// Evaluates an odd polynomial by Horner's rule in a = -(x * x), with 14 fraction bits, where
// 0x10000 is a full turn. For x = 0x4000 (1.0), a is -0x4000, t ends at 0x8000 and the result is
// 0x2000, an eighth of a turn. Each multiplication adds its operand's byte count to the cost.
ArcTanResult arctan(int32_t x) {
  static constexpr int32_t kCoeffs[] = {0x390, 0x91C, 0xFB6, 0x16AA, 0x2081, 0x3651, 0xA2F9};
  const int32_t xx = mul32(x, x);
  uint32_t cost = mul_bytes(xx) + 37;
  const int32_t a = neg32(xx >> 14);
  int32_t t = mul32(0xA9, a);
  cost += mul_bytes(t);
  constexpr int kLast = static_cast<int>(sizeof(kCoeffs) / sizeof(kCoeffs[0])) - 1;
  for (int i = 0; i <= kLast; ++i) {
    t = add32(t >> 14, kCoeffs[i]);
    // The last coefficient is not multiplied by a: the closing multiplication is by x, in the
    // return.
    if (i != kLast) {
      t = mul32(t, a);
      cost += mul_bytes(t);
    }
  }
  return {mul32(t, x) >> 16, a, t, cost};
}

uint32_t swi_arctan() {
  const ArcTanResult r = arctan(static_cast<int32_t>(reg(0)));
  // Sign-extends the low 16 bits, so a negative angle fills the whole register.
  reg(0) = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(r.result & 0xFFFF)));
  reg(1) = static_cast<uint32_t>(r.a);
  reg(3) = static_cast<uint32_t>(r.t);
  return r.cost;
}

// Picks the quotient whose magnitude is at most 1.0, the range arctan is meant for, and adds the
// offset of the quadrant. Angles are 16 bits, 0x4000 being a quarter turn.
uint32_t swi_arctan2() {
  const int32_t x = static_cast<int32_t>(reg(0));
  const int32_t y = static_cast<int32_t>(reg(1));
  reg(3) = 0x170;
  // Points on an axis are answered first since they would divide by zero below; they return
  // without touching r1. The origin gives angle 0.
  if (y == 0) {
    reg(0) = x < 0 ? 0x8000u : 0u;
    return 11;
  }
  if (x == 0) {
    reg(0) = y < 0 ? 0xC000u : 0x4000u;
    return 11;
  }
  // Magnitudes compared in 64 bits so that INT32_MIN has a positive negation.
  const int64_t ax = x < 0 ? -static_cast<int64_t>(x) : x;
  const int64_t ay = y < 0 ? -static_cast<int64_t>(y) : y;
  const auto by_x = [&] { return arctan(div32(shl32(y, 14), x)); };
  const auto by_y = [&] { return arctan(div32(shl32(x, 14), y)); };
  const auto low16 = [](const ArcTanResult& r) { return static_cast<uint32_t>(r.result) & 0xFFFFu; };
  ArcTanResult r;
  uint32_t angle;
  if (y > 0 && x > 0) {
    if (ax >= ay) {
      r = by_x();
      angle = low16(r);
    } else {
      r = by_y();
      angle = 0x4000u - low16(r);
    }
  } else if (y > 0) {  // x < 0
    if (ax >= ay) {
      r = by_x();
      // For x = -1, y = 1 the ratio is -0x4000 and its low half 0xE000; 0x8000 + 0xE000 is cut to
      // 0x6000 by the mask at the end, three eighths of a turn.
      angle = 0x8000u + low16(r);
    } else {
      r = by_y();
      angle = 0x4000u - low16(r);
    }
  } else if (x > 0) {  // y < 0
    if (ax >= ay) {
      r = by_x();
      angle = low16(r);
    } else {
      r = by_y();
      angle = 0xC000u - low16(r);
    }
  } else {  // x < 0, y < 0
    // Equal magnitudes go to by_y here, unlike in the other quadrants; both ways give 0xA000 for x
    // = y = -1.
    if (ax > ay) {
      r = by_x();
      angle = 0x8000u + low16(r);
    } else {
      r = by_y();
      angle = 0xC000u - low16(r);
    }
  }
  reg(0) = angle & 0xFFFFu;
  reg(1) = static_cast<uint32_t>(r.a);
  return r.cost;
}

// Copies or fills by the control word in r2: unit count in the low 21 bits, fill in bit 24, word
// size in bit 26. A fill keeps src fixed but reads it again for each unit. r0 and r1 keep their
// starting values.
uint32_t swi_cpu_set() {
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  const uint32_t control = reg(2);
  const uint32_t count = control & 0x1FFFFFu;
  const bool words = (control >> 26) & 1u;
  const bool fill = (control >> 24) & 1u;
  const uint32_t unit = words ? 4u : 2u;
  for (uint32_t i = 0; i < count; ++i) {
    if (words)
      write32(dst, read32(src));
    else
      write16(dst, read16(src));
    dst += unit;
    if (!fill) src += unit;
  }
  return 2u * count + 10u;
}

uint32_t swi_cpu_fast_set() {
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  const uint32_t control = reg(2);
  // Rounded up to whole blocks of eight words, so a count of 9 transfers 16 words and the
  // destination needs room for them.
  const uint32_t count = ((control & 0x1FFFFFu) + 7u) & ~7u;
  const bool fill = (control >> 24) & 1u;
  for (uint32_t i = 0; i < count; ++i) {
    write32(dst, read32(src));
    dst += 4;
    if (!fill) src += 4;
  }
  return 2u * count + 10u;
}

// Cost of an affine set-up: nothing is processed for a signed count <= 0.
uint32_t affine_cost(uint32_t per_entry, int32_t count) {
  if (count <= 0) return 10;
  // Multiplied in 64 bits, since a huge count would wrap in 32 and come out cheap; the result is
  // clamped instead.
  const uint64_t c = uint64_t{per_entry} * static_cast<uint32_t>(count) + 10u;
  return c > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(c);
}

// Only the upper byte of the angle counts, giving 256 steps per turn: 0x4000 becomes 64, times
// 1/128 is 0.5, times pi is a quarter turn.
void rotation(uint32_t angle, float& c, float& s) {
  const float theta =
      static_cast<float>((angle >> 8) & 0xFFu) * 0.0078125f * std::numbers::pi_v<float>;
  c = std::cos(theta);
  s = std::sin(theta);
}

// Reads 20-byte entries and writes 16-byte ones: a 2x2 matrix in 8.8 fixed point, then the start
// point as two 32-bit values with 8 fraction bits.
uint32_t swi_bg_affine_set() {
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  const int32_t count = static_cast<int32_t>(reg(2));
  for (int32_t n = count; n > 0; --n) {
    const float fox = static_cast<float>(static_cast<int32_t>(read32(src))) / 256.0f;
    const float foy = static_cast<float>(static_cast<int32_t>(read32(src + 4))) / 256.0f;
    const float cx = static_cast<float>(static_cast<int16_t>(read16(src + 8)));
    const float cy = static_cast<float>(static_cast<int16_t>(read16(src + 10)));
    const float fx = static_cast<float>(static_cast<int16_t>(read16(src + 12))) / 256.0f;
    const float fy = static_cast<float>(static_cast<int16_t>(read16(src + 14))) / 256.0f;
    float c, s;
    rotation(read16(src + 16), c, s);
    const float pa = c * fx;
    const float pb = -fx * s;
    const float pc = s * fy;
    const float pd = c * fy;
    write16(dst + 0, static_cast<uint32_t>(float_to_s32(pa * 256.0f)));
    write16(dst + 2, static_cast<uint32_t>(float_to_s32(pb * 256.0f)));
    write16(dst + 4, static_cast<uint32_t>(float_to_s32(pc * 256.0f)));
    write16(dst + 6, static_cast<uint32_t>(float_to_s32(pd * 256.0f)));
    // Chooses the start point so that screen position (cx, cy) lands on (fox, foy). With no
    // rotation, scale 1, fox = 128 and cx = 120 it is 8.0, stored as 0x800.
    write32(dst + 8, static_cast<uint32_t>(float_to_s32((fox - (pb * cy + pa * cx)) * 256.0f)));
    write32(dst + 12, static_cast<uint32_t>(float_to_s32((foy - (pd * cy + pc * cx)) * 256.0f)));
    src += 20;
    dst += 16;
  }
  return affine_cost(60, count);
}

uint32_t swi_obj_affine_set() {
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  const int32_t count = static_cast<int32_t>(reg(2));
  // Byte distance between the four matrix values written. A stride of 2 packs them; 8 places them
  // in the gaps between sprite attributes in OAM.
  const uint32_t stride = reg(3);
  for (int32_t n = count; n > 0; --n) {
    const float fx = static_cast<float>(static_cast<int16_t>(read16(src))) / 256.0f;
    const float fy = static_cast<float>(static_cast<int16_t>(read16(src + 2))) / 256.0f;
    float c, s;
    rotation(read16(src + 4), c, s);
    write16(dst, static_cast<uint32_t>(float_to_s32((c * fx) * 256.0f)));
    write16(dst + stride, static_cast<uint32_t>(float_to_s32((-fx * s) * 256.0f)));
    write16(dst + 2 * stride, static_cast<uint32_t>(float_to_s32((s * fy) * 256.0f)));
    write16(dst + 3 * stride, static_cast<uint32_t>(float_to_s32((c * fy) * 256.0f)));
    src += 8;
    dst += 4 * stride;
  }
  return affine_cost(40, count);
}

uint32_t swi_bit_unpack() {
  const uint32_t info = reg(2);
  const uint32_t length = read16(info);
  const uint32_t sw = read8(info + 2);
  const uint32_t dw = read8(info + 3);
  const uint32_t offset = read32(info + 4);
  const bool src_ok = sw == 1 || sw == 2 || sw == 4 || sw == 8;
  const bool dst_ok = dw == 1 || dw == 2 || dw == 4 || dw == 8 || dw == 16 || dw == 32;
  // Leaves before anything is written. The widths must divide 32, or the test for a full word
  // below would never match.
  if (!src_ok || !dst_ok) return 45;
  const uint32_t add = offset & 0x7FFFFFFFu;
  const bool add_zero = (offset >> 31) != 0;
  const uint32_t src_mask = (1u << sw) - 1u;
  uint32_t src = reg(0);
  uint32_t dst = reg(1);
  uint32_t word = 0;
  uint32_t bits = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t byte = read8(src++);
    for (uint32_t shift = 0; shift < 8; shift += sw) {
      uint32_t u = (byte >> shift) & src_mask;
      // Zero units get the offset only if its top bit is set. Expanding byte 0x05 from 1 to 4 bits
      // with offset 1 gives 0x00000202, or 0x11111212 with that bit set.
      if (u != 0 || add_zero) u += add;
      word |= u << bits;
      bits += dw;
      // Memory is written in full words only; units that do not fill the last word are dropped.
      if (bits == 32) {
        write32(dst, word);
        dst += 4;
        word = 0;
        bits = 0;
      }
    }
  }
  reg(0) = src;
  reg(1) = dst;
  return 45;
}

// Byte sink that writes either bytes or, for video memory, halfword pairs.
struct ByteOut {
  uint32_t dst;
  bool halfwords;
  uint32_t pending = 0;

  void put(uint32_t b) {
    b &= 0xFFu;
    if (!halfwords) {
      write8(dst, b);
    } else if ((dst & 1u) == 0) {
      // Held back until the odd address follows, because GBA video memory does not take
      // single-byte writes properly. A stream that ends on an even address leaves this byte
      // unwritten.
      pending = b;
    } else {
      write16(dst - 1, (b << 8) | pending);
    }
    ++dst;
  }
};

// Reads a byte the way the copy loop of each mode sees memory.
uint32_t read_copy_byte(uint32_t a, bool halfwords) {
  if (!halfwords) return read8(a);
  // Sees memory only, not a byte still pending in ByteOut. With a distance of 1 and an odd
  // destination, the video memory mode therefore reads what was there before.
  return (read16(a & ~1u) >> ((a & 1u) * 8)) & 0xFFu;
}

// Unpacks flag bytes read from the top bit down, 0 for a literal byte and 1 for a copy from
// earlier output. The size is the header's upper 24 bits; its low byte is not checked.
uint32_t swi_lz77(bool vram) {
  const uint32_t header = read32(reg(0));
  uint32_t size = header >> 8;
  uint32_t src = reg(0) + 4;
  ByteOut out{reg(1), vram};
  uint32_t cost = 20;
  while (size > 0) {
    const uint32_t flags = read8(src++);
    cost += 14;
    for (int bit = 7; bit >= 0 && size > 0; --bit) {
      cost += 32;
      if (((flags >> bit) & 1u) == 0) {
        out.put(read8(src++));
        --size;
        continue;
      }
      const uint32_t b0 = read8(src);
      const uint32_t b1 = read8(src + 1);
      src += 2;
      const uint32_t v = (b0 << 8) | b1;
      // Bytes 0x20 0x03 mean length 2 + 3 = 5 and distance 3 + 1 = 4.
      const uint32_t length = (v >> 12) + 3;
      const uint32_t disp = (v & 0xFFFu) + 1;
      for (uint32_t k = 0; k < length; ++k) {
        // The distance is taken from the moving output position, so a copy longer than its
        // distance repeats bytes it has just written.
        out.put(read_copy_byte(out.dst - disp, vram));
        // A copy runs to its full length even past the declared size. Without this test size would
        // wrap below zero and decoding would go on.
        if (size > 0) --size;
      }
      cost += (vram ? 14u : 10u) * length;
    }
  }
  reg(0) = src;
  reg(1) = out.dst;
  reg(3) = 0;
  return cost;
}

uint32_t swi_huffman() {
  const uint32_t src = reg(0) & ~3u;
  const uint32_t header = read32(src);
  const uint32_t width = (header & 0xFu) == 0 ? 8u : (header & 0xFu);
  // Symbols must fill a 32-bit word exactly, as words are flushed only at 32 bits; other widths
  // return with registers and memory untouched.
  if (width == 1 || (32 % width) != 0) return 45;
  int64_t size = header >> 8;
  const uint32_t root = src + 5;
  // The byte at src + 4 gives the tree's length: with 3, tree and length byte take 2 * (3 + 1) = 8
  // bytes and the stream starts at src + 12.
  uint32_t stream = src + 6 + 2 * read8(src + 4);
  uint32_t dst = reg(1);
  const uint32_t sym_mask = (1u << width) - 1u;
  uint32_t bits = 0;
  int bits_left = 0;
  uint32_t word = 0;
  uint32_t word_bits = 0;
  uint32_t addr = root;
  uint32_t node = read8(root);
  while (size > 0) {
    if (bits_left == 0) {
      bits = read32(stream);
      stream += 4;
      bits_left = 32;
    }
    const uint32_t bit = (bits >> 31) & 1u;
    bits <<= 1;
    --bits_left;
    // Children lie in pairs at an offset counted from the node's even address. From a root at
    // 0x1005 with offset 0, bit 0 leads to 0x1006 and bit 1 to 0x1007. The parent's bits 7 and 6
    // tell whether that child is a symbol.
    addr = (addr & ~1u) + 2 * (node & 0x3Fu) + 2 + bit;
    const bool leaf = bit ? (node & 0x40u) != 0 : (node & 0x80u) != 0;
    if (!leaf) {
      node = read8(addr);
      continue;
    }
    word |= (read8(addr) & sym_mask) << word_bits;
    word_bits += width;
    addr = root;
    node = read8(root);
    if (word_bits == 32) {
      write32(dst, word);
      dst += 4;
      // Counted down per word written, so a size of 5 yields 8 bytes; size is signed because it
      // may end below zero.
      size -= 4;
      word = 0;
      word_bits = 0;
    }
  }
  reg(0) = stream;
  reg(1) = dst;
  return 45;
}

uint32_t swi_rl(bool vram) {
  const uint32_t header = read32(reg(0) & ~3u);
  uint32_t size = header >> 8;
  // Zero bytes needed to reach a multiple of four: a size of 5 gives 3.
  uint32_t pad = (0u - size) & 3u;
  uint32_t src = reg(0) + 4;
  ByteOut out{reg(1), vram};
  while (size > 0) {
    const uint32_t f = read8(src++);
    // With the top bit set, one byte is repeated: 0x82 means 5 times. Otherwise f + 1 literal
    // bytes follow. Both loops also stop at the declared size.
    if (f & 0x80u) {
      const uint32_t n = (f & 0x7Fu) + 3;
      const uint32_t b = read8(src++);
      for (uint32_t k = 0; k < n && size > 0; ++k, --size) out.put(b);
    } else {
      for (uint32_t k = 0; k < f + 1 && size > 0; ++k, --size) out.put(read8(src++));
    }
  }
  uint32_t dst = out.dst;
  if (!vram) {
    for (; pad > 0; --pad) write8(dst++, 0);
  } else {
    if (dst & 1u) {
      pad = pad > 0 ? pad - 1 : 0;
      ++dst;
    }
    if (pad > 0) {
      // Padding goes out in halfwords, rounded up: 3 bytes left take two writes, 1 or 2 take one.
      for (uint32_t k = 0; k < ((pad - 1) >> 1) + 1; ++k) {
        write16(dst, 0);
        dst += 2;
      }
    }
  }
  reg(0) = src;
  reg(1) = dst;
  return 45;
}

uint32_t swi_diff8(bool vram) {
  const uint32_t base = reg(0) & ~3u;
  const uint32_t header = read32(base);
  int64_t size = header >> 8;
  uint32_t src = base + 4;
  uint32_t dst = reg(1);
  uint32_t sum = 0;
  uint32_t prev = 0;
  if (!vram) {
    for (; size > 0; --size) {
      sum = (sum + read8(src++)) & 0xFFu;
      write8(dst++, sum);
    }
  } else {
    while (size > 0) {
      const uint32_t a = src++;
      sum = (sum + read8(a)) & 0xFFu;
      // src starts word-aligned, so each odd address completes a pair, with the earlier sum as the
      // low byte. Size drops by two per pair and may end at -1, hence the signed type.
      if (a & 1u) {
        write16(dst, (sum << 8) | prev);
        dst += 2;
        size -= 2;
      }
      prev = sum;
    }
  }
  reg(0) = src;
  reg(1) = dst;
  return 45;
}

uint32_t swi_diff16() {
  const uint32_t base = reg(0) & ~3u;
  const uint32_t size = read32(base) >> 8;
  uint32_t src = base + 4;
  uint32_t dst = reg(1);
  if (size > 0) {
    // Rounds an odd size up, 5 bytes giving 3 halfwords. The test for size > 0 is needed since
    // size - 1 would wrap for 0.
    const uint32_t n = ((size - 1) >> 1) + 1;
    uint32_t sum = 0;
    for (uint32_t k = 0; k < n; ++k) {
      sum = (sum + read16(src)) & 0xFFFFu;
      src += 2;
      write16(dst, sum);
      dst += 2;
    }
  }
  reg(0) = src;
  reg(1) = dst;
  return 45;
}

// Scales the frequency at r0 + 4 by octaves relative to key 180, with r2 as a fraction of a key in
// 1/256 steps. Key 180 returns it unchanged, key 168 half of it.
uint32_t swi_midi_key2freq() {
  const float freq = static_cast<float>(read32(reg(0) + 4));
  const float exponent =
      (180.0f - static_cast<float>(reg(1)) - static_cast<float>(reg(2)) / 256.0f) / 12.0f;
  reg(0) = float_to_u32(freq / std::pow(2.0f, exponent));
  return 45;
}

}  // namespace

extern "C" {

void runtime_set_bios_backend(uint32_t backend) {
  g_runtime_bios_backend = backend;
  // Any value other than HLE, unknown ones included, clears the hook.
  g_runtime_swi_hle_hook = backend == RUNTIME_BIOS_BACKEND_HLE ? &runtime_hle_swi : nullptr;
}

uint32_t runtime_bios_backend(void) { return g_runtime_bios_backend; }

const char* runtime_bios_backend_name(uint32_t backend) {
  switch (backend) {
    case RUNTIME_BIOS_BACKEND_LLE:
      return "LLE (recompiled BIOS)";
    case RUNTIME_BIOS_BACKEND_HLE:
      return "HLE (with LLE fallback)";
    default:
      return "unknown";
  }
}

int runtime_hle_swi(uint32_t number) {
  uint32_t cost;
  switch (number) {
    case 6:
      cost = swi_div(static_cast<int32_t>(reg(0)), static_cast<int32_t>(reg(1)));
      break;
    case 7:
      // Same division with the operands swapped. They are passed by value, so storing results in
      // r0 and r1 cannot disturb them.
      cost = swi_div(static_cast<int32_t>(reg(1)), static_cast<int32_t>(reg(0)));
      break;
    case 8:
      cost = swi_sqrt();
      break;
    case 9:
      cost = swi_arctan();
      break;
    case 10:
      cost = swi_arctan2();
      break;
    case 11:
      cost = swi_cpu_set();
      break;
    case 12:
      cost = swi_cpu_fast_set();
      break;
    case 13:
      reg(0) = 0xBAAE187Fu;
      reg(1) = 1;
      reg(3) = 0x4000;
      cost = 45;
      break;
    case 14:
      cost = swi_bg_affine_set();
      break;
    case 15:
      cost = swi_obj_affine_set();
      break;
    case 16:
      cost = swi_bit_unpack();
      break;
    case 17:
      cost = swi_lz77(false);
      break;
    case 18:
      cost = swi_lz77(true);
      break;
    case 19:
      cost = swi_huffman();
      break;
    case 20:
      cost = swi_rl(false);
      break;
    case 21:
      cost = swi_rl(true);
      break;
    case 22:
      cost = swi_diff8(false);
      break;
    case 23:
      cost = swi_diff8(true);
      break;
    case 24:
      cost = swi_diff16();
      break;
    case 25:
      write16(kSoundBias, reg(0) != 0 ? 0x200u : 0u);
      cost = 45;
      break;
    case 31:
      cost = swi_midi_key2freq();
      break;
    default:
      // Returns before the tick, so an unhandled call costs no cycles here and its registers are
      // intact for whoever handles it next.
      return 0;
  }
  runtime_tick(cost);
  return 1;
}

void runtime_boot_skip_bios(uint32_t entry) {
  for (int i = 0; i <= 12; ++i) g_cpu.R[i] = 0;
  g_cpu.R[13] = 0x03007F00u;
  g_cpu.R[14] = 0;
  g_cpu.R[15] = entry;
  // System mode in ARM state with both interrupt masks clear.
  g_cpu.cpsr = 0x1Fu;
  g_cpu.r13_bank[0] = 0x03007F00u;
  g_cpu.r13_bank[2] = 0x03007FA0u;
  g_cpu.r13_bank[3] = 0x03007FE0u;
  g_cpu.r14_bank[2] = 0;
  g_cpu.r14_bank[3] = 0;
  // Needs the bus in place already, as do the register writes below.
  bus_write_u32(kIrqHandlerPtr, 0);
  // The I/O registers a BIOS boot leaves set: 1:1 matrices for the affine
  // backgrounds (reference points at 0), forced blank, full sound mixing
  // volumes and the serial port in general-purpose mode.
  for (uint32_t bg = kBg2Affine; bg <= kBg3Affine; bg += 0x10) {
    // 0x0100 is 1.0 in 8.8 fixed point.
    bus_write_u16(bg + 0x0, 0x0100);  // PA
    bus_write_u16(bg + 0x2, 0);       // PB
    bus_write_u16(bg + 0x4, 0);       // PC
    bus_write_u16(bg + 0x6, 0x0100);  // PD
    bus_write_u32(bg + 0x8, 0);       // X
    bus_write_u32(bg + 0xC, 0);       // Y
  }
  bus_write_u16(kDispcnt, 0x0080);
  bus_write_u16(kSoundcntH, 0x000E);
  bus_write_u16(kRcnt, 0x8000);
}

}  // extern "C"
