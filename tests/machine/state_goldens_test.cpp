// Stored bytes of the machine-state stream and of every device section, for a
// handful of deterministic machines. Each stored file must load, save back to
// itself, and equal what the same machine saves today.
//
// TESSEL_WRITE_STATE_GOLDENS=1 rewrites the files from the machines instead.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"
#include "base/byte_codec.h"
#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/simulation_state.h"
#include "interpreted_machine.h"

namespace {

using gba::GbaBus;
using gba::GbaPpu;

const std::string kFixtures = TESSEL_FIXTURE_DIR;
const std::string kGoldens = TESSEL_STATE_GOLDENS_DIR;

using Machine = machine_test::InterpretedMachine;

// One stored machine: `setup` is what a loading machine has too (cartridge and
// media configuration), `state` what only the saved machine went through.
struct Scenario {
  // Names both the stored file and the test instance, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  const char* cart;
  bool streamed;  // qualified for the machine-state stream
  // May be empty, as for sound; build() checks before calling it.
  std::function<void(Machine&)> setup;
  // Called without a check, so a scenario must supply one.
  std::function<void(Machine&)> state;
};

// A linear congruential generator modulo 2^32 that steps before it stores and takes bits 16..23 of
// the seed. Seed 3 becomes 0xC5531B80, so its first byte is 0x53. Other constants or seeds change
// the saved bytes, and the stored files would no longer match.
void fill_pattern(uint8_t* p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(seed >> 16);
  }
}

// Fields running the fixture does not reach, set inside every validator's range.
void set_odd_fields(Machine& m) {
  GbaBus& b = *m.bus;
  b.bios_latch = 0xE3A02004;
  b.access_pc = 0x08000124;
  b.access_thumb = true;
  b.unmapped_count = 77;
  gba::GbaIo& io = b.io;
  io.io_unhandled = 5;
  // Each channel gets its own values, so channels swapped in a save change the bytes. The
  // counters, for example, are 0x1234, 0x2468, 0x369C and 0x48D0, and the prescalers 3, 253, 503
  // and 753.
  for (uint32_t i = 0; i < 4; ++i) {
    io.dma_runs[i] = 100 + i;
    io.dma_units[i] = 200 + i;
    io.timer_reload[i] = static_cast<uint16_t>(0xFF00 + i);
    io.timer_counter[i] = static_cast<uint16_t>(0x1234 * (i + 1));
    io.timer_prescale[i] = 3 + 250 * i;
    io.dma_src[i] = 0x02000000 + 0x100 * i;
    io.dma_dst[i] = 0x06000000 + 0x40 * i;
  }
  io.serial_active = true;
  io.serial_remaining = 999;
  io.dma_pending_cycles = 12;
  io.keys_primary = 0x3F5;
  io.keys_synth = 0x00A;

  gba::GbaApu& a = b.apu;
  // tone1 gets sweep fields only. Its other fields keep what running the cartridge left in them.
  a.tone1.sweep_shift = 5;
  a.tone1.sweep_negate = true;
  a.tone1.sweep_period = 6;
  a.tone1.sweep_timer = 0x10203;
  a.tone2.enabled = true;
  a.tone2.duty = 3;
  a.tone2.length = 17;
  a.tone2.length_enable = true;
  a.tone2.env_initial = 9;
  a.tone2.env_increase = true;
  a.tone2.env_period = 4;
  a.tone2.volume = 11;
  a.tone2.frequency = 0x6AB;
  a.tone2.freq_timer = 0x7001;
  a.tone2.duty_step = 6;
  a.tone2.env_timer = 0x8899;
  a.tone2.length_timer = 0x4455;
  a.wave.enabled = true;
  a.wave.dac_enable = true;
  a.wave.two_banks = true;
  a.wave.bank = 1;
  a.wave.length = 200;
  a.wave.length_enable = true;
  a.wave.volume_code = 2;
  a.wave.force_75 = true;
  a.wave.frequency = 0x5A5;
  a.wave.freq_timer = 0x3FFF;
  a.wave.position = 41;
  a.wave.length_timer = 0x2323;
  fill_pattern(a.wave.wave_ram, sizeof a.wave.wave_ram, 3);
  a.noise.enabled = true;
  a.noise.length = 33;
  a.noise.length_enable = true;
  a.noise.env_initial = 12;
  a.noise.env_increase = true;
  a.noise.env_period = 3;
  a.noise.volume = 8;
  a.noise.divisor_code = 5;
  a.noise.narrow = true;
  a.noise.shift = 13;
  a.noise.lfsr = 0x5AC3;
  a.noise.freq_timer = 0x12345;
  a.noise.env_timer = 0x777;
  a.noise.length_timer = 0x888;
  a.master_enable = true;
  a.left_volume = 5;
  a.right_volume = 6;
  a.ch1_left = a.ch2_right = a.ch3_left = a.ch3_right = a.ch4_right = true;
  a.psg_volume = 2;
  a.fifo_b.buffer[3] = 0xDEADBEEF;
  // The counters agree with each other: write 5 less read 2 is the count of 3.
  a.fifo_b.write = 5;
  a.fifo_b.read = 2;
  a.fifo_b.count = 3;
  a.fifo_b.shift_word = 0x80402010;
  a.fifo_b.bytes_remaining = 3;
  a.fifo_b.samples[7] = -9;
  a.b_left = a.b_full = a.a_timer1 = true;
  // The mask keeps bits 1..9 and 14..15, so the stored value is 0x4320.
  a.soundbias = 0x4321 & 0xC3FE;
  a.batch_samples[2] = -1234;
  a.batch_samples[9] = 4321;
  a.output.samples[10] = -7;
  a.output.samples[16383] = 99;
  a.output.write = 321;
  a.output.read = 300;
  a.samples_generated = 123456789;

  gba::AffineReferenceLatch& l = m.ppu->affine_latch(1);
  // One reference is negative and one positive, which puts both signs through the save and the
  // load.
  l.x = -0x1234;
  l.y = 0x7654321;
  l.x_valid = true;
  l.y_written = true;
}

