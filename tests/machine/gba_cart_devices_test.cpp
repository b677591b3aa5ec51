// Cartridge mapper, GPIO port, clock, gyro and light sensor.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "machine/gba_bus.h"

namespace {

// Exercises the cartridge devices with small synthetic images, either through their own methods or
// through bus reads and writes at cartridge addresses. Images carry only what detection looks for:
// a game code at 0xAC, a clock signature, or a size above 32 MiB. Pin devices are driven by hand,
// one write_pins call per level change, because edges and held levels decide what they do. Clock
// time comes from an epoch plus emulated cycles, so the results do not depend on the host's time.
std::vector<uint8_t> image_with_code(size_t size, const char* code) {
  std::vector<uint8_t> img(size, 0);
  // Each halfword holds its own index, low byte first, so offset 0xC4 reads 0x62. The size must be
  // even, or the last pass writes one byte past the end.
  for (size_t i = 0; i < size; i += 2) img[i] = static_cast<uint8_t>(i >> 1), img[i + 1] = static_cast<uint8_t>(i >> 9);
  std::memcpy(img.data() + 0xAC, code, 4);
  return img;
}

TEST(RomMapper, ActivationAndBootMapping) {
  // One byte more than 32 MiB: a size of exactly 0x2000000 leaves the mapper inactive even with
  // the M code.
  std::vector<uint8_t> img(0x2000001, 0);
  img[0xAC] = 'M';
  gba::GbaRomMapper m;
  m.configure(img.data(), 0x2000000);
  EXPECT_EQ(m.active, 0);
  m.configure(img.data(), img.size());
  ASSERT_EQ(m.active, 1);
  uint64_t at = 0;
  // At boot the upper half of the window, from 0x1000, shows the image from 0x200 on, while the
  // lower half maps straight through.
  ASSERT_TRUE(m.translate(0x1000, 1, at));
  EXPECT_EQ(at, 0x200u);
  ASSERT_TRUE(m.translate(0x0FFF, 1, at));
  EXPECT_EQ(at, 0xFFFu);
  ASSERT_TRUE(m.translate(0x2000, 4, at));  // outside the window: direct
  EXPECT_EQ(at, 0x2000u);
  EXPECT_FALSE(m.translate(img.size(), 1, at));
  // The whole range must fit: two bytes starting at the last byte are refused, as is a length of
  // zero.
  EXPECT_FALSE(m.translate(img.size() - 1, 2, at));
  EXPECT_FALSE(m.translate(0, 0, at));
  img[0xAC] = 'B';
  m.configure(img.data(), img.size());
  EXPECT_EQ(m.active, 0);
}

TEST(RomMapper, RegistersAndMapCommands) {
  std::vector<uint8_t> img(0x2000001, 0);
  img[0xAC] = 'M';
  gba::GbaRomMapper m;
  m.configure(img.data(), img.size());
  struct Case {
    uint32_t dest, pages;
    bool ok;
  };
  // Pages are 0x200 bytes and the window ends at 0x2000. Two pages at 0x1E00 would reach 0x2200,
  // and 0x0100 is not on a page boundary, so both are refused. So is mapping all 16 pages from 0.
  const Case cases[] = {{0x0000, 16, false}, {0x1E00, 1, true}, {0x0200, 2, true}, {0x1C00, 2, true},
                        {0x1E00, 2, false},  {0x0100, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.dest << " x" << c.pages);
    const uint32_t before = m.map_count;
    m.write_u32(0x08800104, 0x00123400);  // source
    m.write_u32(0x08800108, c.dest);
    m.write_u16(0x0880010C, static_cast<uint16_t>(c.pages));
    m.write_u16(0x08800100, 0x0011);  // command 17 runs a map
    // A refused command leaves the count alone, so the comparison is with the value taken just
    // before it.
    EXPECT_EQ(m.map_count, before + (c.ok ? 1 : 0));
    if (c.ok) {
      EXPECT_EQ(m.pages[c.dest >> 9], 0x123400u);
      EXPECT_EQ(m.pages[((c.dest >> 9) + c.pages - 1) & 15], 0x123400u + 0x200 * (c.pages - 1));
    }
  }
  m.write_u16(0x08800106, 0x0001);  // +2 selects the same register's low half
  EXPECT_EQ(m.source, 0x00120001u);
  // The last accepted map took two pages from 0x123400, so the end is 0x123800. Changing the
  // source register alone does not move it.
  EXPECT_EQ(m.mapped_end, 0x123400u + 0x400);

  std::vector<uint8_t> block;
  m.save_snapshot(block);
  ASSERT_EQ(block.size(), gba::GbaRomMapper::kSnapshotSize);
  gba::GbaRomMapper other;
  other.configure(img.data(), img.size());
  gba::SnapshotReader r(block);
  other.load_snapshot(r);
  EXPECT_EQ(other.pages[15], m.pages[15]);
  EXPECT_EQ(other.active, 1);
  gba::GbaRomMapper small;
  // The size differs from the one in the saved block, so loading must keep this mapper's own size
  // and not bring in page offsets that lie far outside its image.
  small.configure(img.data(), 0x1000);  // different image: inactive and reset
  gba::SnapshotReader r2(block);
  small.load_snapshot(r2);
  EXPECT_EQ(small.active, 0);
  EXPECT_EQ(small.pages[15], 0u);
  EXPECT_EQ(small.rom_size, 0x1000u);
}

TEST(RomMapper, ThroughTheBus) {
  std::vector<uint8_t> img(0x2000001);
  // The page number is added because 13 * 512 is a multiple of 256: without it all pages would
  // hold the same bytes and a wrong mapping could go unnoticed.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  img[0xAC] = 'M';
  auto bus = std::make_unique<gba::GbaBus>();
  bus->rom = img.data();
  bus->rom_size = img.size();
  bus->mapper.configure(img.data(), img.size());
  ASSERT_EQ(bus->mapper.active, 1);
  EXPECT_EQ(bus->read_u8(0x08001000), img[0x200]);
  EXPECT_EQ(bus->read_u8(0x08000FFF), img[0xFFF]);
  // Map image page 0x40000 into window page 15.
  bus->write_u32(0x08800104, 0x40000);
  bus->write_u32(0x08800108, 0x1E00);
  bus->write_u16(0x0880010C, 1);
  bus->write_u16(0x08800100, 0x0011);
  EXPECT_EQ(bus->mapper.map_count, 1u);
  // 0x1E05 is offset 5 in window page 15, hence image offset 0x40005.
  EXPECT_EQ(bus->read_u8(0x08001E05), img[0x40005]);
  bus->write_u8(0x08800100, 1);  // byte writes to the registers are unmapped
  EXPECT_EQ(bus->unmapped_count, 1u);
  // host_span follows the mapping inside a page and copies across pages.
  EXPECT_EQ(bus->host_span(0x08001E00, 16), img.data() + 0x40000);
  // Starts 8 bytes before page 15, so the two halves lie far apart in the image and no direct
  // pointer could cover them.
  const uint8_t* p = bus->host_span(0x08001DF8, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], img[0xFF8]);  // window page 14 shows image page 0xE00
  EXPECT_EQ(p[8], img[0x40000]);
  // A span that crosses pages has a length limit: 16 bytes work, 65 give null.
  EXPECT_EQ(bus->host_span(0x08001DF8, 65), nullptr);
  EXPECT_EQ(bus->host_span(0x08002000, 4), nullptr);
}

