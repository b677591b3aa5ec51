// The session's merged settings: defaults, RunOptions, per-game TOML, command
// line, then the environment overrides applied during start-up.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// SHA-1 of the retail GBA BIOS image.
inline constexpr const char* kRetailBiosSha1 = "300c20df6731a33952ded8c436f7f186d25d3492";

// Settings are held by value, and a default-constructed object is a complete first layer: scalars
// carry initializers and strings without one start empty. Later sources overwrite single fields in
// place, so a source that stops halfway leaves a mix of new and earlier values.
struct HostOptions {
  std::string config_path = "game.toml";
  std::string title;
  std::string bios_path;
  std::string expected_bios_sha1 = kRetailBiosSha1;
  uint32_t expected_bios_crc32 = 0;
  std::string rom_path;
  std::string expected_rom_sha1;
  uint32_t expected_rom_crc32 = 0;
  std::string save_path;
  std::string state_dir;
  uint32_t save_type = 0;
  // Kept apart from save_type because 0 is already that field's default, so the value alone cannot
  // show that a source set it.
  uint8_t save_type_given = 0;
  uint64_t save_size = 0;
  int32_t steps = 16;
  int32_t frames = -1;
  int32_t scale = 3;
  int32_t tcp_port = 0;
  // A source that gives 16 leaves steps looking exactly like its default; only a separate flag can
  // tell the two apart.
  uint8_t steps_given = 0;
  uint8_t frames_given = 0;
  uint8_t window_choice_given = 0;
  uint8_t quiet = 0;
  uint8_t window = 0;
  uint8_t uncapped = 0;
  std::string dump_bmp;
  std::string dump_png;
  std::string load_state;
  std::string replay_diagnostic;
  std::string dump_state;
  std::string screen;
  uint32_t fullscreen = 0;
  uint32_t volume = 100;
  uint8_t linear_filter = 0;
  uint8_t sharp_filter = 0;
  uint32_t internal_resolution = 1;
  uint8_t ir_given = 0;
  uint8_t affine_filter = 0;
  float gyro_sensitivity = 0.25f;
  uint8_t audio_shadow = 0;
  uint8_t bios_hle = 0;
  uint8_t hle_keep_intro = 0;
  int32_t skip_intro = -1;
  uint32_t view_width = 240;
  uint8_t resize_view = 0;
  uint8_t resize_view_given = 0;
  uint8_t touch_emulation = 0;
  uint8_t view_density = 0;
  float view_zoom = 1.0f;
  uint32_t tcp_observe_port = 0;
};

}  // namespace tessel
