/* The tail macros and inline helpers every generated unit and run-time
   overlay uses, written over the ABI names: generated.h declares them, the
   overlay header maps them through its table first. Compiles as C and as C++. */
#ifndef TESSEL_RUNTIME_GENERATED_TAIL_H
#define TESSEL_RUNTIME_GENERATED_TAIL_H

/* A call through dispatch (the Thumb BL pair) and a computed jump. Units
   linked with the runtime (generated.h) keep a cache per site: its function
   while runtime_dispatch_site_fn vouches for it, with the resume PC the lookup
   would leave, else the full dispatch refills it. Each cache is a state-registry entry,
   so that a session starts with all of them empty. */
#ifdef TESSEL_GENERATED_INLINE
#define TESSEL_CALL_DISPATCH(pc)                                                               \
  do {                                                                                         \
    static RuntimeDispatchSite tessel_site_;                                                   \
    TESSEL_STATE_C(tessel_site_, 1);                                                           \
    const uint32_t tessel_target_ = (pc);                                                      \
    const NativeHostFn tessel_fn_ = runtime_dispatch_site_fn(                                  \
        &tessel_site_, (tessel_target_ & ~1u) | ((g_cpu.cpsr & CPSR_T_BIT) != 0u ? 1u : 0u));  \
    if (tessel_fn_ != 0) {                                                                     \
      g_runtime_resume_pc = tessel_site_.resume;                                               \
      tessel_fn_();                                                                            \
    } else {                                                                                   \
      runtime_dispatch_site(&tessel_site_, tessel_target_);                                    \
    }                                                                                          \
  } while (0)
#define TESSEL_TAIL_DISPATCH(pc) \
  do {                           \
    TESSEL_CALL_DISPATCH(pc);    \
    return;                      \
  } while (0)
/* The fall-through into pc, an entry of fn whose copy the same host function holds
   after label: where the dispatch would enter fn afresh, a jump to the label, else
   the dispatch. */
#define TESSEL_FALL_INTO(pc, fn, label)                                                        \
  do {                                                                                         \
    static RuntimeDispatchSite tessel_site_;                                                   \
    TESSEL_STATE_C(tessel_site_, 1);                                                           \
    const NativeHostFn tessel_fn_ = runtime_dispatch_site_fn(                                  \
        &tessel_site_, (pc) | ((g_cpu.cpsr & CPSR_T_BIT) != 0u ? 1u : 0u));                   \
    if (tessel_fn_ == (fn) && tessel_site_.resume == 0u) goto label;                           \
    if (tessel_fn_ != 0) {                                                                     \
      g_runtime_resume_pc = tessel_site_.resume;                                               \
      tessel_fn_();                                                                            \
    } else {                                                                                   \
      runtime_dispatch_site(&tessel_site_, (pc));                                              \
    }                                                                                          \
    return;                                                                                    \
  } while (0)
#define TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v)                                             \
  do {                                                                                    \
    static RuntimeDispatchSite tessel_site_;                                              \
    TESSEL_STATE_C(tessel_site_, 1);                                                      \
    const uint32_t tessel_target_ = (v);                                                  \
    const NativeHostFn tessel_fn_ = runtime_dispatch_site_fn(&tessel_site_, tessel_target_); \
    if (tessel_fn_ != 0) {                                                                \
      g_cpu.cpsr = (g_cpu.cpsr & ~CPSR_T_BIT) | ((tessel_target_ & 1u) != 0u ? CPSR_T_BIT : 0u); \
      g_runtime_resume_pc = tessel_site_.resume;                                          \
      tessel_fn_();                                                                       \
    } else {                                                                              \
      runtime_dispatch_site_with_exchange(&tessel_site_, tessel_target_);                 \
    }                                                                                     \
    return;                                                                               \
  } while (0)
#else
#define TESSEL_CALL_DISPATCH(pc) runtime_dispatch(pc)
#define TESSEL_TAIL_DISPATCH(pc) \
  do {                           \
    runtime_dispatch(pc);        \
    return;                      \
  } while (0)
#define TESSEL_TAIL_DISPATCH_WITH_EXCHANGE(v) \
  do {                                        \
    runtime_dispatch_with_exchange(v);        \
    return;                                   \
  } while (0)
#define TESSEL_FALL_INTO(pc, fn, label) TESSEL_TAIL_DISPATCH(pc)
#endif
#define TESSEL_TAIL_CALL(fn) \
  do {                       \
    fn();                    \
    return;                  \
  } while (0)
#define TESSEL_TAIL_SWI(imm) \
  do {                       \
    runtime_tail_swi(imm);   \
    return;                  \
  } while (0)

