// Everything one run_game call owns, shared by reference with the frame loop
// and the services it drives. Not copyable; lives for exactly one call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bios.h"
#include "machine/rom_identification.h"
#include "session/battery_save.h"
#include "session/dev_switches.h"
#include "session/host_options.h"
#include "session/run_options.h"
#include "session/state_files.h"
#include "session/view_types.h"

namespace gba {
class Machine;
}  // namespace gba

namespace tessel {

class HostWindow;

struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const RunOptions* run = nullptr;
  HostOptions options;
  std::string argv0;
  std::vector<std::string> arguments;  // the whole command line, argv[0] first

  gba::GbaBios bios;
  std::vector<uint8_t> rom;
  gba::RomHeaderInfo header;
  std::string rom_sha1;
  SaveConfig save_config;

  std::unique_ptr<gba::Machine> machine;  // built once the images are accepted
  ViewLayout layout;
  std::vector<uint8_t> frame;  // RGB24 of the current layout

  // Counters shared with the loop, savestates and the debug services.
  uint64_t steps = 0;
  uint64_t halted_steps = 0;
  uint64_t cycles = 0;
  uint32_t step_cycles = 0;
  uint64_t frame_mark = 0;
  uint64_t last_frame = 0;
  uint64_t ws_sidecar_frame = ~uint64_t{0};  // PPU frame of the sidecar's last step
  uint64_t presented = 0;
  uint64_t hd_presented = 0;  // presents of the internal-resolution surface
  uint64_t start_frame = 0;
  bool quit = false;

  bool force_interp = false;
  bool cheats_active = false;  // TESSEL_CHEATS accepted a patch
  bool view_extended_called = false;
  // Windowed sessions only: the open window, and the resize-driven and
  // density view switches decided at start-up.
  HostWindow* window = nullptr;
  bool resize_view_enabled = false;
  bool density_view = false;
  float gyro_calibration = 1.0f;
  int32_t solar_override = -1;  // -1 none, else 0..8
  bool flush_failed = false;
  // What the window shows while saving fails, each until its kind of save next succeeds: the
  // last periodic or suspend flush of the battery save, the last slot save. Empty when fine.
  std::string battery_save_failure;
  std::string slot_save_failure;
  // Battery saves whose failure an ended session handed to this one, shown and counted while
  // their newest bytes are not in their files.
  std::vector<std::string> taken_unsaved;
  // A slot key that did nothing (a refused save or load, a load that failed): shown for a few
  // seconds, up to PPU frame slot_notice_until.
  std::string slot_notice;
  uint64_t slot_notice_until = 0;
  std::string miss_proposal_path;
  std::string coverage_path;

  BatterySaveTracker save_tracker;
  BatteryFlusher battery_flusher;
  // TESSEL_WRAM_TRACE: set up before the mode split, ticked after each vblank in every mode.
  WramWatch wram_watch;
  // Where state files are written, through which operations; the process's state writer writes
  // them, and its writes may outlive the session.
  StateFiles state_files;
};

}  // namespace tessel
