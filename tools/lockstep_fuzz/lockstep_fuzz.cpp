// lockstep_fuzz: writes a cartridge body of random ARM and Thumb guest programs for the
// lock-step test of generated code against the reference interpreter.
//
//   lockstep_fuzz --seed S [--first K] --programs N --out PATH
//
// Program k (K <= k < K + N) is drawn from its own generator seeded with (S, k), so one program
// can be rebuilt alone with --first k --programs 1. Writes PATH.bin (the image with 0xC0 bytes
// of header space for cart_header), PATH.toml (the generator configuration: every target of a
// computed branch as an extra function) and PATH.map (one line per program: index, seed, mode,
// first and last address; a first comment line names the driver's final idle loop), and exits 0.
//
// Every program is a function called with BL from a straight-line ARM driver that loads its
// registers and flags from a pool; Thumb programs switch state in a two-instruction stub and
// return with BX LR, some of them from a privileged mode the stub entered first. Loads and stores go through base registers that point into EWRAM or IWRAM
// scratch areas (R9, R10 in ARM; R7, R8 and SP in Thumb), put back after every instruction
// that moves them, so every access lands in RAM or reads ROM. Interrupt windows make a timer 0
// interrupt wait and let it through, taken through the BIOS into the driver's handler, which
// turns it off again; they draw from a generator of their own, so the programs around them
// are those the same seed gave without them. The cartridge runs with the test BIOS.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_codec.h"

namespace {

constexpr uint32_t kRomBase = 0x08000000u;
constexpr uint32_t kHeaderSize = 0xC0u;
constexpr uint32_t kEwramBase = 0x02000800u;
constexpr uint32_t kIwramBase = 0x03000800u;
constexpr int kItemsPerProgram = 24;
constexpr uint32_t kLoopPercent = 4;  // a loop of register work before an item
constexpr uint32_t kIrqPercent = 2;   // an interrupt window before an ARM item
constexpr uint32_t kThumbIrqPercent = 25;  // Thumb programs with an interrupt window

class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint32_t u32() { return static_cast<uint32_t>(g_()); }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(g_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  template <size_t N>
  uint32_t pick(const uint32_t (&v)[N]) {
    return v[below(N)];
  }

 private:
  std::mt19937_64 g_;
};

// ARM encodings.
constexpr uint32_t kAl = 0xEu;
uint32_t dp_imm(uint32_t cond, uint32_t op, bool s, uint32_t rn, uint32_t rd, uint32_t imm8, uint32_t rot) {
  return cond << 28 | 1u << 25 | op << 21 | (s ? 1u : 0u) << 20 | rn << 16 | rd << 12 | rot << 8 | imm8;
}
uint32_t dp_reg(uint32_t cond, uint32_t op, bool s, uint32_t rn, uint32_t rd, uint32_t rm, uint32_t type,
                uint32_t amount) {
  return cond << 28 | op << 21 | (s ? 1u : 0u) << 20 | rn << 16 | rd << 12 | amount << 7 | type << 5 | rm;
}
uint32_t dp_rsh(uint32_t cond, uint32_t op, bool s, uint32_t rn, uint32_t rd, uint32_t rm, uint32_t type,
                uint32_t rs) {
  return cond << 28 | op << 21 | (s ? 1u : 0u) << 20 | rn << 16 | rd << 12 | rs << 8 | type << 5 | 1u << 4 | rm;
}
constexpr uint32_t kMov = 13, kAdd = 4, kOrr = 12, kAnd = 0, kBic = 14, kSub = 2, kTst = 8, kTeq = 9, kCmp = 10,
                   kMvn = 15;
uint32_t arm_mov_imm(uint32_t rd, uint32_t imm8, uint32_t rot) { return dp_imm(kAl, kMov, false, 0, rd, imm8, rot); }
uint32_t arm_b(uint32_t cond, int32_t words_ahead) {  // target = this + 8 + 4 * offset
  return cond << 28 | 0x0A000000u | (static_cast<uint32_t>(words_ahead - 2) & 0x00FFFFFFu);
}
uint32_t arm_bl(uint32_t at, uint32_t target) {
  return 0xEB000000u | (((target - (at + 8)) >> 2) & 0x00FFFFFFu);
}
uint32_t arm_ldr_pc(uint32_t rd, uint32_t at, uint32_t literal) {  // ldr rd, [pc, #off]
  return 0xE59F0000u | rd << 12 | (literal - (at + 8));
}
uint32_t arm_msr_f_imm(uint32_t nzcv) { return 0xE328F000u | (nzcv >> 28) | 2u << 8; }  // msr cpsr_f, #nzcv
uint32_t arm_msr_c_imm(uint32_t psr) { return 0xE321F000u | psr; }                        // msr cpsr_c, #psr
uint32_t arm_strh_imm(uint32_t rd, uint32_t rn, uint32_t off) {                           // strh rd, [rn, #off]
  return 0xE1C000B0u | rn << 16 | rd << 12 | (off >> 4) << 8 | (off & 15u);
}
constexpr uint32_t kArmBxLr = 0xE12FFF1Eu;

struct Program {
  bool thumb = false;
  std::vector<uint32_t> words;      // ARM words, or Thumb halfwords in the low 16 bits
  std::vector<uint32_t> targets;    // byte offsets of computed-branch targets; bit 0: the other state
  uint32_t regs[14] = {};           // R0-R13 at entry
  uint32_t flags = 0;               // N, Z, C, V at entry
};

// ---- Loops of register work alone ----------------------------------------------------------

// A loop whose counter the body never writes, closed by a conditional branch back to its start:
// how the counter moves and is tested, the back-edge's condition and the turn count n. Every
// form ends: the condition holds for n (or n + 1) turns and fails at the last.
enum class LoopTest {
  Down,        // counter n, subs c, c, #1; NE HI GT (n turns) or CS PL GE (n + 1)
  UpImm,       // counter 0, add c, #1; cmp c, #n (or subs t, c, #n); NE CC LT MI
  UpImmLast,   // counter 0, add c, #1; cmp c, #n - 1; LE LS
  UpReg,       // limit n, counter 0, add c, #1; cmp c, l (or subs t, c, l); NE CC LT MI
  UpRegRev,    // limit n, counter 0, add c, #1; cmp l, c; HI GT NE, or PL (n + 1)
  Bit,         // counter 64 - n, add c, #1; tst c, #64; EQ
  Overflow,    // limit 0x80000000, counter n, sub c, #1; cmp l, c; VS
  NoOverflow,  // counter 0x80000000 - n, adds c, #1; VC
};
constexpr uint32_t kEq = 0, kNe = 1, kCs = 2, kCc = 3, kMi = 4, kPl = 5, kVs = 6, kVc = 7, kHi = 8, kLs = 9, kGe = 10,
                   kLt = 11, kGt = 12, kLe = 13;

struct LoopPlan {
  LoopTest test = LoopTest::Down;
  uint32_t cond = kNe;
  uint32_t n = 1;
  bool quiet = false;     // the body leaves the flags alone, so only the back-edge reads the test's
  bool sub_form = false;  // the compare is a subs into a scratch register
  uint32_t body = 1;      // instructions before the test
  uint32_t between = 0;   // instructions between the test and the branch
  bool access = false;    // one body instruction is a load or store (the older looping copy)
  // The condition reads C or V alone: work setting N and Z alone may come between.
  bool cv_only() const { return cond == kCs || cond == kCc || cond == kVs || cond == kVc; }
};

LoopPlan plan_loop(Rng& r) {
  LoopPlan p;
  static const uint32_t down[] = {kNe, kHi, kGt, kCs, kPl, kGe}, up[] = {kNe, kCc, kLt, kMi},
                        up_last[] = {kLe, kLs}, up_rev[] = {kHi, kGt, kNe, kPl};
  switch (r.below(8)) {
    case 0: case 1: p.test = LoopTest::Down; p.cond = r.pick(down); break;
    case 2: p.test = LoopTest::UpImm; p.cond = r.pick(up); break;
    case 3: p.test = LoopTest::UpImmLast; p.cond = r.pick(up_last); break;
    case 4: p.test = LoopTest::UpReg; p.cond = r.pick(up); break;
    case 5: p.test = LoopTest::UpRegRev; p.cond = r.pick(up_rev); break;
    case 6: p.test = LoopTest::Bit; p.cond = kEq; break;
    default:
      p.test = r.chance(50) ? LoopTest::Overflow : LoopTest::NoOverflow;
      p.cond = p.test == LoopTest::Overflow ? kVs : kVc;
      break;
  }
  // A quarter of the loops run long (hundreds of cycles: a device stop often falls inside).
  const bool long_loop = r.chance(25);
  p.n = long_loop ? 20 + r.below(21) : 1 + r.below(12);
  p.body = 1 + r.below(long_loop ? 8 : 5);
  p.quiet = r.chance(50);
  p.sub_form = (p.test == LoopTest::UpImm || p.test == LoopTest::UpReg) && r.chance(50);
  p.between = r.chance(30) ? 1 + r.below(2) : 0;
  p.access = r.chance(15);
  return p;
}

// ---- ARM programs ------------------------------------------------------------------------

// The IRQ stack back at its boot place (a program may have moved it), ending in System mode
// with the I bit given (and F clear).
void reset_irq_stack(std::vector<uint32_t>& out, uint32_t i_bit) {
  out.push_back(arm_msr_c_imm(0xD2));                       // msr cpsr_c, #0xD2: IRQ mode
  out.push_back(arm_mov_imm(13, 0x03, 4));                  // mov sp, #0x03000000
  out.push_back(dp_imm(kAl, kOrr, false, 13, 13, 0x7F, 12));  // orr sp, sp, #0x7F00
  out.push_back(dp_imm(kAl, kOrr, false, 13, 13, 0xA0, 0));   // orr sp, sp, #0xA0
  out.push_back(arm_msr_c_imm(0x1F | i_bit));
}

// Timer 0 started so that it requests its interrupt at once, with IE letting it through and
// IME as given; a is left at the timer registers, v is spent.
void arm_pending_timer(std::vector<uint32_t>& out, uint32_t a, uint32_t v, bool ime) {
  out.push_back(arm_mov_imm(a, 0x04, 4));                  // mov a, #0x04000000
  out.push_back(dp_imm(kAl, kOrr, false, a, a, 0x02, 12));  // orr a, a, #0x200
  out.push_back(arm_mov_imm(v, 0x08, 0));
  out.push_back(arm_strh_imm(v, a, 0));                     // IE: timer 0
  out.push_back(arm_mov_imm(v, ime ? 1u : 0u, 0));
  out.push_back(arm_strh_imm(v, a, 8));                     // IME
  out.push_back(dp_imm(kAl, kSub, false, a, a, 0x01, 12));  // sub a, a, #0x100
  out.push_back(dp_imm(kAl, kMvn, false, 0, v, 0, 0));      // mvn v, #0
  out.push_back(arm_strh_imm(v, a, 0));                     // reload 0xFFFF
  out.push_back(arm_mov_imm(v, 0xC0, 0));
  out.push_back(arm_strh_imm(v, a, 2));                     // on, interrupt on overflow: requested
}

class ArmWriter {
 public:
  // irq: the generator of the interrupt windows, or null for none.
  ArmWriter(Rng& r, Program& p, Rng* irq = nullptr) : r_(r), p_(p), irq_(irq) {}

