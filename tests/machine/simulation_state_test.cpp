// The machine-state stream over machines that ran the fixture cartridges
// through the reference interpreter, and over hand-patched streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "armv4t/decoder.h"
#include "armv4t/interpreter.h"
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

// A 32 KiB SRAM adds exactly this many bytes to a stream. kStateSize is the length with all the
// save media vectors empty, so the two together give the length for an SRAM cartridge.
constexpr size_t kSramBytes = 0x8000;
constexpr size_t kStateSize = gba::kStateBaseBytes;

using Machine = machine_test::InterpretedMachine;

// GTEST_SKIP returns from the function it stands in, so the macro fits only where a plain return
// is allowed: a test body or SetUp, not a helper that returns a value. Used inside a loop it ends
// the whole test, not just that round.
#define BUILD_OR_SKIP(m, ...) \
  if (!(m).build(__VA_ARGS__)) GTEST_SKIP() << "fixtures not built in " << kFixtures

// Streams are large: report where two differ instead of printing them.
testing::AssertionResult same_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // The sizes have to be compared first: the three-iterator std::mismatch below reads b for as
  // long as a lasts and would run off the end of a shorter b.
  if (a.size() != b.size())
    return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  const auto d = std::mismatch(a.begin(), a.end(), b.begin());
  if (d.first == a.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "first difference at offset " << (d.first - a.begin());
}

