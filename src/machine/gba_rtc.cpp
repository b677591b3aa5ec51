/*
 * Emulates a serial real-time clock driven by three pins. write_pins() collects a command bit by
 * bit, decode_command() picks the register and direction, and the data bytes then either leave
 * from a buffer filled at that moment or gather there until apply_write() takes them. Time is kept
 * as a count of seconds since 1970: a source (emulated cycles, a fixed epoch or the host clock)
 * plus an offset that changes when the guest sets the clock. Calendar fields are computed from
 * that count only when a register is read or written.
 */
#include "machine/gba_rtc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/state_entry.h"
#include "machine/env_switch.h"

namespace gba {

namespace {

// Rounds toward negative infinity where plain division rounds toward zero, so one second before
// 1970 falls on day -1 and not on day 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date; linear in day, months outside 1-12
// carry into the year.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // The year takes its carry from the month before the month is reduced: month 13 of 2023 becomes
  // month 1 of 2024.
  y += floor_div(m - 1, 12);
  m = (m - 1) - floor_div(m - 1, 12) * 12 + 1;
  // Years are counted from March here, which puts the leap day at the end of the year; January and
  // February belong to the year before. 1970-01-01 gives era 4, year 369 and day 306, which comes
  // out as 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Keeps every seconds sum far from int64 overflow (about 34,000 years).
constexpr int64_t kSecondsLimit = int64_t{1} << 40;
int64_t clamp_seconds(int64_t s) { return std::clamp(s, -kSecondsLimit, kSecondsLimit); }

// 0x59 gives 9 + 5 * 10 = 59. Nibbles above 9 are not rejected (0xFF gives 165), so callers limit
// the result where a range matters.
uint8_t bcd(uint8_t x) { return static_cast<uint8_t>((x & 0xF) + (x >> 4) * 10); }
uint8_t to_bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }

struct RtcEnv {
  bool off = false;
  bool fixed = false;
  int64_t epoch = 0;
  bool trace = false;
};

const RtcEnv& rtc_env() {
  static const RtcEnv env = [] {
    RtcEnv e;
    e.off = env_present("KORREL_RTC_OFF");
    int64_t n = 0;
    if (env_signed("KORREL_RTC_EPOCH", 10, n)) {
      e.fixed = true;
      e.epoch = clamp_seconds(n);
    }
    e.trace = env_present("KORREL_TRACE_RTC");
    return e;
  }();
  TESSEL_PROCESS_LIFETIME(env, "environment switch, read once and cached for the process");
  return env;
}

}  // namespace

int64_t seconds_from_datetime(const RtcDateTime& dt) {
  const int64_t days = days_from_civil(dt.year, dt.month, dt.day);
  return days * 86400 + int64_t{dt.hour} * 3600 + int64_t{dt.minute} * 60 + dt.second;
}

// Inverse of seconds_from_datetime(). Floor division keeps the time of day within 0 to 86399 for
// negative counts too.
RtcDateTime datetime_from_seconds(int64_t seconds) {
  const int64_t days = floor_div(seconds, 86400);
  const int64_t rem = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  RtcDateTime dt;
  dt.year = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
  dt.month = static_cast<uint8_t>(m);
  dt.day = static_cast<uint8_t>(d);
  // The remainder can be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 4 and day
  // -1 gives 3, so Sunday is 0.
  dt.weekday = static_cast<uint8_t>(((days % 7) + 11) % 7);  // day 0 was a Thursday
  dt.hour = static_cast<uint8_t>(rem / 3600);
  dt.minute = static_cast<uint8_t>(rem / 60 % 60);
  dt.second = static_cast<uint8_t>(rem % 60);
  return dt;
}

// Counts the local wall-clock fields as if they were UTC, so converting the result back shows
// local time. If the local conversion fails, the plain system time is returned.
int64_t host_local_seconds() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return static_cast<int64_t>(t);
  RtcDateTime dt;
  dt.year = local.tm_year + 1900;
  dt.month = static_cast<uint8_t>(local.tm_mon + 1);
  dt.day = static_cast<uint8_t>(local.tm_mday);
  dt.hour = static_cast<uint8_t>(local.tm_hour);
  dt.minute = static_cast<uint8_t>(local.tm_min);
  // tm_sec can be 60 in a leap second.
  dt.second = static_cast<uint8_t>(std::min(local.tm_sec, 59));
  return seconds_from_datetime(dt);
}

int64_t host_monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

GbaRtc::GbaRtc() {
  const RtcEnv& env = rtc_env();
  fixed_epoch = env.fixed ? 1 : 0;
  epoch = env.epoch;
  trace = env.trace ? 1 : 0;
}

