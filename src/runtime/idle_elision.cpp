// Skips whole iterations of wait loops that change nothing until the next device event.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "machine/gba_ppu.h"
#include "machine/state_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_poll.h"

namespace {

// What one loop looked like on its last arrival at the back edge. A later arrival that matches it,
// apart from the clock, shows that the iteration in between changed nothing the record can see.
struct IdleSiteRecord {
  // R0 to R14 only; R15 is not part of the comparison.
  uint32_t registers[15];
  uint32_t cpsr;
  uint32_t prefetch_head;
  uint64_t cycles;
  uint64_t side_effects;
  // Cycles one unchanged iteration took; meaningful only while delta_valid is set.
  uint64_t delta;
  int32_t repeats;
  uint8_t delta_valid;
  uint8_t valid;
};

// Writes the record field by field, so the padding bytes inside the struct never reach the output.
void describe_state_value(tessel::StateOut& out, const IdleSiteRecord& r) {
  out.bytes(r.registers, sizeof r.registers);
  out.text(" ");
  for (const uint64_t v : {uint64_t{r.cpsr}, uint64_t{r.prefetch_head}, r.cycles, r.side_effects, r.delta,
                           static_cast<uint64_t>(static_cast<int64_t>(r.repeats)), uint64_t{r.delta_valid},
                           uint64_t{r.valid}}) {
    out.number(v);
    out.text(" ");
  }
}

// Constructed before the exit report is registered, so destroyed after it runs.
std::unordered_map<uint32_t, IdleSiteRecord> g_runtime_idle_sites;
TESSEL_STATE_OBJECT(g_runtime_idle_sites);

std::unordered_map<uint32_t, IdleSiteRecord>& sites() { return g_runtime_idle_sites; }

// Only the exact string "0" switches the feature off; an unset or empty variable, or "00", leaves
// it on.
bool off_only_when_zero(const char* name) {
  const char* v = std::getenv(name);
  return !(v != nullptr && v[0] == '0' && v[1] == '\0');
}

bool vcount_spin_switch() {
  static const bool on = off_only_when_zero("TESSEL_VCOUNT_SPIN_ELISION");
  TESSEL_PROCESS_LIFETIME(on, "environment switch, read once and cached for the process");
  return on;
}

void idle_exit_report() {
  if (g_runtime_idle_cycles == 0) return;
  std::fprintf(stderr, "[idle] elided %llu loop iterations (%llu cycles) over %llu skip ops across %zu site(s)\n",
               static_cast<unsigned long long>(g_runtime_idle_iterations),
               static_cast<unsigned long long>(g_runtime_idle_cycles),
               static_cast<unsigned long long>(g_runtime_idle_skips), sites().size());
}

uint8_t read_idle_switch() {
  const bool on = off_only_when_zero("TESSEL_IDLE_ELISION");
  if (on) std::atexit(idle_exit_report);
  return on ? 1 : 0;
}

// Cycles from now to the picture unit's next hblank start or line end; the
// unit itself lags by the pending cycles.
int64_t picture_boundary_distance() {
  // Without a picture unit the distance is 0, which fails the limit > 0 test below, so a VCOUNT
  // spin is then not skipped.
  if (g_runtime_ppu == nullptr) return 0;
  return static_cast<int64_t>(g_runtime_ppu->cycles_to_event()) - static_cast<int64_t>(g_runtime_pending_cycles);
}

}  // namespace

