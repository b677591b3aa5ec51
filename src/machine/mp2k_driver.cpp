/*
 * Finds where a cartridge image keeps its sound driver, and separately reports the guest's live
 * driver state as JSON. The search reads only image bytes: first it looks for a fixed run of
 * literal words, then, failing that, slides a 48-byte window along the image with a rolling CRC.
 * The report reads guest memory through the bus and checks each pointer's region before following
 * it.
 */
#include "machine/mp2k_driver.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "armv4t/bus.h"
#include "base/byte_codec.h"
#include "base/state_entry.h"

namespace gba {

namespace {

bool work_ram(uint32_t address) {
  const uint32_t top = address >> 24;
  return top == 2 || top == 3;
}

// Work RAM or cartridge space: where a wave header or its samples may live.
bool wave_region(uint32_t address) {
  const uint32_t top = address >> 24;
  return top == 2 || top == 3 || (top >= 8 && top <= 13);
}

// Each piece of the report goes through a 256-character buffer.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needed, so the copy is capped at the 255
  // characters that fit; a negative error result adds nothing.
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

const char* word(bool b) { return b ? "true" : "false"; }

// Standard CRC-32 of every 48-byte window, rolled one byte at a time. raw() is the register
// with initial value 0 and no final complement; by linearity a window's CRC-32 is
// raw(window) ^ ~raw_ffffffff(48 zero bytes), and dropping the window's first byte b removes
// raw(b followed by 48 zero bytes).
class WindowCrc {
 public:
  static const WindowCrc& get() {
    static const WindowCrc tables;
    TESSEL_PROCESS_LIFETIME(tables, "CRC table, built once on first use");
    return tables;
  }
  uint32_t step(uint32_t c, uint8_t in) const { return (c >> 8) ^ table_[(c ^ in) & 0xFFu]; }
  // After step() the outgoing byte is followed by 48 others, the 47 kept ones and the new one, so
  // its share of the register is exactly drop_[out] and one XOR cancels it.
  uint32_t roll(uint32_t c, uint8_t out, uint8_t in) const { return step(c, in) ^ drop_[out]; }
  // raw() value of a window whose CRC-32 is `crc`.
  uint32_t raw_for(uint32_t crc) const { return crc ^ ~zero_window_; }

 private:
  WindowCrc() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table_[n] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = step(0, static_cast<uint8_t>(b));
      for (uint32_t k = 0; k < mp2k::kCodeWindowLength; ++k) c = step(c, 0);
      drop_[b] = c;
    }
    uint32_t z = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < mp2k::kCodeWindowLength; ++k) z = step(z, 0);
    zero_window_ = z;
  }
  uint32_t table_[256];
  uint32_t drop_[256];
  uint32_t zero_window_ = 0;
};

}  // namespace

std::vector<Mp2kDriverRef> mp2k_find_drivers(const uint8_t* image, uint64_t length) {
  std::vector<Mp2kDriverRef> found;
  if (image == nullptr) return found;
  if (length >= 20) {
    for (uint64_t o = 0; o + 20 <= length && found.size() < mp2k::kMaxDrivers; o += 4) {
      const uint8_t* p = image + o;
      if (base::load_le32(p) != mp2k::kSoundInfoPtr || base::load_le32(p + 4) != mp2k::kIdentIdle) continue;
      const uint32_t ram = base::load_le32(p + 8);
      // Low bits 1 and 3 pass as Thumb and 0 as ARM; only 2 is refused, being neither odd nor
      // word-aligned.
      if (!work_ram(ram) || (ram & 3u) == 2u) continue;  // Thumb (bit 0) or word-aligned ARM
      if (base::load_le32(p + 12) != 0x04000006u || base::load_le32(p + 16) != 0x350u) continue;
      // Pools that name the same RAM address count as one driver, and the lowest offset is kept.
      const bool known = std::any_of(found.begin(), found.end(),
                                     [ram](const Mp2kDriverRef& d) { return d.sound_main_ram == ram; });
      if (!known) found.push_back({o, ram});
    }
  }
  if (found.empty() && length >= 52) {
    const WindowCrc& crc = WindowCrc::get();
    // Converting the wanted CRC once lets the loop compare the bare register at each offset.
    const uint32_t want = crc.raw_for(mp2k::kCodeWindowCrc);
    constexpr uint64_t kLen = mp2k::kCodeWindowLength;
    uint32_t c = 0;
    for (uint64_t k = 0; k < kLen; ++k) c = crc.step(c, image[k]);
    for (uint64_t i = 0; i + 52 <= length; ++i) {
      // For i = 1 this drops image[0] and takes in image[48]. The roll has to come before the
      // parity test: odd offsets are not candidates, but they still move the window.
      if (i > 0) c = crc.roll(c, image[i - 1], image[i - 1 + kLen]);
      if ((i & 1u) != 0 || c != want) continue;
      const uint64_t at = i + mp2k::kCodeWindowRamOffset;
      // The loop only guarantees 52 bytes from i, while the address word ends at i + 120, so it
      // needs its own bound.
      if (at + 4 <= length) {
        const uint32_t ram = base::load_le32(image + at);
        if (work_ram(ram)) found.push_back({i, ram});
      }
      // The first matching window ends the search even if its address word is rejected, so this
      // pass yields at most one driver.
      break;
    }
  }
  return found;
}