void GbaRtc::configure(const uint8_t* image, uint64_t length) {
  enabled_flag = 0;
  if (rtc_env().off || image == nullptr || length < 8) return;
  static const char kSig[] = "SIIRTC_V";
  bool found = false;
  for (uint64_t o = 0; o + 8 <= length; ++o) {
    if (image[o] == 'S' && std::memcmp(image + o, kSig, 8) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return;
  enabled_flag = 1;
  // A clock already started keeps its time when an image is configured again.
  if (!started) {
    base = fixed_epoch ? epoch : host_local_seconds();
    host_base = host_monotonic_seconds();
    status &= 0x7F;
    offset = 0;
    started = 1;
  }
}

void GbaRtc::set_epoch(int64_t seconds, uint64_t cycles) {
  deterministic = 1;
  elapsed_cycles = cycles;
  base = clamp_seconds(seconds);
  started = 1;
  offset = 0;
}

// The order of the tests is the priority: frozen time, then cycles, then a fixed epoch, then the
// host. A cycle-driven clock gains one second per 2^24 cycles, so 33,554,432 cycles add 2. The
// monotonic clock supplies the host's progress, so a change to the system time does not move a
// started clock.
int64_t GbaRtc::now() const {
  if (frozen) return frozen_seconds + offset;
  if (deterministic) return static_cast<int64_t>(elapsed_cycles >> 24) + base + offset;
  if (started && fixed_epoch) return base + offset;
  if (started) return base + offset + (host_monotonic_seconds() - host_base);
  return offset + (fixed_epoch ? epoch : host_local_seconds());
}

int64_t GbaRtc::source_seconds() const {
  if (deterministic) return static_cast<int64_t>(elapsed_cycles >> 24) + base;
  if (!started) return fixed_epoch ? epoch : host_local_seconds();
  if (fixed_epoch) return base;
  return base + host_monotonic_seconds() - host_base;
}

// Status bit 6 selects 24-hour form. Otherwise hour 0 becomes 0x12, hour 12 becomes 0x92 and hour
// 13 becomes 0x81, with bit 7 marking the afternoon.
uint8_t GbaRtc::encode_hour(uint32_t hour) const {
  if (status & 0x40) return to_bcd(hour);
  uint32_t h12 = hour % 12;
  if (h12 == 0) h12 = 12;
  return static_cast<uint8_t>(to_bcd(h12) + (hour >= 12 ? 0x80 : 0));
}

// Reads the form encode_hour() writes: in 12-hour form 0x92 gives 12 % 12 + 12 = 12, and 0x12
// gives 0.
uint32_t GbaRtc::decode_hour(uint8_t byte) const {
  const uint32_t h = (byte & 0xFu) + ((byte >> 4) & 3u) * 10u;
  if (status & 0x40) return std::min<uint32_t>(h, 23);
  return h % 12 + ((byte & 0x80) ? 12 : 0);
}

void GbaRtc::decode_command(uint8_t c) {
  // A high nibble of 6 means the command came in high bit first; any other byte is reversed before
  // use. 0xA6 becomes 0x65, a read of register 2 with seven data bytes.
  if ((c >> 4) == 0x6) {
    msb_command = 1;
  } else {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((c >> i) & 1) << (7 - i));
    c = r;
    msb_command = 0;
  }
  bit_index = 0;
  byte_index = 0;
  reg = (c >> 1) & 7;
  std::memset(data, 0, sizeof data);
  byte_count = reg == 1 ? 1 : reg == 2 ? 7 : reg == 3 ? 3 : 0;
  // Selecting register 0 is itself the reset, whichever direction the command names; it carries no
  // data.
  if (reg == 0) {
    status = 0;
    offset = 0;
  }
  const bool read = c & 1;
  if (read) {
    phase = 2;
    // The time is taken once, so all bytes of a read belong to the same second even if the guest
    // clocks them out slowly.
    const RtcDateTime dt = datetime_from_seconds(now());
    if (reg == 1) {
      data[0] = status;
    } else if (reg == 2) {
      // The second modulo keeps the result at 0 to 99 for a negative year.
      data[0] = to_bcd(static_cast<uint32_t>(((dt.year % 100) + 100) % 100));
      data[1] = to_bcd(dt.month);
      data[2] = to_bcd(dt.day);
      data[3] = dt.weekday & 7;
      data[4] = encode_hour(dt.hour);
      data[5] = to_bcd(dt.minute);
      data[6] = to_bcd(dt.second);
    } else if (reg == 3) {
      data[0] = encode_hour(dt.hour);
      data[1] = to_bcd(dt.minute);
      data[2] = to_bcd(dt.second);
    }
  } else {
    phase = 3;
  }
  if (trace)
    std::fprintf(stderr, "rtc: cmd reg=%u %s len=%zu %s\n", unsigned{reg}, read ? "read" : "write",
                 static_cast<size_t>(byte_count), msb_command ? "msb" : "lsb");
}

void GbaRtc::apply_write() {
  RtcDateTime dt;
  if (reg == 1) {
    status = data[0];
    return;
  }
  if (reg == 2) {
    dt.year = 2000 + bcd(data[0]);
    dt.month = static_cast<uint8_t>(std::clamp<uint32_t>(bcd(data[1]), 1, 12));
    // The day is limited to 31 whatever the month; a day past the month's end carries over, so 31
    // February 2023 becomes 3 March.
    dt.day = static_cast<uint8_t>(std::clamp<uint32_t>(bcd(data[2]), 1, 31));
    dt.weekday = data[3] & 7;
    dt.hour = static_cast<uint8_t>(decode_hour(data[4]));
    dt.minute = std::min<uint8_t>(bcd(data[5]), 59);
    dt.second = std::min<uint8_t>(bcd(data[6]), 59);
  } else if (reg == 3) {
    // A time-only write keeps the current date.
    dt = datetime_from_seconds(now());
    dt.hour = static_cast<uint8_t>(decode_hour(data[0]));
    dt.minute = std::min<uint8_t>(bcd(data[1]), 59);
    dt.second = std::min<uint8_t>(bcd(data[2]), 59);
  } else {
    return;
  }
  offset = seconds_from_datetime(dt) - source_seconds();
  if (trace)
    std::fprintf(stderr, "rtc: clock set to %04d-%02u-%02u %02u:%02u:%02u (offset %lld s)\n", dt.year,
                 unsigned{dt.month}, unsigned{dt.day}, unsigned{dt.hour}, unsigned{dt.minute},
                 unsigned{dt.second}, static_cast<long long>(offset));
}

// Pin bit 0 is the clock, bit 1 the data and bit 2 the select line. Bits move only on a rising
// clock edge while selected, so the previous levels must be stored on every path.
void GbaRtc::write_pins(uint8_t pins) {
  const uint8_t sck_now = pins & 1;
  const uint8_t sio = (pins >> 1) & 1;
  const uint8_t cs_now = (pins >> 2) & 1;
  if (!cs && !cs_now) {
    sck = sck_now;
    cs = cs_now;
    return;
  }
  // Selecting starts a new command but does not return, so a clock edge in the same pin write
  // already counts as its first bit.
  if (!cs && cs_now) {
    phase = 1;
    shift = 0;
    bit_index = 0;
  } else if (cs && !cs_now) {
    // Deselecting drops an unfinished write, as apply_write() runs only after the last byte.
    phase = 0;
    sck = sck_now;
    cs = cs_now;
    return;
  }
  if (!sck && sck_now) {
    // bit_index stays 0-7 here, so every shift below is in range.
    const uint32_t n = bit_index & 7u;
    // Data runs opposite to the order found for the command: bit 0 first after a command sent high
    // bit first, otherwise bit 7 first.
    const uint32_t bit = msb_command ? n : 7 - n;
    if (phase == 1) {
      shift = static_cast<uint8_t>(shift << 1 | sio);
      if (++bit_index >= 8) decode_command(shift);
    } else if (phase == 2 && byte_index < byte_count && byte_index < sizeof data) {
      sio_out = (data[byte_index] >> bit) & 1;
      if (++bit_index >= 8) {
        bit_index = 0;
        ++byte_index;
      }
    } else if (phase == 3 && byte_index < byte_count && byte_index < sizeof data) {
      uint8_t& b = data[byte_index];
      b = static_cast<uint8_t>((b & ~(1u << bit)) | (uint32_t{sio} << bit));
      if (++bit_index >= 8) {
        bit_index = 0;
        // Once byte_index reaches byte_count, further clock edges change no data until the next
        // select.
        if (++byte_index == byte_count) apply_write();
      }
    }
  }
  sck = sck_now;
  cs = cs_now;
}

void GbaRtc::save_snapshot(std::vector<uint8_t>& out) const {
  fields::SectionWriter w(out);
  describe_rtc_transfer(w, *this);
  // The current time is saved with the offset already in it, so load_snapshot() can set the offset
  // to zero.
  w.u64(now());
  w.flag(started);
}

void GbaRtc::load_snapshot(SnapshotReader& in) {
  fields::SectionReader r(in);
  describe_rtc_transfer(r, *this);
  // Out-of-range values from a file would index or shift out of range.
  phase = std::min<uint8_t>(phase, 3);
  bit_index = std::min<uint8_t>(bit_index, 7);
  byte_index = std::min<uint64_t>(byte_index, 7);
  byte_count = std::min<uint64_t>(byte_count, 7);
  reg = std::min<uint8_t>(reg, 7);
  uint64_t saved = 0;
  r.u64(saved);
  r.flag(started);
  const int64_t saved_now = clamp_seconds(static_cast<int64_t>(saved));
  // Continue from the saved time; a cycle-driven clock keeps counting its cycles.
  base = deterministic ? saved_now - static_cast<int64_t>(elapsed_cycles >> 24) : saved_now;
  // Monotonic readings from different runs of the host cannot be compared, so counting restarts
  // from this moment.
  host_base = host_monotonic_seconds();
  offset = 0;
}

}  // namespace gba