  void run() {
    for (int i = 0; i < kItemsPerProgram; ++i) {
      if (irq_ != nullptr && irq_->chance(kIrqPercent)) irq_window(*irq_);
      if (r_.chance(kLoopPercent)) loop();
      item(true);
    }
    emit(0xE321F01Fu);  // msr cpsr_c, #0x1F: back to system mode for the return
    emit(kArmBxLr);
  }

 private:
  void emit(uint32_t w) { p_.words.push_back(w); }
  uint32_t offset() const { return static_cast<uint32_t>(p_.words.size() * 4); }
  uint32_t cond() { return r_.chance(75) ? kAl : r_.below(16); }  // NV too, now and then
  uint32_t branch_cond() { return r_.chance(30) ? kAl : r_.below(15); }
  uint32_t dest() {
    static const uint32_t d[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13};  // R11 keeps LR around calls
    return r_.pick(d);
  }
  uint32_t any_reg() { return r_.below(16); }
  uint32_t base() { return r_.chance(50) ? 9u : 10u; }
  void restore_base(uint32_t b) {
    emit(arm_mov_imm(b, b == 9 ? 0x02 : 0x03, 4));  // 0x02000000 / 0x03000000
    emit(dp_imm(kAl, kOrr, false, b, b, 0x02, 11));  // | 0x800
  }
  void restore_bases() {
    restore_base(9);
    restore_base(10);
  }

  void item(bool gadgets) {
    const uint32_t k = r_.below(100);
    if (k < 30) return data_processing();
    if (k < 36) return multiply();
    if (k < 50) return single_transfer();
    if (k < 56) return halfword_transfer();
    if (k < 64) return block_transfer();
    if (k < 67) return swap();
    if (k < 74) return psr_transfer();
    if (k < 80 || !gadgets) return forward_branch();
    if (k < 85) return computed_branch();
    if (k < 90) return state_switch();
    if (k < 95) return exception_return();
    return subroutine();
  }

  // From supervisor mode back to system mode through the SPSR: movs pc, lr, subs pc, lr, #0 or
  // ldm {..., pc}^, with the flags (and I, F) the SPSR holds; or a compare with Rd 15 (tstp,
  // teqp, cmpp, cmnp), which restores the CPSR and goes on with the next instruction.
  void exception_return() {
    const uint32_t rx = dest();
    emit(0xE321F013u | r_.below(4) << 6);                       // msr cpsr_c, #0x13 (I, F random)
    emit(dp_imm(kAl, kMov, false, 0, rx, r_.below(16), 2));      // mov rx, #nzcv << 28
    emit(dp_imm(kAl, kOrr, false, rx, rx, 0x1F | r_.below(4) << 6, 0));
    emit(0xE169F000u | rx);                                     // msr spsr_fc, rx
    const size_t adr = p_.words.size();
    emit(0);                                                    // add lr, pc, #off (LR of supervisor mode)
    const uint32_t kind = r_.below(4);
    if (kind == 0) {
      emit(dp_reg(kAl, kMov, true, 0, 15, 14, 0, 0));           // movs pc, lr
    } else if (kind == 3) {
      emit(dp_imm(cond(), 8 + r_.below(4), true, any_reg(), 15, r_.below(256), r_.below(16)));  // tstp ... cmnp
    } else if (kind == 1) {
      emit(dp_imm(kAl, 2, true, 14, 15, 0, 0));                 // subs pc, lr, #0
    } else {
      const uint32_t list = r_.u32() & 0xFFu;
      emit(0xE589E000u | 4u * static_cast<uint32_t>(__builtin_popcount(list)));  // str lr, [r9, #4n]
      emit(0xE8D98000u | list);                                 // ldmia r9, {list, pc}^
    }
    filler(1 + r_.below(2));
    const uint32_t target = offset();
    p_.targets.push_back(target);
    p_.words[adr] = dp_imm(kAl, kAdd, false, 15, 14, (target - (static_cast<uint32_t>(adr) * 4 + 8)) >> 2, 15);
    restore_bases();
  }