// A scripted device that records pin writes and drives chosen pins.
struct ScriptDevice : gba::GpioDevice {
  bool on = true;
  // A value of -1 means the device does not drive that pin.
  int32_t pins[4] = {-1, -1, -1, -1};
  std::vector<uint8_t> written;
  bool enabled() const override { return on; }
  void write_pins(uint8_t p) override { written.push_back(p); }
  int32_t read_pin(uint8_t pin) const override { return pins[pin & 3]; }
};

TEST(GbaGpio, PortThroughTheBus) {
  auto bus = std::make_unique<gba::GbaBus>();
  auto img = image_with_code(0x1000, "TEST");
  bus->rom = img.data();
  bus->rom_size = img.size();
  bus->mapper.configure(img.data(), img.size());
  ScriptDevice dev;
  dev.pins[1] = 1;
  dev.pins[3] = 1;
  bus->gpio.attach(&dev);

  // Not readable: reads see the image, writes still reach the device.
  EXPECT_EQ(bus->read_u8(0x080000C4), img[0xC4]);
  bus->write_u16(0x080000C6, 0x5);  // pins 0 and 2 are outputs
  bus->write_u16(0x080000C4, 0xF);
  // Only the data write arrived; setting the direction did not call the device.
  ASSERT_EQ(dev.written.size(), 1u);
  EXPECT_EQ(dev.written[0], 0xF);
  // Writing 1 here makes the port readable, so later reads at these addresses stop showing the
  // image.
  bus->write_u16(0x080000C8, 1);
  EXPECT_EQ(bus->read_u8(0x080000C4), 0xF);  // 0 and 2 from data, 1 and 3 from the device
  bus->write_u16(0x080000C4, 0x0);
  // Outputs 0 and 2 are now low and the device holds 1 and 3 high: binary 1010.
  EXPECT_EQ(bus->read_u8(0x080000C4), 0xA);
  EXPECT_EQ(bus->read_u16(0x080000C6), 0x5);
  // Comes to 0x0005000A: the direction in the high half, the pin levels in the low half.
  EXPECT_EQ(bus->read_u32(0x080000C4), 0x0001000Au | 0x5u << 16);
  EXPECT_EQ(bus->read_u8(0x080000C9), 0);
  EXPECT_EQ(bus->read_u8(0x080000CA), img[0xCA]);  // outside the port

  dev.on = false;  // a disabled device hides the port
  EXPECT_EQ(bus->read_u8(0x080000C4), img[0xC4]);

  ScriptDevice extra[4];
  // The port takes four devices. With dev already attached, the last of these is turned away, and
  // further calls leave the count at 4.
  for (auto& d : extra) bus->gpio.attach(&d);
  EXPECT_EQ(bus->gpio.count, 4);
  bus->gpio.attach(&dev);
  bus->gpio.attach(nullptr);
  EXPECT_EQ(bus->gpio.count, 4);
}

