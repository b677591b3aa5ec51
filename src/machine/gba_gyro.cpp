/*
 * Emulates a rotation sensor read serially through the GPIO port. Pin 0 high loads a fresh sample
 * and puts its top bit on pin 2; each falling edge of pin 1 then shifts out the next bit. The
 * sample is either the rotation set by the host or an automatic sweep.
 */
#include "machine/gba_gyro.h"

#include <algorithm>
#include <cstring>

#include "base/state_entry.h"
#include "machine/env_switch.h"

namespace gba {

namespace {

struct GyroTest {
  bool present = false;
  bool sweep = false;
  bool parsed = false;
  int64_t value = 0;
};

const GyroTest& gyro_test() {
  static const GyroTest t = [] {
    GyroTest g;
    const char* v = env_text("TESSEL_GYRO_TEST");
    if (v == nullptr) return g;
    g.present = true;
    if (std::strcmp(v, "sweep") == 0) {
      g.sweep = true;
      return g;
    }
    g.parsed = parse_signed(v, 0, g.value);
    return g;
  }();
  TESSEL_PROCESS_LIFETIME(t, "environment switch, read once and cached for the process");
  return t;
}

}  // namespace

// Resets all state first, so a rotation set earlier is lost. The length check covers the four code
// bytes at 0xAC to 0xAF.
void GbaGyro::configure(const uint8_t* image, uint64_t length) {
  *this = GbaGyro();
  if (image == nullptr || length < 0xB0) return;
  const char* code = reinterpret_cast<const char*>(image + 0xAC);
  enabled_flag = (std::memcmp(code, "RZWE", 4) == 0 || std::memcmp(code, "RZWJ", 4) == 0 ||
                  std::memcmp(code, "RZWP", 4) == 0)
                     ? 1
                     : 0;
  if (!enabled_flag) return;
  const GyroTest& t = gyro_test();
  if (t.sweep) sweep = 1;
  else if (t.parsed) rotation = static_cast<int32_t>(std::clamp<int64_t>(t.value, kMinRotation, kMaxRotation));
}

void GbaGyro::set_rotation(int32_t value) { rotation = std::clamp(value, kMinRotation, kMaxRotation); }

void GbaGyro::write_pins(uint8_t pins) {
  const uint8_t p = pins & 0xF;
  const bool latch = prev_reset && !(p & 2);
  bool shift_out = false;
  if (p & 1) {
    int32_t sample;
    if (sweep) {
      const uint32_t k = sweep_step % 240;
      ++sweep_step;
      // A triangle over 240 samples: t climbs from 0 to 119 and falls back, which gives -1280 to
      // 1280.
      const int32_t t = static_cast<int32_t>(k < 120 ? k : 239 - k);
      sample = t * 2560 / 119 - 1280;
    } else {
      sample = rotation;
    }
    // The offset makes the range unsigned: -1792 becomes 0 and 2303 becomes 4095, so the first
    // four bits out are 0.
    shift = static_cast<uint16_t>(sample + 0x700);
    shift_out = true;
  } else if (latch) {
    shift_out = true;
  }
  if (shift_out) {
    valid = 1;
    sio_out = (shift >> 15) & 1;
    shift = static_cast<uint16_t>(shift << 1);
  }
  prev_pin3 = (p >> 3) & 1;
  prev_reset = (p >> 1) & 1;
}

}  // namespace gba