  // A timer 0 interrupt requested while I is set, let through by one unconditional instruction:
  // MSR of the control field from an immediate or a register, with the flags or without; an
  // exception return from supervisor mode (movs pc, lr, subs pc, lr, #0, ldm {..., pc}^, or a
  // compare with Rd 15); or, with I clear and IME off, the store that turns IME on. The
  // interrupt is taken right after that instruction and returns to the one after it.
  void irq_window(Rng& r) {
    static const uint32_t regs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12};
    const uint32_t a = r.pick(regs);
    uint32_t v = r.pick(regs);
    while (v == a) v = r.pick(regs);
    const uint32_t kind = r.below(8);
    const uint32_t f = r.below(2) << 6;  // F, which no interrupt here needs
    reset_irq_stack(p_.words, kind == 7 ? 0u : 0x80u);
    restore_bases();  // FIQ mode has R8-R12 of its own
    arm_pending_timer(p_.words, a, v, kind != 7);
    const uint32_t sys = 0x1Fu | f;
    switch (kind) {
      case 0: emit(arm_msr_c_imm(sys)); break;
      case 1:
        emit(arm_mov_imm(v, sys, 0));
        emit(0xE121F000u | v);  // msr cpsr_c, v
        break;
      case 2:
        emit(arm_mov_imm(v, r.below(16), 2));       // nzcv << 28
        emit(dp_imm(kAl, kOrr, false, v, v, sys, 0));
        emit(0xE129F000u | v);  // msr cpsr_fc, v
        break;
      case 7:
        emit(dp_imm(kAl, kAdd, false, a, a, 0x01, 12));  // add a, a, #0x100
        emit(arm_mov_imm(v, 1, 0));
        emit(arm_strh_imm(v, a, 8));                     // IME on
        break;
      default: {
        emit(arm_msr_c_imm(0x93u | f));                  // supervisor mode, I set
        emit(arm_mov_imm(v, r.below(16), 2));
        emit(dp_imm(kAl, kOrr, false, v, v, sys, 0));
        emit(0xE169F000u | v);                           // msr spsr_fc, v
        const size_t adr = p_.words.size();
        emit(0);                                         // add lr, pc, #off
        if (kind == 3) {
          emit(dp_reg(kAl, kMov, true, 0, 15, 14, 0, 0));  // movs pc, lr
        } else if (kind == 4) {
          emit(dp_imm(kAl, kSub, true, 14, 15, 0, 0));     // subs pc, lr, #0
        } else if (kind == 5) {
          const uint32_t list = r.u32() & 0xFFu;
          emit(0xE589E000u | 4u * static_cast<uint32_t>(__builtin_popcount(list)));  // str lr, [r9, #4n]
          emit(0xE8D98000u | list);                                                  // ldmia r9, {list, pc}^
        } else {
          emit(dp_imm(kAl, 8 + r.below(4), true, r.below(16), 15, r.below(256), r.below(16)));  // tstp ... cmnp
        }
        const uint32_t target = offset();
        p_.targets.push_back(target);
        p_.words[adr] = dp_imm(kAl, kAdd, false, 15, 14, (target - (static_cast<uint32_t>(adr) * 4 + 8)) >> 2, 15);
        break;
      }
    }
    emit(arm_mov_imm(v, r.below(256), 0));  // the instruction the interrupt returns to
    restore_bases();
  }

  // bx into a few Thumb instructions, then bx pc back to ARM.
  void state_switch() {
    const uint32_t rx = dest();
    const size_t adr = p_.words.size();
    emit(0);                                          // add rx, pc, #off
    emit(dp_imm(kAl, kOrr, false, rx, rx, 1, 0));     // orr rx, rx, #1
    emit(0xE12FFF10u | rx);                           // bx rx
    const uint32_t thumb_at = offset();
    std::vector<uint32_t> h;
    const uint32_t n = 1 + r_.below(4);
    for (uint32_t i = 0; i < n; ++i) {
      switch (r_.below(3)) {
        case 0: h.push_back(r_.below(3) << 11 | r_.below(32) << 6 | r_.below(8) << 3 | r_.below(8)); break;
        case 1: h.push_back(0x4000u | r_.below(16) << 6 | r_.below(8) << 3 | r_.below(8)); break;
        default: h.push_back(0x2000u | r_.below(4) << 11 | r_.below(8) << 8 | r_.below(256)); break;
      }
    }
    if (h.size() & 1u) h.push_back(0x46C0u);          // bx pc must sit on a word boundary
    h.push_back(0x4778u);                             // bx pc
    h.push_back(0x46C0u);
    for (size_t i = 0; i < h.size(); i += 2) emit(h[i] | h[i + 1] << 16);
    p_.targets.push_back(thumb_at | 1u);
    p_.targets.push_back(offset());
    p_.words[adr] = dp_imm(kAl, kAdd, false, 15, rx, (thumb_at - (static_cast<uint32_t>(adr) * 4 + 8)) >> 2, 15);
  }

  // A call of a short subroutine: LR is kept in R11 around it.
  void subroutine() {
    emit(dp_reg(kAl, kMov, false, 0, 11, 14, 0, 0));  // mov r11, lr
    const size_t bl = p_.words.size();
    emit(0);
    emit(dp_reg(kAl, kMov, false, 0, 14, 11, 0, 0));  // mov lr, r11
    const size_t over = p_.words.size();
    emit(0);
    const uint32_t sub = offset();
    filler(1 + r_.below(3));
    emit(r_.chance(50) ? kArmBxLr : dp_reg(kAl, kMov, false, 0, 15, 14, 0, 0));  // bx lr / mov pc, lr
    p_.words[bl] = arm_bl(static_cast<uint32_t>(bl) * 4, sub);
    p_.words[over] = arm_b(kAl, static_cast<int32_t>(p_.words.size() - over));
  }

  void data_processing() {
    const uint32_t op = r_.below(16);
    const bool compare = op >= 8 && op <= 11;
    const bool s = compare || r_.chance(50);
    const uint32_t rd = compare ? 0 : dest();
    const uint32_t rn = r_.chance(8) ? 15 : any_reg();
    const uint32_t c = cond();
    switch (r_.below(3)) {
      case 0: emit(dp_imm(c, op, s, rn, rd, r_.below(256), r_.below(16))); break;
      case 1: emit(dp_reg(c, op, s, rn, rd, r_.chance(8) ? 15 : any_reg(), r_.below(4), r_.below(32))); break;
      default: emit(dp_rsh(c, op, s, rn, rd, r_.chance(8) ? 15 : any_reg(), r_.below(4), r_.below(15))); break;
    }
  }

  void multiply() {
    // Destinations may be R15 (the result is dropped) but never the bases or LR.
    static const uint32_t d[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 15};
    const uint32_t c = cond();
    const bool s = r_.chance(50);
    const uint32_t rm = r_.below(15), rs = r_.below(15);
    const uint32_t kind = r_.below(6);
    if (kind < 2) {  // mul, mla
      emit(c << 28 | kind << 21 | (s ? 1u : 0u) << 20 | r_.pick(d) << 16 | r_.below(15) << 12 | rs << 8 | 0x90u | rm);
    } else {  // umull, umlal, smull, smlal
      const uint32_t u_a = kind - 2;  // bit 22 signed, bit 21 accumulate
      const uint32_t bits = ((u_a >> 1) & 1u) << 22 | (u_a & 1u) << 21;
      emit(c << 28 | 0x00800000u | bits | (s ? 1u : 0u) << 20 | r_.pick(d) << 16 | r_.pick(d) << 12 | rs << 8 |
           0x90u | rm);
    }
  }

  // A register offset is cut to a byte first so the address stays in the scratch area.
  uint32_t offset_register() {
    const uint32_t ro = dest();
    emit(dp_imm(kAl, kAnd, false, ro, ro, 0xFF, 0));
    return ro;
  }

  void single_transfer() {
    const bool load = r_.chance(50);
    const bool byte = r_.chance(35);
    const bool pc_base = load && r_.chance(10);
    const uint32_t rn = pc_base ? 15 : base();
    const bool pre = pc_base || r_.chance(70);
    const bool wb = !pc_base && (!pre || r_.chance(30));
    const bool w_bit = pre ? wb : r_.chance(30);  // post-indexed with W: LDRT, STRT
    const bool up = r_.chance(50);
    const uint32_t rd = load ? dest() : any_reg();
    uint32_t w = cond() << 28 | 1u << 26 | (pre ? 1u : 0u) << 24 | (up ? 1u : 0u) << 23 | (byte ? 1u : 0u) << 22 |
                 (w_bit ? 1u : 0u) << 21 | (load ? 1u : 0u) << 20 | rn << 16 | rd << 12;
    if (!pc_base && r_.chance(40)) {
      const uint32_t ro = offset_register();
      w |= 1u << 25 | r_.below(4) << 7 | (r_.chance(50) ? 0u : (r_.chance(50) ? 1u : 2u)) << 5 | ro;
    } else {
      w |= r_.below(pc_base ? 0x1000 : 0x800);
    }
    emit(w);
    if (wb) restore_base(rn);
  }