/* A helper of the per-instruction paths, inlined at every use: at -O1 a helper
   used many times in a large unit would otherwise stay out of line. Here, not in
   generated.h, since overlays include this header alone. */
#ifndef TS_ALWAYS_INLINE
#if defined(__GNUC__) && !defined(__TINYC__)
#define TS_ALWAYS_INLINE __attribute__((always_inline))
#else
#define TS_ALWAYS_INLINE
#endif
#endif

static inline TS_ALWAYS_INLINE uint32_t cpsr_c(void) { return (g_cpu.cpsr >> 29) & 1u; }

/* A fast copy keeps the status word in a host local (_fl) and writes it back where
   the copy is left: the same condition test and flag rules on that value. */
static inline TS_ALWAYS_INLINE uint32_t psr_c(uint32_t p) { return (p >> 29) & 1u; }
static inline TS_ALWAYS_INLINE uint32_t psr_cond(uint32_t p, uint32_t cond) {
  const uint32_t n = p >> 31, z = (p >> 30) & 1u, cf = (p >> 29) & 1u, v = (p >> 28) & 1u;
  switch (cond & 15u) {
    case 0: return z;
    case 1: return z ^ 1u;
    case 2: return cf;
    case 3: return cf ^ 1u;
    case 4: return n;
    case 5: return n ^ 1u;
    case 6: return v;
    case 7: return v ^ 1u;
    case 8: return cf & (z ^ 1u);
    case 9: return (cf ^ 1u) | z;
    case 10: return (n ^ v) ^ 1u;
    case 11: return n ^ v;
    case 12: return (z ^ 1u) & (n ^ v ^ 1u);
    case 13: return z | (n ^ v);
    case 14: return 1u;
    default: return 0u;
  }
}
static inline TS_ALWAYS_INLINE uint32_t psr_nz_bits(uint32_t result) {
  return (result & CPSR_N_BIT) | (result == 0u ? CPSR_Z_BIT : 0u);
}
static inline TS_ALWAYS_INLINE uint32_t psr_nz(uint32_t p, uint32_t result) {
  return (p & ~(CPSR_N_BIT | CPSR_Z_BIT)) | psr_nz_bits(result);
}
static inline TS_ALWAYS_INLINE uint32_t psr_nz64(uint32_t p, uint64_t result) {
  return (p & ~(CPSR_N_BIT | CPSR_Z_BIT)) | ((result >> 63) ? CPSR_N_BIT : 0u) | (result == 0u ? CPSR_Z_BIT : 0u);
}
static inline TS_ALWAYS_INLINE uint32_t psr_nzc_logic(uint32_t p, uint32_t result, uint32_t carry) {
  return (p & ~(CPSR_N_BIT | CPSR_Z_BIT | CPSR_C_BIT)) | psr_nz_bits(result) | (carry != 0u ? CPSR_C_BIT : 0u);
}
static inline TS_ALWAYS_INLINE uint32_t psr_nzcv_add(uint32_t p, uint32_t a, uint32_t b, uint32_t result) {
  return (p & 0x0FFFFFFFu) | psr_nz_bits(result) | (result < a ? CPSR_C_BIT : 0u) |
         ((((a ^ result) & ~(a ^ b)) >> 31) << 28);
}
static inline TS_ALWAYS_INLINE uint32_t psr_nzcv_adc(uint32_t p, uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  const uint64_t sum = (uint64_t)a + (uint64_t)b + (uint64_t)carry_in;
  return (p & 0x0FFFFFFFu) | psr_nz_bits(result) | (sum > 0xFFFFFFFFull ? CPSR_C_BIT : 0u) |
         ((((a ^ result) & ~(a ^ b)) >> 31) << 28);
}
static inline TS_ALWAYS_INLINE uint32_t psr_nzcv_sub(uint32_t p, uint32_t a, uint32_t b, uint32_t result) {
  return (p & 0x0FFFFFFFu) | psr_nz_bits(result) | (a >= b ? CPSR_C_BIT : 0u) |
         ((((a ^ result) & (a ^ b)) >> 31) << 28);
}
static inline TS_ALWAYS_INLINE uint32_t psr_nzcv_sbc(uint32_t p, uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  const uint64_t sum = (uint64_t)a + (uint64_t)(uint32_t)~b + (uint64_t)carry_in;
  return (p & 0x0FFFFFFFu) | psr_nz_bits(result) | (sum > 0xFFFFFFFFull ? CPSR_C_BIT : 0u) |
         ((((a ^ result) & (a ^ b)) >> 31) << 28);
}

