// "GBAS" container: round trip, every refusal with the machine unchanged,
// the header of a written file and the backup path of the final move.
#include "session/snapshot_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "runtime/runtime.h"
#include "session/mod_state_registry.h"
#include "session_test_support.h"

namespace tessel {
namespace {

// Forty hex digits, the length of the identity field in the header. No ROM with this hash is
// needed.
constexpr char kSha1[] = "0123456789abcdef0123456789abcdef01234567";

// One section of a container. The length field is not kept, because join derives it from the
// payload, so a test can resize a payload freely.
struct Section {
  std::string tag;
  std::vector<uint8_t> payload;
};

// Takes a container apart without checking for a short read, so it is meant for well-formed bytes
// only. The 48 bytes skipped are magic (4), version (4) and ROM identity (40); the section count
// follows at 48 and the first tag at 52.
std::vector<Section> split(const std::vector<uint8_t>& bytes) {
  std::vector<Section> out;
  SnapshotReader r(bytes);
  r.skip(48);
  const uint32_t count = r.read_u32();
  for (uint32_t i = 0; i < count; ++i) {
    Section s;
    s.tag.resize(4);
    r.read_bytes(s.tag.data(), 4);
    s.payload.resize(r.read_u32());
    r.read_bytes(s.payload.data(), s.payload.size());
    out.push_back(std::move(s));
  }
  return out;
}

// The reverse of split. Count and lengths are computed afresh, so an edited section still sits in
// a correctly framed container and a refusal must come from the edit itself. The last two
// parameters let a case spoil the header instead.
std::vector<uint8_t> join(const std::vector<Section>& sections, uint32_t version = 4, const char* sha1 = kSha1) {
  std::vector<uint8_t> out{'G', 'B', 'A', 'S'};
  snapshot_put_u32(out, version);
  uint8_t identity[kRomIdentityBytes];
  // The identity goes through a buffer of fixed size, so even a short text such as "ffff" leaves
  // the section count at offset 48.
  copy_rom_identity(sha1, identity);
  snapshot_put_bytes(out, identity, sizeof identity);
  snapshot_put_u32(out, static_cast<uint32_t>(sections.size()));
  for (const Section& s : sections) {
    snapshot_put_bytes(out, s.tag.data(), 4);
    snapshot_put_u32(out, static_cast<uint32_t>(s.payload.size()));
    snapshot_put_bytes(out, s.payload.data(), s.payload.size());
  }
  return out;
}

// Holds a machine and the three counters that a snapshot covers. The CPU, the call return stack
// and the SWI ledger are global to the runtime, so set_machine and TearDown reach them outside the
// fixture.
class SnapshotContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A clock on the host's time would change the saved bytes between saves.
    bus->rtc.set_epoch(1700000000, 0);
    set_machine(0x11);
  }
  void TearDown() override {
    // The return stack and the ledger outlive the fixture, so they are emptied to keep one test's
    // entries out of the next.
    runtime_call_return_restore(nullptr, 0);
    runtime_swi_ledger_restore({});
  }

  // A recognisable machine, CPU, stacks and counters derived from seed.
  void set_machine(uint8_t seed) {
    // Wraps to a byte. With seed 0x11, ewram[5] is 0x11 + 35 = 0x34, which the round trip test
    // looks for.
    for (size_t i = 0; i < sizeof bus->ewram; ++i) bus->ewram[i] = static_cast<uint8_t>(seed + i * 7);
    std::memset(bus->vram, seed, sizeof bus->vram);
    bus->io.regs[0x130] = seed;
    // R15 is set separately below. With seed 0x11, R3 becomes 0x11 * 0x1000 + 3 = 0x11003, the
    // value several tests use to recognise the first saved state.
    for (uint32_t i = 0; i < 15; ++i) g_cpu.R[i] = seed * 0x1000u + i;
    g_cpu.R[15] = 0x03000000u + seed * 4u;  // a PC a running machine can hold
    // System mode in ARM state with interrupts enabled.
    g_cpu.cpsr = 0x1F;
    const uint32_t stack[3] = {0x08000100u + seed, 0x08000200u, 0x03000040u};
    // The depth is always 1 to 3, so it is never empty and never passes the end of the array. Seed
    // 0x11 is 17, and 17 % 3 + 1 = 3; seed 0x22 is 34 and gives 2, so a load over the other state
    // has to change the depth too.
    runtime_call_return_restore(stack, seed % 3 + 1);
    // One entry with an address in each half. Seed 0x11 makes the low half 0x08000014 + 0x11 =
    // 0x08000025.
    runtime_swi_ledger_restore({(uint64_t{0x08000010u} << 32) | (0x08000014u + seed)});
    // Three different factors, so counters restored into each other's place would be noticed.
    steps = seed * 3u;
    cycles = seed * 5u;
    frame_mark = seed * 7u;
  }

