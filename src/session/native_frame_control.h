// The frame-control bundle handed to a product's native_main, and the "NCF2"
// native frame snapshot behind its save and load members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "machine/snapshot_io.h"
#include "session/frame_loop.h"
#include "session/snapshot_container.h"

namespace gba {
class GbaBus;
class GbaPpu;
class Machine;
}  // namespace gba

namespace tessel {

class ModStateRegistry;
struct Session;

// Filled by the session before native_main runs; valid until it returns.
class NativeFrameControl {
 public:
  using AudioBlock = tessel::AudioBlock;

  // Runs guest steps with keyinput (low ten bits, active low) until a new
  // vblank starts; false when none started within the step limit.
  std::function<bool(uint16_t keyinput)> run_frame;
  // Writes an NCF2 snapshot into out (replacing it); out is unchanged on failure.
  std::function<bool(std::vector<uint8_t>& out, std::string& error)> save_state;
  // Loads an NCF2 snapshot, read in place; a refused one changes nothing.
  std::function<bool(std::span<const uint8_t> in, std::string& error)> load_state;
  // Empties out, then moves in the audio produced since the last drain.
  std::function<void(std::vector<AudioBlock>& out)> drain_audio;
  // RGB24 of the last completed frame (view size); zeros before the first.
  std::function<const uint8_t*()> frame_pixels;
  std::function<uint64_t()> frame_count;
  // Pins the cartridge clock to epoch seconds.
  std::function<void(int64_t epoch)> set_rtc_epoch;
};

inline constexpr size_t kNativeSnapshotMinBytes = 100;
inline constexpr size_t kNativeSnapshotMaxBytes = 0x1000000;

// The CRC-32 of an NCF2 snapshot's bytes, the value gba::crc32 gives over all
// of them. The two frame surfaces end the device payload and are alike once a
// frame has ended; the second is then joined on without being read again.
uint32_t native_snapshot_crc32(std::span<const uint8_t> snapshot);

// One per session. Saves and loads work on reused buffers: after the first
// call of each, a save or load of a same-sized machine allocates nothing.
// Not copyable; the scratch machine is created by the first load.
class NativeSnapshotContext {
 public:
  NativeSnapshotContext(gba::GbaBus& bus, gba::GbaPpu& ppu, const std::string& rom_sha1,
                        ModStateRegistry& registry);
  ~NativeSnapshotContext();
  NativeSnapshotContext(const NativeSnapshotContext&) = delete;
  NativeSnapshotContext& operator=(const NativeSnapshotContext&) = delete;

  bool save(std::vector<uint8_t>& out, std::string& error);
  bool load(std::span<const uint8_t> in, std::string& error);

 private:
  gba::GbaBus& bus_;
  gba::GbaPpu& ppu_;
  ModStateRegistry& registry_;
  uint8_t rom_identity_[kRomIdentityBytes];
  std::unique_ptr<gba::Machine> scratch_;
  std::vector<uint8_t> staging_;
  std::vector<uint64_t> ledger_;
  std::unique_ptr<CpuContinuation> cpu_;
};

// The native frame driver mode of a session: builds the snapshot context and
// the bundle over the session's machine.
class NativeFrameSession {
 public:
  explicit NativeFrameSession(Session& session, ModStateRegistry* registry = nullptr);
  NativeFrameSession(const NativeFrameSession&) = delete;
  NativeFrameSession& operator=(const NativeFrameSession&) = delete;

  NativeFrameControl& control() { return control_; }
  NativeSnapshotContext& snapshots() { return snapshots_; }

  // Calls native_main with the bundle and returns its result; an exception
  // derived from std::exception is printed as "native frame driver: %s" and
  // gives 1.
  int run(int (*native_main)(NativeFrameControl&));

 private:
  const uint8_t* pixels();

  Session& session_;
  NativeSnapshotContext snapshots_;
  NativeFrameControl control_;
  std::vector<uint8_t> placeholder_;
};

}  // namespace tessel