// Each entry needs a stored file of its name. Adding one, or changing what an entry saves, means
// rewriting the files before the test passes.
const Scenario kScenarios[] = {
    {"sound", "demo.gba", true, nullptr,
     [](Machine& m) {
       m.run_frames(60);
       // A failure here leaves only the lambda; the test itself stops at its HasFatalFailure
       // check. set_odd_fields comes after the frames, so the run cannot alter the values it sets.
       ASSERT_TRUE(m.bus->apu.tone1.enabled);
       set_odd_fields(m);
     }},
    {"sram", "sram.gba", true, [](Machine& m) { m.bus->save.configure_sram(0x8000); },
     [](Machine& m) {
       m.run_frames(2);
       // Written after the frames, so the cartridge cannot overwrite it. Only the first 0x1000 of
       // the 0x8000 bytes get the pattern.
       fill_pattern(m.bus->save.sram.data(), 0x1000, 7);
       m.bus->save.dirty = 1;
     }},
    {"flash", "demo.gba", true, [](Machine& m) { m.bus->save.configure_flash(0x20000); },
     [](Machine& m) {
       gba::GbaSaveMedia& s = m.bus->save;
       // Flash commands, each led by 0xAA at 0x5555 and 0x55 at 0x2AAA: 0xB0 selects bank 1, then
       // 0xA0 programs 0x42 at 0x1234. The last 0xA0 has no data write after it, so the chip is
       // left in the middle of a command.
       const uint32_t writes[][2] = {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xB0}, {0, 1},
                                     {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}, {0x1234, 0x42},
                                     {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}};
       for (const auto& w : writes) s.flash_write(w[0], static_cast<uint8_t>(w[1]));
       fill_pattern(s.flash.data() + 0x300, 0x200, 11);
       m.run_frames(3);
     }},
    {"eeprom", "demo.gba", true, [](Machine& m) { m.bus->save.configure_eeprom(8192); },
     [](Machine& m) {
       gba::GbaSaveMedia& s = m.bus->save;
       fill_pattern(s.eeprom, 0x400, 13);
       // Seven bits end inside a request, which leaves the serial input half received. The read
       // fields that follow are set directly, not reached through a full request.
       for (uint32_t bit : {1, 0, 1, 1, 0, 0, 1}) s.eeprom_write_bit(bit);
       s.eeprom_reading = 1;
       s.eeprom_read_address = 0x1F8;
       s.eeprom_read_position = 37;
       s.dirty = 1;
       m.run_frames(1);
     }},
    {"rtc_gpio", "demo.gba", true,
     [](Machine& m) {
       m.bus->rtc.enabled_flag = 1;
       // The epoch is a constant, since the host's time would differ from run to run. It belongs
       // to setup because a loading machine needs the same clock configuration.
       m.bus->rtc.set_epoch(1700000000, 0);
     },
     [](Machine& m) {
       m.run_frames(2);
       gba::GbaRtc& c = m.bus->rtc;
       // At 2^24 cycles a second this is 5 seconds and 77 cycles. It is set after the frames and
       // replaces whatever they counted.
       c.elapsed_cycles = (uint64_t{5} << 24) + 77;
       c.sck = 1;
       c.cs = 1;
       c.sio_out = 1;
       c.phase = 2;
       c.shift = 0x5A;
       // Bit 3 of byte 2 out of 7: the transfer is caught part way.
       c.bit_index = 3;
       c.byte_index = 2;
       c.byte_count = 7;
       const uint8_t data[7] = {0x26, 0x12, 0x25, 0x05, 0x04, 0x30, 0x59};
       std::memcpy(c.data, data, sizeof data);
       c.reg = 4;
       c.msb_command = 1;
       c.status = 0x40;
       c.offset = -3600;
       c.started = 1;
       m.bus->gpio.data = 5;
       m.bus->gpio.inputs = 3;
       m.bus->gpio.direction = 7;
       m.bus->gpio.readable = 1;
     }},
    // The stream refuses an active mapper: sections only.
    {"mapper", "demo.gba", false, [](Machine& m) { m.bus->mapper.rom_size = 0x4000000; },
     [](Machine& m) {
       gba::GbaRomMapper& p = m.bus->mapper;
       p.active = 1;
       p.command = 0x11;
       p.source = 0x80000;
       p.dest = 0x400;
       p.size = 0x1200;
       p.map_count = 9;
       // dest 0x400 plus size 0x1200, so it agrees with the request fields above.
       p.mapped_end = 0x1600;
       // 7 and 16 share no factor, so i * 7 % 16 takes each value 0..15 once: the pages all differ
       // and are out of order. Page 3, for example, is 0x2000000 + 0x200 * 5 = 0x2000A00.
       for (uint32_t i = 0; i < 16; ++i) p.pages[i] = 0x2000000 + 0x200 * (i * 7 % 16);
     }},
};