  void halfword_transfer() {
    static const uint32_t sh_load[] = {1, 2, 3};  // ldrh, ldrsb, ldrsh
    const bool load = r_.chance(60);
    const uint32_t sh = load ? r_.pick(sh_load) : 1u;
    const uint32_t rn = base();
    const bool pre = r_.chance(70);
    const bool wb = !pre || r_.chance(30);
    const bool up = r_.chance(50);
    const uint32_t rd = load ? dest() : any_reg();
    uint32_t w = cond() << 28 | (pre ? 1u : 0u) << 24 | (up ? 1u : 0u) << 23 | (pre && wb ? 1u : 0u) << 21 |
                 (load ? 1u : 0u) << 20 | rn << 16 | rd << 12 | 1u << 7 | sh << 5 | 1u << 4;
    if (r_.chance(40)) {
      w |= offset_register();
    } else {
      const uint32_t imm = r_.below(256);
      w |= 1u << 22 | (imm >> 4) << 8 | (imm & 15u);
    }
    emit(w);
    if (wb) restore_base(rn);
  }

  void block_transfer() {
    const bool load = r_.chance(50);
    const uint32_t rn = base();
    uint32_t list = r_.u32() & (r_.chance(50) ? 0xFFFFu : 0x00FFu);
    if (r_.chance(10)) list = 0;
    const bool user = r_.chance(15);
    const bool wb = !user && r_.chance(50);  // writeback with the user bank is unpredictable
    if (load) list &= ~(1u << 14 | 1u << 15 | 1u << (19 - rn));  // LR, PC and the other base
    // The user bank is System mode's: a load there must not reach either base.
    if (load && user) list &= ~(1u << 9 | 1u << 10);
    if (load && list == 0) list = 1u << r_.below(8);  // an empty load list is a computed branch
    emit(cond() << 28 | 1u << 27 | r_.below(4) << 23 | (user ? 1u : 0u) << 22 | (wb ? 1u : 0u) << 21 |
         (load ? 1u : 0u) << 20 | rn << 16 | list);
    if (wb || (load && ((list >> rn) & 1u))) restore_base(rn);
  }

  void swap() {
    emit(cond() << 28 | 0x01000090u | (r_.chance(50) ? 1u : 0u) << 22 | base() << 16 | dest() << 12 | r_.below(15));
  }

  void psr_transfer() {
    const uint32_t k = r_.below(4);
    if (k == 0) {  // mrs
      emit(cond() << 28 | 0x010F0000u | (r_.chance(50) ? 1u : 0u) << 22 | dest() << 12);
      return;
    }
    const bool spsr = r_.chance(40);
    uint32_t fields = r_.below(16);
    const bool control = !spsr && (fields & 1u);
    // A control write picks a privileged mode (never User, which could not come back) in ARM state.
    static const uint32_t modes[] = {0x1F, 0x1F, 0x13, 0x12, 0x11, 0x17, 0x1B};
    const uint32_t safe_low = r_.pick(modes) | (r_.below(4) << 6);
    const uint32_t c = cond();
    if (r_.chance(50)) {
      const uint32_t imm8 = control ? safe_low : r_.below(256);
      const uint32_t rot = control ? 0u : r_.below(16);
      emit(c << 28 | 0x0320F000u | (spsr ? 1u : 0u) << 22 | fields << 16 | rot << 8 | imm8);
    } else {
      const uint32_t rm = dest();
      if (control) {
        emit(dp_imm(kAl, kBic, false, rm, rm, 0xFF, 0));
        emit(dp_imm(kAl, kOrr, false, rm, rm, safe_low, 0));
      }
      emit(c << 28 | 0x0120F000u | (spsr ? 1u : 0u) << 22 | fields << 16 | rm);
    }
    if (control) restore_bases();  // FIQ mode has R8-R12 of its own
  }

  void filler(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      switch (r_.below(3)) {
        case 0: data_processing(); break;
        case 1: multiply(); break;
        default: swap(); break;
      }
    }
  }

  // A register other than those in the mask excl, for a loop's work.
  uint32_t loop_dest(uint32_t excl) {
    uint32_t rd = dest();
    while ((excl >> rd) & 1u) rd = dest();
    return rd;
  }

  // One instruction of register work for a loop: data processing with any shift form, or an
  // unconditional multiply; quiet work neither sets nor reads the flags.
  void loop_work(uint32_t excl, bool quiet) {
    if (r_.chance(20)) {
      const uint32_t kind = r_.below(6);
      const bool s = !quiet && r_.chance(50);
      const uint32_t rm = r_.below(15), rs = r_.below(15), rd = loop_dest(excl);
      if (kind < 2) {  // mul, mla
        emit(kAl << 28 | kind << 21 | (s ? 1u : 0u) << 20 | rd << 16 | r_.below(15) << 12 | rs << 8 | 0x90u | rm);
      } else {  // umull, umlal, smull, smlal
        const uint32_t lo = loop_dest(excl | 1u << rd);
        const uint32_t bits = (((kind - 2) >> 1) & 1u) << 22 | ((kind - 2) & 1u) << 21;
        emit(kAl << 28 | 0x00800000u | bits | (s ? 1u : 0u) << 20 | rd << 16 | lo << 12 | rs << 8 | 0x90u | rm);
      }
      return;
    }
    static const uint32_t carry_free[] = {0, 1, 2, 3, 4, 12, 13, 14, 15};  // no ADC, SBC, RSC, compares
    const uint32_t op = quiet ? r_.pick(carry_free) : r_.below(16);
    const bool compare = op >= 8 && op <= 11;
    const bool s = compare || (!quiet && r_.chance(50));
    const uint32_t rd = compare ? 0 : loop_dest(excl);
    const uint32_t rn = r_.chance(8) ? 15 : any_reg();
    const uint32_t c = quiet ? kAl : cond();
    switch (r_.below(3)) {
      case 0: emit(dp_imm(c, op, s, rn, rd, r_.below(256), r_.below(16))); break;
      case 1: {
        const uint32_t type = r_.below(4);
        uint32_t amount = r_.below(32);
        if (quiet && type == 3 && amount == 0) amount = 1;  // RRX reads C
        emit(dp_reg(c, op, s, rn, rd, r_.chance(8) ? 15 : any_reg(), type, amount));
        break;
      }
      default: emit(dp_rsh(c, op, s, rn, rd, r_.chance(8) ? 15 : any_reg(), r_.below(4), r_.below(15))); break;
    }
  }

  // A loop of register work alone that branches back to its start (see LoopTest).
  void loop() {
    const LoopPlan p = plan_loop(r_);
    const uint32_t c = dest(), l = loop_dest(1u << c);
    const uint32_t excl = 1u << c | 1u << l;
    auto add1 = [&](bool s) { emit(dp_imm(kAl, kAdd, s, c, c, 1, 0)); };
    uint32_t compare = 0;  // a compare that may come again between the test and the branch
    switch (p.test) {
      case LoopTest::Down: emit(arm_mov_imm(c, p.n, 0)); break;
      case LoopTest::UpImm: case LoopTest::UpImmLast: emit(arm_mov_imm(c, 0, 0)); break;
      case LoopTest::UpReg: case LoopTest::UpRegRev: emit(arm_mov_imm(l, p.n, 0)); emit(arm_mov_imm(c, 0, 0)); break;
      case LoopTest::Bit: emit(arm_mov_imm(c, 64 - p.n, 0)); break;
      case LoopTest::Overflow: emit(arm_mov_imm(l, 0x02, 1)); emit(arm_mov_imm(c, p.n, 0)); break;  // l = 0x80000000
      case LoopTest::NoOverflow:
        emit(dp_imm(kAl, kMvn, false, 0, c, 0x02, 1));   // mvn c, #0x80000000
        emit(dp_imm(kAl, kSub, false, c, c, p.n - 1, 0));  // sub c, c, #n - 1
        break;
    }
    const size_t head = p_.words.size();
    const uint32_t access_at = p.access ? r_.below(p.body) : p.body;
    for (uint32_t i = 0; i < p.body; ++i) {
      if (i == access_at) {  // ldr / str rd, [r9 or r10, #imm]
        const bool load = r_.chance(50);
        emit(0xE5800000u | (load ? 1u : 0u) << 20 | base() << 16 | (load ? loop_dest(excl) : any_reg()) << 12 |
             r_.below(0x800));
      }
      loop_work(excl, p.quiet);
    }
    switch (p.test) {
      case LoopTest::Down:
        emit(dp_imm(kAl, kSub, true, c, c, 1, 0));  // subs c, c, #1
        compare = r_.chance(50) ? dp_imm(kAl, kTeq, true, c, 0, 0, 0) : dp_reg(kAl, kTst, true, c, 0, c, 0, 0);
        break;
      case LoopTest::UpImm: case LoopTest::UpImmLast: {
        add1(false);
        const uint32_t k = p.test == LoopTest::UpImm ? p.n : p.n - 1;
        compare = dp_imm(kAl, kCmp, true, c, 0, k, 0);
        emit(p.sub_form ? dp_imm(kAl, kSub, true, c, loop_dest(excl), k, 0) : compare);
        break;
      }
      case LoopTest::UpReg:
        add1(false);
        compare = dp_reg(kAl, kCmp, true, c, 0, l, 0, 0);
        emit(p.sub_form ? dp_reg(kAl, kSub, true, c, loop_dest(excl), l, 0, 0) : compare);
        break;
      case LoopTest::UpRegRev: add1(false); compare = dp_reg(kAl, kCmp, true, l, 0, c, 0, 0); emit(compare); break;
      case LoopTest::Bit: add1(false); compare = dp_imm(kAl, kTst, true, c, 0, 64, 0); emit(compare); break;
      case LoopTest::Overflow:
        emit(dp_imm(kAl, kSub, false, c, c, 1, 0));
        compare = dp_reg(kAl, kCmp, true, l, 0, c, 0, 0);
        emit(compare);
        break;
      case LoopTest::NoOverflow: add1(true); break;
    }
    // Between the test and the branch: work reading the flags, work leaving them alone, the
    // compare again, or (where the branch reads C or V alone) a logical op setting N and Z.
    static const uint32_t logical[] = {0, 1, 8, 9, 12, 13, 14, 15};
    for (uint32_t i = 0; i < p.between; ++i) {
      const uint32_t k = r_.below(4);
      if (k == 0) {
        emit(dp_imm(r_.below(15), r_.below(5), false, any_reg(), loop_dest(excl), r_.below(256), r_.below(16)));
      } else if (k == 1 && p.cv_only()) {
        const uint32_t op = r_.pick(logical);
        const bool cmp = op == 8 || op == 9;
        emit(dp_imm(kAl, op, true, any_reg(), cmp ? 0 : loop_dest(excl), r_.below(256), 0));  // rot 0 keeps C
      } else if (k == 2 && compare != 0) {
        emit(compare);
      } else {
        loop_work(excl, true);
      }
    }
    emit(arm_b(p.cond, static_cast<int32_t>(head) - static_cast<int32_t>(p_.words.size())));
  }

  // b<cond> over a few instructions.
  void forward_branch() {
    const size_t at = p_.words.size();
    emit(0);
    filler(1 + r_.below(3));
    const int32_t ahead = static_cast<int32_t>(p_.words.size() - at);
    p_.words[at] = arm_b(branch_cond(), ahead);
  }

  // A branch whose target comes from a register or memory, over a few instructions.
  void computed_branch() {
    const uint32_t rx = dest();
    const uint32_t kind = r_.below(5);
    std::vector<size_t> patch;
    // add rx, pc, #off: fixed up once the target is known.
    auto address_of_target = [&]() {
      patch.push_back(p_.words.size());
      emit(0);
    };
    uint32_t list = 0;
    switch (kind) {
      case 0:  // add pc, pc, #off
        patch.push_back(p_.words.size());
        emit(0);
        break;
      case 1:  // bx rx
        address_of_target();
        emit(0xE12FFF10u | rx);
        break;
      case 2:  // mov pc, rx
        address_of_target();
        emit(dp_reg(kAl, kMov, false, 0, 15, rx, 0, 0));
        break;
      case 3:  // ldr pc, [r9, #16]
        address_of_target();
        emit(0xE5890010u | rx << 12);
        emit(0xE599F010u);
        break;
      default: {  // ldmia r9, {list, pc} with the target at the end, or an empty list
        list = r_.chance(30) ? 0u : (r_.u32() & 0x00FFu & ~(1u << rx));
        const uint32_t n = static_cast<uint32_t>(__builtin_popcount(list));
        address_of_target();
        emit(0xE5890000u | rx << 12 | 4u * n);  // str rx, [r9, #4n]
        emit(0xE8990000u | (list == 0 ? 0u : (list | 0x8000u)));
        break;
      }
    }
    const size_t from = patch.back();
    filler(1 + r_.below(2));
    const uint32_t target = offset();
    // Any register may have been rewritten by the branch: restore the bases.
    p_.targets.push_back(target);
    const uint32_t from_at = static_cast<uint32_t>(from * 4);
    const uint32_t delta = target - (from_at + 8);  // a multiple of 4, under 1 KiB
    if (kind == 0) {
      p_.words[from] = dp_imm(kAl, kAdd, false, 15, 15, delta >> 2, 15);  // delta = (imm8 << 2)
    } else {
      p_.words[from] = dp_imm(kAl, kAdd, false, 15, rx, delta >> 2, 15);
    }
    restore_bases();
  }

  Rng& r_;
  Program& p_;
  Rng* irq_;
};

