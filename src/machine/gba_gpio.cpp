/*
 * Models a four-pin port shared by several devices. A data write goes to the enabled devices first
 * and is followed by a resample, so a read sees their response to that same write. Reads return 0
 * until the readable bit is set.
 */
#include "machine/gba_gpio.h"

namespace gba {

void GbaGpio::attach(GpioDevice* device) {
  if (device == nullptr || count >= kMaxDevices) return;
  for (int i = 0; i < count; ++i)
    if (devices[i] == device) return;
  devices[count++] = device;
}

bool GbaGpio::any_enabled() const {
  for (int i = 0; i < count; ++i)
    if (devices[i]->enabled()) return true;
  return false;
}

uint8_t GbaGpio::read_u8(uint32_t offset) const {
  if (!readable) return 0;
  switch (offset) {
    // Output pins return the written data and input pins the sampled level: direction 3, data 1
    // and inputs 4 read as 5.
    case 0xC4: return static_cast<uint8_t>(((direction & data) | (~direction & inputs)) & 0xF);
    case 0xC6: return direction;
    case 0xC8: return 1;
    default: return 0;
  }
}

void GbaGpio::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0xC4:
      data = value & 0xF;
      for (int i = 0; i < count; ++i)
        if (devices[i]->enabled()) devices[i]->write_pins(data);
      resample();
      break;
    case 0xC6:
      direction = value & 0xF;
      resample();
      break;
    case 0xC8:
      readable = value & 1;
      break;
    default:
      break;
  }
}

void GbaGpio::resample() {
  uint8_t in = 0;
  for (uint8_t pin = 0; pin < 4; ++pin) {
    if (direction & (1u << pin)) continue;
    for (int i = 0; i < count; ++i) {
      if (!devices[i]->enabled()) continue;
      const int32_t v = devices[i]->read_pin(pin);
      // The first attached device that drives the pin wins.
      if (v >= 0) {
        in = static_cast<uint8_t>(in | (v & 1) << pin);
        break;
      }
    }
  }
  inputs = in;
}

}  // namespace gba