  // The context borrows the fixture's objects: a save reads the counters through these pointers
  // and a load writes them back through the same ones. Tests vary only the session's SHA-1 and the
  // registry.
  SnapshotContext context(const char* sha1 = kSha1, ModStateRegistry* r = nullptr) {
    SnapshotContext c;
    c.bus = bus;
    c.ppu = ppu;
    c.rom_sha1 = sha1;
    c.steps = &steps;
    c.cycles = &cycles;
    c.frame_mark = &frame_mark;
    c.registry = r;
    return c;
  }

  std::vector<uint8_t> save(ModStateRegistry* r = nullptr) {
    std::vector<uint8_t> out;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void. After a failure the test carries on with whatever bytes were produced.
    EXPECT_TRUE(snapshot_write_bytes(&out, context(kSha1, r), &error)) << error;
    return out;
  }

  // Must be declared before bus and ppu: members are initialised in declaration order, and those
  // two take addresses inside this object.
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  gba::GbaPpu* ppu = &machine->ppu;
  uint64_t steps = 0, cycles = 0, frame_mark = 0;
};

TEST_F(SnapshotContainerTest, RoundTripReproducesMachineCpuStacksAndCounters) {
  const std::vector<uint8_t> original = save();
  // Overwrites the saved state with another seed, so the 0x11 values expected below can only come
  // from the load.
  set_machine(0x22);
  std::string error;
  ASSERT_TRUE(snapshot_read_bytes(original.data(), original.size(), context(), &error)) << error;
  EXPECT_EQ(g_cpu.R[3], 0x11003u);
  EXPECT_EQ(runtime_call_return_depth(), 0x11u % 3 + 1);
  EXPECT_EQ(runtime_call_return_stack()[0], 0x08000111u);
  std::vector<uint64_t> ledger;
  runtime_swi_ledger_save(&ledger);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0], (uint64_t{0x08000010u} << 32) | 0x08000025u);
  EXPECT_EQ(steps, 0x11u * 3);
  EXPECT_EQ(cycles, 0x11u * 5);
  EXPECT_EQ(frame_mark, 0x11u * 7);
  EXPECT_EQ(bus->ewram[5], static_cast<uint8_t>(0x11 + 35));
  // Saves a second time and compares section by section, so that a failure can name the section
  // and the offset.
  const std::vector<Section> again = split(save()), first = split(original);
  ASSERT_EQ(again.size(), first.size());
  // An inactive mapper's registers reset on load: compare BUS0's memories only.
  constexpr size_t kBusMemories = 395264;
  for (size_t i = 0; i < first.size(); ++i) {
    const bool bus0 = first[i].tag == "BUS0";
    const size_t n = bus0 ? kBusMemories : first[i].payload.size();
    // The form of std::equal with both ends returns false when the lengths differ, so a shorter
    // second payload counts as a difference and is not read past its end.
    if (!std::equal(first[i].payload.begin(), first[i].payload.begin() + n, again[i].payload.begin(),
                    again[i].payload.begin() + std::min(n, again[i].payload.size()))) {
      size_t at = 0;
      while (at < first[i].payload.size() && again[i].payload[at] == first[i].payload[at]) ++at;
      ADD_FAILURE() << first[i].tag << " differs at " << at;
    }
  }
}