// ---- Thumb programs ----------------------------------------------------------------------

class ThumbWriter {
 public:
  // ime_at: the item before which the store that turns IME on comes (with ra and rv, low
  // registers other than R7), or kItemsPerProgram for none.
  ThumbWriter(Rng& r, Program& p, int ime_at = kItemsPerProgram, uint32_t ra = 0, uint32_t rv = 1)
      : r_(r), p_(p), ime_at_(ime_at), ra_(ra), rv_(rv) {}

  void run() {
    for (int i = 0; i < kItemsPerProgram; ++i) {
      if (i == ime_at_) ime_on();
      if (r_.chance(kLoopPercent)) loop();
      item();
    }
    emit(0x4770u);  // bx lr
    if (p_.words.size() & 1u) emit(0x46C0u);
  }

 private:
  void emit(uint32_t h) { p_.words.push_back(h & 0xFFFFu); }
  uint32_t offset() const { return static_cast<uint32_t>(p_.words.size() * 2); }
  uint32_t lo() { return r_.below(7); }  // R7 is the base
  uint32_t any_lo() { return r_.below(8); }
  void restore_r7() { emit(0x4647u); }   // mov r7, r8
  void restore_sp() { emit(0x46C5u); }   // mov sp, r8

  void item() {
    const uint32_t k = r_.below(100);
    if (k < 10) return shift_imm();
    if (k < 18) return add_sub();
    if (k < 26) return imm8();
    if (k < 40) return alu();
    if (k < 47) return hi_ops();
    if (k < 50) return emit(0x4800u | lo() << 8 | r_.below(256));  // ldr rd, [pc, #imm]
    if (k < 58) return reg_offset();
    if (k < 66) return imm_offset();
    if (k < 70) return sp_relative();
    if (k < 73) return emit(0xA000u | (r_.chance(50) ? 0x0800u : 0u) | lo() << 8 | r_.below(256));  // add rd, pc/sp
    if (k < 75) return add_sp();
    if (k < 81) return push_pop();
    if (k < 86) return multiple();
    if (k < 91) return forward_branch();
    if (k < 95) return computed_branch();
    if (k < 98) return state_switch();
    return subroutine();
  }

  // A low register (not R7) other than those in the mask excl, for a loop's work.
  uint32_t loop_lo(uint32_t excl) {
    uint32_t rd = lo();
    while ((excl >> rd) & 1u) rd = lo();
    return rd;
  }

  // One instruction of register work for a loop. Quiet work reads no flags (what it sets the
  // loop's test sets again).
  void loop_work(uint32_t excl, bool quiet) {
    static const uint32_t carry_free[] = {0, 1, 8, 9, 10, 11, 12, 13, 14, 15};  // no shift by register, ADC, SBC
    switch (r_.below(5)) {
      case 0: emit(r_.below(3) << 11 | r_.below(32) << 6 | any_lo() << 3 | loop_lo(excl)); break;
      case 1: emit(0x1800u | r_.below(4) << 9 | r_.below(8) << 6 | any_lo() << 3 | loop_lo(excl)); break;
      case 2: {
        const uint32_t op = r_.below(4);
        emit(0x2000u | op << 11 | (op == 1 ? any_lo() : loop_lo(excl)) << 8 | r_.below(256));
        break;
      }
      case 3: {
        const uint32_t op = quiet ? r_.pick(carry_free) : r_.below(16);
        const bool no_write = op == 8 || op == 10 || op == 11;
        emit(0x4000u | op << 6 | any_lo() << 3 | (no_write ? any_lo() : loop_lo(excl)));
        break;
      }
      default: {  // add, cmp, mov with a high register
        static const uint32_t dst[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11};
        const uint32_t op = r_.below(3);
        uint32_t rd = r_.pick(dst);
        while (op != 1 && ((excl >> rd) & 1u)) rd = r_.pick(dst);
        uint32_t rs = r_.below(16);
        if (rd < 8 && rs < 8) rs += 8;
        emit(0x4400u | op << 8 | (rd >> 3) << 7 | rs << 3 | (rd & 7u));
        break;
      }
    }
  }