// Turns the outcome of a save into text that tests can compare: the exception's message when the
// save is refused, an empty string when it succeeds. Only std::invalid_argument is caught, so an
// exception of another kind still fails the test.
std::string save_error(Machine& m) {
  try {
    m.save();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(SimulationState, RoundTripOfARunningMachineContinuesInStep) {
  Machine a;
  BUILD_OR_SKIP(a, "demo.gba");
  a.run_frames(60);
  // A machine that has not run reads 0 at this address, so the word shows that the cartridge's
  // code has really executed. Together with the enabled tone channel it keeps the round trip from
  // being tested on an idle machine.
  ASSERT_EQ(a.bus->read_u32(0x02000000), 0x0000600Du);
  ASSERT_TRUE(a.bus->apu.tone1.enabled);
  const std::vector<uint8_t> first = a.save();
  EXPECT_EQ(first.size(), kStateSize);

  // b is built but never run, so whatever matches a after the load has come out of the stream or
  // from building the same cartridge.
  Machine b;
  ASSERT_TRUE(b.build("demo.gba"));
  std::string error;
  ASSERT_TRUE(gba::load_simulation_state(*b.bus, *b.ppu, first, &error)) << error;
  EXPECT_TRUE(same_bytes(b.save(), first));
  EXPECT_EQ(std::memcmp(b.bus->waits, a.bus->waits, sizeof(RuntimeWaits)), 0);
  EXPECT_EQ(std::memcmp(b.ppu->front_surface(), a.ppu->front_surface(), GbaPpu::kPlainFrameBytes), 0);

  // The CPU travels beside the stream; with it both machines run on alike.
  b.cpu = a.cpu;
  // Equal streams right after a load cannot reveal device state that the stream leaves out.
  // Running both machines for ten more frames lets such a gap grow into a difference that the
  // second comparison sees.
  a.run_frames(10);
  b.run_frames(10);
  EXPECT_TRUE(same_bytes(a.save(), b.save()));
}

TEST(SimulationState, SramCartridgeAddsItsMedium) {
  Machine a;
  BUILD_OR_SKIP(a, "sram.gba", true);
  a.run_frames(2);
  ASSERT_EQ(a.bus->read_u32(0x02000000), 0x0000600Du);
  const std::vector<uint8_t> first = a.save();
  EXPECT_EQ(first.size(), kStateSize + kSramBytes);

  Machine b;
  ASSERT_TRUE(b.build("sram.gba", true));
  ASSERT_TRUE(gba::load_simulation_state(*b.bus, *b.ppu, first));
  EXPECT_EQ(b.bus->save.sram, a.bus->save.sram);
  EXPECT_TRUE(same_bytes(b.save(), first));
}

// Flash and EEPROM (with a request half received) carry their vectors; the
// target starts with SRAM, so every vector changes length on the way in.
TEST(SimulationState, EveryMediumRoundTrips) {
  // Each case sets up the medium directly on a machine built without SRAM, so the tested state
  // does not depend on a cartridge that drives it.
  struct Case {
    const char* name;
    std::function<void(gba::GbaSaveMedia&)> make;
  };
  const Case cases[] = {
      {"flash 64 KiB", [](gba::GbaSaveMedia& s) { s.configure_flash(0x10000); }},
      {"flash 128 KiB, bank 1, programming",
       [](gba::GbaSaveMedia& s) {
         s.configure_flash(0x20000);
         // Each unlock pair (0x5555/0xAA, 0x2AAA/0x55) is followed by a command. 0xB0 and the
         // write of 1 to address 0 select bank 1; 0xA0 then programs 0x42 at 0x1234, which lands
         // at 0x10000 + 0x1234 = 0x11234. The last 0xA0 has no data write after it, so the chip is
         // saved in the middle of a command, in state 6.
         const uint32_t select[][2] = {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xB0}, {0, 1},
                                       {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}, {0x1234, 0x42},
                                       {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}};
         for (const auto& w : select) s.flash_write(w[0], static_cast<uint8_t>(w[1]));
         EXPECT_EQ(s.flash_bank, 1);
         EXPECT_EQ(s.flash_state, 6);
         EXPECT_EQ(s.flash[0x11234], 0x42);
       }},
      {"eeprom 8 KiB, request pending",
       [](gba::GbaSaveMedia& s) {
         s.configure_eeprom(8192);
         // Five bits are too few for a complete request, so they stay queued in eeprom_bits and
         // give that vector a length other than zero.
         for (uint32_t bit : {1, 0, 1, 1, 0}) s.eeprom_write_bit(bit);
         EXPECT_EQ(s.eeprom_bits.size(), 5u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine a, b;
    BUILD_OR_SKIP(a, "demo.gba");
    ASSERT_TRUE(b.build("demo.gba", true));
    c.make(a.bus->save);
    const gba::GbaSaveMedia& sa = a.bus->save;
    const std::vector<uint8_t> first = a.save();
    // Only the three vectors change the length. The EEPROM contents are a fixed array, already
    // counted in kStateSize, which is why sa.eeprom is missing from the sum and is compared with
    // memcmp below.
    EXPECT_EQ(first.size(), kStateSize + sa.sram.size() + sa.eeprom_bits.size() + sa.flash.size());
    ASSERT_TRUE(gba::load_simulation_state(*b.bus, *b.ppu, first));
    const gba::GbaSaveMedia& sb = b.bus->save;
    EXPECT_EQ(sb.sram_present, 0);
    EXPECT_TRUE(sb.sram.empty());
    EXPECT_EQ(sb.flash, sa.flash);
    EXPECT_EQ(sb.flash_bank, sa.flash_bank);
    EXPECT_EQ(sb.flash_state, sa.flash_state);
    EXPECT_EQ(sb.eeprom_bits, sa.eeprom_bits);
    EXPECT_EQ(std::memcmp(sb.eeprom, sa.eeprom, sizeof sa.eeprom), 0);
    EXPECT_TRUE(same_bytes(b.save(), first));
  }
}

TEST(SimulationState, SaveAppendsToAReusedBuffer) {
  Machine a;
  BUILD_OR_SKIP(a, "demo.gba");
  // The three bytes already in the buffer must survive in front of the stream: the writer appends
  // and does not clear, so a caller that reuses a buffer has to empty it itself.
  std::vector<uint8_t> out = {1, 2, 3};
  gba::save_simulation_state(*a.bus, *a.ppu, out);
  ASSERT_EQ(out.size(), 3 + kStateSize);
  EXPECT_TRUE(same_bytes(std::vector<uint8_t>(out.begin() + 3, out.end()), a.save()));
}

// After a vblank the back surface owes the front's rows until lines are
// composed over them; a save in between writes the back surface as it would
// read once settled: composed rows from the back, the others from the front.
TEST(SimulationState, BackSurfaceStillOwingRowsIsSavedAsSettled) {
  constexpr size_t kSurfaces = 2 * GbaPpu::kPlainFrameBytes;
  // 0 leaves the whole back surface owed to the front, 159 leaves only the last of the 160 visible
  // lines, and the values between leave a mix of both kinds of row.
  for (const uint32_t lines : {0u, 1u, 63u, 64u, 80u, 159u}) {
    SCOPED_TRACE(lines);
    Machine m;
    BUILD_OR_SKIP(m, "demo.gba");
    m.run_frames(3);
    // Forced blank: the lines composed from here on are white, unlike the
    // frame before.
    m.bus->io.regs[0] = 0x80;
    m.bus->io.regs[1] = 0;
    m.run_devices(lines * GbaPpu::kCyclesPerLine);
    ASSERT_EQ(m.ppu->vcount(), lines);
    const std::vector<uint8_t> owing = m.save();
    // The surfaces close the stream, back before front. Counting from the end finds them whatever
    // the length of the save media vectors before them.
    const uint8_t* back = owing.data() + owing.size() - kSurfaces;
    const uint8_t* front = back + GbaPpu::kPlainFrameBytes;
    EXPECT_EQ(std::memcmp(front, m.ppu->front_surface(), GbaPpu::kPlainFrameBytes), 0);
    // With no line composed, every row of the saved back surface is taken from the front and the
    // two are equal, so a difference can be expected only from one line on.
    if (lines > 0) {
      EXPECT_NE(std::memcmp(back, front, GbaPpu::kPlainFrameBytes), 0) << "no composed line differs";
    }
    // back_surface() is called only after the first save, so that save is sure to meet the rows
    // while they are still owed. The save that follows shows that neither reading the surface nor
    // saving changes what is written.
    EXPECT_EQ(std::memcmp(back, m.ppu->back_surface(), GbaPpu::kPlainFrameBytes), 0);
    EXPECT_TRUE(same_bytes(m.save(), owing));

    // Loaded into another machine, the stream leaves that back surface settled.
    Machine b;
    ASSERT_TRUE(b.build("demo.gba"));
    // A frame of its own leaves the target with a picture and owed rows that differ from a fresh
    // machine's; the load must replace these as well.
    b.run_frames(1);
    ASSERT_TRUE(gba::load_simulation_state(*b.bus, *b.ppu, owing));
    EXPECT_TRUE(same_bytes(b.save(), owing));
    EXPECT_EQ(std::memcmp(b.ppu->back_surface(), back, GbaPpu::kPlainFrameBytes), 0);
  }
}

TEST(SimulationState, WaitTablesFollowTheStream) {
  Machine a, b;
  BUILD_OR_SKIP(a, "demo.gba");
  ASSERT_TRUE(b.build("demo.gba"));
  // In 0x4317, bits 2-3 are 1 (3 waits for the first ROM access), bit 4 is set (1 wait for the
  // following ones) and bit 14 turns prefetch on. A 32-bit ROM read is two 16-bit accesses, so
  // n32[8] is 3 + 1 + 1 = 5. The tables are indexed by the top byte of the address: 8 is ROM, 2 is
  // EWRAM.
  a.bus->write_u16(0x04000204, 0x4317);
  // The EWRAM wait count is 15 minus the low four bits of this byte: 0x0E gives 1 wait, and a
  // 32-bit access 1 + 1 + 1 = 3. The 0x0C written to b below gives 3 waits, so a load that left
  // b's tables alone would be noticed.
  a.bus->write_u8(0x04000803, 0x0E);
  ASSERT_EQ(a.bus->waits->n16[2], 1);
  b.bus->write_u8(0x04000803, 0x0C);  // something else, to be replaced
  ASSERT_TRUE(gba::load_simulation_state(*b.bus, *b.ppu, a.save()));
  EXPECT_EQ(b.bus->waits->n16[8], 3);
  EXPECT_EQ(b.bus->waits->s16[8], 1);
  EXPECT_EQ(b.bus->waits->n32[8], 5);
  EXPECT_EQ(b.bus->waits->prefetch_enabled, 1u);
  EXPECT_EQ(b.bus->waits->n16[2], 1);
  EXPECT_EQ(b.bus->waits->n32[2], 3);
  EXPECT_EQ(b.bus->memory_control, a.bus->memory_control);
  EXPECT_EQ(std::memcmp(b.bus->waits, a.bus->waits, sizeof(RuntimeWaits)), 0);
}

TEST(SimulationState, SavingNeedsACycleDrivenClock) {
  Machine m;
  BUILD_OR_SKIP(m, "demo.gba");
  m.bus->rtc.deterministic = 0;
  // The buffer starts with one byte, so both a cleared buffer and a half-written stream would show
  // up in the final comparison.
  std::vector<uint8_t> out = {7};
  try {
    gba::save_simulation_state(*m.bus, *m.ppu, out);
    FAIL() << "saved without a deterministic clock";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid emulated RTC state");
  }
  EXPECT_EQ(out, std::vector<uint8_t>{7});
}

// Machines that cannot be reproduced exactly are refused both ways, and a
// refused load changes nothing.
TEST(SimulationState, UnqualifiedMachinesAreRefused) {
  struct Case {
    const char* message;
    std::function<void(Machine&)> make;
  };
  // Each case switches on a single feature. For the expanded view one argument other than zero is
  // enough, be it the first or the last.
  const Case cases[] = {
      {"cartridge peripheral is not qualified for multiplayer", [](Machine& m) { m.bus->gyro.enabled_flag = 1; }},
      {"cartridge peripheral is not qualified for multiplayer", [](Machine& m) { m.bus->solar.enabled_flag = 1; }},
      {"cartridge peripheral is not qualified for multiplayer", [](Machine& m) { m.bus->mapper.active = 1; }},
      {"expanded view is not qualified for multiplayer", [](Machine& m) { m.ppu->set_expanded_view(1, 0, 0, 0); }},
      {"expanded view is not qualified for multiplayer", [](Machine& m) { m.ppu->set_expanded_view(0, 0, 0, 8); }},
      {"audio shadow is not qualified for multiplayer", [](Machine& m) { m.bus->apu.shadow_armed = true; }},
  };
  Machine source;
  BUILD_OR_SKIP(source, "demo.gba");
  source.run_frames(1);
  const std::vector<uint8_t> stream = source.save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Machine m;
    ASSERT_TRUE(m.build("demo.gba"));
    c.make(m);
    EXPECT_EQ(save_error(m), c.message);
    std::string error;
    EXPECT_FALSE(gba::check_simulation_state(*m.bus, *m.ppu, stream, &error));
    EXPECT_EQ(error, c.message);
    error.clear();
    EXPECT_FALSE(gba::load_simulation_state(*m.bus, *m.ppu, stream, &error));
    EXPECT_EQ(error, c.message);
    // This machine cannot be saved, so its bytes cannot be compared before and after. The frame
    // counter and the first EWRAM word stand in for that: both are still 0 on a machine that was
    // built and never run.
    EXPECT_EQ(m.ppu->frame_counter(), 0u);
    EXPECT_EQ(m.bus->read_u32(0x02000000), 0u);
  }
}

// Little-endian bytes of a value, the order in which the stream stores its numbers: le(0x800, 2)
// gives 0x00, 0x08. The width may be at most 8, since a larger one would shift a 64-bit value by
// 64 or more.
std::vector<uint8_t> le(uint64_t value, size_t width) {
  std::vector<uint8_t> b(width);
  for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}

// Offsets in a stream of a machine with a 32 KiB SRAM and no other medium.
constexpr size_t kBus = gba::kStateBusOffset;
constexpr size_t kIo = gba::kStateIoOffset;
constexpr size_t kSound = gba::kStateSoundOffset;
constexpr size_t kSave = gba::kStateSaveOffset;
constexpr size_t kFifoA = kSound + 141;
constexpr size_t kFifoB = kSound + 197;
constexpr size_t kRouting = kSound + 253;
// The 13 bytes are sram_present (1), sram_size (8) and the length of the SRAM vector (4); the
// vector's contents follow them.
constexpr size_t kEeprom = kSave + 13 + kSramBytes;
// The group is 8223 bytes long while eeprom_bits is empty: 18 bytes of fields, 8192 bytes of
// contents, the vector's 4-byte length at 8210, and 9 bytes of fields after it. A pending request
// would move everything behind it.
constexpr size_t kFlash = kEeprom + 8223;
constexpr size_t kRtc = kFlash + 22;
constexpr size_t kGpio = kRtc + 62;
constexpr size_t kPpu = kGpio + 4;
constexpr size_t kSurfaces = kPpu + 47;
// The offsets above are counted by hand and build on each other. This ties the end of the chain to
// the real stream length, so a field added to the format breaks the build here instead of making
// patches hit the wrong field.
static_assert(kSurfaces + 2 * gba::kStateSurfaceBytes == kStateSize + kSramBytes);

struct SramPair : testing::Test {
  Machine source, target;
  std::vector<uint8_t> stream, target_before;

  void SetUp() override {
    BUILD_OR_SKIP(source, "sram.gba", true);
    ASSERT_TRUE(target.build("sram.gba", true));
    // The two machines run for different numbers of frames so that their states differ; otherwise
    // a refused load that had already stored something might go unseen.
    source.run_frames(2);
    target.run_frames(1);
    stream = source.save();
    target_before = target.save();
  }

  // Checks and loads `bytes` into the target, which must refuse it both ways
  // for the same reason and stay unchanged.
  std::string refused(const std::vector<uint8_t>& bytes) {
    // Expects the target to be as SetUp left it, because target_before is not refreshed. After a
    // load that succeeded in the same test, the comparison below would fail.
    std::string checked, error;
    EXPECT_FALSE(gba::check_simulation_state(*target.bus, *target.ppu, bytes, &checked));
    EXPECT_FALSE(gba::load_simulation_state(*target.bus, *target.ppu, bytes, &error));
    EXPECT_EQ(checked, error);
    EXPECT_TRUE(same_bytes(target.save(), target_before)) << "target changed by a refused load";
    return error;
  }
};

// Each group the stream is built of writes and reads its own slice of a
// whole stream.
TEST_F(SramPair, GroupsWriteAndReadTheirSlices) {
  const GbaBus& bus = *source.bus;
  const auto slice = [&](size_t from, size_t to) {
    return std::vector<uint8_t>(stream.begin() + from, stream.begin() + to);
  };
  // Runs one group writer on an empty buffer, so its output can be compared with the slice that
  // the full save holds at that group's offsets.
  const auto written = [](auto write) {
    std::vector<uint8_t> out;
    gba::StateWriter w(out);
    write(w);
    return out;
  };
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_sound_state(bus.apu); }), slice(kSound, kSave));
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_fifo(bus.apu.fifo_a); }), slice(kFifoA, kFifoB));
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_sound_routing(bus.apu); }), slice(kRouting, kSave));
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_tone_channel(bus.apu.tone1); }),
            slice(kSound, kSound + 23));
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_save_media_state(bus.save); }), slice(kSave, kRtc));
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_eeprom_state(bus.save); }), slice(kEeprom, kFlash));
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_rtc_state(bus.rtc); }), slice(kRtc, kGpio));
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.put_u32x4(bus.io.dma_src); }).size(), 16u);

  // Reading a slice back and writing it again gives the slice.
  const std::vector<uint8_t> sound = slice(kSound, kSave);
  gba::StateReader r(sound);
  // The reader fills a separate SoundState instead of the running sound unit, which lets a stream
  // be read and judged before any device is touched.
  gba::SoundState staged;
  r.read_sound_state(staged);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(staged.fifo_a.shift_word, bus.apu.fifo_a.shift_word);
  EXPECT_EQ(staged.cycles_per_sample, bus.apu.cycles_per_sample);

  const std::vector<uint8_t> rtc = slice(kRtc, kGpio);
  gba::StateReader rr(rtc);
  gba::GbaRtc clock = bus.rtc;
  rr.read_rtc_state(clock);
  EXPECT_EQ(rr.remaining(), 0u);
  EXPECT_EQ(written([&](gba::StateWriter& w) { w.write_rtc_state(clock); }), rtc);
}

