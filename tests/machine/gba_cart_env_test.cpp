// Environment switches of the cartridge devices, set before their first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine/gba_gyro.h"
#include "machine/gba_rtc.h"
#include "machine/gba_solar_sensor.h"

namespace {

// Checks that environment variables can pin the clock, set the gyro's rotation and fix the light
// level. The variables are set by a static initialiser, which runs before main and so before a
// test creates a device.
const bool g_env_set = [] {
  setenv("KORREL_RTC_EPOCH", "0", 1);
  setenv("TESSEL_GYRO_TEST", "5000", 1);
  setenv("KORREL_SOLAR_FIXED", "0xFF", 1);
  return true;
}();

TEST(CartEnv, ClockPinnedToEpochZero) {
  ASSERT_TRUE(g_env_set);
  std::vector<uint8_t> img(64, 0);
  std::memcpy(img.data() + 3, "SIIRTC_V", 8);
  gba::GbaRtc rtc;
  EXPECT_EQ(rtc.fixed_epoch, 1);
  rtc.configure(img.data(), img.size());
  ASSERT_TRUE(rtc.enabled());
  EXPECT_EQ(rtc.now(), 0);
  const gba::RtcDateTime dt = gba::datetime_from_seconds(rtc.now());
  EXPECT_EQ(dt.year, 1970);
  EXPECT_EQ(dt.weekday, 4);  // Thursday
  EXPECT_EQ(rtc.now(), 0);   // stands still
}

TEST(CartEnv, GyroTestValueIsClamped) {
  std::vector<uint8_t> img(0x100, 0);
  std::memcpy(img.data() + 0xAC, "RZWJ", 4);
  gba::GbaGyro g;
  g.configure(img.data(), img.size());
  // The variable's 5000 goes through the same upper limit as a rotation set by call.
  EXPECT_EQ(g.rotation, 2303);
  g.write_pins(1);
  // 0x700 + 2303 is 0x0FFF, the largest sample.
  EXPECT_EQ((g.sio_out << 15 | g.shift >> 1), 0x0FFF);
}

TEST(CartEnv, SolarFixedLevelTripsAtOnce) {
  gba::GbaSolarSensor s;
  s.configure(true);
  EXPECT_EQ(s.env_level_set, 1);
  EXPECT_EQ(s.level(), 255);
  s.write_pins(2);
  // The hexadecimal 0xFF is read as 255, and 255 - 255 leaves no pulses to count.
  EXPECT_EQ(s.threshold, 0);
  EXPECT_EQ(s.read_pin(3), 1);
}

}  // namespace