  // A loop of register work alone that branches back to its start (see LoopTest).
  void loop() {
    const LoopPlan p = plan_loop(r_);
    const uint32_t c = lo(), l = loop_lo(1u << c);
    const uint32_t excl = 1u << c | 1u << l;
    auto movs = [&](uint32_t rd, uint32_t imm8) { emit(0x2000u | rd << 8 | imm8); };
    auto top_bit = [&](uint32_t rd) { movs(rd, 1); emit(31u << 6 | rd << 3 | rd); };  // rd = 0x80000000
    auto add1 = [&]() { emit(0x3000u | c << 8 | 1u); };
    auto cmp = [](uint32_t a, uint32_t b) { return 0x4280u | b << 3 | a; };
    uint32_t compare = 0;  // a compare that may come again between the test and the branch
    switch (p.test) {
      case LoopTest::Down: movs(c, p.n); break;
      case LoopTest::UpImm: case LoopTest::UpImmLast: movs(c, 0); break;
      case LoopTest::UpReg: case LoopTest::UpRegRev: movs(l, p.n); movs(c, 0); break;
      case LoopTest::Bit: movs(l, 64); movs(c, 64 - p.n); break;
      case LoopTest::Overflow: top_bit(l); movs(c, p.n); break;
      case LoopTest::NoOverflow: top_bit(c); emit(0x3800u | c << 8 | p.n); break;  // subs c, #n
    }
    const size_t head = p_.words.size();
    const uint32_t access_at = p.access ? r_.below(p.body) : p.body;
    for (uint32_t i = 0; i < p.body; ++i) {
      if (i == access_at) {  // ldr / str rd, [r7, #imm]
        const bool load = r_.chance(50);
        emit(0x6000u | (load ? 1u : 0u) << 11 | r_.below(32) << 6 | 7u << 3 | (load ? loop_lo(excl) : any_lo()));
      }
      loop_work(excl, p.quiet);
    }
    switch (p.test) {
      case LoopTest::Down:
        emit(0x3800u | c << 8 | 1u);       // subs c, #1
        compare = 0x4200u | c << 3 | c;    // tst c, c
        break;
      case LoopTest::UpImm: case LoopTest::UpImmLast:
        add1();
        compare = 0x2800u | c << 8 | (p.test == LoopTest::UpImm ? p.n : p.n - 1);  // cmp c, #k
        if (p.sub_form) {  // adds t, c, #0; subs t, #n: the subtraction on a copy
          const uint32_t t = loop_lo(excl);
          emit(0x1C00u | c << 3 | t);
          emit(0x3800u | t << 8 | p.n);
        } else {
          emit(compare);
        }
        break;
      case LoopTest::UpReg:
        add1();
        compare = cmp(c, l);
        emit(p.sub_form ? 0x1A00u | l << 6 | c << 3 | loop_lo(excl) : compare);  // subs t, c, l
        break;
      case LoopTest::UpRegRev: add1(); compare = cmp(l, c); emit(compare); break;
      case LoopTest::Bit: add1(); compare = 0x4200u | l << 3 | c; emit(compare); break;  // tst c, l
      case LoopTest::Overflow: emit(0x3800u | c << 8 | 1u); compare = cmp(l, c); emit(compare); break;
      case LoopTest::NoOverflow: add1(); break;
    }
    // Between the test and the branch: a high-register move (no flags), the compare again, or
    // (where the branch reads C or V alone) work setting N and Z alone.
    for (uint32_t i = 0; i < p.between; ++i) {
      const uint32_t k = r_.below(3);
      if (k == 0 && p.cv_only()) {
        static const uint32_t logical[] = {0, 1, 8, 12, 14, 15};  // and eor tst orr bic mvn
        const uint32_t op = r_.pick(logical);
        if (r_.chance(30)) movs(loop_lo(excl), r_.below(256));
        else emit(0x4000u | op << 6 | any_lo() << 3 | (op == 8 ? any_lo() : loop_lo(excl)));
      } else if (k == 1 && compare != 0) {
        emit(compare);
      } else {
        static const uint32_t hi[] = {9, 10, 11};
        emit(0x4600u | 1u << 7 | r_.below(16) << 3 | (r_.pick(hi) & 7u));  // mov r9-r11, rs
      }
    }
    const int32_t off = static_cast<int32_t>(head) - static_cast<int32_t>(p_.words.size()) - 2;
    emit(0xD000u | p.cond << 8 | (static_cast<uint32_t>(off) & 0xFFu));
  }

