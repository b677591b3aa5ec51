/*
 * Models the sensor as a pulse counter compared with a threshold derived from the light level.
 * configure() applies the environment switches and clears the count; write_pins() then samples the
 * level on reset and counts pulses, and read_pin() in the header compares the two.
 */
#include "machine/gba_solar_sensor.h"

#include <algorithm>
#include <cstdio>

#include "base/state_entry.h"
#include "machine/env_switch.h"

namespace gba {

namespace {

struct SolarEnv {
  bool off = false;
  bool fixed = false;
  uint8_t level = 0;
};

const SolarEnv& solar_env() {
  static const SolarEnv env = [] {
    SolarEnv e;
    e.off = env_present("KORREL_SOLAR_OFF");
    int64_t n = 0;
    if (env_signed("KORREL_SOLAR_FIXED", 0, n) && n >= 0 && n <= 255) {
      e.fixed = true;
      e.level = static_cast<uint8_t>(n);
    }
    return e;
  }();
  TESSEL_PROCESS_LIFETIME(env, "environment switch, read once and cached for the process");
  return env;
}

}  // namespace

void GbaSolarSensor::configure(bool enable) {
  const SolarEnv& env = solar_env();
  enabled_flag = (enable && !env.off) ? 1 : 0;
  selected = 0;
  env_level_set = 0;
  env_level = 0;
  counter = 0;
  threshold = 0xFF;
  if (env.fixed) {
    env_level_set = 1;
    env_level = env.level;
  }
  if (enabled_flag) std::printf("solar_sensor=ENABLED%s\n", env_level_set ? " (KORREL_SOLAR_FIXED pinned)" : "");
}

int32_t GbaSolarSensor::level() const {
  // A fixed level wins over the environment, which wins over the callback.
  if (fixed_level >= 0) return std::min(fixed_level, 255);
  if (env_level_set) return env_level;
  if (level_source) return std::clamp(level_source(), 0, 255);
  return -1;
}

void GbaSolarSensor::write_pins(uint8_t pins) {
  selected = (pins & 4) == 0;
  if (!selected) return;
  if (pins & 2) {
    clock_low = 1;
    counter = 0;
    const int32_t l = level();
    // Brighter light trips sooner: level 200 gives a threshold of 55 pulses.
    threshold = l < 0 ? 0xFF : static_cast<uint8_t>(~l & 0xFF);
  }
  // Counts rising edges only. A reset sets clock_low, so raising both pins together leaves the
  // counter at 1.
  if ((pins & 1) && clock_low) counter = (counter + 1) & 0xFFF;
  clock_low = (pins & 1) == 0;
}

}  // namespace gba
