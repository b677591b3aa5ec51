// Light sensor on the GPIO port: counts clock pulses (pin 0) after a reset
// (pin 1) until the comparator on pin 3 trips; selected while pin 2 is low.
#pragma once

#include <cstdint>
#include <functional>

#include "machine/gba_gpio.h"

namespace gba {

class GbaSolarSensor : public GpioDevice {
 public:
  void configure(bool enable);
  // Light level 0-255, or -1 when there is no source.
  int32_t level() const;

  bool enabled() const override { return enabled_flag != 0; }
  void write_pins(uint8_t pins) override;
  int32_t read_pin(uint8_t pin) const override {
    if (pin != 3 || !selected) return -1;
    return counter >= threshold ? 1 : 0;
  }

  uint8_t enabled_flag = 0;  // `enabled`
  std::function<int()> level_source;
  uint16_t counter = 0;
  uint8_t threshold = 0xFF;
  uint8_t clock_low = 0;
  uint8_t selected = 0;
  uint8_t env_level_set = 0;
  int32_t fixed_level = -1;
  uint8_t env_level = 0;
};

}  // namespace gba
