/*
 * Loads the BIOS image from disk into a GbaBios, checking the file size, the bytes read and then
 * the SHA-1 digest, and sets loaded only once all of them pass, so the read accessors keep
 * returning 0 after a failure.
 */
#include "machine/gba_bios.h"

#include <cstdio>

#include "machine/rom_identification.h"

namespace gba {

bool load_bios(GbaBios& bios, const std::string& path, const std::string& expected_sha1, std::string* error) {
  bios.loaded = 0;
  bios.digest_text.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error) *error = "open failed: " + path;
    return false;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size != static_cast<long>(GbaBios::kSize)) {
    if (error)
      *error = "BIOS size mismatch: expected " + std::to_string(GbaBios::kSize) + " bytes, got " +
               (size < 0 ? std::string("<seek failed>") : std::to_string(size));
    std::fclose(f);
    return false;
  }
  std::fseek(f, 0, SEEK_SET);
  const size_t got = std::fread(bios.data, 1, GbaBios::kSize, f);
  std::fclose(f);
  if (got != GbaBios::kSize) {
    if (error) *error = "short read from BIOS file: " + path;
    return false;
  }
  // The digest is stored before it is compared, so after a mismatch digest_text still identifies
  // the file while loaded stays 0.
  bios.digest_text = sha1_hex(sha1(bios.data, GbaBios::kSize));
  if (expected_sha1.empty() || expected_sha1 == bios.digest_text) {
    bios.loaded = 1;
    return true;
  }
  if (error) *error = "BIOS SHA-1 mismatch: got " + bios.digest_text + " expected " + expected_sha1;
  return false;
}

}  // namespace gba