// Drives the clock's three pins.
struct RtcDriver {
  gba::GbaRtc& rtc;
  void begin() {
    // Pin 0 is the clock, pin 1 data and pin 2 select. Select has to rise while the clock is low
    // for a new command to start.
    rtc.write_pins(0);
    rtc.write_pins(4);
  }
  void end() { rtc.write_pins(0); }
  void send_bit(int bit) {
    // The data bit is set up with the clock low and held through the rising edge.
    rtc.write_pins(static_cast<uint8_t>(4 | bit << 1));
    rtc.write_pins(static_cast<uint8_t>(5 | bit << 1));
  }
  void send_byte(uint8_t v, bool msb_first) {
    for (int i = 0; i < 8; ++i) send_bit((v >> (msb_first ? 7 - i : i)) & 1);
  }
  int recv_bit() {
    rtc.write_pins(4);
    // The rising clock brings out the next bit, so the pin is read after it.
    rtc.write_pins(5);
    return rtc.read_pin(1);
  }
  uint8_t recv_byte(bool lsb_first) {
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) v = static_cast<uint8_t>(v | recv_bit() << (lsb_first ? i : 7 - i));
    return v;
  }
};

int64_t seconds_of(int32_t y, int m, int d, int h, int mi, int s) {
  gba::RtcDateTime dt;
  // Fields are passed on unchecked, which lets a test hand in dates such as February 30.
  dt.year = y;
  dt.month = static_cast<uint8_t>(m);
  dt.day = static_cast<uint8_t>(d);
  dt.hour = static_cast<uint8_t>(h);
  dt.minute = static_cast<uint8_t>(mi);
  dt.second = static_cast<uint8_t>(s);
  return gba::seconds_from_datetime(dt);
}

