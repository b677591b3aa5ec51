/*
 * Sends each message to stderr first and then to one process-wide presenter, a function-local
 * static that stays empty until set.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <utility>

#include "base/state_entry.h"

namespace tessel::platform {
namespace {

MessageBoxPresenter& presenter() {
  static MessageBoxPresenter p;
  TESSEL_PROCESS_LIFETIME(p, "set by the program at start-up");
  return p;
}

}  // namespace

void set_message_box_presenter(MessageBoxPresenter p) { presenter() = std::move(p); }

void show_message_box(MessageKind kind, const std::string& caption, const std::string& text) {
  const char* level = kind == MessageKind::error ? "error" : kind == MessageKind::warning ? "warning" : "info";
  std::fprintf(stderr, "%s (%s): %s\n", caption.c_str(), level, text.c_str());
  // Flushed before the presenter runs, so the line is out even if that call blocks.
  std::fflush(stderr);
  if (presenter()) presenter()(kind, caption, text);
}

}  // namespace tessel::platform