TEST_F(SnapshotContainerTest, SectionOrderUnknownTagsAndMissingMeta) {
  const std::vector<uint8_t> original = save();
  std::vector<Section> sections = split(original);
  // The writer's order is CPU0, BUS0, IO_0, AUD0, SAV0, PPU0, META. This swaps CPU0 with PPU0 and
  // leaves META at index 6 for the erase below.
  std::swap(sections[0], sections[5]);
  sections.erase(sections.begin() + 6);  // META
  // A tag the reader does not know must not stop the load.
  sections.push_back({"XTRA", {1, 2, 3}});
  const std::vector<uint8_t> shuffled = join(sections);
  set_machine(0x22);
  std::string error;
  ASSERT_TRUE(snapshot_read_bytes(shuffled.data(), shuffled.size(), context(), &error)) << error;
  EXPECT_EQ(g_cpu.R[3], 0x11003u);
  EXPECT_EQ(steps, 0x22u * 3);  // no META: counters kept
}

TEST_F(SnapshotContainerTest, RomIdentityCheckedOnlyWithASessionSha1) {
  const std::vector<uint8_t> bytes = save();
  std::string error;
  EXPECT_TRUE(snapshot_read_bytes(bytes.data(), bytes.size(), context(nullptr), &error)) << error;
  EXPECT_TRUE(snapshot_read_bytes(bytes.data(), bytes.size(), context(""), &error)) << error;
  // Differs from the saved identity in the last digit only, so the comparison has to cover the
  // full length.
  EXPECT_FALSE(snapshot_read_bytes(bytes.data(), bytes.size(), context("0123456789abcdef0123456789abcdef01234568"),
                                   &error));
  EXPECT_EQ(error, "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)");
}

