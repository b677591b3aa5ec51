// The registry of the state with static storage that a session changes. Each
// such variable is entered beside its definition; one reset walks the entries
// and brings every one back to its start value, a machine's store swaps them
// in and out, and a check proves that no writable symbol is left out.
//
// Entries live in the linker section "tessel_state" of the program or shared
// library that links them (nothing registers at run time), so each runtime in
// a process walks only its own. What lives for the whole process is entered
// beside its definition too, as an entry of its own kind that says why and
// that no reset, store or description touches (TESSEL_PROCESS_LIFETIME,
// base/state_entry.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/state_entry.h"

namespace tessel {

// The text of one entry's value for comparing two runs. Pointers go through
// the caller's resolver, so that heap and load addresses need not agree.
class StateOut {
 public:
  using PointerName = std::string (*)(const void* p, void* context);
  StateOut(PointerName name, void* context) : name_(name), context_(context) {}
  StateOut(const StateOut&) = delete;
  StateOut& operator=(const StateOut&) = delete;

  void text(const std::string& s);
  void number(uint64_t n);
  void bytes(const void* p, size_t n);  // hexadecimal
  // 8-byte words, each passed to the resolver unless it is 0.
  void words(const void* p, size_t n);
  void pointer(const void* p);
  std::string take() { return std::move(out_); }

 private:
  PointerName name_;
  void* context_;
  std::string out_;
};

// describe_state_value for the values entered with TESSEL_STATE_OBJECT: text,
// containers of plain data (in key order), owning pointers.
inline void describe_state_value(StateOut& out, const std::string& s) { out.text(s); }

// Plain values without padding; a record with padding needs an overload of its own.
template <typename T>
  requires std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>
void describe_state_value(StateOut& out, const T& v) {
  out.bytes(&v, sizeof v);
}

// A clock reading: whether one was taken (two runs never take the same).
template <typename Clock, typename Duration>
void describe_state_value(StateOut& out, const std::chrono::time_point<Clock, Duration>& t) {
  out.text(t.time_since_epoch().count() == 0 ? "none" : "taken");
}

template <typename T>
void describe_state_value(StateOut& out, T* const& p) {
  out.pointer(p);
}

template <typename K, typename V, typename... Rest>
void describe_state_value(StateOut& out, const std::unordered_map<K, V, Rest...>& m) {
  std::vector<const std::pair<const K, V>*> items;
  for (const auto& item : m) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out.number(items.size());
  for (const auto* item : items) {
    out.text(" ");
    describe_state_value(out, item->first);
    out.text("=");
    describe_state_value(out, item->second);
  }
}

template <typename K, typename V, typename... Rest>
void describe_state_value(StateOut& out, const std::map<K, V, Rest...>& m) {
  out.number(m.size());
  for (const auto& [k, v] : m) {
    out.text(" ");
    describe_state_value(out, k);
    out.text("=");
    describe_state_value(out, v);
  }
}

template <typename K, typename... Rest>
void describe_state_value(StateOut& out, const std::unordered_set<K, Rest...>& s) {
  std::vector<K> keys(s.begin(), s.end());
  std::sort(keys.begin(), keys.end());
  out.number(keys.size());
  for (const K& k : keys) {
    out.text(" ");
    describe_state_value(out, k);
  }
}

template <typename Sequence>
void describe_state_sequence(StateOut& out, const Sequence& v) {
  out.number(v.size());
  for (const auto& item : v) {
    out.text(" ");
    describe_state_value(out, item);
  }
}

template <typename T, typename... Rest>
void describe_state_value(StateOut& out, const std::vector<T, Rest...>& v) {
  describe_state_sequence(out, v);
}

template <typename T, typename... Rest>
void describe_state_value(StateOut& out, const std::deque<T, Rest...>& v) {
  describe_state_sequence(out, v);
}

template <typename T>
void describe_state_value(StateOut& out, const std::unique_ptr<T>& p) {
  if (p == nullptr) {
    out.text("none");
    return;
  }
  describe_state_value(out, *p);
}

// An entry that is not plain data: how to make its start value, exchange the
// live value with a stored one, and describe the live value.
struct StateOps {
  void* (*make)();
  void (*destroy)(void* value);
  void (*swap)(void* value);
  void (*describe)(StateOut& out);
};

// The linker lays the entries end to end, each at its alignment: the size is
// a multiple of the alignment, and the alignment is one the compiler never raises.
struct alignas(64) StateEntry {
  const char* name;  // the variable as written at its definition
  void* data;        // null for thread-local state
  size_t size;
  bool pointers;     // plain data whose 8-byte words may hold pointers
  const StateOps* ops;  // null: plain data, started from its bytes at load
  const char* lifetime;  // null: reset by every session; else why it lives for the process