extern "C" {

uint8_t g_runtime_idle_elision = read_idle_switch();
TESSEL_PROCESS_LIFETIME(g_runtime_idle_elision, "TESSEL_IDLE_ELISION, read once at start-up");
uint64_t g_runtime_idle_iterations = 0;
uint64_t g_runtime_idle_cycles = 0;
uint64_t g_runtime_idle_skips = 0;
uint64_t g_runtime_vcount_spin_elisions = 0;
TESSEL_STATE(g_runtime_idle_iterations);
TESSEL_STATE(g_runtime_idle_cycles);
TESSEL_STATE(g_runtime_idle_skips);
TESSEL_STATE(g_runtime_vcount_spin_elisions);

// A skip needs three matching arrivals in a row. With arrivals at cycles 1000, 1012 and 1024, the
// first stores the state, the second stores a delta of 12, and the third finds 12 again and may
// skip. A different delta is stored as the new one to confirm.
void runtime_idle_backedge(uint32_t site) {
  if (!g_runtime_idle_elision || g_runtime_probe_mode != 0 || tessel::detail::irq_leaving()) return;
  const uint64_t now = g_runtime_cycles;
  const uint64_t side = g_runtime_side_effect_count;
  IdleSiteRecord& rec = sites().try_emplace(site, IdleSiteRecord{}).first->second;

  const RuntimeLastIo& io = g_runtime_last_io;
  // True when the last I/O access came from this site and covered 0x04000006. A word read at
  // 0x04000004 counts (4 + 4 > 6), a halfword read there does not (4 + 2 = 6).
  const bool spin = vcount_spin_switch() && io.pc == site && io.addr <= 0x04000006u && io.width != 0 &&
                    uint64_t{io.addr} + io.width > 0x04000006u;

  bool same = false;
  bool quiet = false;
  uint64_t delta = 0;
  if (rec.valid) {
    same = rec.cpsr == g_cpu.cpsr && rec.prefetch_head == g_runtime_waits.prefetch_head &&
           std::memcmp(rec.registers, g_cpu.R, sizeof(rec.registers)) == 0;
    // The loop's own VCOUNT read is the one side effect allowed, together with
    // the catch-up that read caused (a read with cycles pending always causes one).
    quiet = side == rec.side_effects ||
            (spin && side == rec.side_effects + std::max<uint32_t>(1, tessel::detail::g_accounting.last_io_side_effects));
    delta = now - rec.cycles;
  }

  // A zero delta must not get through, as it is the divisor below.
  if (same && quiet && delta != 0) {
    if (rec.delta_valid && rec.delta == delta) {
      ++rec.repeats;
      // A VCOUNT spin sees every picture unit boundary (DISPSTAT and VCOUNT
      // change there), also those the scheduler does not stop at.
      const int64_t limit = spin ? std::min(g_runtime_event_countdown, picture_boundary_distance())
                                 : g_runtime_event_countdown;
      // The sign is tested before the cast, because a negative limit would turn into a huge
      // unsigned one.
      if (rec.delta != 0 && limit > 0 && static_cast<uint64_t>(limit) > delta) {
        // Subtracting 1 keeps the skip short of the event, which real execution then reaches. With
        // limit 100 and delta 12, k is 8 and 96 cycles are skipped, leaving 4; with limit 96, k is
        // 7 and 12 remain.
        const uint64_t k = (static_cast<uint64_t>(limit) - 1) / delta;
        if (k >= 1) {
          const uint64_t skip = k * delta;
          g_runtime_idle_iterations += k;
          ++g_runtime_idle_skips;
          // The clock, the pending cycles and the countdown must move by the same amount, or
          // devices would lose step with the CPU.
          g_runtime_cycles += skip;
          g_runtime_pending_cycles += skip;
          g_runtime_idle_cycles += skip;
          g_runtime_event_countdown -= static_cast<int64_t>(skip);
          if (spin) ++g_runtime_vcount_spin_elisions;
        }
      }
    } else {
      rec.delta = delta;
      rec.delta_valid = 1;
      rec.repeats = 0;
    }
  } else {
    // Any visible change discards the measured delta, so it has to be measured and confirmed
    // afresh.
    rec.delta_valid = 0;
    rec.repeats = 0;
  }

  std::memcpy(rec.registers, g_cpu.R, sizeof(rec.registers));
  rec.cpsr = g_cpu.cpsr;
  rec.prefetch_head = g_runtime_waits.prefetch_head;
  // Read after the skip, unlike now, so the next delta covers one real iteration and not the
  // skipped cycles.
  rec.cycles = g_runtime_cycles;
  rec.side_effects = g_runtime_side_effect_count;
  rec.valid = 1;
}

size_t runtime_idle_site_count(void) { return sites().size(); }
// Drops the loop histories but keeps the running totals; the exit report then counts only sites
// seen since.
void runtime_idle_reset_sites(void) { sites().clear(); }

}  // extern "C"