TEST_F(SnapshotContainerTest, RefusalsLeaveEverythingUnchanged) {
  const std::vector<uint8_t> valid = save();
  const std::vector<Section> sections = split(valid);
  // Each edit works on its own copy of the sections, so the cases cannot affect one another, and
  // join restores correct framing afterwards.
  auto edit = [&](auto fn) {
    std::vector<Section> s = sections;
    fn(s);
    return join(s);
  };
  // Builds a CPU0 payload: a zeroed CPU image, the stack depth with 4 bytes per entry, the ledger
  // count with 8 bytes per entry, then extra zero bytes. The caps of 1025 and 65 let the two
  // over-limit cases carry all the entries they announce, so it is the count that is refused and
  // not missing data. For example, (2, 1, 1) gives the image plus 4 + 8 + 4 + 8 + 1 bytes.
  auto cpu_payload = [](uint32_t depth, uint32_t ledger, size_t extra) {
    std::vector<uint8_t> p(kCpuImageBytes, 0);
    snapshot_put_u32(p, depth);
    for (uint32_t i = 0; i < std::min<uint32_t>(depth, 1025); ++i) snapshot_put_u32(p, 0x08000000u);
    snapshot_put_u32(p, ledger);
    for (uint32_t i = 0; i < std::min<uint32_t>(ledger, 65); ++i) snapshot_put_u64(p, 0);
    p.resize(p.size() + extra);
    return p;
  };
  std::vector<uint8_t> trailing = valid;
  trailing.push_back(0);
  std::vector<uint8_t> thousand(200, 0);
  std::memcpy(thousand.data(), valid.data(), 48);
  // The count is little-endian: 1000 is stored as 0xE8, 0x03. A section header takes 8 bytes, so
  // 1000 sections need at least 8000 bytes and cannot fit in these 200.
  thousand[48] = 1000 & 0xFF;
  thousand[49] = 1000 >> 8;
  // Ends two bytes into the section count, which occupies offsets 48 to 51.
  std::vector<uint8_t> short_header(valid.begin(), valid.begin() + 50);
  // Two sections announced, the second header cut after its tag.
  std::vector<uint8_t> cut_header(valid.begin(), valid.begin() + 48);
  snapshot_put_u32(cut_header, 2);
  snapshot_put_bytes(cut_header, "XTRA", 4);
  // The first section is complete, with a length of 4 and four zero bytes, so the reader gets past
  // it and meets the cut in the second.
  snapshot_put_u32(cut_header, 4);
  snapshot_put_u32(cut_header, 0);
  snapshot_put_bytes(cut_header, "YTRA", 4);
  std::vector<uint8_t> overrun(valid.begin(), valid.begin() + 48);
  snapshot_put_u32(overrun, 1);
  snapshot_put_bytes(overrun, "XTRA", 4);
  // Announces 100 bytes where 99 follow, the smallest possible overrun.
  snapshot_put_u32(overrun, 100);
  overrun.resize(overrun.size() + 99);
  std::vector<uint8_t> bad_magic = valid;
  // Changes the last letter only, so all four bytes of the magic have to be compared.
  bad_magic[3] = 'X';

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
    // True where only the start of the message is fixed; the text after it may add a detail about
    // the section.
    bool prefix = false;
  };
  // The indices in the edits follow the writer's order: 0 CPU0, 1 BUS0, 2 IO_0, 3 AUD0, 4 SAV0, 5
  // PPU0, 6 META. A change to that order has to be carried over here.
  const std::vector<Case> cases = {
      {"empty", {}, "snapshot: empty/unreadable memory state"},
      {"magic", bad_magic, "snapshot: bad magic (not a GBAS file)"},
      {"three bytes", {'G', 'B', 'A'}, "snapshot: bad magic (not a GBAS file)"},
      {"version 3", join(sections, 3), "snapshot: version mismatch (file v3, runtime v4)"},
      // A file cut inside the version field is named truncated, not given a version.
      {"magic alone", {'G', 'B', 'A', 'S'}, "snapshot: truncated header"},
      {"truncated version", {'G', 'B', 'A', 'S', 3, 0}, "snapshot: truncated header"},
      {"rom", join(sections, 4, "ffff"), "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)"},
      {"short header", short_header, "snapshot: truncated header"},
      {"1000 sections", thousand, "snapshot: impossible section count"},
      {"cut section header", cut_header, "snapshot: truncated section header"},
      {"overrun", overrun, "snapshot: section overruns file"},
      {"duplicate CPU0", edit([](auto& s) { s.push_back(s[0]); }), "snapshot: duplicate section"},
      {"trailing byte", trailing, "snapshot: trailing container data"},
      {"missing SAV0", edit([](auto& s) { s.erase(s.begin() + 4); }), "snapshot: missing required section"},
      {"MODS listing a provider",
       edit([](auto& s) { s.push_back({"MODS", {1, 0, 0, 0, 1, 0, 0, 0}}); }),
       "mod state: catalog format or provider count mismatch"},
      {"depth 1025", edit([&](auto& s) { s[0].payload = cpu_payload(1025, 0, 0); }),
       "snapshot: invalid CPU continuation"},
      {"ledger 65", edit([&](auto& s) { s[0].payload = cpu_payload(0, 65, 0); }),
       "snapshot: invalid CPU continuation"},
      {"CPU0 byte too many", edit([&](auto& s) { s[0].payload = cpu_payload(2, 1, 1); }),
       "snapshot: invalid CPU continuation"},
      {"short image", edit([](auto& s) { s[0].payload.assign(100, 0); }), "snapshot: invalid CPU continuation"},
      // Device sections are checked by their own units before anything applies.
      {"short BUS0", edit([](auto& s) { s[1].payload.pop_back(); }), "snapshot: invalid BUS0 section", true},
      {"long BUS0", edit([](auto& s) { s[1].payload.push_back(0); }), "snapshot: invalid BUS0 section", true},
      {"short IO_0", edit([](auto& s) { s[2].payload.resize(100); }), "snapshot: invalid IO_0 section", true},
      {"bad timer", edit([](auto& s) { s[2].payload[0x461] = 0xFF; s[2].payload[0x462] = 0xFF; }),
       "snapshot: invalid IO_0 section: invalid timer state"},
      {"short AUD0", edit([](auto& s) { s[3].payload.resize(s[3].payload.size() - 1); }),
       "snapshot: invalid AUD0 section", true},
      {"bad AUD0", edit([](auto& s) { s[3].payload.assign(s[3].payload.size(), 0xFF); }),
       "snapshot: invalid AUD0 section", true},
      {"short SAV0", edit([](auto& s) { s[4].payload.resize(20); }), "snapshot: invalid SAV0 section", true},
      {"long SAV0", edit([](auto& s) { s[4].payload.push_back(0); }), "snapshot: invalid SAV0 section", true},
      {"short PPU0", edit([](auto& s) { s[5].payload.pop_back(); }), "snapshot: invalid PPU0 section", true},
      {"bad PPU0 line", edit([](auto& s) { s[5].payload[0] = 0xFF; }), "snapshot: invalid PPU0 section", true},
      {"short META", edit([](auto& s) { s[6].payload.resize(16); }), "snapshot: invalid META section", true},
  };

  // The containers were made from seed 0x11. Another seed here means that even a partly applied
  // container shows up as a difference.
  set_machine(0x33);
  const std::vector<uint8_t> before = save();
  for (const Case& c : cases) {
    std::string error;
    // The empty case passes a null pointer explicitly, since data() of an empty vector may or may
    // not be null.
    EXPECT_FALSE(snapshot_read_bytes(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), context(), &error))
        << c.name;
    if (c.prefix) {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    // A fresh save takes in the machine, CPU, stacks and counters, so comparing its bytes with the
    // earlier save covers them together.
    const std::vector<uint8_t> now = save();
    if (now != before) {
      size_t at = 0;
      while (at < now.size() && at < before.size() && now[at] == before[at]) ++at;
      ADD_FAILURE() << c.name << ": machine changed at byte " << at << " of " << before.size();
    }
  }
  std::string error;
  SnapshotContext unwired = context();
  // The bytes are valid here, so the refusal can only come from the missing ppu pointer.
  unwired.ppu = nullptr;
  EXPECT_FALSE(snapshot_read_bytes(valid.data(), valid.size(), unwired, &error));
  EXPECT_EQ(error, "snapshot: bus/ppu not wired");
  EXPECT_FALSE(snapshot_write_bytes(nullptr, context(), &error));
  EXPECT_EQ(error, "snapshot: output buffer not provided");
}

