#include "session/exit_dumps.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "machine/gba_bus.h"
#include "runtime/runtime_trace.h"
#include "selfheal/miss_log.h"
#include "session/session_state.h"

namespace tessel {

std::string report_game_code(const std::string& header_code) {
  std::string code;
  for (char c : header_code) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) code.push_back(c);
  }
  return code.empty() ? "unknown" : code;
}

void start_self_heal_reports(Session& s) {
  const std::string code = report_game_code(s.header.game_code);
  const char* frag = std::getenv("TESSEL_MISS_FRAG");
  const char* coverage = std::getenv("TESSEL_COVERAGE_JSON");
  s.miss_proposal_path = frag != nullptr ? frag : "korrel_master_misses_" + code + ".toml.frag";
  s.coverage_path = coverage != nullptr ? coverage : "korrel_coverage_" + code + ".json";
  self_heal_set_identity(s.header.title.c_str(), code.c_str(), s.rom_sha1.c_str());
  self_heal_set_report_paths(s.miss_proposal_path.c_str(), s.coverage_path.c_str());
}

void write_exit_dumps(Session& s) {
  self_heal_print_coverage(s.miss_proposal_path.c_str());
  self_heal_write_exit_reports(s.coverage_path.c_str());
  auto named = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
  };
  if (const char* path = named("TESSEL_FP_SAVE")) {
    std::printf("fp_ring_saved path=\"%s\" records=%u\n", path, runtime_insn_fp_save(path));
  }
  if (const char* path = named("TESSEL_IRQ_LOG")) {
    std::printf("irq_log_saved path=\"%s\" records=%u\n", path, runtime_irq_log_write_csv(path));
  }
  if (const char* path = named("TESSEL_SWI_LOG")) {
    std::printf("swi_log_saved path=\"%s\" records=%u\n", path, runtime_swi_log_write_csv(path));
  }
  if (const char* path = named("TESSEL_IWRAM_DUMP")) {
    std::FILE* f = std::fopen(path, "wb");
    bool ok = f != nullptr && std::fwrite(s.bus->iwram, 1, sizeof s.bus->iwram, f) == sizeof s.bus->iwram;
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (ok) {
      std::printf("iwram_dump_saved path=\"%s\" bytes=32768\n", path);
    } else {
      std::fprintf(stderr, "[tessel:runtime] could not write IWRAM dump \"%s\"\n", path);
    }
  }
  std::fflush(stdout);
}

}  // namespace tessel
