// Cartridge GPIO port (offsets 0xC4-0xC9) and the device interface behind it.
#pragma once

#include <cstdint>

namespace gba {

class GpioDevice {
 public:
  virtual ~GpioDevice() = default;
  // Configured for this cartridge.
  virtual bool enabled() const = 0;
  // The four data bits just written.
  virtual void write_pins(uint8_t pins) = 0;
  // 0 or 1, or -1 when the device does not drive `pin`.
  virtual int32_t read_pin(uint8_t pin) const = 0;
};

class GbaGpio {
 public:
  static constexpr int kMaxDevices = 4;

  void attach(GpioDevice* device);
  bool any_enabled() const;
  uint8_t read_u8(uint32_t offset) const;
  void write(uint32_t offset, uint32_t value);

  uint8_t data = 0;
  uint8_t inputs = 0;
  uint8_t direction = 0;
  uint8_t readable = 0;
  GpioDevice* devices[kMaxDevices] = {};
  int32_t count = 0;

 private:
  void resample();
};

// The port's saved pins (the stream only; a section keeps none).
template <class V, class T>
void describe_gpio(V& v, T& g) {
  v.u8(g.data);
  v.u8(g.inputs);
  v.u8(g.direction);
  v.flag(g.readable);
}

}  // namespace gba