// Sections are saved and stored in this order, and the test compares names position by position,
// so a reordering needs new files.
constexpr const char* kSections[] = {"BUS0", "IO_0", "AUD0", "SAV0", "PPU0"};

// A name without a branch gives no bytes, so a new entry in kSections needs one here and in
// load_section.
std::vector<uint8_t> save_section(Machine& m, const std::string& name) {
  std::vector<uint8_t> out;
  if (name == "BUS0") m.bus->save_snapshot(out);
  if (name == "IO_0") m.bus->io.save_snapshot(out);
  if (name == "AUD0") m.bus->apu.save_snapshot(out);
  if (name == "SAV0") m.bus->save.save_snapshot(out);
  if (name == "PPU0") m.ppu->save_snapshot(out);
  return out;
}

// Loads one section the way the savestate loader does; the payload must be taken whole.
bool load_section(Machine& m, const std::string& name, const std::vector<uint8_t>& bytes, std::string* error) {
  gba::SnapshotReader r(bytes.data(), bytes.size());
  bool ok = true;
  // No result is taken for BUS0, so its failure shows only through the reader. Then, and when
  // bytes are left over, error may stay empty.
  if (name == "BUS0") m.bus->load_snapshot(r);
  if (name == "IO_0") ok = m.bus->io.load_snapshot(r, error);
  if (name == "AUD0") ok = m.bus->apu.load_snapshot(r, error);
  if (name == "SAV0") ok = m.bus->save.load_snapshot(r, error);
  if (name == "PPU0") ok = m.ppu->load_snapshot(r, error);
  return ok && r.ok && r.cur == r.end;
}

using Blobs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

Blobs save_all(Machine& m, bool streamed) {
  Blobs blobs;
  if (streamed) blobs.emplace_back("stream", gba::save_simulation_state(*m.bus, *m.ppu));
  for (const char* s : kSections) blobs.emplace_back(s, save_section(m, s));
  return blobs;
}

// File: u32 raw length, then zlib of (u8 name length, name, u32 length, bytes)...
std::vector<uint8_t> pack(const Blobs& blobs) {
  std::vector<uint8_t> raw;
  for (const auto& [name, bytes] : blobs) {
    // One byte holds the length, so a name must be shorter than 256 characters. BUS0 with a
    // payload of 2 bytes takes 1 + 4 + 4 + 2 = 11 bytes.
    raw.push_back(static_cast<uint8_t>(name.size()));
    raw.insert(raw.end(), name.begin(), name.end());
    base::append_le32(raw, static_cast<uint32_t>(bytes.size()));
    raw.insert(raw.end(), bytes.begin(), bytes.end());
  }
  // compressBound gives the largest possible output. compress2 then puts the real size in
  // packed_size, and the resize below cuts off the spare.
  uLongf packed_size = compressBound(raw.size());
  std::vector<uint8_t> out(4 + packed_size);
  base::store_le32(out.data(), static_cast<uint32_t>(raw.size()));
  EXPECT_EQ(compress2(out.data() + 4, &packed_size, raw.data(), raw.size(), 9), Z_OK);
  out.resize(4 + packed_size);
  return out;
}