/* A fast copy keeps the flags in four locals, each in the form its setters make
   cheaply: N is bit 31 of _fn, Z is set when _fz is 0, C is _fc (0 or 1), V is bit
   31 of _fv. TS_FLAGS_IN reads them from the CPU state, TS_FLAGS_OUT writes them
   back where the copy is left; the setters follow the rules of psr_* above. */
#define TS_FLAGS_IN()                    \
  uint32_t _fn = g_cpu.cpsr;             \
  uint32_t _fz = ~_fn & CPSR_Z_BIT;      \
  uint32_t _fc = (_fn >> 29) & 1u;       \
  uint32_t _fv = _fn << 3
static inline TS_ALWAYS_INLINE uint32_t psr_join(uint32_t p, uint32_t n, uint32_t z, uint32_t c, uint32_t v) {
  return (p & 0x0FFFFFFFu) | (n & CPSR_N_BIT) | (z == 0u ? CPSR_Z_BIT : 0u) | (c << 29) | ((v >> 31) << 28);
}
#define TS_FLAGS_OUT() (g_cpu.cpsr = psr_join(g_cpu.cpsr, _fn, _fz, _fc, _fv))
/* A loop's subtraction whose flags only the loop's back-edge reads in its fast copy:
   its operands (_da, _db) stand for the flags there, the back-edge tests them
   (TS_DEFER_SUB_COND, by the rules of psr_nzcv_sub) and TS_FLAGS_SETTLE_SUB makes the
   flags in the locals where the copy is left. */
#define TS_FLAGS_DEFER_SUB(a, b, result) ((void)(_da = (a)), (void)(_db = (b)), (void)(result))
#define TS_FLAGS_SETTLE_SUB() TS_FLAGS_NZCV_SUB(_da, _db, _da - _db)
static inline TS_ALWAYS_INLINE uint32_t psr_sub_cond(uint32_t a, uint32_t b, uint32_t cond) {
  switch (cond & 15u) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a >= b;
    case 3: return a < b;
    case 4: return (a - b) >> 31;
    case 5: return ((a - b) >> 31) ^ 1u;
    case 6: return ((a ^ b) & (a ^ (a - b))) >> 31;
    case 7: return (((a ^ b) & (a ^ (a - b))) >> 31) ^ 1u;
    case 8: return a > b;
    case 9: return a <= b;
    case 10: return (int32_t)a >= (int32_t)b;
    case 11: return (int32_t)a < (int32_t)b;
    case 12: return (int32_t)a > (int32_t)b;
    case 13: return (int32_t)a <= (int32_t)b;
    case 14: return 1u;
    default: return 0u;
  }
}
#define TS_DEFER_SUB_COND(cond) psr_sub_cond(_da, _db, cond)
/* The locals of TS_FLAGS_IN read again from the CPU state. */
#define TS_FLAGS_RELOAD() \
  (_fn = g_cpu.cpsr, _fz = ~_fn & CPSR_Z_BIT, _fc = (_fn >> 29) & 1u, _fv = _fn << 3)
static inline TS_ALWAYS_INLINE uint32_t psr_split_cond(uint32_t n, uint32_t z, uint32_t c, uint32_t v, uint32_t cond) {
  const uint32_t nv = (n ^ v) >> 31;
  switch (cond & 15u) {
    case 0: return z == 0u;
    case 1: return z != 0u;
    case 2: return c;
    case 3: return c ^ 1u;
    case 4: return n >> 31;
    case 5: return (n >> 31) ^ 1u;
    case 6: return v >> 31;
    case 7: return (v >> 31) ^ 1u;
    case 8: return c != 0u && z != 0u;
    case 9: return c == 0u || z == 0u;
    case 10: return nv ^ 1u;
    case 11: return nv;
    case 12: return z != 0u && nv == 0u;
    case 13: return z == 0u || nv != 0u;
    case 14: return 1u;
    default: return 0u;
  }
}
#define TS_FLAGS_COND(cond) psr_split_cond(_fn, _fz, _fc, _fv, cond)
#define TS_FLAGS_NZ(result) \
  do {                      \
    _fn = (result);         \
    _fz = _fn;              \
  } while (0)
#define TS_FLAGS_NZ64(result)                     \
  do {                                            \
    const uint64_t r_ = (result);                 \
    _fn = (uint32_t)(r_ >> 32);                   \
    _fz = r_ != 0u ? 1u : 0u;                     \
  } while (0)
#define TS_FLAGS_NZC_LOGIC(result, carry) \
  do {                                    \
    _fn = (result);                       \
    _fz = _fn;                            \
    _fc = (carry) != 0u ? 1u : 0u;        \
  } while (0)
