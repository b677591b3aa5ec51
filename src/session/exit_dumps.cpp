/*
 * Gathers what a session leaves behind when it ends: reports, memory and log dumps, final images
 * and summary lines. start_self_heal_reports runs early and stores the report paths in the
 * session, where write_exit_dumps later finds them. The other functions read the machine's final
 * state through the session, so they need it still alive. write_final_images also reuses the
 * session's frame buffer and may bring the sidecar up to date. A failed image or IWRAM dump is
 * reported on stderr and doesn't stop the remaining output.
 */
#include "session/exit_dumps.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cstring>

#include "diagnostics/ws_probe.h"
#include "diagnostics/ws_sidecar.h"
#include "machine/gba_hires_renderer.h"
#include "machine/env_switch.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "session/frame_dump.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "selfheal/miss_log.h"
#include "session/session_state.h"

namespace tessel {

std::string report_game_code(const std::string& header_code) {
  std::string code;
  for (char c : header_code) {
    // isalnum is undefined for negative values, hence the cast, and it may accept high bytes in
    // some locales, hence the 0x80 limit. A code of "AB-1" becomes "AB1".
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) code.push_back(c);
  }
  return code.empty() ? "unknown" : code;
}

void start_self_heal_reports(Session& s) {
  const std::string code = report_game_code(s.header.game_code);
  // Reports are written only where these switches name them: nothing of a session's own lands in
  // the player's folder.
  const char* frag = std::getenv("TESSEL_MISS_FRAG");
  const char* coverage = std::getenv("TESSEL_COVERAGE_JSON");
  // An unset variable becomes an empty path, because building a std::string from a null pointer is
  // undefined. write_exit_dumps takes an empty coverage path as "no exit reports".
  s.miss_proposal_path = frag != nullptr ? frag : "";
  s.coverage_path = coverage != nullptr ? coverage : "";
  self_heal_set_identity(s.header.title.c_str(), code.c_str(), s.rom_sha1.c_str());
  self_heal_set_report_paths(s.miss_proposal_path.c_str(), s.coverage_path.c_str());
}

void write_exit_dumps(Session& s) {
  self_heal_print_coverage(s.miss_proposal_path.c_str());
  if (!s.coverage_path.empty()) self_heal_write_exit_reports(s.coverage_path.c_str());
  const gba::GbaPpu& ppu = s.machine->ppu;
  // The report takes a single margin, so the wider side is passed: 40 on the left and 44 on the
  // right give 44. The sidecar report below does the same.
  if (const char* path = gba::env_text("TESSEL_WS_PROBE_DUMP"); path != nullptr && ws_probe_armed()) {
    ws_probe_write_report(path, static_cast<int>(std::max(ppu.view_left(), ppu.view_right())));
  }
  if (const char* path = gba::env_text("TESSEL_WS_SC_DUMP"); path != nullptr && ws_sidecar_armed()) {
    ws_sidecar_write_verify_report(path, static_cast<int>(std::max(ppu.view_left(), ppu.view_right())));
  }
  if (const char* path = gba::env_text("TESSEL_FP_SAVE")) {
    std::printf("fp_ring_saved path=\"%s\" records=%u\n", path, runtime_insn_fp_save(path));
  }
  if (const char* path = gba::env_text("TESSEL_IRQ_LOG")) {
    std::printf("irq_log_saved path=\"%s\" records=%u\n", path, runtime_irq_log_write_csv(path));
  }
  if (const char* path = gba::env_text("TESSEL_SWI_LOG")) {
    std::printf("swi_log_saved path=\"%s\" records=%u\n", path, runtime_swi_log_write_csv(path));
  }
  if (const char* path = gba::env_text("TESSEL_IWRAM_DUMP")) {
    std::FILE* f = std::fopen(path, "wb");
    const gba::GbaBus& bus = s.machine->bus;
    // A null file short-circuits the write, and a short write counts as failure.
    bool ok = f != nullptr && std::fwrite(bus.iwram, 1, sizeof bus.iwram, f) == sizeof bus.iwram;
    // Buffered bytes may reach the disk only at fclose, so its failure also voids the dump, even
    // after a complete fwrite.
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (ok) {
      std::printf("iwram_dump_saved path=\"%s\" bytes=32768\n", path);
    } else {
      std::fprintf(stderr, "[tessel:runtime] could not write IWRAM dump \"%s\"\n", path);
    }
  }
  std::fflush(stdout);
}


