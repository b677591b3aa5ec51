// QuorRunJpCombat's work: checks the combat request, prepares the match and runs the
// Japanese cartridge in the module's own session, in the window the game host lends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "product/jp_combat_request.h"
#include "quorduel/jp_combat_driver.h"

namespace quor {

// -1 for a request the module cannot run; see JpCombatResultCode for the rest. Every refusal
// (the request's checks, its cartridge, a Japanese save the match's session will not load, a
// per-match save in the way, nothing to run on) is logged and put in the caller's result block.
int32_t run_jp_combat(const JpCombatRequest* request, const JpModuleIdentity& identity);

// What the player is told when the cartridge at path is missing, unreadable or another game
// (empty when it is the one the module was built for; the full report goes to *log). The
// message names the game host's option and fits a result block.
std::string jp_cartridge_problem(const std::string& path, const char* expected_sha1, std::string* log);

// The first request check that fails, in words for the player (it fits a result block); empty for
// a request that may run.
std::string jp_request_problem(const JpCombatRequest* request);

// The per-match save copy of an online match: save path, ".online-", session value, "-", side.
std::string online_save_path(const JpCombatRequest& request);

// The program path of the module's sessions: the game host's own executable, so a match reads
// the settings beside it whatever the working folder; "quorhost.exe" when it cannot be found.
std::string jp_session_program();

// The session command line for the module's run_game.
std::vector<std::string> jp_combat_command_line(const JpCombatRequest& request, const std::string& save_path);

}  // namespace quor
