// The game's side of the invitation hand-over: the reply to an invitation message from the
// launcher, the listener on the per-user invitation socket, and the quorpc URL scheme
// registered as an XDG desktop entry.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>

namespace quor {

constexpr size_t kInviteMinBytes = 2;
constexpr size_t kInviteMaxMessage = 513;

// The invitation message: a code or link and one NUL, 2 to 513 bytes. 1 stored, 2 stored while
// the game is busy, 0 not taken.
uint8_t invite_message_reply(const std::string& bytes);

// The host window's extension points: the listener runs while the game window exists.
void invite_start(SDL_Window* window);
void invite_stop(SDL_Window* window);

// One argument of a desktop entry's Exec key, quoted so that no character of it is read as a
// field code, an expansion or a separator, and escaped as a desktop-entry string value.
std::string desktop_exec_argument(const std::string& text);
// The desktop entry that opens quorpc links with the launcher.
std::string invite_desktop_entry(const std::string& launcher_path);
// Writes $XDG_DATA_HOME/applications/quorgate-quorpc.desktop (~/.local/share when unset) and
// makes it the default handler with xdg-mime.
bool register_invite_scheme(const std::string& launcher_path, std::string* message);

}  // namespace quor