TEST(GbaRtc, CalendarConversion) {
  struct Case {
    int64_t seconds;
    int32_t year;
    int month, day, weekday, hour, minute, second;
  };
  // Weekdays count from Sunday as 0. Second -1 must fall on the previous day, which needs division
  // rounding down; 2000 is a leap year, while 1900 and 2100 are not.
  const Case cases[] = {
      {0, 1970, 1, 1, 4, 0, 0, 0},           {-1, 1969, 12, 31, 3, 23, 59, 59},
      {951782400, 2000, 2, 29, 2, 0, 0, 0},  {1709251200, 2024, 3, 1, 5, 0, 0, 0},
      {4102444800, 2100, 1, 1, 5, 0, 0, 0},  {-2208988800, 1900, 1, 1, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const gba::RtcDateTime dt = gba::datetime_from_seconds(c.seconds);
    EXPECT_EQ(dt.year, c.year);
    EXPECT_EQ(dt.month, c.month);
    EXPECT_EQ(dt.day, c.day);
    EXPECT_EQ(dt.weekday, c.weekday);
    EXPECT_EQ(dt.hour, c.hour);
    EXPECT_EQ(dt.minute, c.minute);
    EXPECT_EQ(dt.second, c.second);
    EXPECT_EQ(gba::seconds_from_datetime(dt), c.seconds);
  }
  EXPECT_EQ(seconds_of(2024, 2, 30, 0, 0, 0), 1709251200);  // February 30 carries into March
}

TEST(GbaRtc, ConfigureFindsSignatureAtAnyOffset) {
  std::vector<uint8_t> img(0x400, 0);
  // The offset is odd, so a search that steps by halfwords or words would miss the signature.
  std::memcpy(img.data() + 0x123, "SIIRTC_V", 8);
  gba::GbaRtc rtc;
  rtc.configure(img.data(), img.size());
  EXPECT_TRUE(rtc.enabled());
  EXPECT_EQ(rtc.started, 1);
  img[0x123] = 'X';
  rtc.configure(img.data(), img.size());
  EXPECT_FALSE(rtc.enabled());
  // One byte shorter than the signature itself.
  rtc.configure(img.data(), 7);
  EXPECT_FALSE(rtc.enabled());
}

TEST(GbaRtc, DateTimeReadBothBitOrders) {
  gba::GbaRtc rtc;
  rtc.set_epoch(seconds_of(2026, 12, 18, 13, 5, 59), 0);
  RtcDriver d{rtc};
  // 0x65 arrives most significant bit first; its data goes out LSB first.
  d.begin();
  d.send_byte(0x65, true);
  // The register number is in bits 3 to 1 of the command and bit 0 means read: 0x65 gives register
  // 2, read.
  EXPECT_EQ(rtc.reg, 2);
  EXPECT_EQ(rtc.msb_command, 1);
  // Binary-coded decimal from year to second, with weekday 5 for Friday. Hour 13 reads 0x81 in
  // 12-hour mode: 1 with bit 7 set for PM.
  const uint8_t want[7] = {0x26, 0x12, 0x18, 5, 0x81, 0x05, 0x59};
  for (uint8_t w : want) EXPECT_EQ(d.recv_byte(true), w);
  d.end();
  // The same command sent LSB first (0xA6 as received) answers MSB first.
  d.begin();
  d.send_byte(0x65, false);
  EXPECT_EQ(rtc.msb_command, 0);
  for (uint8_t w : want) EXPECT_EQ(d.recv_byte(false), w);
  d.end();
}

TEST(GbaRtc, HourFormatsAndWrites) {
  gba::GbaRtc rtc;
  RtcDriver d{rtc};
  struct Case {
    int hour, minute;
    uint8_t status;
    uint8_t hour_byte;
  };
  // Status 0x40 selects 24-hour mode. In 12-hour mode midnight is 0x12 and noon 0x92, since both
  // show 12 and only the PM bit differs.
  const Case cases[] = {{0, 30, 0x00, 0x12}, {13, 5, 0x00, 0x81}, {12, 0, 0x00, 0x92},
                        {13, 5, 0x40, 0x13}, {23, 59, 0x40, 0x23}, {11, 0, 0x00, 0x11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << " status " << int(c.status));
    rtc.set_epoch(seconds_of(2020, 5, 6, c.hour, c.minute, 0), 0);
    rtc.status = c.status;
    d.begin();
    d.send_byte(0x67, true);  // time only
    EXPECT_EQ(d.recv_byte(true), c.hour_byte);
    d.end();
  }

  // Write 2024-02-30 10:20:30 (12-hour mode, AM) and read back 2024-03-01.
  rtc.status = 0;
  // One second is 1 << 24 cycles, so the clock starts 100 seconds after its epoch.
  rtc.set_epoch(seconds_of(2000, 1, 1, 0, 0, 0), uint64_t{100} << 24);
  d.begin();
  d.send_byte(0x64, true);
  for (uint8_t b : {0x24, 0x02, 0x30, 0x00, 0x10, 0x20, 0x30}) d.send_byte(b, false);
  d.end();
  EXPECT_EQ(rtc.now(), seconds_of(2024, 3, 1, 10, 20, 30));
  rtc.elapsed_cycles += uint64_t{5} << 24;  // time runs on from emulated cycles
  EXPECT_EQ(rtc.now(), seconds_of(2024, 3, 1, 10, 20, 35));

  // Status register write and read; reset clears status and offset.
  d.begin();
  d.send_byte(0x62, true);
  d.send_byte(0x40, false);
  d.end();
  EXPECT_EQ(rtc.status, 0x40);
  d.begin();
  d.send_byte(0x60, true);
  d.end();
  EXPECT_EQ(rtc.status, 0);
  EXPECT_EQ(rtc.offset, 0);
}

TEST(GbaRtc, SnapshotBlockContinuesTheSavedTime) {
  gba::GbaRtc rtc;
  rtc.set_epoch(1000000, uint64_t{7} << 24);
  std::vector<uint8_t> block;
  rtc.save_snapshot(block);
  ASSERT_EQ(block.size(), gba::GbaRtc::kSnapshotSize);
  gba::GbaRtc other;
  other.set_epoch(0, uint64_t{50} << 24);
  gba::SnapshotReader r(block);
  other.load_snapshot(r);
  // The saved time is 1000000 plus 7 seconds; the 50 seconds on the receiving clock must not leak
  // in.
  EXPECT_EQ(other.now(), 1000007);
}

TEST(GbaGyro, GameCodesAndShiftRegister) {
  struct Case {
    const char* code;
    bool enabled;
  };
  const Case cases[] = {{"RZWE", true}, {"RZWJ", true}, {"RZWP", true}, {"RZWX", false}, {"AZWE", false}};
  for (const auto& c : cases) {
    auto img = image_with_code(0x200, c.code);
    gba::GbaGyro g;
    g.configure(img.data(), img.size());
    EXPECT_EQ(g.enabled(), c.enabled) << c.code;
  }
  auto img = image_with_code(0x200, "RZWE");
  gba::GbaGyro g;
  // The code's fourth letter is at 0xAF, so at least 0xB0 bytes are needed.
  g.configure(img.data(), 0xAF);  // too short for a game code
  EXPECT_FALSE(g.enabled());
  g.configure(img.data(), img.size());
  EXPECT_EQ(g.read_pin(2), -1);
  g.set_rotation(5000);
  // The limits keep 0x700 + rotation within 12 bits: 1792 + 2303 = 4095 and 1792 - 1792 = 0.
  EXPECT_EQ(g.rotation, 2303);
  g.set_rotation(-5000);
  EXPECT_EQ(g.rotation, -1792);
  g.set_rotation(0x123);
  // Pin 0 loads 0x700 + rotation and shifts out bit 15; falling edges on pin 1 shift the rest.
  uint16_t word = 0;
  g.write_pins(1);
  word = static_cast<uint16_t>(g.read_pin(2));
  for (int i = 1; i < 16; ++i) {
    g.write_pins(2);
    g.write_pins(0);
    word = static_cast<uint16_t>(word << 1 | g.read_pin(2));
  }
  EXPECT_EQ(word, 0x700 + 0x123);

  g.sweep = 1;
  const int expect[] = {-1280, -1259, -1237};
  for (int e : expect) {
    // Pin 0 stays high between these writes, yet each one loads a new sample and moves the sweep
    // on.
    g.write_pins(1);
    // Loading has already moved bit 15 out to sio_out, so the sample is put together again from
    // both parts.
    EXPECT_EQ(static_cast<int16_t>(g.shift >> 1 | (g.sio_out << 15)) - 0x700, e);
  }
}

TEST(GbaSolarSensor, CountsToThreshold) {
  gba::GbaSolarSensor s;
  s.configure(true);
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.level(), -1);
  int level = 0;
  s.level_source = [&] { return level; };
  struct Case {
    int level;
    int pulses;  // rising clocks until pin 3 reads 1
  };
  // The pulse count is 255 minus the level, with levels above 255 treated as 255: 200 needs 55
  // pulses, 1000 none.
  const Case cases[] = {{0, 255}, {255, 0}, {200, 55}, {1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    level = c.level;
    s.write_pins(2);  // reset, pin 2 low selects
    int pulses = 0;
    // The limit ends the loop if the sensor never trips.
    while (s.read_pin(3) == 0 && pulses < 5000) {
      s.write_pins(1);
      s.write_pins(0);
      ++pulses;
    }
    EXPECT_EQ(pulses, c.pulses);
  }
  s.fixed_level = 255;
  EXPECT_EQ(s.level(), 255);
  s.write_pins(4);  // pin 2 high: deselected
  EXPECT_EQ(s.read_pin(3), -1);
  EXPECT_EQ(s.read_pin(0), -1);
  s.configure(false);
  EXPECT_FALSE(s.enabled());
}

}  // namespace
