#include "product/pending_invitation.h"

#include <atomic>
#include <mutex>

namespace quor {

namespace {
std::mutex g_slot_mutex;
std::string g_slot;
std::atomic<int> g_busy{0};
}  // namespace

bool take_pending_invitation(std::string& out) {
  if (g_busy.load() != 0) return false;
  std::lock_guard<std::mutex> lock(g_slot_mutex);
  if (g_slot.empty()) return false;
  out = std::move(g_slot);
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