// Malformed input never crashes, and whatever is refused leaves the machine
// as it was.
TEST_F(SnapshotContainerTest, MutatedContainersLoadOrChangeNothing) {
  const std::vector<uint8_t> valid = save();
  set_machine(0x55);
  // Loaded once, so that restoring it between rounds gives the same bytes.
  const std::vector<uint8_t> first = save();
  std::string load_error;
  // Some state is reset by a load, such as an inactive mapper's registers, so a save made before
  // any load could differ from one made after it. The reference bytes are therefore taken after
  // this load.
  ASSERT_TRUE(snapshot_read_bytes(first.data(), first.size(), context(), &load_error)) << load_error;
  const std::vector<uint8_t> before = save();
  // Offsets where a change is most likely to matter: header, section
  // headers, the CPU continuation and the start of each device payload.
  std::vector<size_t> hot;
  // Covers the 52 header bytes, the first section's tag and length at 52 to 59, and the first four
  // bytes of its payload.
  for (size_t i = 0; i < 64; ++i) hot.push_back(i);
  {
    SnapshotReader r(valid);
    // Starts at the first tag, behind the 48 fixed bytes and the 4-byte count.
    r.skip(52);
    while (r.remaining() >= 8) {
      const size_t at = static_cast<size_t>(r.cur - valid.data());
      r.skip(4);
      const uint32_t length = r.read_u32();
      // Adds the 8-byte section header and up to 48 payload bytes. Without this list nearly every
      // flip would land in the large memory payloads, where it rarely leads to a refusal.
      for (size_t i = 0; i < 8 + std::min<size_t>(length, 48); ++i) hot.push_back(at + i);
      r.skip(length);
    }
  }
  // A fixed seed makes the rounds repeat exactly, so a reported round number can be reproduced. It
  // must not be zero, because the xorshift steps below would then return zero forever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes = valid;
    // Kind 0 cuts the container short, kind 1 flips one to three bits, and kind 2 flips bits and
    // also inserts a byte.
    const int kind = static_cast<int>(next() % 3);
    if (kind == 0) {
      // The remainder is below the current size, so at least one byte is lost and the result may
      // be empty.
      bytes.resize(next() % bytes.size());
    } else {
      for (int flips = 1 + static_cast<int>(next() % 3); flips > 0; --flips) {
        bytes[hot[next() % hot.size()]] ^= static_cast<uint8_t>(1u << (next() % 8));
      }
    }
    // Comes after the flips, because the offsets in hot refer to the layout before anything is
    // shifted.
    if (kind == 2) bytes.insert(bytes.begin() + static_cast<long>(next() % bytes.size()), 0xA5);
    std::string error;
    if (snapshot_read_bytes(bytes.data(), bytes.size(), context(), &error)) {
      // Some mutations still make a valid container, for instance a flipped bit in RAM contents.
      // The reference state is put back so that the next round compares against the right machine.
      ASSERT_TRUE(snapshot_read_bytes(before.data(), before.size(), context(), &error)) << error;
      continue;
    }
    ++refused;
    EXPECT_FALSE(error.empty());
    // Fatal on purpose: once a refused container has changed the machine, the later rounds would
    // start from the wrong state.
    ASSERT_TRUE(save() == before) << "round " << round << " (" << error << ") changed the machine";
  }
  // More than half of the 300 rounds must be refused, otherwise the unchanged-machine comparison
  // would hardly be exercised.
  EXPECT_GT(refused, 150);
}

