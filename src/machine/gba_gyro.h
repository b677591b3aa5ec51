// Rotation sensor of the "RZW" cartridges, shifted out MSB first on pin 2.
#pragma once

#include <cstdint>

#include "machine/gba_gpio.h"

namespace gba {

class GbaGyro : public GpioDevice {
 public:
  static constexpr int32_t kMinRotation = -1792;
  static constexpr int32_t kMaxRotation = 2303;

  void configure(const uint8_t* image, uint64_t length);
  void set_rotation(int32_t value);

  bool enabled() const override { return enabled_flag != 0; }
  void write_pins(uint8_t pins) override;
  int32_t read_pin(uint8_t pin) const override { return (pin == 2 && valid) ? sio_out : -1; }

  uint8_t enabled_flag = 0;  // `enabled`
  uint8_t prev_reset = 0;
  uint8_t valid = 0;
  uint8_t sio_out = 0;
  uint8_t prev_pin3 = 0;
  uint8_t sweep = 0;
  int32_t rotation = 0;
  uint16_t shift = 0;
  uint32_t sweep_step = 0;
};

}  // namespace gba
