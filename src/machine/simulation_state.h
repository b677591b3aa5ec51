// The machine-state stream: everything of a GbaBus and its GbaPpu that decides
// how the machine continues, as one little-endian byte stream without magic,
// version or length. Carried by the session's native frame snapshots, which
// rollback play saves and restores many times a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/byte_codec.h"
#include "machine/gba_apu.h"
#include "machine/gba_ppu.h"

namespace gba {

class GbaBus;
class GbaRtc;
class GbaSaveMedia;

// Fixed layout: sections 1-4 and the sizes of the rest.
inline constexpr size_t kStateMemoryBytes = 395264;
inline constexpr size_t kStateBusOffset = 395264;
inline constexpr size_t kStateIoOffset = 395287;
inline constexpr size_t kStateSoundOffset = 396397;
inline constexpr size_t kStateSaveOffset = 396704;
inline constexpr size_t kStateSaveFixedBytes = 8258;
inline constexpr size_t kStateRtcBytes = 62;
inline constexpr size_t kStateGpioBytes = 4;
inline constexpr size_t kStatePpuBytes = 47;
inline constexpr size_t kStateSurfaceBytes = GbaPpu::kPlainFrameBytes;
// A machine without save media (all three vectors empty).
inline constexpr size_t kStateBaseBytes = kStateSaveOffset + kStateSaveFixedBytes + kStateRtcBytes +
                                          kStateGpioBytes + kStatePpuBytes + 2 * kStateSurfaceBytes;
static_assert(kStateBaseBytes == 635475);
static_assert(GbaPpu::kSurfaceBytes >= kStateSurfaceBytes);

inline constexpr uint32_t kStateSramBound = 131072;
inline constexpr uint32_t kStateFlashBound = 131072;
inline constexpr uint32_t kStateEepromBitsBound = 128;

// Appends to `out`, which must outlive the writer. Throws std::invalid_argument
// with the stream's fixed messages.
class StateWriter : public base::ByteWriter {
 public:
  explicit StateWriter(std::vector<uint8_t>& out) : ByteWriter(out) {}

  // 1 for any nonzero value.
  void put_bool(uint32_t value) { put_u8(value != 0 ? 1 : 0); }
  void put_u16x4(const uint16_t (&values)[4]);
  void put_u32x4(const uint32_t (&values)[4]);
  void put_vector(const std::vector<uint8_t>& bytes, size_t bound);
  // The first kStateSurfaceBytes of a buffer of `length` bytes.
  void put_surface(const uint8_t* buffer, size_t length);

