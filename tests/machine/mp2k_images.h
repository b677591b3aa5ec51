// Synthetic images and guest state for the sound-driver locator, report and
// shadow mixer tests: driver literal pools, forged code windows, SoundInfo blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "machine/mp2k_driver.h"
#include "machine/rom_identification.h"

namespace mp2k_test {

inline void put32(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
  if (image.size() < offset + 4) image.resize(offset + 4, 0);
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

// The five-word literal pool the first pass recognises, with `ram` as the main-routine word.
inline void put_pool(std::vector<uint8_t>& image, size_t offset, uint32_t ram) {
  put32(image, offset, gba::mp2k::kSoundInfoPtr);
  put32(image, offset + 4, gba::mp2k::kIdentIdle);
  put32(image, offset + 8, ram);
  put32(image, offset + 12, 0x04000006u);
  put32(image, offset + 16, 0x350u);
}

// Writes a 48-byte window at `offset` whose CRC-32 is the code-window value: 44 bytes of
// filler from `seed`, then the last four bytes solved through the CRC's linearity over GF(2).
inline void put_code_window(std::vector<uint8_t>& image, size_t offset, uint32_t seed) {
  constexpr size_t kLen = gba::mp2k::kCodeWindowLength;
  if (image.size() < offset + kLen) image.resize(offset + kLen, 0);
  uint8_t* w = image.data() + offset;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < kLen - 4; ++i) {
    x = x * 1103515245u + 12345u;
    w[i] = static_cast<uint8_t>(x >> 16);
  }
  uint8_t* tail = w + kLen - 4;
  std::memset(tail, 0, 4);
  const uint32_t base = gba::crc32(w, kLen);
  // column[b]: how bit b of the tail changes the CRC.
  uint32_t column[32];
  for (int b = 0; b < 32; ++b) {
    std::memset(tail, 0, 4);
    tail[b / 8] = static_cast<uint8_t>(1u << (b % 8));
    column[b] = gba::crc32(w, kLen) ^ base;
  }
  // Gaussian elimination: rows pair a CRC difference with the tail bits producing it.
  uint32_t diff[32], bits[32];
  for (int b = 0; b < 32; ++b) {
    diff[b] = column[b];
    bits[b] = 1u << b;
  }
  for (int pivot = 0; pivot < 32; ++pivot) {
    int row = pivot;
    while (row < 32 && !((diff[row] >> pivot) & 1u)) ++row;
    if (row == 32) continue;
    std::swap(diff[row], diff[pivot]);
    std::swap(bits[row], bits[pivot]);
    for (int r = 0; r < 32; ++r) {
      if (r != pivot && ((diff[r] >> pivot) & 1u)) {
        diff[r] ^= diff[pivot];
        bits[r] ^= bits[pivot];
      }
    }
  }
  const uint32_t want = gba::mp2k::kCodeWindowCrc ^ base;
  uint32_t solution = 0;
  for (int b = 0; b < 32; ++b)
    if ((want >> b) & 1u) solution ^= bits[b];
  put32(tail, solution);
}

}  // namespace mp2k_test
