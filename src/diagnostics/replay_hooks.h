// What the session host gives replay capture and verification: the per-frame
// input record, the fingerprint regions and the callback bundle.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tessel {

// Preset as the capture hands it to capture_input: no key, no gyro, no solar
// sensor, no RTC, the faithful 240 x 160 view.
struct DiagnosticFrameInput {
  uint16_t keys = 0x3FF;
  int32_t gyro = 0;
  int32_t solar_level = -1;
  int64_t rtc_seconds = std::numeric_limits<int64_t>::min();
  uint16_t view_width = 240;
  uint16_t view_height = 160;
  uint16_t margin_left = 0;
  uint16_t margin_right = 0;
  uint16_t margin_top = 0;
  uint16_t margin_bottom = 0;
};

// A host memory range hashed into each fingerprint; host_bookkeeping marks
// host state (the call-return stack) whose difference alone fails no frame.
struct DiagnosticRegion {
  const char* name = "";
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool host_bookkeeping = false;
};

struct DiagnosticHooks {
  std::function<uint64_t()> ppu_frame_count;
  // Grows whenever the machine state is replaced by a snapshot load.
  std::function<uint64_t()> restore_count;
  std::function<bool(std::vector<uint8_t>& out, std::string& error)> save_machine;
  std::function<bool(const std::vector<uint8_t>& bytes, std::string& error)> load_machine;
  std::function<std::string()> timing_text;
  std::function<bool(const std::string& text)> restore_timing;
  std::function<void(std::vector<DiagnosticRegion>& regions)> memory_regions;
  std::function<void(std::vector<uint8_t>& out)> save_memory;
  std::function<uint64_t()> save_media_value;
  std::function<void(DiagnosticFrameInput& input)> capture_input;
  // True when the view layout changed.
  std::function<bool(const DiagnosticFrameInput& input)> apply_input;
  std::function<void()> request_resync;
  std::function<std::string()> native_set_text_a;
  std::function<std::string()> native_set_text_b;
  std::function<void()> reset_native_set;
  std::function<bool(const std::string& text, std::string& error)> restore_native_set;
};

}  // namespace tessel
