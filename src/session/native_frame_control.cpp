/*
 * Saves and restores a running machine as one byte block, and wraps that together with frame
 * stepping, audio and pixels in the callbacks a native main drives. A snapshot holds a header, the
 * CPU continuation, a device payload and a mod payload, the last two each behind a u32 length.
 * Saving builds it in staging_ and swaps it out at the end. Loading decodes and checks the parts
 * first, with cpu_ and a scratch machine as holding places, and only then changes the live
 * machine, CPU, mods and timing.
 */
#include "session/native_frame_control.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "base/byte_codec.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/rom_identification.h"
#include "machine/simulation_state.h"
#include "runtime/runtime.h"
#include "session/frame_loop.h"
#include "session/mod_state_registry.h"
#include "session/session_state.h"

namespace tessel {

namespace {

constexpr uint8_t kMagic[4] = {'N', 'C', 'F', '2'};
// Magic, ROM identity, five 64-bit timing counters (5 * 8 = 40 bytes) and the u32 CPU image size.
constexpr size_t kHeaderBytes = 4 + kRomIdentityBytes + 40 + 4;

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

}  // namespace

uint32_t native_snapshot_crc32(std::span<const uint8_t> snapshot) {
  constexpr size_t kSurface = gba::kStateSurfaceBytes;
  // Walks the layout the writer appends; any count that runs past the end
  // leaves the plain checksum.
  size_t at = kHeaderBytes + kCpuImageBytes;
  const size_t size = snapshot.size();
  // Steps over a u32 count and its entries. Testing at > size first keeps size - at from wrapping,
  // and dividing the room left avoids an overflowing product: with 10 bytes left after the count
  // and 4-byte entries, a count of 2 passes and 3 is refused.
  const auto skip_counted = [&](size_t entry_bytes) {
    if (at > size || size - at < 4) return false;
    const size_t count = base::load_le32(snapshot.data() + at);
    at += 4;
    if (count > (size - at) / entry_bytes) return false;
    at += count * entry_bytes;
    return true;
  };
  if (skip_counted(4) && skip_counted(8) && size - at >= 4) {
    const size_t device = base::load_le32(snapshot.data() + at);
    at += 4;
    if (device >= 2 * kSurface && device <= size - at) {
      // The first surface starts two surface lengths before the end of the device payload. The
      // shortcut does not read the second one for the checksum, so it holds only when the two
      // match byte for byte.
      const size_t back = at + device - 2 * kSurface;
      const uint8_t* p = snapshot.data();
      if (std::memcmp(p + back, p + back + kSurface, kSurface) == 0)
        return gba::crc32_with_repeat(p, size, back, kSurface);
    }
  }
  return gba::crc32(snapshot.data(), size);
}

NativeSnapshotContext::NativeSnapshotContext(gba::GbaBus& bus, gba::GbaPpu& ppu, const std::string& rom_sha1,
                                             ModStateRegistry& registry)
    : bus_(bus), ppu_(ppu), registry_(registry), cpu_(std::make_unique<CpuContinuation>()) {
  copy_rom_identity(rom_sha1.c_str(), rom_identity_);
}

NativeSnapshotContext::~NativeSnapshotContext() = default;

bool NativeSnapshotContext::save(std::vector<uint8_t>& out, std::string& error) {
  staging_.clear();
  snapshot_put_bytes(staging_, kMagic, sizeof kMagic);
  snapshot_put_bytes(staging_, rom_identity_, sizeof rom_identity_);
  // Room for the counters is reserved here and filled last, after the device and mod data. The
  // place is kept as an offset because the buffer may move while it grows.
  const size_t timing_at = staging_.size();
  staging_.resize(timing_at + 40);
  snapshot_put_u32(staging_, kCpuImageBytes);
  append_cpu_continuation(staging_, ledger_);

  const size_t device_at = staging_.size();
  snapshot_put_u32(staging_, 0);
  try {
    gba::save_simulation_state(bus_, ppu_, staging_);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // The length leaves out its own four bytes: with device_at at 200 and staging_ grown to 1204
  // bytes, it stores 1000.
  base::store_le32(staging_.data() + device_at, static_cast<uint32_t>(staging_.size() - device_at - 4));

  const size_t game_at = staging_.size();
  snapshot_put_u32(staging_, 0);
  if (!registry_.write_payload(staging_, &error)) return false;
  base::store_le32(staging_.data() + game_at, static_cast<uint32_t>(staging_.size() - game_at - 4));

  RuntimeTiming timing{};
  runtime_save_timing(&timing);
  const uint64_t counters[5] = {timing.cycles, timing.vblank_count, timing.last_presented_vblank,
                                timing.pending_cycles, static_cast<uint64_t>(timing.event_countdown)};
  for (int i = 0; i < 5; ++i) base::store_le64(staging_.data() + timing_at + 8 * i, counters[i]);
  // Swapping keeps both buffers' capacity in use, so a caller cycling a few
  // vectors allocates nothing once they have grown.
  out.swap(staging_);
  return true;
}

bool NativeSnapshotContext::load(std::span<const uint8_t> in, std::string& error) {
  // The lower bound also keeps the magic comparison below inside the input.
  if (in.size() < kNativeSnapshotMinBytes || in.size() > kNativeSnapshotMaxBytes) {
    return fail(error, "Invalid native frame snapshot size");
  }
  SnapshotReader r(in.data(), in.size());
  if (std::memcmp(r.cur, kMagic, sizeof kMagic) != 0) return fail(error, "Invalid native frame snapshot version");
  r.skip(sizeof kMagic);
  if (std::memcmp(r.cur, rom_identity_, sizeof rom_identity_) != 0) {
    return fail(error, "Native frame snapshot ROM mismatch");
  }
  r.skip(sizeof rom_identity_);
  RuntimeTiming timing{};
  timing.cycles = r.read_u64();
  timing.vblank_count = r.read_u64();
  timing.last_presented_vblank = r.read_u64();
  timing.pending_cycles = r.read_u64();
  timing.event_countdown = static_cast<int64_t>(r.read_u64());
  if (r.read_u32() != kCpuImageBytes) return fail(error, "Native CPU layout mismatch");
  // Decodes into cpu_ and not into the running CPU state, so a refusal further down has nothing to
  // undo.
  switch (decode_cpu_continuation(r, *cpu_)) {
    case CpuDecodeResult::ok: break;
    // A short image leaves the reader short, which the stack check reports.
    case CpuDecodeResult::bad_image:
    case CpuDecodeResult::bad_stack: return fail(error, "Invalid native return stack");
    case CpuDecodeResult::bad_ledger: return fail(error, "Invalid native SWI stack");
  }
  const uint32_t device_length = r.read_u32();
  if (!r.ok || r.remaining() < device_length) return fail(error, "Invalid native device payload");
  const std::span<const uint8_t> device(r.cur, device_length);
  r.skip(device_length);
  const uint32_t game_length = r.read_u32();
  if (!r.ok || r.remaining() < game_length) return fail(error, "Invalid native game payload");
  const uint8_t* game = r.cur;
  r.skip(game_length);
  if (r.remaining() != 0) return fail(error, "Trailing native frame payload");

  {
    // Preflight uses up this reader, so the later apply makes a fresh one over the same bytes.
    SnapshotReader mods(game, game_length);
    std::string why;
    if (!registry_.preflight(mods, &why)) {
      error = why;
      return false;
    }
  }
  if (!scratch_) scratch_ = std::make_unique<gba::Machine>();
  // The scratch machine decides whether the stream is canonical: the checks of
  // a load into it, without storing what only the live machine uses.
  if (!gba::check_simulation_state(scratch_->bus, scratch_->ppu, device)) {
    return fail(error, "Invalid canonical native device state");
  }
  // The stream is decoded and checked in full before anything is stored, so a
  // refused commit leaves the live machine as it was.
  if (!gba::load_simulation_state(bus_, ppu_, device)) return fail(error, "Native device commit failed");

  // Nothing from here on returns false: the machine already holds the new device state, so CPU,
  // mods and timing must follow in full.
  install_cpu_continuation(*cpu_, ledger_);
  SnapshotReader mods(game, game_length);
  std::string why;
  registry_.apply(mods, &why);  // aborts on a rejection after the preflight
  runtime_restore_timing(&timing);
  // Moves the read position up to the write position, so sound still queued at this point is not
  // drained as if it followed the load.
  bus_.apu.output.read = bus_.apu.output.write;
  return true;
}

NativeFrameSession::NativeFrameSession(Session& session, ModStateRegistry* registry)
    : session_(session),
      snapshots_(session.machine->bus, session.machine->ppu, session.rom_sha1,
                 registry != nullptr ? *registry : mod_state_registry()) {
  // The callbacks capture this pointer or the NativeFrameSession itself, so the bundle works only
  // while both objects stay alive and in place.
  Session* s = &session;
  control_.run_frame = [s](uint16_t keyinput) {
    // Bits above the ten keys are cleared: 0xFFFE becomes 0x3FE.
    s->machine->bus.io.set_keys(static_cast<uint16_t>(keyinput & 0x3FF));
    if (!run_until_vblank(*s)) return false;
    wram_watch_tick(s->wram_watch);
    return true;
  };
  control_.save_state = [this](std::vector<uint8_t>& out, std::string& error) {
    return snapshots_.save(out, error);
  };
  control_.load_state = [this, s](std::span<const uint8_t> in, std::string& error) {
    if (!snapshots_.load(in, error)) return false;
    // The load may have changed the PPU's frame counter, so the session's mark is taken again from
    // it; a refused load leaves the mark alone.
    s->frame_mark = s->machine->ppu.frame_counter();
    return true;
  };
  control_.drain_audio = [s](std::vector<NativeFrameControl::AudioBlock>& out) { drain_audio_blocks(*s, out); };
  control_.frame_pixels = [this]() { return pixels(); };
  control_.frame_count = []() { return g_runtime_vblank_count; };
  control_.set_rtc_epoch = [s](int64_t epoch) { s->machine->bus.rtc.set_epoch(epoch, 0); };
}

const uint8_t* NativeFrameSession::pixels() {
  const gba::GbaPpu& ppu = session_.machine->ppu;
  if (ppu.frame_ready() || ppu.frame_counter() > 0) return ppu.front_surface();
  // Before the first completed frame: zeros of the current view's size.
  const size_t bytes = size_t{ppu.view_width()} * ppu.view_height() * 3;
  // Refilled only when the view size has changed; a 240 by 160 view takes 240 * 160 * 3 = 115200
  // bytes. A pointer returned earlier may go stale at that moment.
  if (placeholder_.size() != bytes) placeholder_.assign(bytes, 0);
  return placeholder_.data();
}

int NativeFrameSession::run(int (*native_main)(NativeFrameControl&)) {
  if (native_main == nullptr) return 1;
  try {
    return native_main(control_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "native frame driver: %s\n", e.what());
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace tessel
