/*
 * Turns environment variables into developer tools that work on the machine's memory and on frame
 * timing. Cheat text is resolved once into host pointers, so applying the patches is a plain byte
 * copy. The write watch compares live memory with shadow copies on each tick and logs the
 * differences. The frame profile gathers timings in a ring after start(), and dump() turns them
 * into CSV; the MMIO dump copies out a capture held by the machine code. Patches and watch ranges
 * hold raw pointers into the bus, so the bus has to outlive them.
 */
#include "session/dev_switches.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "machine/gba_bus.h"
#include "machine/gba_io.h"

namespace tessel {
namespace {

constexpr uint64_t kEwramBase = 0x02000000u;
constexpr uint64_t kIwramBase = 0x03000000u;

// [base, base + size) holds `bytes` bytes at address without wrapping.
bool fits(uint64_t address, uint32_t bytes, uint64_t base, uint64_t size) {
  // The lower bound is tested first so that address - base can't wrap. In a region of 0x40000
  // bytes, a 4-byte value at offset 0x3FFFC fits and one at 0x3FFFD does not.
  return address >= base && address - base <= size - bytes;
}

// On failure out keeps its old value, so a caller's default survives. Base 0 lets the prefix
// choose the radix: 0x10 is 16, 010 is 8 and 10 is ten.
bool parse_u32_env(const char* name, uint32_t& out) {
  const char* v = std::getenv(name);
  // strtoull accepts a minus sign and wraps the result, so a leading one is refused here.
  if (v == nullptr || v[0] == '\0' || v[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 0);
  if (errno != 0 || end == v || *end != '\0' || n > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

// Fractions are cut off: 1,999 ns gives 1. A negative span gives 0, and one beyond about 71
// minutes stays at 0xFFFFFFFF instead of wrapping.
uint32_t micros(FramePhaseProfile::Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000;
  if (us <= 0) return 0;
  return us > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

}  // namespace

std::vector<CheatPatch> parse_cheats(const std::string& text, gba::GbaBus& bus) {
  std::vector<CheatPatch> patches;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    // After the last entry this is one past text.size(), which ends the loop.
    at = end + 1;
    if (entry.empty()) continue;
    unsigned long address = 0, width = 0, value = 0;
    // "02000010:16:1234" passes with address 0x02000010, width 16 and value 0x1234, and becomes a
    // 2-byte patch at bus.ewram + 0x10.
    if (std::sscanf(entry.c_str(), "%lx:%lu:%lx", &address, &width, &value) != 3 ||
        (width != 8 && width != 16 && width != 32)) {
      std::fprintf(stderr, "[tessel:runtime] invalid cheat ignored: %s\n", entry.c_str());
      continue;
    }
    const uint32_t bytes = static_cast<uint32_t>(width / 8);
    CheatPatch p;
    p.bytes = bytes;
    p.value = static_cast<uint32_t>(value);
    if (fits(address, bytes, kEwramBase, sizeof bus.ewram)) {
      p.host = bus.ewram + (address - kEwramBase);
    } else if (fits(address, bytes, kIwramBase, sizeof bus.iwram)) {
      p.host = bus.iwram + (address - kIwramBase);
    } else {
      std::fprintf(stderr, "[tessel:runtime] cheat outside RAM ignored: %s\n", entry.c_str());
      continue;
    }
    patches.push_back(p);
  }
  std::fprintf(stderr, "[tessel:runtime] cheats=ENABLED count=%zu (validation only)\n", patches.size());
  std::fflush(stderr);
  return patches;
}

std::vector<CheatPatch> cheats_from_env(gba::GbaBus& bus) {
  const char* v = std::getenv("TESSEL_CHEATS");
  if (v == nullptr || v[0] == '\0') return {};
  return parse_cheats(v, bus);
}

void apply_cheats(const std::vector<CheatPatch>& patches) {
  for (const CheatPatch& p : patches) {
    // Storing single bytes needs no alignment, and with at most 4 bytes the shift stays at 24 or
    // less. Bits beyond the width are dropped: 0x12345 at 16 bits writes 0x45, then 0x23.
    for (uint32_t i = 0; i < p.bytes; ++i) p.host[i] = static_cast<uint8_t>(p.value >> (8 * i));
  }
}

WramWatch::~WramWatch() {
  if (file != nullptr) std::fclose(file);
}

void wram_watch_add(WramWatch& watch, uint32_t base, const uint8_t* live, uint64_t length) {
  // Both window ends are inclusive. The sum is taken in 64 bits so that a range ending at the top
  // of the 32-bit space doesn't wrap to 0 and get dropped.
  if (length == 0 || watch.hi < base || uint64_t{watch.lo} >= uint64_t{base} + length) return;
  WramWatch::Range r;
  r.base = base;
  r.live = live;
  r.length = length;
  r.shadow.assign(length, 0);
  watch.ranges.push_back(std::move(r));
}

void wram_watch_tick(WramWatch& watch) {
  if (watch.file == nullptr) return;
  for (WramWatch::Range& r : watch.ranges) {
    for (uint64_t i = 0; i < r.length; ++i) {
      const uint8_t now = r.live[i];
      // Only the state at tick time is compared, so a byte that changes and returns to its old
      // value between two ticks leaves no line.
      if (now == r.shadow[i]) continue;
      const uint64_t address = uint64_t{r.base} + i;
      if (watch.primed && address >= watch.lo && address <= watch.hi) {
        std::fprintf(watch.file, "{\"f\":%llu,\"adr\":\"0x%08x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}\n",
                     static_cast<unsigned long long>(watch.ticks), static_cast<unsigned>(address),
                     unsigned{r.shadow[i]}, unsigned{now});
      }
      // The shadow follows the byte even when no line was printed, either because the watch isn't
      // primed or because the address lies outside the window of a partly overlapping range.
      r.shadow[i] = now;
    }
  }
  watch.primed = true;
  ++watch.ticks;
  std::fflush(watch.file);
}

bool wram_watch_setup(WramWatch& watch, const gba::GbaBus& bus) {
  const char* v = std::getenv("TESSEL_WRAM_TRACE");
  if (v == nullptr) return false;
  const char* path = v[0] != '\0' ? v : "tessel_trace.jsonl";
  watch.file = std::fopen(path, "w");
  if (watch.file == nullptr) return false;
  // The bounds have to be read before the ranges are added, since wram_watch_add drops ranges by
  // them. A missing or malformed bound leaves the default, which is the whole address space.
  parse_u32_env("TESSEL_WRAM_TRACE_LO", watch.lo);
  parse_u32_env("TESSEL_WRAM_TRACE_HI", watch.hi);
  wram_watch_add(watch, 0x02000000u, bus.ewram, sizeof bus.ewram);
  wram_watch_add(watch, 0x03000000u, bus.iwram, sizeof bus.iwram);
  wram_watch_add(watch, 0x04000000u, bus.io.regs, sizeof bus.io.regs);
  wram_watch_add(watch, 0x05000000u, bus.palette, sizeof bus.palette);
  wram_watch_add(watch, 0x06000000u, bus.vram, sizeof bus.vram);
  wram_watch_add(watch, 0x07000000u, bus.oam, sizeof bus.oam);
  return true;
}

void FramePhaseProfile::setup_from_env() {
  const char* v = std::getenv("TESSEL_FRAME_PHASE");
  if (v != nullptr && v[0] != '\0') start(v);
}

void FramePhaseProfile::start(const std::string& path) {
  path_ = path;
  ring_.assign(kRing, FramePhaseRecord{});
  count_ = 0;
}

void FramePhaseProfile::record(uint64_t frame, const Clock::time_point (&t)[6]) {
  // While profiling is off the ring has no elements, so indexing it below would be out of bounds.
  if (path_.empty()) return;
  FramePhaseRecord& r = ring_[count_ % kRing];
  r.frame = frame;
  // Guest time is the gap between the previous frame's t[5] and this t[0]. The first record has no
  // previous end, so it gets 0.
  r.guest_us = count_ == 0 ? 0 : micros(t[0] - prev_end_);
  r.render_us = micros(t[1] - t[0]);
  r.present_us = micros(t[2] - t[1]);
  r.audio_us = micros(t[3] - t[2]);
  r.pump_us = micros(t[4] - t[3]);
  r.pacer_us = micros(t[5] - t[4]);
  r.compile_us = 0;
  prev_end_ = t[5];
  ++count_;
}

uint64_t FramePhaseProfile::dump() {
  if (path_.empty() || count_ == 0) return 0;
  std::FILE* f = std::fopen(path_.c_str(), "w");
  if (f == nullptr) return 0;
  std::fputs("frame,guest_us,render_us,present_us,audio_us,pump_us,pacer_us,compile_us\n", f);
  const uint64_t rows = count_ < kRing ? count_ : kRing;
  // count_ keeps growing and only the index wraps. With 20,000 records, rows is 16,384 and i
  // starts at 3,616, the slot right after the newest record at 19,999 % 16,384 = 3,615.
  for (uint64_t i = count_ - rows; i < count_; ++i) {
    const FramePhaseRecord& r = ring_[i % kRing];
    std::fprintf(f, "%llu,%u,%u,%u,%u,%u,%u,%u\n", static_cast<unsigned long long>(r.frame), r.guest_us,
                 r.render_us, r.present_us, r.audio_us, r.pump_us, r.pacer_us, r.compile_us);
  }
  std::fclose(f);
  std::fprintf(stderr, "[frame-phase] dumped %llu frames -> %s\n", static_cast<unsigned long long>(rows),
               path_.c_str());
  std::fflush(stderr);
  return rows;
}

uint64_t write_mmio_dump(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return 0;
  std::fputs("idx,cycle,pc,addr,value,size\n", f);
  const uint64_t total = gba::mmio_capture_total();
  const uint64_t oldest = gba::mmio_capture_oldest();
  uint64_t rows = 0;
  uint64_t next = oldest;
  gba::MmioCaptureEntry chunk[1024];
  while (next < total) {
    uint64_t first = next;
    const uint64_t n = gba::mmio_capture_read(next, 1024, chunk, &first);
    // Without this exit, a read that returns nothing would leave next unchanged and the loop would
    // not end.
    if (n == 0) break;
    for (uint64_t i = 0; i < n; ++i) {
      const gba::MmioCaptureEntry& e = chunk[i];
      // Row numbers follow first, the index reported by the read, and not the index that was asked
      // for.
      std::fprintf(f, "%llu,%llu,0x%08x,0x%08x,0x%x,%u\n", static_cast<unsigned long long>(first + i),
                   static_cast<unsigned long long>(e.cycle), e.pc, e.address, e.value, e.size);
    }
    rows += n;
    next = first + n;
  }
  std::fclose(f);
  std::fprintf(stderr, "[mmio-dump] wrote %llu..%llu -> %s\n", static_cast<unsigned long long>(oldest),
               static_cast<unsigned long long>(total), path.c_str());
  std::fflush(stderr);
  return rows;
}

uint64_t mmio_dump_from_env() {
  const char* v = std::getenv("TESSEL_MMIO_DUMP");
  if (v == nullptr || v[0] == '\0') return 0;
  return write_mmio_dump(v);
}

}  // namespace tessel