  // bx pc into a few ARM instructions, then add rx, pc, #1; bx rx back to Thumb.
  void state_switch() {
    if (p_.words.size() & 1u) emit(0x46C0u);
    emit(0x4778u);  // bx pc
    emit(0x46C0u);
    const uint32_t arm_at = offset();
    const uint32_t n = 1 + r_.below(3);
    auto arm = [&](uint32_t w) {
      emit(w & 0xFFFFu);
      emit(w >> 16);
    };
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t op = r_.below(16);
      const bool compare = op >= 8 && op <= 11;
      arm(dp_reg(r_.chance(80) ? kAl : r_.below(15), op, compare || r_.chance(50), r_.below(8), compare ? 0 : lo(),
                 r_.below(8), r_.below(4), r_.below(32)));
    }
    const uint32_t rx = lo();
    arm(dp_imm(kAl, kAdd, false, 15, rx, 1, 0));  // add rx, pc, #1: the Thumb code after the bx
    arm(0xE12FFF10u | rx);                        // bx rx
    p_.targets.push_back(arm_at | 1u);
    p_.targets.push_back(offset());
  }

  // A call of a short subroutine: LR is kept in R12 around it.
  void subroutine() {
    emit(0x46F4u);  // mov r12, lr
    const size_t bl = p_.words.size();
    emit(0);
    emit(0);
    emit(0x46E6u);  // mov lr, r12
    const size_t over = p_.words.size();
    emit(0);
    const uint32_t sub = offset();
    filler(1 + r_.below(3));
    emit(0x4770u);  // bx lr
    const uint32_t off = (sub - (static_cast<uint32_t>(bl) * 2 + 4)) >> 1;
    p_.words[bl] = 0xF000u | ((off >> 11) & 0x7FFu);
    p_.words[bl + 1] = 0xF800u | (off & 0x7FFu);
    p_.words[over] = 0xE000u | ((static_cast<uint32_t>(p_.words.size() - over) - 2) & 0x7FFu);
  }

  // IME on, with timer 0's request waiting for it: in System mode the interrupt is taken here,
  // from Thumb state; in a privileged mode (I set) at the epilogue's MSR.
  void ime_on() {
    emit(0x2000u | ra_ << 8 | 0x04u);             // movs ra, #4
    emit(24u << 6 | ra_ << 3 | ra_);              // lsls ra, ra, #24
    emit(0x2000u | rv_ << 8 | 0x82u);             // movs rv, #0x82
    emit(2u << 6 | rv_ << 3 | rv_);               // lsls rv, rv, #2
    emit(0x1800u | rv_ << 6 | ra_ << 3 | ra_);    // adds ra, ra, rv: 0x04000208
    emit(0x2000u | rv_ << 8 | 1u);                // movs rv, #1
    emit(0x8000u | ra_ << 3 | rv_);               // strh rv, [ra]
  }

  void shift_imm() { emit(r_.below(3) << 11 | r_.below(32) << 6 | any_lo() << 3 | lo()); }
  void add_sub() { emit(0x1800u | r_.below(4) << 9 | r_.below(8) << 6 | any_lo() << 3 | lo()); }
  void imm8() {
    const uint32_t op = r_.below(4);
    emit(0x2000u | op << 11 | (op == 1 ? any_lo() : lo()) << 8 | r_.below(256));
  }
  void alu() {
    const uint32_t op = r_.below(16);
    const bool no_write = op == 8 || op == 10 || op == 11;  // tst, cmp, cmn
    emit(0x4000u | op << 6 | any_lo() << 3 | (no_write ? any_lo() : lo()));
  }
  // add, cmp, mov with a high register on at least one side; never writing R7, R8, SP, LR or PC.
  // Any register may be read, PC too, and cmp may compare PC with another register (in a
  // privileged mode too, where it is still a plain compare).
  void hi_ops() {
    const uint32_t op = r_.below(3);
    static const uint32_t dst[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11};  // R12 keeps LR around calls
    uint32_t rd = op == 1 ? (r_.chance(25) ? 15u : r_.below(16)) : r_.pick(dst);
    uint32_t rs = r_.below(16);
    if (rd < 8 && rs < 8) rs += 8;
    emit(0x4400u | op << 8 | (rd >> 3) << 7 | rs << 3 | (rd & 7u));
  }
  // An offset register cut to a byte: lsl #24, lsr #24.
  uint32_t offset_register() {
    const uint32_t ro = lo();
    emit(0x0000u | 24u << 6 | ro << 3 | ro);
    emit(0x0800u | 24u << 6 | ro << 3 | ro);
    return ro;
  }
  void reg_offset() {
    const uint32_t ro = offset_register();
    const uint32_t op = r_.below(8);  // str strh strb ldrsb ldr ldrh ldrb ldrsh
    const bool load = op >= 3;
    const uint32_t hi = op == 1 || op == 3 || op == 5 || op == 7;
    const uint32_t enc = hi ? (0x5200u | (op == 1 ? 0u : op == 3 ? 1u : op == 5 ? 2u : 3u) << 10)
                            : (0x5000u | (op == 0 ? 0u : op == 2 ? 1u : op == 4 ? 2u : 3u) << 10);
    emit(enc | ro << 6 | 7u << 3 | (load ? lo() : any_lo()));
  }
  void imm_offset() {
    const uint32_t kind = r_.below(3);  // word, byte, halfword
    const bool load = r_.chance(50);
    const uint32_t rd = load ? lo() : any_lo();
    const uint32_t base = kind == 2 ? 0x8000u : (kind == 0 ? 0x6000u : 0x7000u);
    emit(base | (load ? 1u : 0u) << 11 | r_.below(32) << 6 | 7u << 3 | rd);
  }
  void sp_relative() {
    const bool load = r_.chance(50);
    emit(0x9000u | (load ? 1u : 0u) << 11 | (load ? lo() : any_lo()) << 8 | r_.below(256));
  }
  void add_sp() {
    emit(0xB000u | (r_.chance(50) ? 0x80u : 0u) | r_.below(128));
    restore_sp();
  }
  void push_pop() {
    if (r_.chance(50)) {  // push, the list possibly empty (then R15 alone)
      uint32_t list = r_.u32() & 0xFFu;
      if (r_.chance(15)) list = 0;
      if (list == 0 && r_.chance(50)) return empty_push_pop();
      emit(0xB400u | (list != 0 && r_.chance(40) ? 0x100u : 0u) | list);
    } else {
      uint32_t list = r_.u32() & 0x7Fu;
      if (list == 0) list = 1;
      emit(0xBC00u | list);
    }
    restore_sp();
  }
  // push {} with SP off its word by 0 to 3: R15 (the push's address + 6) goes to the word at
  // SP - 0x40, SP keeps its low bits; half the time pop {} right after it takes R15 back from
  // there, skipping the halfword that follows it.
  void empty_push_pop() {
    const uint32_t rx = lo();
    emit(0x4668u | rx);                     // mov rx, sp
    emit(0x3000u | rx << 8 | r_.below(4));  // adds rx, #0-3
    emit(0x4685u | rx << 3);                // mov sp, rx
    emit(0xB400u);                          // push {}
    if (r_.chance(50)) {
      emit(0xBC00u);  // pop {}
      filler(1);
      p_.targets.push_back(offset());
    }
    restore_sp();
  }
  void multiple() {
    const bool load = r_.chance(50);
    uint32_t list = r_.u32() & (load ? 0x7Fu : 0xFFu);
    if (!load && r_.chance(15)) list = 0;  // stores R15 alone
    if (load && list == 0) list = 1;
    emit(0xC000u | (load ? 0x800u : 0u) | 7u << 8 | list);
    restore_r7();
  }
  void filler(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      switch (r_.below(3)) {
        case 0: shift_imm(); break;
        case 1: alu(); break;
        default: imm8(); break;
      }
    }
  }
  void forward_branch() {
    const size_t at = p_.words.size();
    emit(0);
    filler(1 + r_.below(3));
    const uint32_t ahead = static_cast<uint32_t>(p_.words.size() - at);  // halfwords
    const uint32_t off = ahead - 2;  // target = at + 4 + 2 * off
    if (r_.chance(70)) {
      p_.words[at] = 0xD000u | r_.below(14) << 8 | (off & 0xFFu);
    } else {
      p_.words[at] = 0xE000u | (off & 0x7FFu);
    }
  }
  // A branch to a target from a register or memory; the target lies on a word boundary.
  void computed_branch() {
    const uint32_t rx = lo();
    const uint32_t kind = r_.below(6);
    const size_t adr = p_.words.size();
    emit(0);  // add rx, pc, #off (mov rx, #distance for add pc, rx)
    uint32_t list = 0;
    switch (kind) {
      case 0:  // bx rx (Thumb bit set)
        emit(0x1C40u | rx << 3 | rx);  // adds rx, rx, #1
        emit(0x4700u | rx << 3);
        break;
      case 1:  // mov pc, rx
        emit(0x4687u | rx << 3);
        break;
      case 2:  // pop {list, pc}, now and then pop {pc}: R15 alone
        list = r_.chance(25) ? 0u : r_.u32() & 0x7Fu & ~(1u << rx);
        emit(0x9000u | rx << 8 | static_cast<uint32_t>(__builtin_popcount(list)));  // str rx, [sp, #4n]
        emit(0xBD00u | list);
        break;
      case 3:  // pop {}: R15 alone from [sp]
        emit(0x9000u | rx << 8);
        emit(0xBC00u);
        break;
      case 4:  // ldmia r7!, {}: R15 alone from [r7]
        emit(0x6000u | 7u << 3 | rx);  // str rx, [r7]
        emit(0xC800u | 7u << 8);
        break;
      default:  // add pc, rx: the PC value (its address + 4) plus the distance in rx
        emit(0x4487u | rx << 3);
        break;
    }
    filler(1 + r_.below(2));
    if (offset() & 2u) filler(1);
    const uint32_t target = offset();
    p_.targets.push_back(target);
    if (kind == 5) {
      p_.words[adr] = 0x2000u | rx << 8 | (target - (static_cast<uint32_t>(adr * 2) + 2 + 4));
    } else {
      const uint32_t pc_read = (static_cast<uint32_t>(adr * 2) + 4) & ~3u;
      p_.words[adr] = 0xA000u | rx << 8 | ((target - pc_read) >> 2);
    }
    restore_sp();
    restore_r7();
  }

  Rng& r_;
  Program& p_;
  const int ime_at_;
  const uint32_t ra_, rv_;
};