void mp2k_sound_info_json(armv4t::Bus& bus, std::string& out) {
  const uint32_t si = bus.read_u32(mp2k::kSoundInfoPtr);
  if (!work_ram(si)) {
    append(out, "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x%08x out of RAM\",\"sound_info\":%u}", si,
           si);
    return;
  }
  const uint32_t ident = bus.read_u32(si);
  const uint32_t reverb = bus.read_u8(si + 5) & 0x7Fu;
  const uint32_t max_chans = std::clamp<uint32_t>(bus.read_u8(si + 6), 1, mp2k::kMaxChannels);
  const uint32_t master = bus.read_u8(si + 7) & 0x0Fu;
  const uint32_t spv = bus.read_u32(si + 16);
  const uint32_t freq = bus.read_u32(si + 20);
  append(out,
         "{\"ok\":true,\"sound_info\":%u,\"ident\":%u,\"live\":%s,\"master_vol\":%u,\"reverb\":%u,"
         "\"max_chans\":%u,\"pcm_freq\":%u,\"spv\":%u,\"channels\":[",
         si, ident, word(ident == mp2k::kIdentRunning), master, reverb, max_chans, freq, spv);
  bool any_corrupt = false;
  // All twelve slots are listed, even those beyond the reported max_chans.
  for (uint32_t i = 0; i < mp2k::kMaxChannels; ++i) {
    const uint32_t c = si + mp2k::kChannelBase + mp2k::kChannelSize * i;
    const uint32_t status = bus.read_u8(c);
    const uint32_t type = bus.read_u8(c + 1);
    const uint32_t count = bus.read_u32(c + 0x18);
    const uint32_t ch_freq = bus.read_u32(c + 0x20);
    const uint32_t w = bus.read_u32(c + 0x24);
    bool region_ok = false, header_ok = false;
    uint32_t flags = 0, loop_start = 0, size = 0;
    if (wave_region(w)) {
      region_ok = true;
      flags = bus.read_u16(w + 2);
      loop_start = bus.read_u32(w + 8);
      size = bus.read_u32(w + 12);
      header_ok = size >= 1 && size <= 0x1000000u && loop_start <= size;
    }
    const bool active = (status & 0xC7u) != 0;
    // Only an active channel whose low three type bits are zero can be corrupt; it needs a
    // plausible header, and w + count must still land in a wave region.
    const bool corrupt = active && (type & 7u) == 0 && !(region_ok && header_ok && wave_region(w + count));
    any_corrupt = any_corrupt || corrupt;
    const uint32_t env = bus.read_u8(c + 9);
    const uint32_t vol_l = bus.read_u8(c + 3);
    const uint32_t vol_r = bus.read_u8(c + 2);
    // With every number at its widest this object takes 251 characters, four short of what
    // append() keeps, so an extra field could be cut off and break the JSON.
    append(out,
           "%s{\"ch\":%d,\"active\":%s,\"status\":%u,\"type\":%u,\"vol_r\":%u,\"vol_l\":%u,\"env\":%u,"
           "\"count\":%u,\"freq\":%u,\"wav\":%u,\"wav_region_ok\":%s,\"wav_hdr_ok\":%s,\"wav_size\":%u,"
           "\"wav_loop\":%u,\"loop\":%s,\"corrupt\":%s}",
           i == 0 ? "" : ",", static_cast<int>(i), word(active), status, type, vol_r, vol_l, env, count, ch_freq, w,
           word(region_ok), word(header_ok), size, loop_start, word((flags & 0xC000u) != 0), word(corrupt));
  }
  append(out, "],\"any_corrupt\":%s}", word(any_corrupt));
}

}  // namespace gba
