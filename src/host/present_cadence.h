// Optional log of present timing: a ring of records, a summary every 360 presents and a CSV dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tessel {

struct CadenceRecord {
  uint64_t counter = 0;        // performance counter just before the present call
  uint64_t refresh_count = 0;  // compositor refresh counter, 0 when unknown
  uint32_t block_us = 0;
  uint32_t gap_us = 0;
  uint8_t fullscreen = 0;
};

class PresentCadence {
 public:
  static constexpr size_t kRingSize = 16384;
  static constexpr uint64_t kSummaryEvery = 360;

  // Allocates the ring once. The compositor's timing is not available on this system, so
  // refresh counts stay 0 and are shown as "na".
  void enable(uint64_t frequency, std::string dump_path);
  bool enabled() const { return enabled_; }
  uint64_t count() const { return count_; }
  const std::string& dump_path() const { return dump_path_; }

  // Stores one record; after every 360th writes the summary line to `log` (may be null).
  void record(uint64_t before, uint64_t after, uint64_t refresh_count, bool fullscreen, std::FILE* log);
  std::string summary() const;
  // The summary line into buf (no allocation); 0 when fewer than two records exist.
  int summary_into(char* buf, size_t size) const;
  // Writes the CSV; false when the file cannot be opened. `log` receives the status line.
  bool dump(std::FILE* log) const;

 private:
  std::vector<CadenceRecord> ring_;
  uint64_t count_ = 0;
  uint64_t frequency_ = 0;
  uint64_t previous_ = 0;
  bool enabled_ = false;
  std::string dump_path_;
};

}  // namespace tessel