Program make_program(uint64_t seed, uint32_t index) {
  Rng r(seed * 0x9E3779B97F4A7C15ull + index * 0xD1B54A32D192ED03ull + 1);
  Rng irq(seed * 0xC2B2AE3D27D4EB4Full + index * 0x165667B19E3779F9ull + 2);
  Program p;
  p.thumb = r.chance(50);
  for (uint32_t& v : p.regs) v = r.chance(20) ? r.below(64) : r.u32();
  const uint32_t base = r.chance(50) ? kEwramBase : kIwramBase;
  p.regs[9] = kEwramBase;
  p.regs[10] = kIwramBase;
  if (p.thumb) {
    p.regs[7] = base;
    p.regs[8] = base;
    p.regs[13] = base;
  }
  p.flags = r.below(16) << 28;
  if (p.thumb) {
    // Some Thumb programs run in a privileged mode (not FIQ, whose R8 is its own): the stub
    // enters it with SP = R8 and LR at an ARM epilogue that goes back to System mode, where
    // LR still holds the return to the driver.
    // An interrupt window: timer 0's request made in the stub, with IME off; the body turns
    // IME on.
    const bool window = irq.chance(kThumbIrqPercent);
    const int ime_at = window ? static_cast<int>(irq.below(kItemsPerProgram)) : kItemsPerProgram;
    const uint32_t ra = irq.below(7), rv = (ra + 1 + irq.below(6)) % 7;
    if (window) {
      reset_irq_stack(p.words, 0);
      arm_pending_timer(p.words, ra, rv, false);
    }
    static const uint32_t modes[] = {0x12, 0x13, 0x17, 0x1B};
    if (r.chance(40)) {
      const uint32_t at = static_cast<uint32_t>(p.words.size() * 4);
      const std::vector<uint32_t> stub = {0xE321F0C0u | r.pick(modes),  // msr cpsr_c, #mode (I and F set)
                                          0xE1A0D008u,                  // mov sp, r8
                                          0xE28FE000u,                  // add lr, pc, #0: LR = the epilogue
                                          arm_b(kAl, 3),                // over the epilogue
                                          0xE321F01Fu,                  // epilogue: msr cpsr_c, #0x1F
                                          kArmBxLr};
      p.words.insert(p.words.end(), stub.begin(), stub.end());
      p.targets.push_back((at + 4 * 4) | 1u);
    }
    const uint32_t body_at = static_cast<uint32_t>(p.words.size() * 4 + 8);
    p.words.push_back(0xE28FC001u);  // add r12, pc, #1
    p.words.push_back(0xE12FFF1Cu);  // bx r12
    Program body;
    ThumbWriter(r, body, ime_at, ra, rv).run();
    for (size_t i = 0; i < body.words.size(); i += 2) {
      p.words.push_back(body.words[i] | (i + 1 < body.words.size() ? body.words[i + 1] << 16 : 0u));
    }
    for (uint32_t t : body.targets) p.targets.push_back(t + body_at);
  } else {
    ArmWriter(r, p, &irq).run();
  }
  return p;
}

int run(int argc, char** argv) {
  uint64_t seed = 1;
  uint32_t first = 0, count = 0;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
    const char* v = argv[++i];
    if (a == "--seed") seed = std::strtoull(v, nullptr, 0);
    else if (a == "--first") first = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--programs") count = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--out") out = v;
    else throw std::runtime_error("unknown option " + a);
  }
  if (out.empty() || count == 0 || count > 100000)
    throw std::runtime_error("usage: lockstep_fuzz --seed S [--first K] --programs N (1-100000) --out PATH");

  std::vector<Program> programs;
  for (uint32_t k = 0; k < count; ++k) programs.push_back(make_program(seed, first + k));

  // Layout: header space, B driver, the programs, then the driver.
  std::vector<uint8_t> img(kHeaderSize + 4, 0);
  std::vector<uint32_t> starts;
  for (const Program& p : programs) {
    starts.push_back(static_cast<uint32_t>(img.size()));
    for (uint32_t w : p.words) {
      img.resize(img.size() + 4);
      base::store_le32(img.data() + img.size() - 4, w);
    }
  }
  const uint32_t driver = static_cast<uint32_t>(img.size());
  base::store_le32(img.data() + kHeaderSize, arm_b(kAl, static_cast<int32_t>((driver - kHeaderSize) / 4)));
  std::vector<uint32_t> code;
  auto emit = [&](uint32_t w) { code.push_back(w); };
  auto here = [&]() { return kRomBase + driver + static_cast<uint32_t>(code.size() * 4); };
  // Scratch fill: EWRAM and IWRAM 0x0000-0x0FFF with a running pattern.
  emit(arm_mov_imm(0, 0x02, 4));
  emit(arm_mov_imm(1, 0x03, 4));
  emit(arm_mov_imm(2, 0x5A, 0));
  emit(arm_mov_imm(4, 0x01, 11));                                // 0x400 words
  emit(0xE4802004u);                                             // str r2, [r0], #4
  emit(0xE4812004u);                                             // str r2, [r1], #4
  emit(dp_reg(kAl, kAdd, false, 2, 2, 2, 3, 13));                // add r2, r2, r2, ror #13
  emit(dp_imm(kAl, 1, false, 2, 2, 0xA5, 0));                    // eor r2, r2, #0xA5
  emit(dp_imm(kAl, 2, true, 4, 4, 1, 0));                        // subs r4, r4, #1
  emit(0x1A000000u | (static_cast<uint32_t>(-7) & 0x00FFFFFFu));  // bne the first str
  // The interrupt handler's address where the BIOS finds it, 0x03007FFC.
  const size_t handler_literal = code.size() + 2;
  emit(arm_ldr_pc(0, here(), here() + 8));
  emit(arm_b(kAl, 2));
  emit(0);                                                       // the handler's address
  emit(arm_mov_imm(1, 0x03, 4));
  emit(dp_imm(kAl, kOrr, false, 1, 1, 0x7F, 12));                // 0x03007F00
  emit(0xE58100FCu);                                             // str r0, [r1, #0xFC]
  for (size_t k = 0; k < programs.size(); ++k) {
    const Program& p = programs[k];
    // ldr r0-r13 from the pool after the call, flags, bl, b over the pool.
    const uint32_t loads_at = here();
    const uint32_t pool = loads_at + 14 * 4 + 3 * 4;
    for (uint32_t r = 0; r < 14; ++r) emit(arm_ldr_pc(r, here(), pool + 4 * r));
    emit(arm_msr_f_imm(p.flags));
    emit(arm_bl(here(), kRomBase + starts[k]));
    emit(arm_b(kAl, 1 + 14));
    for (uint32_t r = 0; r < 14; ++r) emit(p.regs[r]);
  }
  const uint32_t idle = here();
  emit(0xEAFFFFFEu);  // b .
  // The handler of the windows' interrupts, from the BIOS in IRQ mode: timer 0 off, the
  // interrupt disabled and acknowledged.
  const uint32_t handler = here();
  code[handler_literal] = handler;
  emit(arm_mov_imm(0, 0x04, 4));                  // mov r0, #0x04000000
  emit(dp_imm(kAl, kAdd, false, 0, 1, 0x01, 12));  // add r1, r0, #0x100
  emit(arm_mov_imm(2, 0, 0));
  emit(arm_strh_imm(2, 1, 2));                    // TM0CNT_H
  emit(dp_imm(kAl, kAdd, false, 0, 1, 0x02, 12));  // add r1, r0, #0x200
  emit(arm_strh_imm(2, 1, 0));                    // IE
  emit(arm_mov_imm(2, 0x08, 0));
  emit(arm_strh_imm(2, 1, 2));                    // IF: acknowledged
  emit(kArmBxLr);
  for (uint32_t w : code) {
    img.resize(img.size() + 4);
    base::store_le32(img.data() + img.size() - 4, w);
  }

  auto write = [](const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    const bool ok = std::fwrite(data, 1, n, f) == n;
    if (std::fclose(f) != 0 || !ok) throw std::runtime_error("write failed: " + path);
  };
  write(out + ".bin", img.data(), img.size());
  std::string toml = "# Generated by lockstep_fuzz: the targets of computed branches and the interrupt handler.\n";
  char line[160];
  std::snprintf(line, sizeof line, "[[extra_func]]\naddr = 0x%08X\nmode = \"arm\"\n", handler);
  toml += line;
  std::snprintf(line, sizeof line, "# index seed mode first last; the driver idles at 0x%08X\n", idle);
  std::string map = line;
  for (size_t k = 0; k < programs.size(); ++k) {
    const Program& p = programs[k];
    for (uint32_t t : p.targets) {
      // Bit 0 of a target flips the state of its program.
      const bool thumb = p.thumb != ((t & 1u) != 0);
      std::snprintf(line, sizeof line, "[[extra_func]]\naddr = 0x%08X\nmode = \"%s\"\n",
                    kRomBase + starts[k] + (t & ~1u), thumb ? "thumb" : "arm");
      toml += line;
    }
    std::snprintf(line, sizeof line, "%u %llu %s 0x%08X 0x%08X\n", first + static_cast<uint32_t>(k),
                  static_cast<unsigned long long>(seed), p.thumb ? "thumb" : "arm", kRomBase + starts[k],
                  kRomBase + starts[k] + static_cast<uint32_t>(p.words.size() * 4) - 1);
    map += line;
  }
  write(out + ".toml", toml.data(), toml.size());
  write(out + ".map", map.data(), map.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lockstep_fuzz: %s\n", e.what());
    return 2;
  }
}