TEST_F(SramPair, CheckingAStreamStoresNothing) {
  std::string error;
  EXPECT_TRUE(gba::check_simulation_state(*target.bus, *target.ppu, stream, &error)) << error;
  EXPECT_TRUE(same_bytes(target.save(), target_before));
  ASSERT_TRUE(gba::load_simulation_state(*target.bus, *target.ppu, stream, &error)) << error;
  EXPECT_TRUE(same_bytes(target.save(), stream));
}

TEST_F(SramPair, EveryRangeCheckRefusesItsPatch) {
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const char* kBool = "invalid state boolean";
  const char* kWait = "invalid EWRAM wait state";
  const char* kFifo = "invalid audio FIFO state";
  const char* kChannel = "invalid audio channel state";
  const char* kSaveState = "invalid cartridge save state";
  const char* kBound = "state vector exceeds bound";
  const char* kRtcState = "invalid emulated RTC state";
  const char* kGpioState = "invalid GPIO state";
  const char* kPhase = "invalid PPU phase";
  const Case cases[] = {
      {"bios_readable 2", kBus + 4, {2}, kBool},
      {"access_thumb 2", kBus + 13, {2}, kBool},
      {"EWRAM wait 0", kBus + 18, {0}, kWait},
      {"EWRAM wait 16", kBus + 18, {16}, kWait},
      {"halted 2", kIo + 1024, {2}, kBool},
      {"timer 3 prescale 1024", kIo + 1053 + 12, le(1024, 4), "invalid timer state"},
      {"serial_active 2", kIo + 1101, {2}, kBool},
      {"dma_pending_cycles beyond four full DMAs", kIo + 1106, le(gba::GbaIo::kMaxDmaPendingCycles + 1, 4),
       "invalid DMA state"},
      {"dma_pending_cycles 0xFFFFFFFF", kIo + 1106, le(0xFFFFFFFFu, 4), "invalid DMA state"},
      {"tone1 enabled 2", kSound, {2}, kBool},
      {"tone1 duty 4", kSound + 1, {4}, kChannel},
      {"tone1 frequency 0x800", kSound + 8, le(0x800, 2), kChannel},
      {"tone1 duty_step 8", kSound + 14, {8}, kChannel},
      {"tone2 duty 4", kSound + 24, {4}, kChannel},
      {"tone2 frequency 0x800", kSound + 31, le(0x800, 2), kChannel},
      {"tone2 duty_step 8", kSound + 37, {8}, kChannel},
      {"sweep_negate 2", kSound + 47, {2}, kBool},
      {"wave bank 2", kSound + 56, {2}, kChannel},
      {"wave frequency 0x800", kSound + 62, le(0x800, 2), kChannel},
      {"wave position 64", kSound + 68, {64}, kChannel},
      {"noise divisor_code 8", kSound + 112, {8}, kChannel},
      {"noise shift 16", kSound + 114, {16}, kChannel},
      {"ch4_right 2", kSound + 139, {2}, kBool},
      {"FIFO A write 8", kFifoA + 32, {8}, kFifo},
      {"FIFO A read 8", kFifoA + 33, {8}, kFifo},
      {"FIFO A count 9", kFifoA + 34, {9}, kFifo},
      {"FIFO A bytes_remaining 5", kFifoA + 39, {5}, kFifo},
      {"FIFO B count 9", kFifoB + 34, {9}, kFifo},
      {"b_full 2", kRouting + 7, {2}, kBool},
      {"cycles_per_sample 384", kRouting + 10, le(384, 4), kChannel},
      {"cycles_per_sample 0", kRouting + 10, le(0, 4), kChannel},
      {"cycle_accumulator 1025", kRouting + 14, le(1025, 4), kChannel},
      {"batch_fill 17", kRouting + 50, le(17, 4), kChannel},
      {"sram_present 2", kSave, {2}, kBool},
      {"sram_size 0x10000", kSave + 1, le(0x10000, 8), kSaveState},
      {"sram length 131073", kSave + 9, le(131073, 4), kBound},
      {"eeprom_size 8193", kEeprom + 2, le(8193, 8), kSaveState},
      {"eeprom_address_bits 15", kEeprom + 10, le(15, 4), kSaveState},
      {"eeprom_bits length 129", kEeprom + 8210, le(129, 4), kBound},
      {"eeprom_read_address 8193", kEeprom + 8215, le(8193, 4), kSaveState},
      {"eeprom_read_position 69", kEeprom + 8219, le(69, 4), kSaveState},
      {"flash_size 1", kFlash + 1, le(1, 8), kSaveState},
      {"flash_banks 3", kFlash + 9, le(3, 4), kSaveState},
      {"flash_banks 0", kFlash + 9, le(0, 4), kSaveState},
      {"flash_bank 1 of 1", kFlash + 17, {1}, kSaveState},
      {"flash_state 8", kFlash + 15, {8}, kSaveState},
      {"flash_id_mode 2", kFlash + 16, {2}, kBool},
      {"flash length 131073", kFlash + 18, le(131073, 4), kBound},
      {"rtc not deterministic", kRtc + 53, {0}, kRtcState},
      {"rtc phase 4", kRtc + 4, le(4, 4), kRtcState},
      {"rtc phase 0x100", kRtc + 4, le(0x100, 4), kRtcState},
      {"rtc bit_index 9", kRtc + 9, {9}, kRtcState},
      {"rtc byte_index 8", kRtc + 10, le(8, 8), kRtcState},
      {"rtc byte_count 8", kRtc + 18, le(8, 8), kRtcState},
      {"rtc offset 2^62", kRtc + 36, le(uint64_t{1} << 62, 8), kRtcState},
      {"rtc base -2^62", kRtc + 45, le(~(uint64_t{1} << 62) + 1, 8), kRtcState},
      {"rtc started 2", kRtc + 44, {2}, kBool},
      {"gpio data 16", kGpio, {16}, kGpioState},
      {"gpio inputs 16", kGpio + 1, {16}, kGpioState},
      {"gpio direction 16", kGpio + 2, {16}, kGpioState},
      {"gpio readable 2", kGpio + 3, {2}, kBool},
      {"line 228", kPpu, le(228, 4), kPhase},
      {"dot 308", kPpu + 4, le(308, 4), kPhase},
      {"cycle_remainder 4", kPpu + 8, le(4, 4), kPhase},
      {"vcount 228", kPpu + 12, le(228, 2), kPhase},
      {"frame_ready 2", kPpu + 22, {2}, kBool},
      {"BG3 y_written 2", kPpu + 46, {2}, kBool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = stream;
    ASSERT_LE(c.offset + c.bytes.size(), bytes.size());
    // A patch equal to the bytes already there would leave a valid stream and say nothing about
    // the range check, so such a case fails here with its own message.
    ASSERT_NE(std::memcmp(bytes.data() + c.offset, c.bytes.data(), c.bytes.size()), 0) << "patch changes nothing";
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<ptrdiff_t>(c.offset));
    EXPECT_EQ(refused(bytes), c.message);
  }
  // The unpatched stream still loads.
  std::string error;
  EXPECT_TRUE(gba::load_simulation_state(*target.bus, *target.ppu, stream, &error)) << error;
  EXPECT_TRUE(same_bytes(target.save(), stream));
}

