// Player names (1 to 48 bytes of UTF-8 without control bytes, "Player" by default) and the
// "player-name.txt" file that remembers one.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quor {

inline constexpr size_t kMaxPlayerNameBytes = 48;
inline constexpr char kDefaultPlayerName[] = "Player";
inline constexpr char kPlayerNameFile[] = "player-name.txt";

using base::is_valid_utf8;
// Drops control bytes, trims spaces, refuses invalid UTF-8 and cuts to 48 bytes on a
// character boundary; anything left empty is "Player".
std::string sanitize_player_name(std::string_view bytes);
// 1 to 48 bytes and already sanitized.
bool is_valid_player_name(std::string_view bytes);
// The sanitized first 256 bytes of folder/"player-name.txt"; "Player" when it cannot be read.
std::string load_player_name(const std::string& folder);
// Writes the sanitized name through "player-name.txt.tmp" and a write-through replace. On
// failure *error (when given) is "Could not save your player name in this folder." followed by
// the file or folder in the way and what to do about it (a folder in the file's place, a folder
// the player cannot write).
bool save_player_name(const std::string& folder, std::string_view name, std::string* error);

}  // namespace quor
