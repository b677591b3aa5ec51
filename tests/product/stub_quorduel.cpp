// Stand-in for the combat module in the game host's session tests: it writes a selection-art
// pack for the Japanese cartridge it is given and answers combat requests the way the module
// checks them, reporting each request on stderr.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "product/jp_combat_request.h"

namespace {

// The roster grid of the select, 255 for an empty cell.
constexpr uint8_t kGrid[32] = {14, 13, 19, 255, 255, 3,  4,  5,  24, 22, 12, 255, 255, 0,  1,  2,
                               17, 16, 15, 255, 255, 6,  7,  8,  21, 20, 18, 255, 255, 11, 10, 9};

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_image(std::string& out, uint32_t id, uint32_t w, uint32_t h, uint16_t colour) {
  put_u32(out, id);
  put_u32(out, w);
  put_u32(out, h);
  for (uint32_t i = 0; i < w * h; ++i) {
    // The background carries a band per row so pictures differ from row to row.
    const uint16_t c = id == 0 ? static_cast<uint16_t>((i / w) & 31) : colour;
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

bool fighter_ok(uint8_t f) { return (f >= 1 && f <= 23) || f == 25; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int QuorImportJpSelectionArt(const char* jp_rom, const char* bios,
                                                                               const char* pack) {
  if (jp_rom == nullptr || bios == nullptr || pack == nullptr) return 1;
  // As the module does, a FIFO or device in the cartridge's place is refused without waiting on it.
  const int fd = ::open(jp_rom, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "stub_quorduel: cannot read %s\n", jp_rom);
    return 1;
  }
  std::string rom;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) rom.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(rom.data()), rom.size(), digest);
  std::string out("QUORJP1", 8);
  put_u32(out, 240);
  put_u32(out, 160);
  put_u32(out, 91);
  out.append(reinterpret_cast<const char*>(digest), sizeof digest);
  out.append(reinterpret_cast<const char*>(kGrid), sizeof kGrid);
  put_image(out, 0, 240, 160, 0);
  for (uint32_t f = 0; f < 30; ++f) {
    put_image(out, 100 + f, 4, 4, static_cast<uint16_t>(0x001F));
    put_image(out, 200 + f, 4, 4, static_cast<uint16_t>(0x03E0));
    put_image(out, 300 + f, 4, 4, static_cast<uint16_t>(0x7C00));
  }
  std::error_code ec;
  const std::filesystem::path target(pack);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  std::ofstream file(pack, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) return 1;
  std::fprintf(stderr, "stub_quorduel: wrote pack %s\n", pack);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t QuorRunJpCombat(const quor::JpCombatRequest* r) {
  if (r == nullptr || r->version != quor::kJpCombatRequestVersion || r->rom_path == nullptr ||
      r->bios_path == nullptr || r->save_path == nullptr || r->rom_path[0] == '\0' || r->bios_path[0] == '\0' ||
      r->save_path[0] == '\0' || !fighter_ok(r->fighter1) || !fighter_ok(r->fighter2) || r->training > 1) {
    std::fprintf(stderr, "stub_quorduel: request refused\n");
    return quor::kJpCombatFailed;
  }
  // A test may have the match fail with a reason in the caller's result block.
  if (const char* message = std::getenv("QUOR_STUB_MESSAGE")) {
    if (r->result != nullptr) std::snprintf(r->result->message, sizeof r->result->message, "%s", message);
    std::fprintf(stderr, "stub_quorduel: failed with a message, result block %s\n",
                 r->result != nullptr ? "given" : "none");
    return quor::kJpCombatFailed;
  }
  uint16_t inputs[2] = {0xFFFF, 0xFFFF};
  if (r->read_inputs != nullptr) r->read_inputs(inputs);
  std::fprintf(stderr,
               "stub_quorduel: training=%u fighters=%u/%u rom=%s save=%s tcp=%d window=%d online=%u names=%s/%s "
               "inputs=%u/%u socket=%llx bios=%s\n",
               r->training, r->fighter1, r->fighter2, r->rom_path, r->save_path, r->tcp_port,
               r->window.window != nullptr ? 1 : 0, r->window.online, r->player1_name, r->player2_name, inputs[0],
               inputs[1], static_cast<unsigned long long>(r->handoff.socket), r->bios_path);
  if (r->window.window == nullptr && r->tcp_port <= 0 && r->qualification_frames == 0 && r->max_frames == 0) {
    return quor::kJpCombatNothingToRun;
  }
  // A test may ask for another result of a match in a window (2: the player closed it).
  const char* forced = std::getenv("QUOR_STUB_RESULT");
  return forced != nullptr ? static_cast<int32_t>(std::atoi(forced)) : quor::kJpCombatEnded;
}
