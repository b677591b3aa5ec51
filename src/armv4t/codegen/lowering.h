// Inside the lowering of guest code to C: the frame a function is lowered
// into, the text it is written to and the lowering of one instruction. The
// instruction classes lower in lower_*.cpp, the frames in frame_*.cpp; a unit
// function is planned (unit_plan.h) before its frame prints it.
//
// Names in the generated C. Labels carry the guest address of their slot (%08X):
//   L_  a slot's per-instruction form (every frame)
//   P_  the entry of a part of a unit function's body: an inner entry lowered in the
//       same body, or the body's own entry when it has parts
//   E_  a fast copy's entry, where the entry test (TS_ENTRY_FAST), a call coming back
//       (TS_CALLED_INTO) or a branch from another run (TS_RUN_ENTER) goes into the copy
//   F_  the top of a looping fast copy's turn, where its back-edge turns again
//   T_  a looping copy's turn of register work alone, each instruction followed by a
//       device-stop test (TS_RUN_STOP)
//   X_  where that T_ turn's back-edge, not taken, joins the fast copy's exit
//   S_  after a fast copy whose first instruction may leave it: the run's
//       per-instruction form goes on there
// Locals of a fast copy:
//   _rc       its cycles so far, ticked where the copy is left
//   _bd _st   a looping copy's bound, and a turn's own cycles
//   _bi _tk   the idle bound, and the taken back-edge's cost
//   _lim      the limit made from the event countdown where the copy is entered
//   _lp       a turn has come round: an exit ahead of this turn's first read sets
//             the bus state the last turn's read left
//   _pmK      the K-th prefetch correction of a turn, remembered from the last turn
//   _da _db   the operands of a deferred subtraction (TS_FLAGS_DEFER_SUB)
//   _fn _fz _fc _fv  the flags held apart (TS_FLAGS_IN): N, Z, C, V
// Locals of one instruction:
//   _cyc            its cycles; _mc those of its accesses, _mw the multiplier's
//   _rn _op2 _sc _r first operand, shifter operand, shifter carry, result
//   _v _n           the shifted register, a register shift amount (a load's value: _v)
//   _b _o _ov _w _a base, offset, offset register, written-back and access address
//   _f _p           a block transfer's final base; a host pointer (or a loaded PC, a product)
//   _sv _sN         a stored value; a block store's register N
//   _m _s           the multiply's operands
//   _old _src _t _msrv  a swap's old value and source, a Thumb BL target, an MSR value
//   _resume _ram_base   the resume PC a resume switch reads; a RAM window's base
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "armv4t/codegen/arm_codegen.h"
#include "armv4t/decoded_insn.h"

namespace armv4t::lowering {

// A RAM window's code is decoded at this address; its text names addresses
// relative to _ram_base.
constexpr uint32_t kRamCanonical = 0x03000000u;

// printf into a string of whatever length the text takes.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string hex(uint32_t v);  // "0x%08Xu"

bool is_logical(Op op);
bool is_compare(Op op);
bool is_data_processing(Op op);
bool is_load_single(Op op);
bool is_multiply(Op op);

// A cycle count: a constant plus run-time terms.
struct Cost {
  uint32_t c = 0;
  std::vector<std::string> terms;
};
std::string render(const Cost& k);

// The text being written. put() writes a line as given after the current
// indentation; stmt() writes a statement one level deeper (four blanks a level).
struct Text {
  std::string out;
  int indent = 0;

  void put(const std::string& s);
  void stmt(const std::string& s);
};

// The emission context: the function being lowered and what its frame decides
// for every instruction in it. Each frame is one subclass in frame_*.cpp (a function
// of a generated unit; a native-RAM window, code copied to guest RAM and found at run
// time; an overlay body compiled apart, every transfer through dispatch); none changes
// while an instruction is lowered.
class Frame {
 public:
  Frame(const CodegenContext& options, bool thumb, CodeImage image, uint32_t entry, uint32_t end);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  virtual ~Frame() = default;

  const CodegenContext& options() const { return options_; }
  // The name of a known function the code calls or jumps to by name (options().named told).
  std::string callee_name(uint32_t entry, bool thumb) const;
  bool thumb() const { return thumb_; }
  uint32_t width() const { return width_; }
  uint32_t entry() const { return entry_; }
  uint32_t end() const { return end_; }
  // The range being lowered; local branches stay inside it.
  uint32_t range_start() const { return range_start_; }
  uint32_t range_end() const { return range_end_; }

  const CodeImage& image() const { return image_; }
  bool decode(uint32_t pc, DecodedInsn& d) const;

