/*
 * Keeps a catalog of providers and writes or reads their payloads as one block. Writing runs the
 * save callbacks in registration order. Reading goes through walk, in one mode to validate and in
 * the other to load, and expects the same providers in the same order with the same versions. Both
 * directions share buffer_, and the first write or preflight closes the catalog to further
 * registration.
 */
#include "session/mod_state_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/state_entry.h"

namespace tessel {

namespace {

bool fail(std::string* error, const char* message) {
  if (error != nullptr) *error = message;
  return false;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

// Accepts lowercase letters, digits, '-', '.' and '_', starting with a letter or digit. The length
// test runs inside the loop, so an id of 64 characters passes and a 65th character ends the scan
// with a refusal.
bool ModStateRegistry::valid_id(const char* id) {
  if (id == nullptr || id[0] == '\0') return false;
  const char first = id[0];
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  size_t n = 0;
  for (; id[n] != '\0'; ++n) {
    if (n >= kMaxIdLength || !id_char(id[n])) return false;
  }
  return true;
}

bool ModStateRegistry::add(const ModStateProvider& provider, std::string* error) {
  if (closed_) return fail(error, "mod state: registration is closed after first snapshot");
  if (providers_.size() >= kMaxProviders) return fail(error, "mod state: provider limit reached");
  if (!valid_id(provider.id) || provider.save == nullptr || provider.validate == nullptr ||
      provider.load == nullptr) {
    return fail(error, "mod state: invalid provider registration");
  }
  // valid_id has already ruled out a null id, which the comparison and the copy into a std::string
  // both need.
  for (const Entry& e : providers_) {
    if (e.id == provider.id) return fail(error, "mod state: duplicate provider id");
  }
  Entry entry;
  entry.provider = provider;
  entry.id = provider.id;
  entry.provider.id = nullptr;  // the caller's pointer is not kept
  providers_.push_back(std::move(entry));
  return true;
}

// After the u32 format and u32 count, a provider's record is a u16 id length, the id, a u32
// version, a u32 payload length and the payload. A 3-byte id with 10 payload bytes takes 2 + 3 + 4
// + 4 + 10 = 23 bytes.
bool ModStateRegistry::write_payload(std::vector<uint8_t>& out, std::string* error) {
  closed_ = true;
  gba::snapshot_put_u32(out, kFormat);
  gba::snapshot_put_u32(out, static_cast<uint32_t>(providers_.size()));
  for (Entry& e : providers_) {
    buffer_.clear();
    if (!e.provider.save(e.provider.user_data, buffer_, error)) return false;
    if (buffer_.size() > kMaxPayload) return fail(error, "mod state: provider payload too large");
    gba::snapshot_put_u16(out, static_cast<uint32_t>(e.id.size()));
    gba::snapshot_put_bytes(out, e.id.data(), e.id.size());
    gba::snapshot_put_u32(out, e.provider.version);
    gba::snapshot_put_u32(out, static_cast<uint32_t>(buffer_.size()));
    gba::snapshot_put_bytes(out, buffer_.data(), buffer_.size());
  }
  return true;
}

bool ModStateRegistry::preflight(SnapshotReader& in, std::string* error) {
  closed_ = true;
  return walk(in, false, error);
}

bool ModStateRegistry::apply(SnapshotReader& in, std::string* error) { return walk(in, true, error); }

bool ModStateRegistry::walk(SnapshotReader& in, bool apply, std::string* error) {
  const uint32_t format = in.read_u32();
  const uint32_t count = in.read_u32();
  if (format != kFormat || count != providers_.size() || !in.ok) {
    return fail(error, "mod state: catalog format or provider count mismatch");
  }
  for (Entry& e : providers_) {
    const uint16_t id_length = in.read_u16();
    if (!in.ok || id_length > kMaxIdLength || in.remaining() < id_length) {
      return fail(error, "mod state: invalid provider id in snapshot");
    }
    const uint8_t* id = in.cur;
    in.skip(id_length);
    const uint32_t version = in.read_u32();
    const uint32_t length = in.read_u32();
    if (!in.ok || length > kMaxPayload || in.remaining() < length) {
      return fail(error, "mod state: invalid provider payload length");
    }
    // The lengths are compared first, so memcmp cannot read past the registered id.
    if (id_length != e.id.size() || std::memcmp(id, e.id.data(), id_length) != 0 ||
        version != e.provider.version) {
      return fail(error, "mod state: provider catalog/schema mismatch");
    }
    // The provider reads a private copy that lives only for this call.
    buffer_.assign(in.cur, in.cur + length);
    in.skip(length);
    SnapshotReader part(buffer_.data(), buffer_.size());
    bool accepted = true;
    std::string text;
    if (apply) {
      e.provider.load(e.provider.user_data, part);
    } else {
      accepted = e.provider.validate(e.provider.user_data, part, &text);
    }
    // Reading too little is refused just like reading too far. The load callback returns nothing,
    // so when applying, these reader checks are the only sign that it went wrong.
    accepted = accepted && part.ok && part.cur == part.end;
    if (!accepted) {
      if (text.empty()) text = "mod state: provider payload rejected";
      // This provider and those before it may already have changed their state, and there is no
      // undo, so the process stops instead of running on with a half-restored set.
      if (apply) {
        std::fprintf(stderr, "[tessel:runtime] mod state apply failed after preflight (%s): %s\n", e.id.c_str(),
                     text.c_str());
        std::abort();
      }
      if (error != nullptr) *error = std::move(text);
      return false;
    }
  }
  if (!in.ok || in.cur != in.end) return fail(error, "mod state: trailing data in MODS section");
  return true;
}

ModStateRegistry& mod_state_registry() {
  static ModStateRegistry registry;
  TESSEL_PROCESS_LIFETIME(registry, "mod-state providers: registered once per process, closed by the first snapshot");
  return registry;
}

bool register_mod_state_provider(const ModStateProvider& provider, std::string* error) {
  return mod_state_registry().add(provider, error);
}

}  // namespace tessel