#define TS_FLAGS_NZCV_ADD(a, b, result)              \
  do {                                               \
    const uint32_t a_ = (a), b_ = (b), r_ = (result); \
    _fn = r_;                                        \
    _fz = r_;                                        \
    _fc = r_ < a_ ? 1u : 0u;                         \
    _fv = (a_ ^ r_) & ~(a_ ^ b_);                    \
  } while (0)
#define TS_FLAGS_NZCV_ADC(a, b, carry_in, result)                                    \
  do {                                                                               \
    const uint32_t a_ = (a), b_ = (b), r_ = (result);                                \
    _fc = (uint32_t)(((uint64_t)a_ + (uint64_t)b_ + (uint64_t)(carry_in)) >> 32);    \
    _fn = r_;                                                                        \
    _fz = r_;                                                                        \
    _fv = (a_ ^ r_) & ~(a_ ^ b_);                                                    \
  } while (0)
#define TS_FLAGS_NZCV_SUB(a, b, result)              \
  do {                                               \
    const uint32_t a_ = (a), b_ = (b), r_ = (result); \
    _fn = r_;                                        \
    _fz = r_;                                        \
    _fc = a_ >= b_ ? 1u : 0u;                        \
    _fv = (a_ ^ r_) & (a_ ^ b_);                     \
  } while (0)
#define TS_FLAGS_NZCV_SBC(a, b, carry_in, result)                                           \
  do {                                                                                      \
    const uint32_t a_ = (a), b_ = (b), r_ = (result);                                       \
    _fc = (uint32_t)(((uint64_t)a_ + (uint64_t)(uint32_t)~b_ + (uint64_t)(carry_in)) >> 32); \
    _fn = r_;                                                                               \
    _fz = r_;                                                                               \
    _fv = (a_ ^ r_) & (a_ ^ b_);                                                            \
  } while (0)

/* The per-instruction frame. TS_INSN opens an instruction at pc: the yield poll
   (a yield returns to the caller, which resumes at pc) and the instruction
   trace. TS_NEXT closes it: the next PC, then the cycles it took. */
#define TS_INSN(pc)                              \
  do {                                           \
    g_cpu.R[15] = (pc);                          \
    if (runtime_should_yield()) return;          \
    if (g_runtime_insn_trace) runtime_insn_fp(); \
  } while (0)
#define TS_NEXT(pc, cycles) \
  do {                      \
    g_cpu.R[15] = (pc);     \
    runtime_tick(cycles);   \
  } while (0)

/* Wait states of a code fetch in region r, from the runtime's table. */
#define TS_N16(r) ((uint32_t)g_runtime_waits.n16[r])
#define TS_S16(r) ((uint32_t)g_runtime_waits.s16[r])
#define TS_N32(r) ((uint32_t)g_runtime_waits.n32[r])
#define TS_S32(r) ((uint32_t)g_runtime_waits.s32[r])

/* Pipeline refill after a jump to pc: both fetches of the entered state. */
static inline uint32_t runtime_refill_cycles(uint32_t pc, uint32_t thumb) {
  if (pc > 0x0FFFFFFFu) return 0u;
  const uint32_t r = pc >> 24;
  return thumb ? (uint32_t)g_runtime_waits.n16[r] + (uint32_t)g_runtime_waits.s16[r]
               : (uint32_t)g_runtime_waits.n32[r] + (uint32_t)g_runtime_waits.s32[r];
}

/* Game-pak prefetch correction of a data access; only accesses below the
   cartridge space let the buffer run on. An includer may define
   TS_PREFETCH_SLOW as an inline copy of runtime_prefetch_adjust_slow. */
#ifndef TS_PREFETCH_SLOW
#define TS_PREFETCH_SLOW(cycles, pc, thumb) runtime_prefetch_adjust_slow(cycles, pc, thumb)
#endif
#define TS_PREFETCH_APPLIES(addr) (g_runtime_waits.prefetch_enabled != 0u && (addr) < 0x08000000u)
static inline uint32_t runtime_prefetch_adjust(uint32_t cycles, uint32_t addr, uint32_t pc,
                                               uint32_t thumb) {
  return TS_PREFETCH_APPLIES(addr) ? TS_PREFETCH_SLOW(cycles, pc, thumb) : 0u;
}
/* The same correction added to cyc, as a statement: nothing to add on the common path.
   An includer may define its own (generated.h keeps a memo per site). */
#ifndef TS_PREFETCH
#define TS_PREFETCH(cyc, cycles, addr, pc, thumb)                                 \
  do {                                                                            \
    if (TS_PREFETCH_APPLIES(addr)) (cyc) += TS_PREFETCH_SLOW(cycles, pc, thumb);  \
  } while (0)
#endif

#endif