struct CountingState {
  uint8_t value = 0;
};

bool counting_save(void* user, std::vector<uint8_t>& out, std::string*) {
  out.push_back(static_cast<CountingState*>(user)->value);
  return true;
}
// Moves over the same single byte that counting_load reads, and leaves the provider's state alone.
bool counting_validate(void*, SnapshotReader& in, std::string*) {
  in.skip(1);
  return true;
}
// A load has no way to report an error, so whatever could be wrong with the data has to be caught
// by validate beforehand.
void counting_load(void* user, SnapshotReader& in) { static_cast<CountingState*>(user)->value = in.read_u8(); }

TEST_F(SnapshotContainerTest, ModsSectionFollowsTheRegistry) {
  // No provider: no MODS, and the registry stays open.
  ModStateRegistry empty;
  const std::vector<uint8_t> plain = save(&empty);
  // Offset 48 is the low byte of the section count: the seven standard sections and no MODS.
  EXPECT_EQ(plain[48], 7);
  std::string error;
  ASSERT_TRUE(snapshot_read_bytes(plain.data(), plain.size(), context(kSha1, &empty), &error)) << error;
  EXPECT_FALSE(empty.closed());

  ModStateRegistry registry;
  CountingState state{42};
  ModStateProvider p;
  p.id = "quor.jp-match";
  p.version = 1;
  // The registry's callbacks reach state through this pointer, so state has to outlive their use.
  p.user_data = &state;
  p.save = counting_save;
  p.validate = counting_validate;
  p.load = counting_load;
  ASSERT_TRUE(registry.add(p));
  // With a provider registered, a container without MODS is refused instead of leaving the
  // provider's state as it is.
  EXPECT_FALSE(snapshot_read_bytes(plain.data(), plain.size(), context(kSha1, &registry), &error));
  EXPECT_EQ(error, "snapshot: missing MODS section for active mod catalog");

  const std::vector<uint8_t> with_mods = save(&registry);
  // Seven standard sections plus MODS.
  EXPECT_EQ(with_mods[48], 8);
  // The save above closed the registry. The same provider is offered again, and the message
  // expected is the one about closing, not one about a repeated id.
  EXPECT_FALSE(registry.add(p, &error));
  EXPECT_EQ(error, "mod state: registration is closed after first snapshot");
  // Changed after the save, so the 42 expected below can only have come from the container.
  state.value = 7;
  ASSERT_TRUE(snapshot_read_bytes(with_mods.data(), with_mods.size(), context(kSha1, &registry), &error)) << error;
  EXPECT_EQ(state.value, 42);
}

