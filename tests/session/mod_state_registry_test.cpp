// Mod-state registry: registration refusals, the "MODS" payload and its
// two-pass preflight and apply.
#include "session/mod_state_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessel {
namespace {

// A provider whose payload is `bytes`; validate can be told to misbehave.
struct FakeState {
  explicit FakeState(std::vector<uint8_t> payload = {}) : bytes(std::move(payload)) {}
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> loaded;
  // Lets the tests prove that preflight, even a successful one, has not handed data to the
  // provider.
  int loads = 0;
  bool validate_result = true;
  size_t validate_leaves = 0;  // bytes left unread by validate
  // Null leaves the caller's error text untouched, so the registry has to supply a message of its
  // own.
  const char* validate_error = nullptr;
};

// Assigns to out instead of appending, so the registry must pass a buffer of its own for each
// provider; given the payload under construction, this would wipe the header already written
// there.
bool fake_save(void* user, std::vector<uint8_t>& out, std::string*) {
  auto* s = static_cast<FakeState*>(user);
  out = s->bytes;
  return true;
}

// Reads all but validate_leaves bytes: with 3 bytes and 1 to leave it skips 2. The min keeps the
// unsigned subtraction from wrapping when fewer bytes remain than are to be left.
bool fake_validate(void* user, SnapshotReader& in, std::string* error) {
  auto* s = static_cast<FakeState*>(user);
  in.skip(in.remaining() - std::min(in.remaining(), s->validate_leaves));
  if (s->validate_error != nullptr && error != nullptr) *error = s->validate_error;
  return s->validate_result;
}

void fake_load(void* user, SnapshotReader& in) {
  auto* s = static_cast<FakeState*>(user);
  // Taken before the skip below, which moves cur to the end and would leave nothing to copy.
  s->loaded.assign(in.cur, in.end);
  in.skip(in.remaining());
  ++s->loads;
}

// Keeps a bare pointer to state, which must outlive every registry call that runs a callback. A
// null id is passed through on purpose, to test its refusal.
ModStateProvider provider(const char* id, FakeState* state, uint32_t version = 1) {
  ModStateProvider p;
  p.id = id;
  p.version = version;
  p.user_data = state;
  p.save = fake_save;
  p.validate = fake_validate;
  p.load = fake_load;
  return p;
}

TEST(ModStateRegistryTest, IdRulesAndRefusalsInOrder) {
  const std::string long_id(65, 'a');
  const std::string max_id(64, 'a');
  struct Case {
    const char* id;
    // An id has 1 to 64 characters and starts with a lower-case letter or a digit; dot, dash and
    // underscore are accepted after that. Upper case, spaces and slashes are refused.
    bool accepted;
  } cases[] = {
      {"quor.jp-match", true}, {"a0_-.z", true},     {"9lives", true},        {max_id.c_str(), true},
      {"Quor.x", false},       {"-x", false},        {"", false},             {nullptr, false},
      {long_id.c_str(), false}, {"quor x", false},   {".x", false},           {"quor/x", false},
  };
  for (const Case& c : cases) {
    // A new registry for each id keeps the duplicate and limit checks out of the way, so a refusal
    // can come from the id alone.
    ModStateRegistry registry;
    FakeState state;
    std::string error;
    EXPECT_EQ(registry.add(provider(c.id, &state), &error), c.accepted) << (c.id ? c.id : "(null)");
    if (!c.accepted) {
      EXPECT_EQ(error, "mod state: invalid provider registration");
    }
  }

  ModStateRegistry registry;
  FakeState state;
  std::string error;
  ModStateProvider no_load = provider("x", &state);
  // A missing callback is refused with the same message as a bad id.
  no_load.load = nullptr;
  EXPECT_FALSE(registry.add(no_load, &error));
  EXPECT_EQ(error, "mod state: invalid provider registration");

  ASSERT_TRUE(registry.add(provider("dup", &state), &error));
  EXPECT_FALSE(registry.add(provider("dup", &state), &error));
  EXPECT_EQ(error, "mod state: duplicate provider id");

  std::vector<std::string> ids;
  // Starts at 1 because "dup" already holds the first place: 31 more make 32. The size check after
  // the loop also shows that the refused second "dup" took no place.
  for (int i = 1; i < 32; ++i) ids.push_back("p" + std::to_string(i));
  for (const std::string& id : ids) ASSERT_TRUE(registry.add(provider(id.c_str(), &state), &error)) << error;
  EXPECT_EQ(registry.size(), 32u);
  // Limit is checked before the id: an invalid 33rd still reports the limit.
  EXPECT_FALSE(registry.add(provider("Bad", &state), &error));
  EXPECT_EQ(error, "mod state: provider limit reached");

  std::vector<uint8_t> payload;
  ASSERT_TRUE(registry.write_payload(payload, &error));
  EXPECT_TRUE(registry.closed());
  // The registry is full as well as closed at this point, so the message proves that the closed
  // check comes before the limit check.
  EXPECT_FALSE(registry.add(provider("late", &state), &error));
  EXPECT_EQ(error, "mod state: registration is closed after first snapshot");
}

TEST(ModStateRegistryTest, IdIsCopiedIntoTheRegistry) {
  ModStateRegistry registry;
  FakeState state{{1, 2, 3}};
  char id[] = "quor.jp-match";
  ASSERT_TRUE(registry.add(provider(id, &state)));
  // Overwrites the caller's buffer after registration; a registry that had kept the pointer would
  // write "changed" into the payload.
  std::strcpy(id, "changed");
  std::vector<uint8_t> payload;
  ASSERT_TRUE(registry.write_payload(payload));
  // The id starts after 4 bytes of format, 4 of provider count and 2 of id length, so at 10, and
  // its 13 characters end at 23.
  const std::vector<uint8_t> expected_id(payload.begin() + 10, payload.begin() + 23);
  EXPECT_EQ(std::string(expected_id.begin(), expected_id.end()), "quor.jp-match");
}

TEST(ModStateRegistryTest, EmptyRegistryPayload) {
  ModStateRegistry registry;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(registry.write_payload(payload));
  // Format 1 and a count of 0, both 32-bit little-endian. A session without providers still writes
  // this header, and preflight accepts it.
  EXPECT_EQ(payload, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  SnapshotReader in(payload);
  EXPECT_TRUE(registry.preflight(in));
}

// Payload bytes for (id, version, data) entries.
std::vector<uint8_t> payload_of(uint32_t format, uint32_t count,
                                const std::vector<std::tuple<std::string, uint32_t, std::vector<uint8_t>>>& parts) {
  std::vector<uint8_t> out;
  gba::snapshot_put_u32(out, format);
  gba::snapshot_put_u32(out, count);
  // Each entry is a 16-bit id length, the id, a 32-bit version, a 32-bit data length and the data,
  // with no padding. The count in the header comes from the argument and not from parts, so a test
  // can make the two disagree.
  for (const auto& [id, version, data] : parts) {
    gba::snapshot_put_u16(out, static_cast<uint32_t>(id.size()));
    gba::snapshot_put_bytes(out, id.data(), id.size());
    gba::snapshot_put_u32(out, version);
    gba::snapshot_put_u32(out, static_cast<uint32_t>(data.size()));
    gba::snapshot_put_bytes(out, data.data(), data.size());
  }
  return out;
}

TEST(ModStateRegistryTest, PreflightRefusalsChangeNothing) {
  using Parts = std::vector<std::tuple<std::string, uint32_t, std::vector<uint8_t>>>;
  const std::vector<uint8_t> a{1, 2, 3, 4};
  const std::vector<uint8_t> b{9};
  auto with_extra = payload_of(1, 2, Parts{{"alpha", 1, a}, {"beta", 1, b}});
  with_extra.push_back(0);
  // This id also differs from the registered "alpha", so the expected message shows that the
  // length of an id is checked before it is compared with the catalog.
  auto long_id = payload_of(1, 2, Parts{{std::string(65, 'a'), 1, a}, {"beta", 1, b}});
  // The data of alpha is left empty so that its length field starts as zeros. The field begins at
  // 8 + 2 + 5 + 4 = 19, after the header, id length, id and version, and setting bytes 19 and 21
  // gives 0x00400001.
  auto huge_length = payload_of(1, 2, Parts{{"alpha", 1, {}}, {"beta", 1, b}});
  huge_length[8 + 2 + 5 + 4] = 0x01;  // payload length 0x00400001 would overrun anyway
  huge_length[8 + 2 + 5 + 4 + 2] = 0x40;
  auto truncated = payload_of(1, 2, Parts{{"alpha", 1, a}, {"beta", 1, b}});
  // Drops the one data byte of beta, whose length field still says 1 with nothing left to read.
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* error;
  } cases[] = {
      {"count", payload_of(1, 1, Parts{{"alpha", 1, a}}), "mod state: catalog format or provider count mismatch"},
      {"format", payload_of(2, 2, Parts{{"alpha", 1, a}, {"beta", 1, b}}),
       "mod state: catalog format or provider count mismatch"},
      {"short header", {1, 0, 0}, "mod state: catalog format or provider count mismatch"},
      {"id 65", long_id, "mod state: invalid provider id in snapshot"},
      {"length", huge_length, "mod state: invalid provider payload length"},
      {"truncated", truncated, "mod state: invalid provider payload length"},
      {"order", payload_of(1, 2, Parts{{"beta", 1, b}, {"alpha", 1, a}}), "mod state: provider catalog/schema mismatch"},
      {"version", payload_of(1, 2, Parts{{"alpha", 2, a}, {"beta", 1, b}}),
       "mod state: provider catalog/schema mismatch"},
      {"trailing", with_extra, "mod state: trailing data in MODS section"},
  };
  for (const Case& c : cases) {
    ModStateRegistry registry;
    FakeState sa{a}, sb{b};
    ASSERT_TRUE(registry.add(provider("alpha", &sa)));
    ASSERT_TRUE(registry.add(provider("beta", &sb)));
    SnapshotReader in(c.payload);
    std::string error;
    EXPECT_FALSE(registry.preflight(in, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Even a refused preflight closes registration, so providers have to be added before the first
    // snapshot is looked at.
    EXPECT_TRUE(registry.closed()) << c.name;
    EXPECT_EQ(sa.loads + sb.loads, 0) << c.name;
  }
}

TEST(ModStateRegistryTest, ValidateOutcomes) {
  struct Case {
    const char* name;
    bool result;
    size_t leaves;
    const char* own_error;
    // Null means that preflight has to accept the payload.
    const char* expected;
  } cases[] = {
      {"accepts", true, 0, nullptr, nullptr},
      {"byte left unread", true, 1, nullptr, "mod state: provider payload rejected"},
      {"false without text", false, 0, nullptr, "mod state: provider payload rejected"},
      {"false with own text", false, 0, "match state out of range", "match state out of range"},
  };
  for (const Case& c : cases) {
    ModStateRegistry registry;
    FakeState s{{5, 6, 7}};
    s.validate_result = c.result;
    s.validate_leaves = c.leaves;
    s.validate_error = c.own_error;
    ASSERT_TRUE(registry.add(provider("quor.jp-match", &s)));
    std::vector<uint8_t> payload;
    // The payload comes from the same registry, so its framing and catalog match and the outcome
    // rests on validate alone. Returning true is not enough: the row that leaves one byte unread
    // is still rejected.
    ASSERT_TRUE(registry.write_payload(payload));
    SnapshotReader in(payload);
    std::string error;
    const bool ok = registry.preflight(in, &error);
    EXPECT_EQ(ok, c.expected == nullptr) << c.name;
    if (c.expected != nullptr) {
      EXPECT_EQ(error, c.expected) << c.name;
    }
    EXPECT_EQ(s.loads, 0) << c.name;
    if (ok) {
      // Preflight has moved the first reader along, so apply gets a new one that starts at the
      // header again.
      SnapshotReader again(payload);
      EXPECT_TRUE(registry.apply(again, &error));
      EXPECT_EQ(s.loaded, s.bytes);
    }
  }
}

bool big_save(void* user, std::vector<uint8_t>& out, std::string*) {
  out.assign(*static_cast<size_t*>(user), 0xAB);
  return true;
}

TEST(ModStateRegistryTest, PayloadSizeLimit) {
  // The limit itself is allowed and one byte more is refused. The provider holds the address of
  // this loop variable, which is valid just for the current pass.
  for (size_t size : {ModStateRegistry::kMaxPayload, ModStateRegistry::kMaxPayload + 1}) {
    ModStateRegistry registry;
    ModStateProvider p = provider("big", nullptr);
    // Replaces the null state with the size that big_save reads. fake_validate and fake_load stay
    // in p and would take this pointer for a FakeState, so a preflight or apply added here would
    // need callbacks of its own.
    p.user_data = &size;
    p.save = big_save;
    ASSERT_TRUE(registry.add(p));
    std::vector<uint8_t> payload;
    std::string error;
    const bool ok = registry.write_payload(payload, &error);
    EXPECT_EQ(ok, size == ModStateRegistry::kMaxPayload);
    if (!ok) {
      EXPECT_EQ(error, "mod state: provider payload too large");
    }
  }
}

TEST(ModStateRegistryTest, ApplyAfterPreflightAbortsOnDisagreement) {
  ModStateRegistry registry;
  FakeState s{{1, 2}};
  ModStateProvider p = provider("x", &s);
  p.load = [](void*, SnapshotReader&) {};  // leaves the payload unread
  ASSERT_TRUE(registry.add(p));
  std::vector<uint8_t> payload;
  ASSERT_TRUE(registry.write_payload(payload));
  SnapshotReader first(payload);
  // Passes because fake_validate reads both bytes; the disagreement shows up once load runs and
  // reads none.
  ASSERT_TRUE(registry.preflight(first));
  // The block runs in a child process, so the abort does not end the test program, and the text is
  // matched against what the child prints to stderr.
  EXPECT_DEATH(
      {
        SnapshotReader in(payload);
        registry.apply(in);
      },
      "mod state apply failed");
}

}  // namespace
}  // namespace tessel
