// Developer switches of a session: RAM cheats, the guest-memory write watch,
// the frame-phase profile and the MMIO capture CSV. Each is read from its
// environment variable once at start-up; the per-frame parts never allocate.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace gba {
class GbaBus;
}

namespace tessel {

struct CheatPatch {
  uint8_t* host = nullptr;  // into EWRAM or IWRAM
  uint32_t bytes = 0;       // 1, 2 or 4
  uint32_t value = 0;
};

// Parses "addr:width:value;..." (hex, decimal bits, hex), printing each
// rejection and the closing "cheats=ENABLED count=..." line on stderr.
std::vector<CheatPatch> parse_cheats(const std::string& text, gba::GbaBus& bus);
// TESSEL_CHEATS when set and non-empty; otherwise no patches and no lines.
std::vector<CheatPatch> cheats_from_env(gba::GbaBus& bus);
// Frame start: each value's bytes, least significant first.
void apply_cheats(const std::vector<CheatPatch>& patches);

// Byte-level write watch over guest memory ranges, one JSON line per change.
struct WramWatch {
  struct Range {
    uint32_t base = 0;
    const uint8_t* live = nullptr;
    uint64_t length = 0;
    std::vector<uint8_t> shadow;
  };

  WramWatch() = default;
  ~WramWatch();
  WramWatch(const WramWatch&) = delete;
  WramWatch& operator=(const WramWatch&) = delete;

  std::FILE* file = nullptr;
  uint32_t lo = 0;
  uint32_t hi = 0xFFFFFFFFu;
  std::vector<Range> ranges;
  bool primed = false;
  uint64_t ticks = 0;
};

// Keeps the range only when it overlaps [lo, hi].
void wram_watch_add(WramWatch& watch, uint32_t base, const uint8_t* live, uint64_t length);
// After each vblank while the file is open; the first tick only fills the shadows.
void wram_watch_tick(WramWatch& watch);
// TESSEL_WRAM_TRACE ("tessel_trace.jsonl" when empty) with TESSEL_WRAM_TRACE_LO
// and _HI; the six guest ranges of the machine. False when the watch is off.
bool wram_watch_setup(WramWatch& watch, const gba::GbaBus& bus);

struct FramePhaseRecord {
  uint64_t frame = 0;
  uint32_t guest_us = 0, render_us = 0, present_us = 0, audio_us = 0, pump_us = 0, pacer_us = 0, compile_us = 0;
};

// Where each windowed frame's time goes; a ring of the newest 16,384 records.
class FramePhaseProfile {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kRing = 16384;

  // TESSEL_FRAME_PHASE names the CSV and turns profiling on.
  void setup_from_env();
  void start(const std::string& path);
  bool enabled() const { return !path_.empty(); }

  // t[0] before the render decision ... t[5] after the pacer.
  void record(uint64_t frame, const Clock::time_point (&t)[6]);
  uint64_t count() const { return count_; }
  // Shutdown: the CSV, oldest first, and the "[frame-phase]" line. Returns
  // the rows written (0 when off, empty or the file cannot be opened).
  uint64_t dump();

 private:
  std::string path_;
  std::vector<FramePhaseRecord> ring_;
  uint64_t count_ = 0;
  Clock::time_point prev_end_{};
};

// TESSEL_MMIO_DUMP at shutdown: every retained MMIO capture entry as CSV.
// Returns the rows written.
uint64_t write_mmio_dump(const std::string& path);
uint64_t mmio_dump_from_env();

}  // namespace tessel
