/*
 * Saves the whole machine to a flat byte stream and restores it all or nothing. Saving writes the
 * blocks in a fixed order through write_machine; loading reads them in the same order through
 * decode into a StagedState, and commit touches the machine once the entire stream has passed its
 * checks. Both directions share the describe_ and stream_ helpers, so the order of calls in them
 * is the format itself. Range checks run on saving too, so a state that loading would refuse is
 * not written.
 */
#include "machine/simulation_state.h"

#include <cstring>
#include <stdexcept>

#include "machine/gba_bus.h"
#include "machine/snapshot_io.h"

namespace gba {

namespace {

constexpr const char* kTruncatedValue = "truncated simulation state";
constexpr const char* kTruncatedRegion = "truncated state region";
constexpr const char* kTruncatedVector = "truncated state vector";
constexpr const char* kVectorBound = "state vector exceeds bound";

// The memory block is copied region by region with these sizes, so a change to one of them changes
// the stream layout and must show up here.
static_assert(GbaBus::kEwramSize + GbaBus::kIwramSize + GbaBus::kPaletteSize + GbaBus::kVramSize +
                  GbaBus::kOamSize ==
              kStateMemoryBytes);
static_assert(GbaIo::kSize == 1024);

// The clock adds elapsed seconds, base and offset as signed 64-bit values;
// a running clock stays far inside this bound (the device clamps to 2^40).
constexpr int64_t kRtcSecondsLimit = int64_t{1} << 42;

// The exception type matters: stage catches std::invalid_argument and turns it into false plus a
// message, while saving lets it reach the caller.
[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Asks about the live machine, not the stream, so it runs before the first byte is written or
// read. The stream has no place for these features.
void check_qualified(const GbaBus& bus, const GbaPpu& ppu) {
  if (bus.gyro.enabled_flag || bus.solar.enabled_flag || bus.mapper.active)
    fail("cartridge peripheral is not qualified for multiplayer");
  if (ppu.view_left() || ppu.view_right() || ppu.view_top() || ppu.view_bottom())
    fail("expanded view is not qualified for multiplayer");
}

void check_shadow(const GbaApu& apu) {
  if (apu.shadow_armed) fail("audio shadow is not qualified for multiplayer");
}

// Commit narrows this value to uint8_t, so an oversized one has to be refused before it can wrap
// into a plausible number.
void check_ewram_wait(uint32_t wait) {
  if (wait < 1 || wait > 15) fail("invalid EWRAM wait state");
}

// A prescale count no prescaler leaves would make the next advance take
// billions of overflows one by one.
void check_timers(const uint32_t (&prescale)[4]) {
  // The largest division of a GBA timer is 1024, so a leftover count is at most 1023.
  for (uint32_t v : prescale)
    if (v >= 1024) fail("invalid timer state");
}

void check_fifo(const GbaApu::SoundFifo& f) {
  if (!GbaApu::fifo_in_range(f)) fail("invalid audio FIFO state");
}

// The stream's bus block, B = GbaBus (saving) or StagedState::Bus (loading).
template <class V, class B, class W>
void stream_bus(V& v, B& b, W& waits) {
  // V is the writer or the reader, and each call either emits or fills the same field. Moving or
  // adding a call changes the format for both at once. The wait states come as a separate argument
  // because the bus does not keep them in one struct.
  describe_bus_memory(v, b);
  v.u32(b.bios_latch);
  v.u32(b.access_pc);
  v.flag(b.access_thumb);
  describe_bus_waits(v, waits);
}

// The stream's sound block, S = GbaApu (saving) or SoundState (loading).
template <class V, class S>
void stream_sound(V& v, S& s) {
  // The sweep follows both tones although it belongs to tone1; the order must stay as it is. Each
  // FIFO is checked right after its fields are streamed, while the remaining channels wait for
  // check_sound.
  describe_tone(v, s.tone1);
  describe_tone(v, s.tone2);
  describe_sweep(v, s.tone1);
  describe_wave(v, s.wave);
  describe_noise(v, s.noise);
  describe_mix(v, s);
  describe_mix_34(v, s);
  v.u8(s.psg_volume);
  describe_fifo(v, s.fifo_a);
  check_fifo(s.fifo_a);
  describe_fifo(v, s.fifo_b);
  check_fifo(s.fifo_b);
  describe_direct(v, s);
  describe_batch(v, s);
}

template <typename S>
void check_sound(const S& s) {
  // The limits follow the width of the fields: 11 bits for a frequency (0x7FF), 3 for the noise
  // divisor, 4 for its shift, 2 for a duty. A duty has 8 steps and the wave position covers 64
  // samples, so their last values are 7 and 63.
  const bool ok = s.wave.bank <= 1 && s.wave.position <= 63 && s.wave.frequency <= 0x7FF &&
                  s.tone1.frequency <= 0x7FF && s.tone2.frequency <= 0x7FF && s.noise.divisor_code <= 7 &&
                  s.noise.shift <= 15 && s.tone1.duty <= 3 && s.tone2.duty <= 3 && s.tone1.duty_step <= 7 &&
                  s.tone2.duty_step <= 7 && s.batch_fill <= GbaApu::kMaxBatch &&
                  GbaApu::timing_in_range(s.cycles_per_sample, s.cycle_accumulator);
  if (!ok) fail("invalid audio channel state");
}

// S is GbaSaveMedia (saving) or SaveMediaState (loading).
template <class V, class S>
void stream_save_media(V& v, S& s) {
  describe_sram(v, s);
  describe_eeprom(v, s);
  describe_flash(v, s);
}

template <typename S>
void check_save_media(const S& s) {
  // The sizes are stored apart from the vectors and must agree with them. The bank test also rules
  // out zero flash_banks, even for a cartridge without flash. The read position may reach 68
  // because an EEPROM read is 4 dummy bits followed by 64 data bits.
  const bool ok = s.sram_size == s.sram.size() && s.flash_size == s.flash.size() && s.eeprom_size <= 8192 &&
                  s.eeprom_address_bits <= 14 && s.eeprom_read_address <= 8192 &&
                  s.eeprom_read_position <= 68 && s.flash_banks <= 2 && s.flash_bank < s.flash_banks &&
                  s.flash_state <= 7;
  if (!ok) fail("invalid cartridge save state");
}

void check_rtc(const GbaRtc& s) {
  const auto in_limit = [](int64_t v) { return v >= -kRtcSecondsLimit && v <= kRtcSecondsLimit; };
  // A clock not marked deterministic is refused in both directions. The base and the offset may be
  // negative, so each is bounded on both sides.
  const bool ok = s.deterministic && s.byte_index <= 7 && s.byte_count <= 7 && s.bit_index <= 8 &&
                  s.phase <= 3 && in_limit(s.base) && in_limit(s.offset);
  if (!ok) fail("invalid emulated RTC state");
}

void check_dma_pending(uint32_t cycles) {
  if (cycles > GbaIo::kMaxDmaPendingCycles) fail("invalid DMA state");
}

void check_gpio(const GbaGpio& g) {
  // The cartridge port has four pins, so each of these values fits in 4 bits.
  if (g.data > 15 || g.inputs > 15 || g.direction > 15) fail("invalid GPIO state");
}

void check_ppu_phase(const PpuTiming& t) {
  if (!GbaPpu::timing_in_range(t)) fail("invalid PPU phase");
}

// Everything of one stream, decoded and checked; blocks point into the input.
struct StagedState {
  // Commit assigns both structs whole, so any field the stream does not carry must already hold
  // the machine's own value.
  explicit StagedState(const GbaBus& bus) : rtc(bus.rtc), gpio(bus.gpio) {}

  struct Bus {
    // Commit copies with the region constants and does not look at the span lengths, so each span
    // must cover its full region.
    std::span<const uint8_t> ewram, iwram, palette, vram, oam;
    uint32_t last_bios_word = 0;
    bool bios_readable = false;
    uint32_t bios_latch = 0;
    uint32_t access_pc = 0;
    bool access_thumb = false;
  } bus;
  BusWaitState waits;

  // The field names match those of GbaIo, which lets describe_io_stream serve this struct on
  // loading and the real one on saving.
  struct Io {
    std::span<const uint8_t> regs;
    bool halted = false;
    uint16_t keys_primary = 0;
    uint16_t keys_synth = 0;
    uint16_t timer_reload[4] = {};
    uint16_t timer_counter[4] = {};
    uint16_t timer_control[4] = {};
    uint32_t timer_prescale[4] = {};
    uint32_t dma_src[4] = {};
    uint32_t dma_dst[4] = {};
    bool serial_active = false;
    uint32_t serial_remaining = 0;
    uint32_t dma_pending_cycles = 0;
  } io;

  SoundState sound;
  SaveMediaState save;
  GbaRtc rtc;  // a copy of the machine's, the streamed fields read over it

  GbaGpio gpio;  // a copy of the machine's, the streamed fields read over it

  PpuTiming timing;
  AffineReferenceLatch latch[2];
  std::span<const uint8_t> back_surface;
  std::span<const uint8_t> front_surface;
};

// Must read in exactly the order write_machine writes. Each block is checked soon after it is
// read, so the first bad one names the error. A throw leaves s half filled, which does no harm as
// long as the caller then drops it.
void decode(StateReader& r, const GbaApu& apu, StagedState& s) {
  stream_bus(r, s.bus, s.waits);
  check_ewram_wait(s.waits.ewram_wait);

  describe_io_stream(r, s.io);
  check_timers(s.io.timer_prescale);
  check_dma_pending(s.io.dma_pending_cycles);

  // This consumes no bytes: it tests the running machine. It stands where write_machine has the
  // same test.
  check_shadow(apu);
  r.read_sound_state(s.sound);
  check_sound(s.sound);

  r.read_save_media_state(s.save);
  check_save_media(s.save);

  r.read_rtc_state(s.rtc);
  check_rtc(s.rtc);

  describe_gpio(r, s.gpio);
  check_gpio(s.gpio);

  describe_ppu_timing(r, s.timing);
  for (AffineReferenceLatch& l : s.latch) describe_affine_latch(r, l);
  check_ppu_phase(s.timing);

  s.back_surface = r.get_surface();
  s.front_surface = r.get_surface();
}

void assign_bytes(std::vector<uint8_t>& dest, std::span<const uint8_t> src) {
  // Assign reuses the existing storage when the capacity suffices, which load_simulation_state
  // arranges beforehand with its reserve calls.
  dest.assign(src.begin(), src.end());
}

void commit_save_media(const SaveMediaState& s, GbaSaveMedia& save) {
  save.sram_present = s.sram_present;
  save.sram_size = s.sram_size;
  assign_bytes(save.sram, s.sram);
  save.eeprom_present = s.eeprom_present;
  save.dirty = s.dirty;
  save.eeprom_size = s.eeprom_size;
  save.eeprom_address_bits = s.eeprom_address_bits;
  save.eeprom_address_mask = s.eeprom_address_mask;
  // The EEPROM is a fixed array in the machine and is copied in full, whatever eeprom_size says.
  std::memcpy(save.eeprom, s.eeprom.data(), sizeof save.eeprom);
  assign_bytes(save.eeprom_bits, s.eeprom_bits);
  save.eeprom_reading = s.eeprom_reading;
  save.eeprom_read_address = s.eeprom_read_address;
  save.eeprom_read_position = s.eeprom_read_position;
  save.flash_present = s.flash_present;
  save.flash_size = s.flash_size;
  save.flash_banks = s.flash_banks;
  save.flash_maker = s.flash_maker;
  save.flash_device = s.flash_device;
  save.flash_state = s.flash_state;
  save.flash_id_mode = s.flash_id_mode;
  save.flash_bank = s.flash_bank;
  assign_bytes(save.flash, s.flash);
}

// Stores a decoded stream; nothing here can fail.
void commit(const StagedState& s, GbaBus& bus, GbaPpu& ppu) {
  // Memory and registers are stored directly instead of being replayed as bus writes, so restoring
  // a register does not trigger what a guest write to it would.
  const StagedState::Bus& sb = s.bus;
  std::memcpy(bus.ewram, sb.ewram.data(), GbaBus::kEwramSize);
  std::memcpy(bus.iwram, sb.iwram.data(), GbaBus::kIwramSize);
  std::memcpy(bus.palette, sb.palette.data(), GbaBus::kPaletteSize);
  std::memcpy(bus.vram, sb.vram.data(), GbaBus::kVramSize);
  std::memcpy(bus.oam, sb.oam.data(), GbaBus::kOamSize);
  bus.last_bios_word = sb.last_bios_word;
  bus.bios_readable = sb.bios_readable;
  bus.bios_latch = sb.bios_latch;
  bus.access_pc = sb.access_pc;
  bus.access_thumb = sb.access_thumb;
  bus.memory_control = s.waits.memory_control;
  // Index 2 is the EWRAM region, at 0x02000000 in the memory map.
  bus.waits->n16[2] = static_cast<uint8_t>(s.waits.ewram_wait);  // 1-15, checked by decode
  bus.waits->prefetch_head = s.waits.prefetch_head;

  GbaIo& io = bus.io;
  const StagedState::Io& si = s.io;
  std::memcpy(io.regs, si.regs.data(), GbaIo::kSize);
  io.halted = si.halted;
  io.keys_primary = si.keys_primary;
  io.keys_synth = si.keys_synth;
  std::memcpy(io.timer_reload, si.timer_reload, sizeof io.timer_reload);
  std::memcpy(io.timer_counter, si.timer_counter, sizeof io.timer_counter);
  std::memcpy(io.timer_control, si.timer_control, sizeof io.timer_control);
  std::memcpy(io.timer_prescale, si.timer_prescale, sizeof io.timer_prescale);
  std::memcpy(io.dma_src, si.dma_src, sizeof io.dma_src);
  std::memcpy(io.dma_dst, si.dma_dst, sizeof io.dma_dst);
  io.serial_active = si.serial_active;
  io.serial_remaining = si.serial_remaining;
  io.dma_pending_cycles = si.dma_pending_cycles;

  bus.apu.restore(s.sound);
  commit_save_media(s.save, bus.save);
  bus.rtc = s.rtc;

  bus.gpio = s.gpio;

  ppu.set_timing(s.timing);  // range checked by decode
  ppu.affine_latch(0) = s.latch[0];
  ppu.affine_latch(1) = s.latch[1];
  ppu.set_plain_surfaces(s.back_surface.data(), s.front_surface.data());
}

// The saving twin of decode: the same blocks in the same order. A check may throw after its block
// has been appended, so the caller has to cut the partial output off again.
void write_machine(StateWriter& w, const GbaBus& bus, const GbaPpu& ppu) {
  // Gathers the three wait values into the struct that the reader fills, so that stream_bus sees
  // the same type of fields on both sides.
  const BusWaitState waits{bus.memory_control, bus.waits->n16[2], bus.waits->prefetch_head};
  stream_bus(w, bus, waits);
  check_ewram_wait(waits.ewram_wait);

  const GbaIo& io = bus.io;
  describe_io_stream(w, io);
  check_timers(io.timer_prescale);
  check_dma_pending(io.dma_pending_cycles);

  check_shadow(bus.apu);
  w.write_sound_state(bus.apu);
  check_sound(bus.apu);

  w.write_save_media_state(bus.save);
  check_save_media(bus.save);

  w.write_rtc_state(bus.rtc);
  check_rtc(bus.rtc);

  describe_gpio(w, bus.gpio);
  check_gpio(bus.gpio);

  const PpuTiming t = ppu.timing();
  describe_ppu_timing(w, t);
  for (uint32_t i = 0; i < 2; ++i) describe_affine_latch(w, ppu.affine_latch(i));
  check_ppu_phase(t);

  // Rows the back surface still owes come straight from the front.
  ppu.back_surface_runs([&w](const uint8_t* rows, size_t length) { w.put_bytes(rows, length); });
  // Neither surface has a length prefix. The reader takes kStateSurfaceBytes for each, back first,
  // so the runs emitted above must add up to exactly that many.
  w.put_surface(ppu.front_surface(), GbaPpu::kSurfaceBytes);
}

}  // namespace

// --- StateWriter ---

void StateWriter::put_vector(const std::vector<uint8_t>& bytes, size_t bound) {
  // The bound is tested before anything is written. A vector is stored as a 32-bit length and then
  // its bytes, so 3 bytes of content take 7 in the stream.
  if (bytes.size() > bound) fail(kVectorBound);
  put_u32(static_cast<uint32_t>(bytes.size()));
  put_bytes(bytes.data(), bytes.size());
}

void StateWriter::put_surface(const uint8_t* buffer, size_t length) {
  // A longer buffer is accepted, but just its first kStateSurfaceBytes are written.
  if (buffer == nullptr || length < kStateSurfaceBytes) fail("invalid state region");
  put_bytes(buffer, kStateSurfaceBytes);
}

void StateWriter::write_tone_channel(const GbaApu::ToneChannel& tone) { describe_tone(*this, tone); }

void StateWriter::write_fifo(const GbaApu::SoundFifo& fifo) {
  describe_fifo(*this, fifo);
  check_fifo(fifo);
}

// Writes just the tail of the sound block, what stream_sound emits after the second FIFO.
void StateWriter::write_sound_routing(const GbaApu& apu) {
  describe_direct(*this, apu);
  describe_batch(*this, apu);
}

void StateWriter::write_sound_state(const GbaApu& apu) { stream_sound(*this, apu); }

void StateWriter::write_eeprom_state(const GbaSaveMedia& save) { describe_eeprom(*this, save); }

void StateWriter::write_save_media_state(const GbaSaveMedia& save) { stream_save_media(*this, save); }

void StateWriter::write_rtc_state(const GbaRtc& rtc) { describe_rtc_stream(*this, rtc); }

// --- StateReader ---

const uint8_t* StateReader::take(size_t n, const char* message) {
  // Compares with what is left instead of computing pos_ + n, which could wrap for a huge n. Since
  // pos_ never passes size_, the subtraction cannot go below zero. With size 10 and position 8, a
  // request for 4 finds 2 left and fails without moving the position.
  if (size_ - pos_ < n) fail(message);
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

uint8_t StateReader::get_u8() { return *take(1, kTruncatedValue); }

bool StateReader::get_bool() {
  const uint8_t v = get_u8();
  // A byte such as 2 is refused instead of being read as true, so each flag has a single valid
  // encoding.
  if (v > 1) fail("invalid state boolean");
  return v != 0;
}

uint16_t StateReader::get_u16() { return base::load_le16(take(2, kTruncatedValue)); }

uint32_t StateReader::get_u32() { return base::load_le32(take(4, kTruncatedValue)); }

uint64_t StateReader::get_u64() { return base::load_le64(take(8, kTruncatedValue)); }

std::span<const uint8_t> StateReader::get_region(size_t length) {
  // The span is a view into the input, not a copy, and is valid as long as the input is.
  return {take(length, kTruncatedRegion), length};
}

std::span<const uint8_t> StateReader::get_vector(size_t bound) {
  const uint32_t length = get_u32();
  // The length comes from the stream, so it is held against the caller's bound first and then
  // against the remaining bytes in take. A length of zero gives an empty span.
  if (length > bound) fail(kVectorBound);
  return {take(length, kTruncatedVector), length};
}

std::span<const uint8_t> StateReader::get_surface() { return get_region(kStateSurfaceBytes); }

void StateReader::read_tone_channel(GbaApu::ToneChannel& tone) { describe_tone(*this, tone); }

void StateReader::read_wave_channel(GbaApu::WaveChannel& wave) { describe_wave(*this, wave); }

void StateReader::read_noise_channel(GbaApu::NoiseChannel& noise) { describe_noise(*this, noise); }

void StateReader::read_fifo(GbaApu::SoundFifo& fifo) {
  describe_fifo(*this, fifo);
  check_fifo(fifo);
}

void StateReader::read_sound_routing(SoundState& sound) {
  describe_direct(*this, sound);
  describe_batch(*this, sound);
}

// Just the FIFOs are range-checked inside; a caller needs check_sound for the other channels, as
// decode does.
void StateReader::read_sound_state(SoundState& sound) { stream_sound(*this, sound); }

// Reads without judging the values; check_save_media has to follow before they are used.
void StateReader::read_save_media_state(SaveMediaState& save) { stream_save_media(*this, save); }

void StateReader::read_rtc_state(GbaRtc& rtc) { describe_rtc_stream(*this, rtc); }

// --- the machine ---

void save_simulation_state(GbaBus& bus, GbaPpu& ppu, std::vector<uint8_t>& out) {
  // Runs before out is touched, so a refusal leaves the buffer exactly as it was.
  check_qualified(bus, ppu);
  // The state is appended, so out may already hold the caller's data; start marks where the new
  // part begins.
  const size_t start = out.size();
  // The fixed part plus the three vectors whose length varies by cartridge, reserved in one go to
  // avoid regrowing while writing.
  out.reserve(start + kStateBaseBytes + bus.save.sram.size() + bus.save.eeprom_bits.size() +
              bus.save.flash.size());
  try {
    StateWriter w(out);
    write_machine(w, bus, ppu);
  } catch (...) {
    // Drops the partial state but keeps the bytes the caller had before. Shrinking does not
    // allocate, so this step cannot fail in turn.
    out.resize(start);
    throw;
  }
}

std::vector<uint8_t> save_simulation_state(GbaBus& bus, GbaPpu& ppu) {
  std::vector<uint8_t> out;
  save_simulation_state(bus, ppu, out);
  return out;
}

namespace {

// Turns decoding failures into a result and leaves the machine alone, as its const parameters
// show. The error pointer may be null. An exception of another type, such as a failed allocation,
// still passes through.
bool stage(const GbaBus& bus, const GbaPpu& ppu, std::span<const uint8_t> bytes, StagedState& staged,
           std::string* error) {
  try {
    check_qualified(bus, ppu);
    StateReader r(bytes);
    decode(r, bus.apu, staged);
    // A longer input is refused even if its start decodes, because leftover bytes mean the two
    // layouts do not agree.
    if (r.remaining() != 0) {
      if (error) *error = "trailing bytes after simulation state";
      return false;
    }
  } catch (const std::invalid_argument& e) {
    if (error) *error = e.what();
    return false;
  }
  return true;
}

}  // namespace

bool check_simulation_state(const GbaBus& bus, const GbaPpu& ppu, std::span<const uint8_t> bytes,
                            std::string* error) {
  // Decodes into a temporary that is then discarded, using the same path as loading, so both apply
  // identical checks.
  StagedState staged(bus);
  return stage(bus, ppu, bytes, staged, error);
}

bool load_simulation_state(GbaBus& bus, GbaPpu& ppu, std::span<const uint8_t> bytes, std::string* error) {
  StagedState staged(bus);
  // Up to this point the machine is unchanged, so a false return needs no rollback.
  if (!stage(bus, ppu, bytes, staged, error)) return false;
  // The only allocations of a commit happen here, before anything changes.
  bus.save.sram.reserve(staged.save.sram.size());
  bus.save.eeprom_bits.reserve(staged.save.eeprom_bits.size());
  bus.save.flash.reserve(staged.save.flash.size());
  // The staged spans still point into bytes, so the input must stay alive and unmodified until
  // this call is done.
  commit(staged, bus, ppu);
  // Comes last, once commit has put the restored memory control and wait values in place.
  bus.refresh_waits();
  return true;
}

}  // namespace gba
