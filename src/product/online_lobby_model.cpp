#include "product/online_lobby_model.h"

#include <cstring>

namespace quor {

void OnlineLobbyModel::reset() {
  open = 1;
  leave_requested = 0;
  request = kLobbyRequestNone;
  busy = 0;
  host_address[0] = '\0';
  host_port = 0;
  join_code.clear();
  invite_link.clear();
  status.clear();
}

void copy_text(char* out, size_t capacity, const std::string& text) {
  if (capacity == 0) return;
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace quor