// The field that a cut stream ends in decides the message.
TEST_F(SramPair, TruncatedAndOverlongStreams) {
  const char* kRegion = "truncated state region";
  const char* kValue = "truncated simulation state";
  const char* kVector = "truncated state vector";
  struct Case {
    size_t length;
    const char* message;
  };
  // Fixed-size blocks, single values and counted vectors each have their own message. At kSave +
  // 13 + 100 the length promises 32768 bytes but 100 are left, so the vector is cut. kEeprom + 100
  // ends 82 bytes into the contents that begin at + 18, so a region is cut.
  const Case cases[] = {
      {0, kRegion},
      {kBus - 1, kRegion},
      {kBus, kValue},
      {kIo - 1, kValue},
      {kIo, kRegion},
      {kSound - 1, kValue},
      {kSound, kValue},
      {kSave - 1, kValue},
      {kSave, kValue},
      {kSave + 13 + 100, kVector},
      {kEeprom - 1, kVector},
      {kEeprom + 100, kRegion},
      {kRtc - 1, kValue},
      {kRtc, kValue},
      {kGpio - 1, kValue},
      {kGpio, kValue},
      {kPpu - 1, kValue},
      {kPpu, kValue},
      {kSurfaces - 1, kValue},
      {kSurfaces, kRegion},
      {kSurfaces + gba::kStateSurfaceBytes, kRegion},
      {stream.size() - 1, kRegion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(refused(std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(c.length))),
              c.message);
  }
  // One byte too many must be refused too. Only the refusal is checked, not the wording of the
  // reason.
  std::vector<uint8_t> longer = stream;
  longer.push_back(0);
  EXPECT_FALSE(refused(longer).empty());
}

