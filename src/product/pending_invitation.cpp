/*
 * Passes one join code between callers through a mutex-guarded string, with an atomic flag that
 * holds back delivery while the receiver is busy.
 */
#include "product/pending_invitation.h"

#include <atomic>
#include <mutex>

#include "base/state_entry.h"

namespace quor {

namespace {
std::mutex g_slot_mutex;
TESSEL_PROCESS_LIFETIME(g_slot_mutex, "guards the join code; unlocked between calls");
std::string g_slot;
TESSEL_PROCESS_LIFETIME(g_slot, "a join code handed to the front end, stored before run_game begins the session");
std::atomic<int> g_busy{0};
TESSEL_PROCESS_LIFETIME(g_busy, "whether the front end can take a join code now, which it keeps up to date");
}  // namespace

bool take_pending_invitation(std::string& out) {
  if (g_busy.load() != 0) return false;
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  // An empty string marks an empty slot, so storing one amounts to withdrawing the invitation.
  if (g_slot.empty()) return false;
  out = std::move(g_slot);
  // A moved-from string has unspecified contents; without the clear, the same code might be
  // delivered twice.
  g_slot.clear();
  return true;
}

void put_pending_invitation(const std::string& canonical) {
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  g_slot = canonical;
}

void set_invitation_busy(int value) { g_busy.store(value); }
int invitation_busy() { return g_busy.load(); }
int exchange_invitation_busy(int value) { return g_busy.exchange(value); }

}  // namespace quor