// The completed frame, or a fresh render of the current video state.
void write_final_images(Session& s) {
  const HostOptions& o = s.options;
  if (o.dump_bmp.empty() && o.dump_png.empty()) return;
  const gba::GbaPpu& ppu = s.machine->ppu;
  const uint32_t w = ppu.view_width();
  const uint32_t h = ppu.view_height();
  // Three bytes per pixel, so 240 x 160 needs 115,200. Widening w first keeps the product out of
  // 32-bit arithmetic.
  s.frame.resize(size_t{w} * h * 3);
  // The sidecar's cache is brought up to date and the frame rendered with it.
  const bool sidecar = ws_sidecar_armed() && ws_sidecar_active() && w > 240;
  // This has to come before render_frame, which would otherwise draw from a cache that lags behind
  // the video state.
  if (sidecar) ws_sidecar_update();
  // With the sidecar in use, even a completed frame is passed over and rendered again. The copy
  // relies on the front surface having the view's size in the same 3-byte layout.
  if (ppu.frame_ready() && !sidecar) {
    std::memcpy(s.frame.data(), ppu.front_surface(), s.frame.size());
  } else {
    gba::GbaBus& bus = s.machine->bus;
    ppu.render_frame(s.frame.data(), bus.io.stored_u16(0), bus.io.regs, bus.vram, bus.oam, bus.palette);
  }
  // A valid high-resolution picture replaces the normal one in both files. Factor 4 over 240 x 160
  // writes 960 x 640 pixels, and the early return keeps the smaller frame from overwriting it.
  if (const gba::GbaHiresRenderer* hr = ppu.hires(); hr != nullptr && hr->presented_valid) {
    const uint32_t hw = hr->factor * hr->width, hh = hr->factor * hr->height;
    const uint8_t* rgb = hr->presented_surface.data();
    if (!o.dump_bmp.empty() && !write_bmp24(o.dump_bmp, rgb, hw, hh)) std::fprintf(stderr, "[tessel:runtime] failed to write %s\n", o.dump_bmp.c_str());
    if (!o.dump_png.empty() && !write_png24(o.dump_png, rgb, hw, hh)) std::fprintf(stderr, "[tessel:runtime] failed to write %s\n", o.dump_png.c_str());
    return;
  }
  if (!o.dump_bmp.empty() && !write_bmp24(o.dump_bmp, s.frame.data(), w, h)) std::fprintf(stderr, "[tessel:runtime] failed to write %s\n", o.dump_bmp.c_str());
  if (!o.dump_png.empty() && !write_png24(o.dump_png, s.frame.data(), w, h)) std::fprintf(stderr, "[tessel:runtime] failed to write %s\n", o.dump_png.c_str());
}

void print_bounded_summary(const Session& s, const char* label, double seconds) {
  const uint64_t end_frame = s.machine->ppu.frame_counter();
  // Frames 100 to 700 in 10 seconds give 600 / 10 = 60.000. A zero or negative duration reports 0
  // instead of dividing by it. The subtraction is unsigned, so start_frame must not be past the
  // current counter.
  const double guest_fps = seconds > 0 ? static_cast<double>(end_frame - s.start_frame) / seconds : 0.0;
  // This rate counts frames shown by the host, so it can differ from the guest rate when the two
  // don't run in step.
  const double present_fps = seconds > 0 ? static_cast<double>(s.presented) / seconds : 0.0;
  std::printf("%s start_frame=%llu end_frame=%llu presented=%llu view_width=%u uncapped=%u seconds=%.6f "
              "guest_fps=%.3f present_fps=%.3f\n",
              label, static_cast<unsigned long long>(s.start_frame), static_cast<unsigned long long>(end_frame),
              static_cast<unsigned long long>(s.presented), s.layout.width, s.options.uncapped ? 1u : 0u, seconds,
              guest_fps, present_fps);
  std::fflush(stdout);
}

void print_final_lines(Session& s) {
  gba::GbaBus& bus = s.machine->bus;
  std::printf("\nfinal_pc=0x%08x unmapped=%zu io_unhandled=%zu steps=%llu cycles=%llu ppu_vcount=%u ppu_frames=%llu "
              "frames_presented=%d\n",
              g_cpu.R[15], static_cast<size_t>(bus.unmapped_count), static_cast<size_t>(bus.io.io_unhandled),
              static_cast<unsigned long long>(s.steps), static_cast<unsigned long long>(s.cycles),
              unsigned{s.machine->ppu.vcount()}, static_cast<unsigned long long>(s.machine->ppu.frame_counter()),
              static_cast<int>(s.presented));
  auto nonzero = [](const uint8_t* p, size_t n) { return static_cast<size_t>(std::count_if(p, p + n, [](uint8_t b) { return b != 0; })); };
  // The counts scan the real array sizes, but the totals after the slashes are fixed text, so both
  // have to change together if a memory size does.
  std::printf("pal_nonzero=%zu/1024 vram_nonzero=%zu/98304 oam_nonzero=%zu/1024\n",
              nonzero(bus.palette, sizeof bus.palette), nonzero(bus.vram, sizeof bus.vram),
              nonzero(bus.oam, sizeof bus.oam));
  if (bus.mapper.active) {
    std::printf("matrix_maps=%u matrix_highest_physical_end=0x%08x\n", bus.mapper.map_count,
                bus.mapper.mapped_end);
  }
  if (const gba::GbaHiresRenderer* hr = s.machine->ppu.hires()) {
    // Until a high-resolution surface is held, the line gives the PPU's own view size as the
    // effective one instead of a scaled size that was not produced.
    const bool held = !hr->presented_surface.empty();
    std::printf("presentation scale=%u effective=%ux%u complete_frames=%llu affine_lines=%llu samples=%llu "
                "hd_presented=%llu\n",
                hr->factor, held ? hr->factor * hr->width : s.machine->ppu.view_width(),
                held ? hr->factor * hr->height : s.machine->ppu.view_height(),
                static_cast<unsigned long long>(hr->presented_frames), static_cast<unsigned long long>(hr->hires_lines),
                static_cast<unsigned long long>(hr->samples), static_cast<unsigned long long>(s.hd_presented));
  }
  std::fflush(stdout);
}

}  // namespace tessel