  void write_tone_channel(const GbaApu::ToneChannel& tone);
  void write_fifo(const GbaApu::SoundFifo& fifo);
  void write_sound_routing(const GbaApu& apu);
  void write_sound_state(const GbaApu& apu);
  void write_eeprom_state(const GbaSaveMedia& save);
  void write_save_media_state(const GbaSaveMedia& save);
  void write_rtc_state(const GbaRtc& rtc);
};

// The streamed sound fields, decoded and checked before the unit is touched.
struct SoundState {
  GbaApu::ToneChannel tone1;
  GbaApu::ToneChannel tone2;
  GbaApu::WaveChannel wave;
  GbaApu::NoiseChannel noise;
  bool master_enable = false;
  uint8_t left_volume = 0;
  uint8_t right_volume = 0;
  bool ch1_left = false, ch1_right = false;
  bool ch2_left = false, ch2_right = false;
  bool ch3_left = false, ch3_right = false;
  bool ch4_left = false, ch4_right = false;
  uint8_t psg_volume = 0;
  GbaApu::SoundFifo fifo_a;
  GbaApu::SoundFifo fifo_b;
  bool a_left = false, a_right = false, a_timer1 = false, a_full = false;
  bool b_left = false, b_right = false, b_timer1 = false, b_full = false;
  uint16_t soundbias = 0;
  uint32_t cycles_per_sample = 0;
  uint32_t cycle_accumulator = 0;
  int16_t batch_samples[16] = {};
  uint32_t batch_fill = 0;
};

// The streamed save-media fields; the byte blocks point into the stream.
struct SaveMediaState {
  uint8_t sram_present = 0;
  uint64_t sram_size = 0;
  std::span<const uint8_t> sram;
  uint8_t eeprom_present = 0;
  uint8_t dirty = 0;
  uint64_t eeprom_size = 0;
  uint32_t eeprom_address_bits = 0;
  uint32_t eeprom_address_mask = 0;
  std::span<const uint8_t> eeprom;
  std::span<const uint8_t> eeprom_bits;
  uint8_t eeprom_reading = 0;
  uint32_t eeprom_read_address = 0;
  uint32_t eeprom_read_position = 0;
  uint8_t flash_present = 0;
  uint64_t flash_size = 0;
  uint32_t flash_banks = 0;
  uint8_t flash_maker = 0;
  uint8_t flash_device = 0;
  uint8_t flash_state = 0;
  uint8_t flash_id_mode = 0;
  uint8_t flash_bank = 0;
  std::span<const uint8_t> flash;
};

// The streamed clock fields, at the stream's widths.
struct RtcState {
  uint8_t enabled = 0;
  uint8_t sck = 0;
  uint8_t cs = 0;
  uint8_t sio_out = 0;
  uint32_t phase = 0;
  uint8_t shift = 0;
  uint8_t bit_index = 0;
  uint64_t byte_index = 0;
  uint64_t byte_count = 0;
  uint8_t data[7] = {};
  uint8_t reg = 0;
  uint8_t msb_command = 0;
  uint8_t status = 0;
  int64_t offset = 0;
  uint8_t started = 0;
  int64_t base = 0;
  uint8_t deterministic = 0;
  uint64_t elapsed_cycles = 0;
};

// Bounded cursor over bytes the caller owns. Every read checks the remaining
// length first and throws std::invalid_argument with the stream's messages;
// block reads return views into the input instead of copying.
class StateReader {
 public:
  explicit StateReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t get_u8();
  bool get_bool();
  uint16_t get_u16();
  uint32_t get_u32();
  uint64_t get_u64();
  void get_u16x4(uint16_t (&out)[4]);
  void get_u32x4(uint32_t (&out)[4]);
  std::span<const uint8_t> get_region(size_t length);
  // A u32 length no larger than `bound`, then that many bytes.
  std::span<const uint8_t> get_vector(size_t bound);
  std::span<const uint8_t> get_surface();

  void read_tone_channel(GbaApu::ToneChannel& tone);
  void read_wave_channel(GbaApu::WaveChannel& wave);
  void read_noise_channel(GbaApu::NoiseChannel& noise);
  void read_fifo(GbaApu::SoundFifo& fifo);
  void read_sound_routing(SoundState& sound);
  void read_sound_state(SoundState& sound);
  void read_save_media_state(SaveMediaState& save);
  void read_rtc_state(RtcState& rtc);

 private:
  const uint8_t* take(size_t n, const char* message);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Appends the stream of the machine to `out`. A machine that is not qualified
// or holds a value out of range throws std::invalid_argument; `out` then has
// its old length and the machine is untouched.
void save_simulation_state(GbaBus& bus, GbaPpu& ppu, std::vector<uint8_t>& out);
std::vector<uint8_t> save_simulation_state(GbaBus& bus, GbaPpu& ppu);

// True when the whole stream was consumed and every check passed. The stream
// is decoded and checked in full before anything is stored, so a refused
// stream (including one with trailing bytes) leaves the machine unchanged;
// the reason goes to *error when given.
bool load_simulation_state(GbaBus& bus, GbaPpu& ppu, std::span<const uint8_t> bytes,
                           std::string* error = nullptr);
// The decoding and every check of load_simulation_state for this machine,
// storing nothing.
bool check_simulation_state(const GbaBus& bus, const GbaPpu& ppu, std::span<const uint8_t> bytes,
                            std::string* error = nullptr);

}  // namespace gba
