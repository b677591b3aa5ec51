/*
 * Links the units by raw pointer, gives the bus and page mapper the same image, and attaches the
 * GPIO devices.
 */
#include "machine/machine.h"

namespace gba {

Machine::Machine() {
  bus.io.ppu = &ppu;
  bus.io.bus = &bus;
}

void Machine::insert_cartridge(const uint8_t* image, uint64_t size) {
  bus.rom = image;
  bus.rom_size = size;
  bus.mapper.configure(image, size);
}

void Machine::attach_gpio_devices() {
  bus.gpio.attach(&bus.rtc);
  bus.gpio.attach(&bus.gyro);
  bus.gpio.attach(&bus.solar);
}

}  // namespace gba
