#include "machine/state_registry.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The bounds of the section the linker gathers the entries in (absent when none is linked).
extern "C" {
extern const tessel::StateEntry __start_tessel_state[] __attribute__((weak, visibility("hidden")));
extern const tessel::StateEntry __stop_tessel_state[] __attribute__((weak, visibility("hidden")));
}

namespace tessel {

namespace {

// The plain entries' bytes at load, one block in entry order. Set up before
// every other constructor of the program, so no initializer has run yet; a raw
// pointer, so that no initializer of its own clears it afterwards.
uint8_t* g_load_image = nullptr;
TESSEL_PROCESS_LIFETIME(g_load_image, "the start values of the state registry, taken at load");

// The room a plain entry takes in a block of entries: its bytes, rounded up so that the
// next one starts at the alignment malloc gives (StateStore::value reads them in place).
size_t plain_room(const StateEntry* e) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  return (e->size + kAlign - 1) / kAlign * kAlign;
}

size_t plain_bytes() {
  size_t n = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e) {
    if (e->resets() && e->ops == nullptr) n += plain_room(e);
  }
  return n;
}

__attribute__((constructor(101))) void capture_load_image() {
  const size_t n = plain_bytes();
  g_load_image = static_cast<uint8_t*>(std::calloc(n == 0 ? 1 : n, 1));
  if (g_load_image == nullptr) std::abort();
  size_t at = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e) {
    if (!e->resets() || e->ops != nullptr) continue;
    std::memcpy(g_load_image + at, e->data, e->size);
    at += plain_room(e);
  }
}

// After every other destructor, also when a library that links the registry is unloaded.
__attribute__((destructor(101))) void release_load_image() {
  std::free(g_load_image);
  g_load_image = nullptr;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

void StateOut::text(const std::string& s) {
  for (const char c : s) {
    if (c == '\n' || c == '\t' || c == '\\') {
      out_ += '\\';
      out_ += c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
    } else {
      out_ += c;
    }
  }
}

void StateOut::number(uint64_t n) { out_ += std::to_string(n); }

void StateOut::bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    out_ += kHex[b[i] >> 4];
    out_ += kHex[b[i] & 15];
  }
}

void StateOut::words(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uintptr_t w = 0;
    std::memcpy(&w, b + i, sizeof w);
    if (i != 0) out_ += ' ';
    if (w == 0) {
      out_ += '0';
    } else {
      pointer(reinterpret_cast<const void*>(w));
    }
  }
  if (i < n) {
    out_ += ' ';
    bytes(b + i, n - i);
  }
}

void StateOut::pointer(const void* p) {
  if (p == nullptr) {
    out_ += "null";
    return;
  }
  out_ += name_(p, context_);
}

const StateEntry* state_entries_begin() { return __start_tessel_state; }
const StateEntry* state_entries_end() { return __stop_tessel_state; }

StateStore::StateStore() : StateStore(nullptr) {}

StateStore::StateStore(bool (*keep_live)(const StateEntry& entry))
    : plain_(static_cast<uint8_t*>(std::malloc(plain_bytes() + 1))) {
  if (plain_ == nullptr) throw std::bad_alloc();
  size_t at = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e) {
    if (!e->resets()) {
      values_.push_back(nullptr);
      continue;
    }
    // The room of a plain entry is kept either way, so that the copy below stays in step.
    if (keep_live != nullptr && keep_live(*e)) {
      values_.push_back(nullptr);
      if (e->ops == nullptr) at += plain_room(e);
      continue;
    }
    if (e->ops != nullptr) {
      values_.push_back(e->ops->make());
      continue;
    }
    values_.push_back(plain_ + at);
    at += plain_room(e);
  }
  std::memcpy(plain_, g_load_image, at);
}

StateStore::~StateStore() {
  size_t i = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e, ++i) {
    if (e->resets() && e->ops != nullptr && values_[i] != nullptr) e->ops->destroy(values_[i]);
  }
  std::free(plain_);
}

void StateStore::swap() {
  size_t i = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e, ++i) {
    if (!e->resets() || values_[i] == nullptr) continue;
    if (e->ops != nullptr) {
      e->ops->swap(values_[i]);
      continue;
    }
    auto* live = static_cast<uint8_t*>(e->data);
    auto* kept = static_cast<uint8_t*>(values_[i]);
    for (size_t k = 0; k < e->size; ++k) std::swap(live[k], kept[k]);
  }
}

const void* StateStore::stored(const void* live) const {
  size_t i = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e, ++i) {
    if (e->resets() && e->ops == nullptr && e->data == live) return values_[i];
  }
  return nullptr;
}

void StateStore::copy_pointer_free_to_live() const {
  size_t i = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e, ++i) {
    if (!e->resets() || e->ops != nullptr || e->pointers || values_[i] == nullptr) continue;
    std::memcpy(e->data, values_[i], e->size);
  }
}

void state_reset() {
  StateStore fresh;
  fresh.swap();
}

void state_reset_thread() {
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e) {
    if (!e->resets() || e->data != nullptr || e->ops == nullptr) continue;
    void* fresh = e->ops->make();
    e->ops->swap(fresh);
    e->ops->destroy(fresh);
  }
}

std::vector<StateLine> state_describe(StateOut::PointerName name, void* context) {
  std::vector<StateLine> lines;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e) {
    if (!e->resets()) continue;
    StateOut out(name, context);
    if (e->ops != nullptr) {
      e->ops->describe(out);
    } else if (e->pointers) {
      out.words(e->data, e->size);
    } else {
      out.bytes(e->data, e->size);
    }
    lines.push_back({e->name, out.take()});
  }
  return lines;
}

std::vector<std::string> state_changed_since_load() {
  std::vector<std::string> names;
  size_t at = 0;
  for (const StateEntry* e = state_entries_begin(); e != state_entries_end(); ++e) {
    if (!e->resets() || e->ops != nullptr) continue;
    if (std::memcmp(g_load_image + at, e->data, e->size) != 0) names.push_back(e->name);
    at += plain_room(e);
  }
  return names;
}

}  // namespace tessel
