// Serial real-time clock on the GPIO port (SCK pin 0, SIO pin 1, CS pin 2) and
// the calendar conversions it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/gba_gpio.h"
#include "machine/snapshot_io.h"
#include "machine/state_fields.h"

namespace gba {

// Proleptic Gregorian date and time, no time zone; weekday 0 = Sunday.
struct RtcDateTime {
  int32_t year = 1970;
  uint8_t month = 1;
  uint8_t day = 1;
  uint8_t weekday = 4;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
};

// Seconds since 1970-01-01 00:00:00. Day and month overflow carry over
// (February 30 is March 1 or 2).
int64_t seconds_from_datetime(const RtcDateTime& dt);
RtcDateTime datetime_from_seconds(int64_t seconds);
// The host's local date and time now, as seconds on the same scale.
int64_t host_local_seconds();
// Host monotonic clock in whole seconds.
int64_t host_monotonic_seconds();

class GbaRtc : public GpioDevice {
 public:
  static constexpr size_t kSnapshotSize = 42;

  GbaRtc();

  void configure(const uint8_t* image, uint64_t length);
  void set_epoch(int64_t seconds, uint64_t cycles);
  int64_t now() const;

  bool enabled() const override { return enabled_flag != 0; }
  void write_pins(uint8_t pins) override;
  int32_t read_pin(uint8_t pin) const override { return pin == 1 ? sio_out : -1; }

  void save_snapshot(std::vector<uint8_t>& out) const;
  void load_snapshot(SnapshotReader& in);

  uint8_t deterministic = 0;
  uint64_t elapsed_cycles = 0;
  uint8_t enabled_flag = 0;  // `enabled`
  uint8_t sck = 0;
  uint8_t cs = 0;
  uint8_t sio_out = 0;
  uint8_t phase = 0;
  uint8_t shift = 0;
  uint8_t bit_index = 0;
  uint64_t byte_index = 0;
  uint64_t byte_count = 0;
  uint8_t data[7] = {};
  uint8_t reg = 0;
  uint8_t msb_command = 0;
  uint8_t status = 0;
  int64_t offset = 0;
  uint8_t started = 0;
  int64_t base = 0;
  int64_t host_base = 0;
  uint8_t fixed_epoch = 0;
  uint8_t frozen = 0;
  int64_t frozen_seconds = 0;
  int64_t epoch = 0;
  uint8_t trace = 0;

 private:
  int64_t source_seconds() const;
  void decode_command(uint8_t c);
  void apply_write();
  uint8_t encode_hour(uint32_t hour) const;
  uint32_t decode_hour(uint8_t byte) const;
};

// The pins and the transfer under way, in both formats (the phase is a u32 in
// the stream).
template <class V, class T>
void describe_rtc_transfer(V& v, T& c) {
  v.flag(c.enabled_flag);
  v.flag(c.sck);
  v.flag(c.cs);
  v.flag(c.sio_out);
  fields::sized<4, 1>(v, c.phase);
  v.u8(c.shift);
  v.u8(c.bit_index);
  v.u64(c.byte_index);
  v.u64(c.byte_count);
  v.bytes(c.data, sizeof c.data);
  v.u8(c.reg);
  v.flag(c.msb_command);
  v.u8(c.status);
}

// The stream's clock: the transfer, then the time as it is kept. (A section
// keeps the transfer, then now() and `started`.)
template <class V, class T>
void describe_rtc_stream(V& v, T& c) {
  describe_rtc_transfer(v, c);
  v.u64(c.offset);
  v.flag(c.started);
  v.u64(c.base);
  v.flag(c.deterministic);
  v.u64(c.elapsed_cycles);
}

}  // namespace gba