  bool resets() const { return lifetime == nullptr; }
};
static_assert(sizeof(StateEntry) == sizeof(TesselStateEntry) && alignof(StateEntry) == alignof(TesselStateEntry));
static_assert(offsetof(StateEntry, data) == offsetof(TesselStateEntry, data) &&
              offsetof(StateEntry, size) == offsetof(TesselStateEntry, size) &&
              offsetof(StateEntry, pointers) == offsetof(TesselStateEntry, pointers) &&
              offsetof(StateEntry, ops) == offsetof(TesselStateEntry, ops) &&
              offsetof(StateEntry, lifetime) == offsetof(TesselStateEntry, lifetime));

// Objects entered with TESSEL_STATE_OBJECT start as T() and are described by
// an overload of describe_state_value declared before the entry.
template <auto& V>
struct StateObjectOps {
  using T = std::remove_cvref_t<decltype(V)>;
  static void* make() { return new T(); }
  static void destroy(void* p) { delete static_cast<T*>(p); }
  static void swap(void* p) {
    using std::swap;
    swap(V, *static_cast<T*>(p));
  }
  static void describe(StateOut& out) { describe_state_value(out, V); }
  static constexpr StateOps ops{make, destroy, swap, describe};
};

// Plain data whose start value a function gives (one set by a static
// initializer, or read from the environment at each session start).
template <auto& V, auto Start>
struct StateStartOps {
  using T = std::remove_cvref_t<decltype(V)>;
  static void* make() { return new T(Start()); }
  static void destroy(void* p) { delete static_cast<T*>(p); }
  static void swap(void* p) { std::swap(V, *static_cast<T*>(p)); }
  static void describe(StateOut& out) { describe_state_value(out, V); }
  static constexpr StateOps ops{make, destroy, swap, describe};
};

// Thread-local plain data: the calling thread's instance, which Get returns,
// starts as T{}.
template <auto Get>
struct StateThreadOps {
  using T = std::remove_cvref_t<decltype(Get())>;
  static void* make() { return new T{}; }
  static void destroy(void* p) { delete static_cast<T*>(p); }
  static void swap(void* p) { std::swap(Get(), *static_cast<T*>(p)); }
  static void describe(StateOut& out) { out.words(&Get(), sizeof(T)); }
  static constexpr StateOps ops{make, destroy, swap, describe};
};

// Every entry linked into this program (or shared library), in link order,
// those that live for the process among them.
const StateEntry* state_entries_begin();
const StateEntry* state_entries_end();

// The state of one machine while another is attached: every entry at its start
// value until swap() exchanges it with the live state.
class StateStore {
 public:
  StateStore();
  // A store of every entry but those keep_live answers true for: swap() never
  // touches them (state that other threads reach while the session runs).
  explicit StateStore(bool (*keep_live)(const StateEntry& entry));
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  void swap();
  // Copies the stored bytes of every plain entry that holds no pointers over
  // its live variable. Entries with pointers and objects keep their live value.
  void copy_pointer_free_to_live() const;
  // The stored bytes of the plain entry whose variable is at live, or null.
  const void* stored(const void* live) const;
  template <typename T>
  const T& value(const T& live) const {
    static_assert(alignof(T) <= alignof(std::max_align_t), "stored entries keep malloc's alignment");
    return *static_cast<const T*>(stored(&live));
  }

 private:
  uint8_t* plain_;             // every plain entry's bytes, in entry order
  std::vector<void*> values_;  // per entry: into plain_, what its make() returned, or null
};

// Every entry a session resets back to its start value.
void state_reset();
// The calling thread's instances of the thread-local entries back to their start value.
void state_reset_thread();

struct StateLine {
  std::string name;
  std::string text;
};
// The live value of every entry a session resets, in link order.
std::vector<StateLine> state_describe(StateOut::PointerName name, void* context);

// Plain entries whose bytes differ from their image at load. Asked before
// anything else runs, it names the entries a static initializer sets: those
// need a start value of their own (TESSEL_STATE_CUSTOM).
std::vector<std::string> state_changed_since_load();


}  // namespace tessel

#define TESSEL_STATE_CAT2(a, b) a##b
#define TESSEL_STATE_CAT(a, b) TESSEL_STATE_CAT2(a, b)
#define TESSEL_STATE_ENTRY(...)                                                  \
  [[gnu::used, gnu::section("tessel_state")]] static constexpr ::tessel::StateEntry \
      TESSEL_STATE_CAT(tessel_state_entry_, __COUNTER__) { __VA_ARGS__ }

// Plain data: starts from the bytes it holds when the program is loaded.
#define TESSEL_STATE(var) TESSEL_STATE_ENTRY(#var, &(var), sizeof(var), false, nullptr, nullptr)
// Plain data holding pointers.
#define TESSEL_STATE_POINTERS(var) TESSEL_STATE_ENTRY(#var, &(var), sizeof(var), true, nullptr, nullptr)
// An object that starts as a default-constructed value.
#define TESSEL_STATE_OBJECT(var) \
  TESSEL_STATE_ENTRY(#var, &(var), sizeof(var), false, &::tessel::StateObjectOps<var>::ops, nullptr)
// Plain data whose start value start() returns.
#define TESSEL_STATE_START(var, start) \
  TESSEL_STATE_ENTRY(#var, &(var), sizeof(var), false, &::tessel::StateStartOps<var, start>::ops, nullptr)
// Thread-local plain data; a session resets the instance of the thread that begins it.
#define TESSEL_STATE_THREAD(var)                   \
  TESSEL_STATE_ENTRY(#var, nullptr, sizeof(var), false, \
                     &::tessel::StateThreadOps<+[]() -> auto& { return var; }>::ops, nullptr)
// An entry with operations of its own (thread-local state, a start value that is not T()).
#define TESSEL_STATE_CUSTOM(var, ops) TESSEL_STATE_ENTRY(#var, &(var), sizeof(var), false, &(ops), nullptr)