// Random values in the fields: a stream either is refused with the target
// unchanged, or loads, saves back to the same bytes and leaves devices that
// keep running in bounds (the sanitizer build checks the latter).
TEST_F(SramPair, MutatedFieldsNeverReachADeviceOutOfRange) {
  // The ranges leave out bulk contents (the I/O register bytes, SRAM, EEPROM data and surfaces) as
  // well as the region before kBus, so that the edits land on fields that carry limits, lengths or
  // modes.
  const size_t ranges[][2] = {
      {kBus, kIo}, {kIo + 1024, kSave + 13}, {kEeprom, kEeprom + 18}, {kEeprom + 8210, kSurfaces}};
  size_t total = 0;
  for (const auto& r : ranges) total += r[1] - r[0];
  // The fixed seed makes each run produce the same edits, so the round number in a failure message
  // is enough to reproduce it.
  std::mt19937 rng(20261218);
  int loaded = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bytes = stream;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The pick is an index into the ranges laid end to end. Each range that does not contain it
      // takes its length off: a pick 5 past the end of the first range becomes 5 in the second and
      // edits kIo + 1024 + 5.
      size_t pick = rng() % total;
      for (const auto& r : ranges) {
        if (pick < r[1] - r[0]) {
          // About a third of the edits write 0, 1 or 2, which keeps flags and small enumerations
          // near their limits; a plain random byte would nearly always be refused there.
          bytes[r[0] + pick] = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 3 : rng());
          break;
        }
        pick -= r[1] - r[0];
      }
    }
    std::string error;
    // Taken afresh each round, because the target keeps the state of earlier loads and of the
    // device runs after them.
    const std::vector<uint8_t> before = target.save();
    if (!gba::load_simulation_state(*target.bus, *target.ppu, bytes, &error)) {
      ASSERT_TRUE(same_bytes(target.save(), before)) << "round " << round << ": " << error;
      continue;
    }
    ++loaded;
    ASSERT_TRUE(same_bytes(target.save(), bytes)) << "round " << round;
    target.run_devices(GbaPpu::kCyclesPerLine * 40);
    // Clock command 0x65 (read date and time, sent MSB first), then its 7 bytes.
    gba::GbaRtc& rtc = target.bus->rtc;
    // Bit 2 of the pins is chip select, bit 1 data and bit 0 the clock. Dropping all of them first
    // ends whatever transfer the loaded state was in, so that the command starts from its first
    // bit.
    rtc.write_pins(0);
    for (int i = 7; i >= 0; --i) {
      const uint8_t sio = static_cast<uint8_t>((0x65 >> i) & 1) << 1;
      // Each bit is put on the data pin with the clock low and then held while the clock rises.
      // For i = 6 the bit of 0x65 is 1, so the pins go to 6 and then 7.
      rtc.write_pins(4 | sio);
      rtc.write_pins(5 | sio);
    }
    for (int i = 0; i < 56; ++i) {
      rtc.write_pins(4);
      rtc.write_pins(5);
    }
    // The counts go past a complete transfer: the longest write request has 81 bits and a read
    // reply 68. Any queue length or read position the load accepted is thus driven over its end.
    for (int i = 0; i < 90; ++i) target.bus->save.eeprom_write_bit(static_cast<uint32_t>(i & 1));
    for (int i = 0; i < 70; ++i) target.bus->save.eeprom_read_bit();
    target.bus->write_u8(0x0E001234, 0x5A);
    target.bus->read_u8(0x0E00FFFF);
    target.bus->write_u8(0x080000C4, 0x0F);
    // After all this activity the target must still be savable: running on from an accepted state
    // may not carry a field out of the range the writer allows.
    ASSERT_EQ(save_error(target), "") << "round " << round;
  }
  // If nearly every stream were refused, the loop would pass without running the devices at all.
  // The floor makes sure that a fair share of the 400 rounds gets that far.
  EXPECT_GT(loaded, 50);
}

