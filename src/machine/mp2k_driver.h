// Cartridge sound driver ("MP2K"): locating its main routine in an image and
// reporting the guest's live SoundInfo block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace armv4t {
class Bus;
}

namespace gba {

// One located sound driver.
struct Mp2kDriverRef {
  uint64_t sound_main_off = 0;  // image offset of the literal pool (or recognised code window)
  uint32_t sound_main_ram = 0;  // guest RAM address of the main routine; bit 0 = Thumb
};

// Guest layout of the driver state the locator, the report and the shadow mixer read.
namespace mp2k {
constexpr uint32_t kSoundInfoPtr = 0x03007FF0u;      // holds the SoundInfo address
constexpr uint32_t kIdentIdle = 0x68736D53u;         // ident at rest (literal-pool word 1)
constexpr uint32_t kIdentRunning = 0x68736D54u;      // ident while the main routine runs
constexpr uint32_t kCodeWindowCrc = 0x27EA7FCFu;     // CRC-32 of the recognised 48-byte code window
constexpr uint32_t kCodeWindowLength = 48;
constexpr uint32_t kCodeWindowRamOffset = 116;       // RAM address word after a code window
constexpr uint32_t kChannelBase = 0x50;
constexpr uint32_t kChannelSize = 0x40;
constexpr uint32_t kMaxChannels = 12;
constexpr uint32_t kMaxDrivers = 4;
}  // namespace mp2k

// At most four drivers in image order; empty for a null or too short image. The
// literal-pool pass runs first; the code-window pass only when it found nothing.
std::vector<Mp2kDriverRef> mp2k_find_drivers(const uint8_t* image, uint64_t length);

// Appends one JSON object describing the guest's SoundInfo, read through the bus.
void mp2k_sound_info_json(armv4t::Bus& bus, std::string& out);

}  // namespace gba
