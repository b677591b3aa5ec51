// The one-slot pending invitation and the busy flag that tells whether the game can take one.
#pragma once

#include <string>

namespace quor {

// Parses the code or link, stores its canonical join code, replacing an earlier one. Throws the
// join-code error for a malformed code.
void store_pending_invitation(const std::string& text);
// False while the game is busy or the slot is empty; otherwise moves the code out.
bool take_pending_invitation(std::string& out);
// Stores the canonical code as it is (the caller already parsed it).
void put_pending_invitation(const std::string& canonical);

void set_invitation_busy(int value);
int invitation_busy();
// Sets the flag and returns the previous value.
int exchange_invitation_busy(int value);

}  // namespace quor
