// The machine-state stream: everything of a GbaBus and its GbaPpu that decides
// how the machine continues, as one little-endian byte stream without magic,
// version or length. Carried by the session's native frame snapshots, which
// rollback play saves and restores many times a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/byte_codec.h"
#include "machine/gba_apu.h"
#include "machine/gba_ppu.h"
#include "machine/gba_rtc.h"
#include "machine/gba_save_media.h"
#include "machine/state_fields.h"

namespace gba {

class GbaBus;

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

// Appends to `out`, which must outlive the writer. Throws std::invalid_argument
// with the stream's fixed messages. Also the stream's visitor of field lists
// (machine/state_fields.h).
class StateWriter : public base::ByteWriter, public fields::Writer<fields::Format::stream> {
 public:
  explicit StateWriter(std::vector<uint8_t>& out) : ByteWriter(out), Writer(out) {}

  // A field list's block, bounded as the stream bounds it.
  void vector(const std::vector<uint8_t>& b, size_t bound) { put_vector(b, bound); }

  // 1 for any nonzero value.
  void put_bool(uint32_t value) { put_u8(value != 0 ? 1 : 0); }
  void put_u16x4(const uint16_t (&values)[4]) { fields::u16s(*this, values); }
  void put_u32x4(const uint32_t (&values)[4]) { fields::u32s(*this, values); }
  void put_vector(const std::vector<uint8_t>& bytes, size_t bound);
  // The first kStateSurfaceBytes of a buffer of `length` bytes.
  void put_surface(const uint8_t* buffer, size_t length);

  // The stream's groups, each a walk of the device's field lists.
  void write_tone_channel(const GbaApu::ToneChannel& tone);
  void write_fifo(const GbaApu::SoundFifo& fifo);
  void write_sound_routing(const GbaApu& apu);
  void write_sound_state(const GbaApu& apu);
  void write_eeprom_state(const GbaSaveMedia& save);
  void write_save_media_state(const GbaSaveMedia& save);
  void write_rtc_state(const GbaRtc& rtc);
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

// Bounded cursor over bytes the caller owns. Every read checks the remaining
// length first and throws std::invalid_argument with the stream's messages;
// block reads return views into the input instead of copying. Also the
// stream's visitor of field lists: a flag must be 0 or 1.
class StateReader {
 public:
  static constexpr fields::Format format = fields::Format::stream;
  explicit StateReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  template <class T>
  void u8(T& v) {
    v = fields::from_wire<T>(get_u8());
  }
  template <class T>
  void u16(T& v) {
    v = fields::from_wire<T>(get_u16());
  }
  template <class T>
  void u32(T& v) {
    v = fields::from_wire<T>(get_u32());
  }
  template <class T>
  void u64(T& v) {
    v = fields::from_wire<T>(get_u64());
  }
  template <class T>
  void flag(T& v) {
    v = static_cast<T>(get_bool());
  }
  void bytes(void* p, size_t n) { std::memcpy(p, get_region(n).data(), n); }
  // Blocks are views into the stream.
  void bytes(std::span<const uint8_t>& view, size_t n) { view = get_region(n); }
  void vector(std::span<const uint8_t>& view, size_t bound) { view = get_vector(bound); }
  void pad(size_t) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t get_u8();
  bool get_bool();
  uint16_t get_u16();
  uint32_t get_u32();
  uint64_t get_u64();
  std::span<const uint8_t> get_region(size_t length);
  // A u32 length no larger than `bound`, then that many bytes.
  std::span<const uint8_t> get_vector(size_t bound);
  std::span<const uint8_t> get_surface();
  void get_u16x4(uint16_t (&out)[4]) { fields::u16s(*this, out); }
  void get_u32x4(uint32_t (&out)[4]) { fields::u32s(*this, out); }

  // The stream's groups, each a walk of the device's field lists. The clock is
  // read over a copy of the machine's, whose other fields it keeps.
  void read_tone_channel(GbaApu::ToneChannel& tone);
  void read_wave_channel(GbaApu::WaveChannel& wave);
  void read_noise_channel(GbaApu::NoiseChannel& noise);
  void read_fifo(GbaApu::SoundFifo& fifo);
  void read_sound_routing(SoundState& sound);
  void read_sound_state(SoundState& sound);
  void read_save_media_state(SaveMediaState& save);
  void read_rtc_state(GbaRtc& rtc);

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
