// The combat request with which the game host hands a Japanese match to the combat module, and
// the blocks it carries. Both deliverables compile this one header; the layouts are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_window.h"

namespace tessel {
class StateWriter;
}  // namespace tessel

namespace quor {

constexpr uint32_t kJpCombatRequestVersion = 6;
constexpr size_t kPlayerNameBytes = 49;  // 48 bytes and a NUL

// Result codes of QuorRunJpCombat besides the negated exit code of the module's session.
enum JpCombatResultCode : int32_t {
  kJpCombatEnded = 0,
  kJpCombatWindowClosed = 2,
  kJpCombatFailed = -1,
  kJpCombatNothingToRun = -2,
  kJpCombatOnlineSaveExists = -3,
};

struct CombatSocketHandoff {
  uint64_t socket = ~uint64_t{0};  // all ones when not online
  uint32_t peer_ipv4 = 0;           // network byte order
  uint32_t session_value = 0;
  uint16_t local_port = 0;          // host order
  uint16_t peer_port = 0;           // host order
  uint8_t room_key[16] = {};
  uint32_t own_side = 0;            // 0 host (player 1), 1 joiner (player 2)
};

// Filled by the module for online matches.
struct JpCombatResult {
  uint32_t frames;
  uint32_t rollbacks;
  uint32_t rollback_frames;
  uint32_t longest_rollback;
  uint32_t stalls;
  uint32_t desyncs;
  uint32_t start_crc;
  uint32_t local_end_crc;
  uint32_t peer_end_crc;
  float average_ping_ms;
  float jitter_ms;
  uint16_t player1_hp;
  uint16_t player2_hp;
  uint8_t converged;
  char message[192];
};

using JpCombatReadInputs = void (*)(uint16_t inputs[2]);

// The caller owns every pointer for the duration of the call. The paths are UTF-8.
struct JpCombatRequest {
  uint32_t version;
  tessel::BorrowedWindow window;  // its last member is the online flag
  const char* rom_path;
  const char* bios_path;
  const char* save_path;
  int32_t tcp_port;
  uint32_t training;
  uint8_t fighter1;  // 1-based
  uint8_t fighter2;
  JpCombatReadInputs read_inputs;
  char player1_name[kPlayerNameBytes];
  char player2_name[kPlayerNameBytes];
  CombatSocketHandoff handoff;
  JpCombatResult* result;
  uint32_t qualification_frames;
  uint32_t max_frames;
  // The caller's state-file writer, which the module's runtime adopts for the rest of the process
  // (the two runtimes then never write one file from two threads); null: the module keeps its own.
  tessel::StateWriter* state_writer;
};

static_assert(offsetof(tessel::BorrowedWindow, window) == 0);
static_assert(offsetof(tessel::BorrowedWindow, renderer) == 8);
static_assert(offsetof(tessel::BorrowedWindow, bindings) == 16);
static_assert(offsetof(tessel::BorrowedWindow, online) == 24);
static_assert(sizeof(tessel::BorrowedWindow) == 32);

static_assert(offsetof(CombatSocketHandoff, socket) == 0);
static_assert(offsetof(CombatSocketHandoff, peer_ipv4) == 8);
static_assert(offsetof(CombatSocketHandoff, session_value) == 12);
static_assert(offsetof(CombatSocketHandoff, local_port) == 16);
static_assert(offsetof(CombatSocketHandoff, peer_port) == 18);
static_assert(offsetof(CombatSocketHandoff, room_key) == 20);
static_assert(offsetof(CombatSocketHandoff, own_side) == 36);
static_assert(sizeof(CombatSocketHandoff) == 40);

static_assert(offsetof(JpCombatResult, average_ping_ms) == 36);
static_assert(offsetof(JpCombatResult, player1_hp) == 44);
static_assert(offsetof(JpCombatResult, converged) == 48);
static_assert(offsetof(JpCombatResult, message) == 49);
static_assert(sizeof(JpCombatResult) == 244);

static_assert(offsetof(JpCombatRequest, window) == 8);
static_assert(offsetof(JpCombatRequest, rom_path) == 40);
static_assert(offsetof(JpCombatRequest, bios_path) == 48);
static_assert(offsetof(JpCombatRequest, save_path) == 56);
static_assert(offsetof(JpCombatRequest, tcp_port) == 64);
static_assert(offsetof(JpCombatRequest, training) == 68);
static_assert(offsetof(JpCombatRequest, fighter1) == 72);
static_assert(offsetof(JpCombatRequest, fighter2) == 73);
static_assert(offsetof(JpCombatRequest, read_inputs) == 80);
static_assert(offsetof(JpCombatRequest, player1_name) == 88);
static_assert(offsetof(JpCombatRequest, player2_name) == 137);
static_assert(offsetof(JpCombatRequest, handoff) == 192);
static_assert(offsetof(JpCombatRequest, result) == 232);
static_assert(offsetof(JpCombatRequest, qualification_frames) == 240);
static_assert(offsetof(JpCombatRequest, max_frames) == 244);
static_assert(offsetof(JpCombatRequest, state_writer) == 248);
static_assert(sizeof(JpCombatRequest) == 256);

}  // namespace quor

// The module's exports, bound by name. A library that does not define both is not loaded.
namespace quor {
inline constexpr const char* kRunJpCombatExport = "QuorRunJpCombat";
inline constexpr const char* kImportJpSelectionArtExport = "QuorImportJpSelectionArt";
}  // namespace quor
extern "C" {
typedef int32_t (*QuorRunJpCombatFn)(const quor::JpCombatRequest* request);
typedef int (*QuorImportJpSelectionArtFn)(const char* jp_rom_path, const char* bios_path, const char* pack_path);
}