// Values a writer must not put out: the save refuses with the same message
// and leaves the output as it was.
TEST(SimulationState, SavingRefusesOutOfRangeDeviceState) {
  struct Case {
    const char* message;
    std::function<void(Machine&)> make;
  };
  // The fields are set directly on the devices, past the loader's checks. The messages are the
  // ones a patched stream gets, so writer and reader refuse the same states; 131073, for instance,
  // is one byte more than a 128 KiB flash holds.
  const Case cases[] = {
      {"invalid EWRAM wait state", [](Machine& m) { m.bus->waits->n16[2] = 0; }},
      {"invalid timer state", [](Machine& m) { m.bus->io.timer_prescale[1] = 5000; }},
      {"invalid DMA state", [](Machine& m) { m.bus->io.dma_pending_cycles = gba::GbaIo::kMaxDmaPendingCycles + 1; }},
      {"invalid audio FIFO state", [](Machine& m) { m.bus->apu.fifo_b.count = 9; }},
      {"invalid audio channel state", [](Machine& m) { m.bus->apu.cycles_per_sample = 384; }},
      {"invalid cartridge save state", [](Machine& m) { m.bus->save.sram_size = 0x10000; }},
      {"state vector exceeds bound", [](Machine& m) { m.bus->save.flash.resize(131073); }},
      {"invalid emulated RTC state", [](Machine& m) { m.bus->rtc.phase = 4; }},
      {"invalid GPIO state", [](Machine& m) { m.bus->gpio.direction = 16; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Machine m;
    BUILD_OR_SKIP(m, "sram.gba", true);
    c.make(m);
    EXPECT_EQ(save_error(m), c.message);
  }
}

}  // namespace