bool unpack(const std::vector<uint8_t>& file, Blobs& blobs) {
  if (file.size() < 4) return false;
  uLongf raw_size = base::load_le32(file.data());
  std::vector<uint8_t> raw(raw_size);
  // uncompress sets raw_size to what it produced, so a payload shorter than its stated length is
  // refused as well as a damaged one.
  if (uncompress(raw.data(), &raw_size, file.data() + 4, file.size() - 4) != Z_OK || raw_size != raw.size())
    return false;
  size_t at = 0;
  while (at < raw.size()) {
    const size_t n = raw[at++];
    // Compares with what is left, a subtraction that cannot wrap because at never passes
    // raw.size(). The 4 is the length field, so this one check covers reading both the name and
    // the length.
    if (raw.size() - at < n + 4) return false;
    std::string name(raw.begin() + at, raw.begin() + at + n);
    at += n;
    const size_t length = base::load_le32(raw.data() + at);
    at += 4;
    if (raw.size() - at < length) return false;
    blobs.emplace_back(name, std::vector<uint8_t>(raw.begin() + at, raw.begin() + at + length));
    at += length;
  }
  return true;
}

// Sizes are compared first because this form of std::mismatch does not check for the end of b.
testing::AssertionResult same_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  const auto d = std::mismatch(a.begin(), a.end(), b.begin());
  if (d.first == a.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "first difference at offset " << (d.first - a.begin());
}

// Gives a machine that is configured but has not gone through the scenario's state. The saved
// machine and the loading ones all come through here, so they start alike.
bool build(Machine& m, const Scenario& s) {
  if (!m.build(s.cart)) return false;
  if (s.setup) s.setup(m);
  return true;
}

class StateGoldens : public testing::TestWithParam<Scenario> {};

TEST_P(StateGoldens, StoredBytesLoadAndSaveUnchanged) {
  const Scenario& s = GetParam();
  const std::string path = kGoldens + "/" + s.name + ".state.z";
  Machine made;
  if (!build(made, s)) GTEST_SKIP() << "fixtures not built in " << kFixtures;
  s.state(made);
  ASSERT_FALSE(HasFatalFailure());
  const Blobs saved = save_all(made, s.streamed);

  const char* write = std::getenv("TESSEL_WRITE_STATE_GOLDENS");
  // Only the exact value 1 selects writing. The skip then ends the test, so a writing run compares
  // nothing.
  if (write != nullptr && std::strcmp(write, "1") == 0) {
    const std::vector<uint8_t> file = pack(saved);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    GTEST_SKIP() << "wrote " << path;
  }

  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path;
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Blobs stored;
  ASSERT_TRUE(unpack(file, stored)) << path;
  // Stops on a mismatch, which keeps saved[i] in range below.
  ASSERT_EQ(stored.size(), saved.size());

  // The machine saves what was stored.
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(stored[i].first, saved[i].first);
    EXPECT_TRUE(same_bytes(saved[i].second, stored[i].second)) << s.name << " " << stored[i].first;
  }

  // Each stored format loads into a machine set up alike and saves back to itself.
  for (const auto& [name, bytes] : stored) {
    if (name != "stream") continue;
    // This machine never runs s.state, so the scenario's state can reach it only through the
    // loaded bytes.
    Machine loaded;
    ASSERT_TRUE(build(loaded, s));
    std::string error;
    ASSERT_TRUE(gba::load_simulation_state(*loaded.bus, *loaded.ppu, bytes, &error)) << error;
    EXPECT_TRUE(same_bytes(gba::save_simulation_state(*loaded.bus, *loaded.ppu), bytes)) << s.name << " stream";
  }
  // One machine takes all the sections before any is saved back at the end, so a section whose
  // loading disturbs another one is caught.
  Machine loaded;
  ASSERT_TRUE(build(loaded, s));
  for (const auto& [name, bytes] : stored) {
    if (name == "stream") continue;
    std::string error;
    ASSERT_TRUE(load_section(loaded, name, bytes, &error)) << s.name << " " << name << ": " << error;
  }
  if (s.streamed) {
    // The stream carries what the sections leave out (the clock's cycles,
    // GPIO, latches); loading it over the sections gives both back.
    Machine both;
    ASSERT_TRUE(build(both, s));
    for (const auto& [name, bytes] : stored) {
      std::string error;
      if (name == "stream")
        ASSERT_TRUE(gba::load_simulation_state(*both.bus, *both.ppu, bytes, &error)) << error;
      else
        ASSERT_TRUE(load_section(both, name, bytes, &error)) << name << ": " << error;
    }
  }
  for (const auto& [name, bytes] : stored) {
    if (name == "stream") continue;
    EXPECT_TRUE(same_bytes(save_section(loaded, name), bytes)) << s.name << " " << name << " reloaded";
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, StateGoldens, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