TEST_F(SnapshotContainerTest, WrittenFileHeaderAndReadErrors) {
  test::ScratchDir dir;
  const std::string path = dir.file("a.gbas");
  std::string error;
  ASSERT_TRUE(snapshot_write_file(path, context(), &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const std::string bytes = test::read_file(path);
  // Fatal, because substr throws when its start lies beyond the end of a shorter file.
  ASSERT_GT(bytes.size(), 52u);
  EXPECT_EQ(bytes.substr(0, 4), "GBAS");
  // The explicit length is needed: without it the string would end at the first zero byte and hold
  // one character instead of four.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x04\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(8, 40), kSha1);
  EXPECT_EQ(bytes.substr(48, 4), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(52, 4), "CPU0");

  set_machine(0x44);
  ASSERT_TRUE(snapshot_read_file(path, context(), &error)) << error;
  EXPECT_EQ(g_cpu.R[3], 0x11003u);

  test::write_file(dir.file("empty.gbas"), "");
  EXPECT_FALSE(snapshot_read_file(dir.file("empty.gbas"), context(), &error));
  EXPECT_EQ(error, "snapshot: empty/unreadable: " + dir.file("empty.gbas"));
  // A folder gets the same message as an empty file, while a path that does not exist is reported
  // as a failed open.
  EXPECT_FALSE(snapshot_read_file(dir.path().string(), context(), &error));
  EXPECT_EQ(error, "snapshot: empty/unreadable: " + dir.path().string());
  EXPECT_FALSE(snapshot_read_file(dir.file("none.gbas"), context(), &error));
  EXPECT_EQ(error, "snapshot: cannot open for read: " + dir.file("none.gbas"));
  // Parent folders are not created by the writer. The message names the .tmp path because the data
  // goes there first.
  EXPECT_FALSE(snapshot_write_file(dir.file("no/such/dir.gbas"), context(), &error));
  EXPECT_EQ(error, "snapshot: cannot open for write: " + dir.file("no/such/dir.gbas") + ".tmp");
}

// Produces the longest payload a provider may save, to bring the MODS section to its full size.
bool full_save(void*, std::vector<uint8_t>& out, std::string*) {
  out.assign(ModStateRegistry::kMaxPayload, 0x5A);
  return true;
}
bool full_validate(void*, SnapshotReader& in, std::string*) {
  in.skip(in.remaining());
  return true;
}
void full_load(void*, SnapshotReader& in) { in.skip(in.remaining()); }

// A file is read only when it is no longer than the largest container the writer can make;
// that largest one loads from a file.
TEST_F(SnapshotContainerTest, FileReadsAreBoundedByTheLargestContainer) {
  // Flash (0x20000 bytes, 128 KiB), SRAM (0x10000 bytes, 64 KiB) and EEPROM are filled together to
  // bring the container up to its largest size.
  bus->save.configure_flash(0x20000);
  bus->save.sram.assign(0x10000, 0x22);
  bus->save.sram_size = 0x10000;
  bus->save.eeprom_bits.assign(gba::GbaSaveMedia::kEepromMaxBits, 1);
  // A full return stack, and below it a full ledger, make the variable part of CPU0 as long as it
  // may be.
  std::vector<uint32_t> stack(kMaxCallReturnDepth, 0x08000100u);
  runtime_call_return_restore(stack.data(), kMaxCallReturnDepth);
  std::vector<uint64_t> ledger(kMaxSwiLedgerEntries, (uint64_t{0x08000010u} << 32) | 0x08000014u);
  runtime_swi_ledger_restore(ledger);
  ModStateRegistry registry;
  ModStateProvider p;
  // Kept in a named string because p.id only points into it.
  const std::string id(ModStateRegistry::kMaxIdLength, 'm');
  p.id = id.c_str();
  p.version = 1;
  p.save = full_save;
  p.validate = full_validate;
  p.load = full_load;
  ASSERT_TRUE(registry.add(p));

  test::ScratchDir dir;
  std::string error;
  // Runs once without a registry and once with one provider, since the size limit depends on the
  // provider count. The cast gives both list elements the same pointer type, which the loop needs
  // to deduce the list.
  for (ModStateRegistry* r : {static_cast<ModStateRegistry*>(nullptr), &registry}) {
    const size_t providers = r != nullptr ? 1 : 0;
    const std::string path = dir.file("largest" + std::to_string(providers) + ".gbas");
    ASSERT_TRUE(snapshot_write_file(path, context(kSha1, r), &error)) << error;
    const uint64_t size = std::filesystem::file_size(path);
    EXPECT_LE(size, snapshot_size_limit(providers));
    // The limit must hold the file and also stay within 8192 bytes of it, so a limit raised
    // carelessly fails here.
    EXPECT_LE(snapshot_size_limit(providers) - size, 8192u) << "the bound is the largest container, not a guess";
    ASSERT_TRUE(snapshot_read_file(path, context(kSha1, r), &error)) << error;
  }

  // Larger files are refused unread, however large (sparse here) they are.
  const std::string path = dir.file("large.gbas");
  // Starts with the right magic, so the refusals below must come from the size.
  test::write_file(path, "GBAS");
  // The smallest size that is too large, then 1 GiB.
  for (uint64_t size : {snapshot_size_limit(0) + 1, uint64_t{1} << 30}) {
    std::filesystem::resize_file(path, size);
    EXPECT_FALSE(snapshot_read_file(path, context(), &error));
    EXPECT_EQ(error, "snapshot: too large for a savestate (" + std::to_string(size) + " bytes, at most " +
                         std::to_string(snapshot_size_limit(0)) + "): " + path);
  }
}

// In-memory files with scripted move failures.
struct FakeFiles {
  std::map<std::string, std::string> files;
  // Moves, as pairs of source and target, that fail on each attempt.
  std::set<std::pair<std::string, std::string>> failing;
  // The functions capture this, so the FakeFiles object must stay in place for as long as the
  // returned operations are used.
  SnapshotFileOps ops() {
    SnapshotFileOps o;
    o.move = [this](const std::string& from, const std::string& to, std::string* error) {
      // A missing source fails as well, as it would with a real rename.
      if (failing.count({from, to}) != 0 || files.count(from) == 0) {
        if (error != nullptr) *error = "Permission denied";
        return false;
      }
      // Replaces an existing target, as a POSIX rename does.
      files[to] = files[from];
      files.erase(from);
      return true;
    };
    o.remove = [this](const std::string& path) { files.erase(path); };
    o.exists = [this](const std::string& path) { return files.count(path) != 0; };
    return o;
  }
};

TEST(ReplaceFileKeepingBackupTest, FallbackPaths) {
  struct Case {
    const char* name;
    bool target_exists;
    std::vector<std::pair<std::string, std::string>> failing;
    int failing_first_moves;  // temp->target fails this many times
    bool ok;
    std::string error;
    // The complete set of files expected afterwards, so a leftover temporary file or backup fails
    // the case too.
    std::map<std::string, std::string> after;
  } cases[] = {
      {"plain", true, {}, 0, true, "", {{"t", "new"}}},
      {"retry succeeds", true, {}, 1, true, "", {{"t", "new"}}},
      // A failure with the old target in place (or none) takes the new data away.
      {"no previous target", false, {}, 2, false, "cannot replace t (Permission denied)", {{"t.bak", "stale"}}},
      {"cannot set aside", true, {{"t", "t.bak"}}, 1, false, "cannot replace t (Permission denied)", {{"t", "old"}}},
      {"restored", true, {}, 2, false, "cannot replace t (Permission denied)", {{"t", "old"}}},
      {"not restored", true, {{"t.bak", "t"}}, 2, false,
       "cannot replace t (Permission denied); new data kept in t.tmp, previous copy in t.bak",
       {{"t.bak", "old"}, {"t.tmp", "new"}}},
  };
  for (const Case& c : cases) {
    FakeFiles fs;
    fs.files["t.tmp"] = "new";
    // Left by an imagined earlier run. The cases that set the old target aside have to cope with a
    // backup name that is already taken.
    fs.files["t.bak"] = "stale";
    if (c.target_exists) fs.files["t"] = "old";
    for (const auto& f : c.failing) fs.failing.insert(f);
    SnapshotFileOps ops = fs.ops();
    // A copy to count down, since the case itself is const. With 2, as in the restored case, the
    // first attempt and the retry both fail, and the old target has to come back from t.bak.
    int first_failures = c.failing_first_moves;
    auto base_move = ops.move;
    ops.move = [&](const std::string& from, const std::string& to, std::string* error) {
      // Only the final move is scripted here. Setting the target aside and putting it back go on
      // to base_move, where the failing pairs decide.
      if (from == "t.tmp" && to == "t" && first_failures > 0) {
        --first_failures;
        if (error != nullptr) *error = "Permission denied";
        return false;
      }
      return base_move(from, to, error);
    };
    std::string error;
    // The plain case starts without a stale backup, so t alone is expected at the end.
    if (c.name == std::string("plain")) fs.files.erase("t.bak");
    EXPECT_EQ(replace_file_keeping_backup("t.tmp", "t", &error, ops), c.ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(fs.files, c.after) << c.name;
  }
}

}  // namespace
}  // namespace tessel