  // Guest address expression of a canonical address, and of its word.
  virtual std::string address(uint32_t canonical) const { return hex(canonical); }
  virtual std::string word_address(uint32_t canonical) const { return hex(canonical & ~3u); }
  // Wait of the code fetch after the instruction at pc, and the refill of a
  // branch to a target known when generating.
  virtual void add_fetch_wait(Cost& k, uint32_t pc, bool seq) const;
  virtual void add_static_refill(Cost& k, uint32_t target, bool thumb) const;
  // The instruction at pc is charged the game-pak prefetch adjustment.
  virtual bool prefetch_region(uint32_t pc) const;
  // A tick polls for a yield (TS_STEP); otherwise every instruction starts
  // with its poll (TS_INSN).
  virtual bool ticks_poll() const { return false; }
  // A generated function of the same image is entered at (t, thumb), called by name.
  virtual bool known(uint32_t, bool) const { return false; }
  // The branch at pc to t is the function's entry branching to itself.
  virtual bool own_entry(uint32_t pc, uint32_t t) const { return t == range_start_ && pc == range_start_; }
  // The backward branch at pc to t closes a loop that may be idle.
  virtual bool idle_candidate(uint32_t pc, uint32_t t) const;
  // The BX d leaves through the return address the function was called with.
  virtual bool bx_returns(const DecodedInsn& d) const;
  // The callee of the call at pc when it never comes back, else null.
  virtual const uint32_t* noreturn_callee(uint32_t) const { return nullptr; }
  // A PC-relative transfer with an immediate offset has a constant address.
  virtual bool folds_pc_relative() const { return true; }
  // The ARM immediate of d is read from guest memory at run time.
  virtual bool live_immediate(const DecodedInsn&) const { return false; }

  // t is a slot of the range that a branch at pc stays inside the function for.
  bool inner_target(uint32_t pc, uint32_t t) const;
  // The tail transfer of a branch to t: a jump to an entry lowered in the same function,
  // a direct call of a known entry, else a dispatch.
  std::string tail_to(uint32_t t) const;
  // The statement that leaves the range at its end, next, by fall-through.
  virtual std::string fall_into(uint32_t next) const;
  // The statement after a call that came back at next, whose cycles it ticked.
  virtual std::string call_returned(uint32_t next) const { return "TS_CALLED(" + address(next) + ");"; }

 protected:
  void set_range(uint32_t start, uint32_t end) {
    range_start_ = start;
    range_end_ = end;
  }
  // The slot at pc: its comment and label, what the frame puts first, then the
  // per-instruction sequence; true when it always leaves.
  bool slot(Text& t, uint32_t pc) const;
  // Between a slot's label and its instruction: the unit frame's fast copy of
  // a run, the RAM window's guard.
  virtual void before_instruction(Text&, uint32_t) const {}
  // The slot at pc lies in a fast run (unit frame).
  virtual bool in_fast_run(uint32_t) const { return false; }
  // The resume switch of the slots after the first of [entry, resume_end()), and of the
  // hosted parts (their entries afresh), when there are any.
  void resume_switch(Text& t) const;
  virtual uint32_t resume_end() const { return end_; }
  // Parts [start, end) of functions that run this body: a resume at start enters the part
  // afresh (its P_ label), one after it resumes its slot.
  virtual std::vector<std::pair<uint32_t, uint32_t>> hosted_parts() const { return {}; }
  // The jump to an entry at t lowered in the same function, or empty.
  virtual std::string local_entry(uint32_t) const { return {}; }
  // The range [start, end) slot by slot, then the fall-through to end unless
  // the last slot always leaves.
  void lower_range(Text& t, uint32_t start, uint32_t end) const;

 private:
  const CodegenContext& options_;
  const bool thumb_;
  const uint32_t width_;
  const CodeImage image_;
  const uint32_t entry_;
  const uint32_t end_;
  uint32_t range_start_;
  uint32_t range_end_;
};

// The statement that writes a fast copy's flag locals back to the CPU state.
inline constexpr const char* kFlagsOut = "TS_FLAGS_OUT()";

// A fast copy as its plan has it at the instruction being lowered (frame_unit.cpp):
// what the instructions before it did. The lowering reads it and changes nothing.
struct FastCopy {
  uint32_t run_start = 0;
  uint32_t last_read = 0;    // the instruction of the last read so far, or 0
  uint32_t turn_read = 0;    // a looping copy: the last read of a whole turn, or 0
  uint32_t stores = 0;       // the stores so far (counted as side effects where the copy is left)
  bool flags = false;        // the copy keeps the flags in locals (TS_FLAGS_IN)
  bool flags_dirty = false;  // an instruction so far set flags in them
  bool loops = false;        // the run's branch turns back into the copy (F_)
  uint32_t turn_memos = 0;   // a looping copy: its prefetch corrections so far (_pm0, _pm1, ...)
  uint32_t deferred = 0;     // the instruction whose subtraction flags stand deferred (TS_FLAGS_DEFER_SUB), or 0
  std::string done;          // the own cycles of the instructions before this one, or empty
  // A block load of PC after the run: its tick carries the run's cycles (TS_RUN_HANDOFF).
  bool handoff = false;
  // A copy that does not loop: where an access leaves it, the rest of the leave is one
  // block at the copy's end (Q_), which goes on at the instruction in _xpc; each leaving
  // instruction is added here.
  std::vector<uint32_t>* exits = nullptr;

