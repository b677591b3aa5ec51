// A session callback that may be replaced from inside its own call: the new
// callable is held back until the running one has returned.
#pragma once

#include <functional>
#include <utility>

#include "machine/state_registry.h"

namespace tessel::detail {

template <typename Result>
class CallbackSlot {
 public:
  void set(std::function<Result()> fn) {
    if (in_call_) {
      pending_ = std::move(fn);
      has_pending_ = true;
      return;
    }
    fn_ = std::move(fn);
  }
  bool installed() const { return has_pending_ ? static_cast<bool>(pending_) : static_cast<bool>(fn_); }
  // Calls the callback; an empty slot returns Result{}.
  Result operator()() {
    if (!fn_) return Result();
    in_call_ = true;
    struct Done {
      CallbackSlot* s;
      ~Done() {
        s->in_call_ = false;
        if (s->has_pending_) {
          s->fn_ = std::move(s->pending_);
          s->pending_ = nullptr;
          s->has_pending_ = false;
        }
      }
    } done{this};
    return fn_();
  }

 private:
  std::function<Result()> fn_;
  std::function<Result()> pending_;
  bool in_call_ = false;
  bool has_pending_ = false;
};

template <typename Result>
void describe_state_value(StateOut& out, const CallbackSlot<Result>& slot) {
  out.text(slot.installed() ? "set" : "empty");
}

}  // namespace tessel::detail
