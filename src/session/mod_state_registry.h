// Mod-state providers: state kept beside the guest that travels in the
// "MODS" payload of savestates and native frame snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/snapshot_io.h"

namespace tessel {

using gba::SnapshotReader;

// The registration record. The id is copied at registration; the callbacks
// and user_data must stay valid for the life of the process.
struct ModStateProvider {
  const char* id = nullptr;
  uint32_t version = 0;
  void* user_data = nullptr;
  // Fills `out` (handed over empty) with the provider's payload.
  bool (*save)(void* user_data, std::vector<uint8_t>& out, std::string* error) = nullptr;
  // Checks only. Must leave the reader ok and exactly at its end to accept.
  bool (*validate)(void* user_data, SnapshotReader& in, std::string* error) = nullptr;
  // Installs a payload that validate accepted.
  void (*load)(void* user_data, SnapshotReader& in) = nullptr;
};

// Providers in registration order. Closed for good by the first payload
// written or preflighted, so the catalog never changes once a snapshot may
// exist. No lock: used only on the thread that owns the machine.
class ModStateRegistry {
 public:
  static constexpr size_t kMaxProviders = 32;
  static constexpr size_t kMaxIdLength = 64;
  static constexpr size_t kMaxPayload = 0x400000;
  static constexpr uint32_t kFormat = 1;

  ModStateRegistry() = default;
  ModStateRegistry(const ModStateRegistry&) = delete;
  ModStateRegistry& operator=(const ModStateRegistry&) = delete;

  bool add(const ModStateProvider& provider, std::string* error = nullptr);

  size_t size() const { return providers_.size(); }
  bool closed() const { return closed_; }
  void close() { closed_ = true; }

  // Appends the payload to `out`. Closes the registry first. On failure `out`
  // may hold a partial payload.
  bool write_payload(std::vector<uint8_t>& out, std::string* error = nullptr);
  // True when `in` matches the catalog and every provider validated its part;
  // changes no provider. Closes the registry first.
  bool preflight(SnapshotReader& in, std::string* error = nullptr);
  // Loads every provider's part; only after preflight passed on the same
  // bytes. A provider rejecting its part here aborts the process.
  bool apply(SnapshotReader& in, std::string* error = nullptr);

  static bool valid_id(const char* id);

 private:
  struct Entry {
    ModStateProvider provider;
    std::string id;
  };
  bool walk(SnapshotReader& in, bool apply, std::string* error);

  std::vector<Entry> providers_;
  bool closed_ = false;
  std::vector<uint8_t> buffer_;  // reused for saves and payload copies
};

// The process-wide registry, created empty and open on first use.
ModStateRegistry& mod_state_registry();

// Registers on the process-wide registry.
bool register_mod_state_provider(const ModStateProvider& provider, std::string* error = nullptr);
inline bool register_mod_state_provider(const ModStateProvider& provider, std::string& error) {
  return register_mod_state_provider(provider, &error);
}

}  // namespace tessel