  // What the copy's last read so far leaves on the bus, set where the copy is
  // left rather than at every read.
  void read_state(const Frame& f, Text& t) const;
  // The stores so far counted as side effects.
  void count_stores(Text& t) const;
  // The status word back to the CPU state where the copy is left.
  void write_back(Text& t) const;
};

// Cost of an instruction that runs, and of one whose condition fails.
Cost executed_cost(const Frame& f, const DecodedInsn& d);
Cost not_executed_cost(const Frame& f, uint32_t pc);

// The per-instruction sequence of the slot at pc holding d (ok: decoded): poll, cycle local,
// condition, effect and close. in_run: the slot lies in a fast run of the
// unit frame, whose close polls through the unit's out-of-line copy.
bool lower_instruction(const Frame& f, Text& t, uint32_t pc, const DecodedInsn& d, bool ok, bool in_run);

// The effect of one instruction, in its per-instruction form or in a fast copy.
class InsnLowering {
 public:
  // fast: the fast copy it is written into, or null; dead_flags: that copy
  // leaves out the flags the instruction sets (a later one writes them first).
  InsnLowering(const Frame& f, Text& t, const DecodedInsn& d, const FastCopy* fast = nullptr, bool dead_flags = false);

  // Writes the effect; true when it always leaves the function.
  bool effect();

 private:
  // lower_alu.cpp
  bool data_processing();
  void operand2(bool need_sc);
  // lower_multiply.cpp
  void multiply();
  // lower_memory.cpp
  bool single_transfer();
  void swap();
  std::string read_call(unsigned w, const std::string& ptr, const std::string& addr) const;
  std::string write_call(unsigned w, const std::string& ptr, const std::string& addr, const std::string& v) const;
  void fast_check(const std::string& decl);
  // The game-pak prefetch correction of an access of the given cycles at addr; in a
  // looping copy with a memo of its own (_pmK), which the copy keeps while it turns.
  void prefetch(const std::string& cycles, const std::string& addr);
  void store_trace(const std::string& addr, const std::string& value, unsigned size);
  // lower_block_transfer.cpp
  bool block_transfer();
  // lower_branch.cpp
  bool branch();
  bool jump(uint32_t t, const char* refill);
  bool arm_call();
  bool thumb_call();
  bool bx();
  void call_check(const std::string& ret);
  // lower_psr.cpp
  void status_transfer();

  // The carry flag as read, and the setter of flags named op with its arguments: on the
  // CPU state, or in a fast copy on its local status word.
  std::string carry_in() const;
  void write_flag_setter(const char* op, const std::string& args);

  // PC = value (already aligned), its refill in the current state, the tick.
  void write_pc(const std::string& value);
  // In a privileged mode: CPSR from the SPSR and PC = value (unaligned), then the tick; leaves.
  void exception_return(const std::string& value);
  std::string reg(unsigned n, uint32_t pc_read) const;  // PC reads as pc_read
  std::string mode_test() const;
  void stmt(const std::string& s) { t_.stmt(s); }
  std::string a(uint32_t canonical) const { return f_.address(canonical); }

  const Frame& f_;
  Text& t_;
  const DecodedInsn& d_;
  const uint32_t pc_;
  const bool thumb_;
  const FastCopy* const fast_;
  const bool skip_flags_;
  const bool live_;
};

// Immediate shift of variable v; the carry-out goes to *carry when asked. c_in is the
// carry flag as the code reads it.
std::string imm_shift(const std::string& v, uint8_t shift, uint32_t n, std::string* carry,
                      const std::string& c_in = "cpsr_c()");

// The address of the PC-based immediate transfer m at pc.
uint32_t pc_relative_address(uint32_t pc, bool thumb, const MemAddressing& m);

// The three frames.
std::string lower_unit_function(const CodegenContext& options, const FunctionSpec& fn);
std::string lower_ram_window(const CodegenContext& options, const RamWindowSpec& window);
std::string lower_overlay_body(const CodegenContext& options, const OverlayFunctionSpec& fn);

}  // namespace armv4t::lowering
