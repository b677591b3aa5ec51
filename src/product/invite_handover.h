// The game's side of the invitation hand-over: the reply to an invitation message from the
// launcher, the listener on the per-user invitation socket, and the quorpc URL scheme
// registered as an XDG desktop entry.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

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
// The arguments of the entry's Exec key as a desktop reads them: the key file's string escapes,
// then the quoting, with %% read as % when `field_codes` (the desktop-entry rules) and kept when
// not (GLib looks the program up that way before it expands field codes). Empty when the key is
// missing, is not UTF-8 or breaks those rules.
std::vector<std::string> desktop_exec_arguments(const std::string& entry, bool field_codes);
// Writes $XDG_DATA_HOME/applications/quorgate-quorpc.desktop (~/.local/share when unset) and
// makes it the default handler with xdg-mime, once the entry reads back as starting the
// launcher with the link; a path no desktop would start is reported, and nothing is written.
bool register_invite_scheme(const std::string& launcher_path, std::string* message);

}  // namespace quor
