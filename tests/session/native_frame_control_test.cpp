// Native frame control over a running fixture cartridge: a product's
// native_main saving and restoring the machine, and every NCF2 refusal
// leaving the machine as it was.
#include "runtime/session_begin.h"
#include "session/native_frame_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/rom_identification.h"
#include "machine/simulation_state.h"
#include "runtime/runtime.h"
#include "session/mod_state_registry.h"
#include "session/run_game.h"
#include "session/session_state.h"
#include "session_test_support.h"

// Counts heap allocations while g_count_allocations is set. (GCC pairs the
// inlined replacement new with free and warns wrongly.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static bool g_count_allocations = false;
// The counter is not reset anywhere, so a zero at the end means that no counted stretch allocated.
// The flag is set only around the last round of the steady-state test.
static size_t g_allocations = 0;

// Replaces the global operator, so the default array form used by other code ends up here too. A
// request for zero bytes asks malloc for one, because malloc(0) may return null and that would be
// taken for exhaustion and thrown as bad_alloc.
void* operator new(size_t n) {
  if (g_count_allocations) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms must release with free, since the memory came from malloc above. The sized form is
// the one a compiler may pick when it knows the object size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tessel {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = TESSEL_FIXTURE_DIR;

// A session over demo.gba set up the way run_game starts one, driven by the
// forced interpreter step.
class NativeSession {
 public:
  // Returns false when a fixture is missing or the BIOS is refused, which the callers turn into a
  // skip. All those exits come before the first runtime call, so a failed start leaves no global
  // state to undo. The bus keeps the address of s.bios, so the session must outlive any use of the
  // machine.
  bool start(const std::string& cart) {
    const std::string bios_path = kFixtures + "/test_bios.bin";
    const std::string rom_path = kFixtures + "/" + cart;
    if (!fs::exists(bios_path) || !fs::exists(rom_path)) return false;
    std::string error;
    if (!gba::load_bios(s.bios, bios_path, "", &error)) return false;
    const std::string rom = test::read_file(rom_path);
    s.rom.assign(rom.begin(), rom.end());
    s.rom_sha1 = gba::sha1_hex(gba::sha1(s.rom.data(), s.rom.size()));
    s.run = &run;
    s.machine = std::make_unique<gba::Machine>();
    s.machine->bus.bios = &s.bios;
    s.machine->insert_cartridge(s.rom.data(), s.rom.size());
    runtime_begin_session();
    runtime_attach_bus(&s.machine->bus);
    runtime_attach_ppu(&s.machine->ppu);
    runtime_arm_begin();
    // Tells the destructor that the runtime calls above were made and have to be undone.
    attached = true;
    reset_cpu_for_bios_boot();
    runtime_schedule_next_event(&s.machine->bus, &s.machine->ppu);
    s.force_interp = true;
    g_force_interp_all = 1;
    return true;
  }
  // The destructor body runs before the members are destroyed, so the runtime lets go of the bus
  // and PPU while the machine that owns them still exists.
  ~NativeSession() {
    if (!attached) return;
    g_force_interp_all = 0;
    runtime_arm_end();
    runtime_attach_ppu(nullptr);
    runtime_attach_bus(nullptr);
  }

  // Declared before s because s.run points to it: members are destroyed in reverse order, so the
  // options outlive the session that refers to them.
  RunOptions run;
  Session s;
  bool attached = false;
};

// Folds each byte in by xor and then multiplies, so the result depends on byte order as well as on
// values. Equal frames give equal hashes, which lets a test keep one number in place of a whole
// frame.
uint64_t pixel_hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Three bytes for each of the 240 by 160 pixels, 115200 bytes in all.
constexpr size_t kFrameBytes = 240 * 160 * 3;

// What a driver observed, for the test to check after run() returns. Several defaults are failing
// values: placeholder_nonzero starts at 1 and the saved and loaded flags at false, so a driver
// that did not get that far cannot pass.
struct ProductRun {
  bool zero_before_first = false;
  size_t placeholder_nonzero = 1;
  uint16_t keyinput_seen = 0;
  bool frames_ok = true;
  bool saved = false;
  bool loaded = false;
  std::string error;
  uint64_t after_save = 0;
  uint64_t after_load = 0;
  uint64_t count_after_save = 0;
  uint64_t count_after_load = 0;
  size_t audio_blocks = 0;
  bool audio_rates_ok = true;
};
// Drivers are plain functions that receive only the control, so their results travel through this
// global.
ProductRun g_product;

// The test product's frame driver.
int product_main(NativeFrameControl& control) {
  ProductRun& r = g_product;
  const uint8_t* first = control.frame_pixels();
  r.placeholder_nonzero = 0;
  // Reads the whole frame before any run_frame call, so frame_pixels must already give a full,
  // all-zero picture at that point.
  for (size_t i = 0; i < kFrameBytes; ++i) r.placeholder_nonzero += first[i] != 0;
  r.zero_before_first = control.frame_count() == 0;
  // The machine-state stream carries only a clock that runs from emulated cycles.
  control.set_rtc_epoch(1700000000);
  // Sets all 16 bits although the key register has ten. The test expects 0x3FF in keys_primary, so
  // the upper six bits must be dropped on the way in.
  r.frames_ok = control.run_frame(0xFFFF);
  // Without a current bus this records 0, which fails the later comparison with 0x3FF instead of
  // dereferencing null.
  r.keyinput_seen = gba::current_bus() != nullptr ? gba::current_bus()->io.keys_primary : 0;
  // run_frame stands to the left of && so that it runs even after an earlier failure. With the
  // frame above, this makes 60 frames before the save.
  for (int i = 1; i < 60; ++i) r.frames_ok = control.run_frame(0x3FF) && r.frames_ok;
  std::vector<NativeFrameControl::AudioBlock> audio;
  control.drain_audio(audio);
  r.audio_blocks = audio.size();
  for (const auto& block : audio) {
    r.audio_rates_ok = r.audio_rates_ok && block.samples.size() <= 2048 && block.sample_rate >= 32768;
  }
  std::vector<uint8_t> state;
  r.saved = control.save_state(state, r.error);
  // Keys are active low: 0x3FE clears bit 0 and holds button A, 0x3FF holds nothing. Odd values of
  // i press A, so the 30 frames depend on input as well as on the saved machine.
  for (int i = 0; i < 30; ++i) r.frames_ok = control.run_frame(i % 2 ? 0x3FE : 0x3FF) && r.frames_ok;
  r.after_save = pixel_hash(control.frame_pixels(), kFrameBytes);
  r.count_after_save = control.frame_count();
  r.loaded = control.load_state(state, r.error);
  control.drain_audio(audio);
  // Repeats the same 30 inputs from the restored state. The picture and the frame count must both
  // match the first pass, so a load has to bring back the counter too: 60 at the save, 90 after
  // either pass if counting starts at 0.
  for (int i = 0; i < 30; ++i) r.frames_ok = control.run_frame(i % 2 ? 0x3FE : 0x3FF) && r.frames_ok;
  r.after_load = pixel_hash(control.frame_pixels(), kFrameBytes);
  r.count_after_load = control.frame_count();
  // A value other than 0 or 1, which shows that run() hands back the driver's own result and not a
  // fixed status.
  return 7;
}

// The control run: the same clock and the same 90 inputs without a save or load. Its first frame
// passes 0x3FF where product_main passes 0xFFFF, which is the same input once the upper bits are
// dropped. The hash goes into after_save, replacing the value of the earlier run.
int straight_main(NativeFrameControl& control) {
  control.set_rtc_epoch(1700000000);
  for (int i = 0; i < 60; ++i) control.run_frame(0x3FF);
  for (int i = 0; i < 30; ++i) control.run_frame(i % 2 ? 0x3FE : 0x3FF);
  g_product.after_save = pixel_hash(control.frame_pixels(), kFrameBytes);
  return 0;
}

int throwing_main(NativeFrameControl&) { throw std::runtime_error("driver gave up"); }

// Uses two sessions one after the other. The first shows that a replay after loading matches the
// frames seen after saving; the second shows that saving itself did not disturb the run. Each has
// its own scope because the runtime attachments are global and the first must be released before
// the second starts.
TEST(NativeFrameControlTest, ProductSavesRunsLoadsAndSeesTheSameFrames) {
  uint64_t saved_hash = 0;
  {
    NativeSession session;
    if (!session.start("demo.gba")) GTEST_SKIP() << "fixtures not built";
    ModStateRegistry registry;
    NativeFrameSession native(session.s, &registry);
    g_product = ProductRun{};
    EXPECT_EQ(native.run(product_main), 7);
    const ProductRun& r = g_product;
    EXPECT_TRUE(r.zero_before_first);
    EXPECT_EQ(r.placeholder_nonzero, 0u);
    EXPECT_EQ(r.keyinput_seen, 0x3FF);
    EXPECT_TRUE(r.frames_ok);
    ASSERT_TRUE(r.saved) << r.error;
    ASSERT_TRUE(r.loaded) << r.error;
    EXPECT_EQ(r.after_save, r.after_load);
    EXPECT_EQ(r.count_after_save, r.count_after_load);
    EXPECT_GT(r.audio_blocks, 0u);
    EXPECT_TRUE(r.audio_rates_ok);
    // After the driver returns, the session's own frame mark must have followed the PPU counter
    // through the load as well.
    EXPECT_EQ(session.s.frame_mark, session.s.machine->ppu.frame_counter());
    saved_hash = r.after_save;
  }
  {
    NativeSession session;
    ASSERT_TRUE(session.start("demo.gba"));
    ModStateRegistry registry;
    NativeFrameSession native(session.s, &registry);
    EXPECT_EQ(native.run(straight_main), 0);
    EXPECT_EQ(g_product.after_save, saved_hash) << "a session that never saved shows another frame";
  }
}

// An exception from the driver must end inside run(), which returns 1 and prints its text behind a
// fixed prefix. The comparison covers all captured output, so any extra line on stderr fails the
// test.
TEST(NativeFrameControlTest, DriverExceptionGivesOne) {
  NativeSession session;
  if (!session.start("demo.gba")) GTEST_SKIP() << "fixtures not built";
  ModStateRegistry registry;
  NativeFrameSession native(session.s, &registry);
  testing::internal::CaptureStderr();
  EXPECT_EQ(native.run(throwing_main), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "native frame driver: driver gave up\n");
}

// NCF2 fields, for crafting variants of a valid snapshot.
struct Ncf2 {
  // 84 bytes: 4 of magic, 40 of ROM identity and 40 of timing.
  std::vector<uint8_t> head;  // magic, identity, timing
  uint32_t layout = 180;
  std::vector<uint8_t> cpu;
  std::vector<uint32_t> stack;
  std::vector<uint64_t> ledger;
  std::vector<uint8_t> device;
  std::vector<uint8_t> game;

  // Reads the fields in stream order without checking bounds, so it needs a well-formed snapshot.
  // The stack and ledger lengths count entries of 4 and 8 bytes, while the device and game lengths
  // count bytes.
  static Ncf2 parse(const std::vector<uint8_t>& bytes) {
    Ncf2 n;
    SnapshotReader r(bytes);
    n.head.assign(bytes.begin(), bytes.begin() + 84);
    r.skip(84);
    n.layout = r.read_u32();
    n.cpu.resize(180);
    r.read_bytes(n.cpu.data(), 180);
    n.stack.resize(r.read_u32());
    for (auto& e : n.stack) e = r.read_u32();
    n.ledger.resize(r.read_u32());
    for (auto& e : n.ledger) e = r.read_u64();
    n.device.resize(r.read_u32());
    r.read_bytes(n.device.data(), n.device.size());
    n.game.resize(r.read_u32());
    r.read_bytes(n.game.data(), n.game.size());
    return n;
  }
  // The two arguments replace only the written counts, not the entries, so a stream can claim more
  // than it holds. UINT32_MAX stands for the true count.
  std::vector<uint8_t> bytes(uint32_t depth_field = UINT32_MAX, uint32_t ledger_field = UINT32_MAX) const {
    std::vector<uint8_t> out = head;
    snapshot_put_u32(out, layout);
    snapshot_put_bytes(out, cpu.data(), cpu.size());
    snapshot_put_u32(out, depth_field != UINT32_MAX ? depth_field : static_cast<uint32_t>(stack.size()));
    for (uint32_t e : stack) snapshot_put_u32(out, e);
    snapshot_put_u32(out, ledger_field != UINT32_MAX ? ledger_field : static_cast<uint32_t>(ledger.size()));
    for (uint64_t e : ledger) snapshot_put_u64(out, e);
    snapshot_put_u32(out, static_cast<uint32_t>(device.size()));
    snapshot_put_bytes(out, device.data(), device.size());
    snapshot_put_u32(out, static_cast<uint32_t>(game.size()));
    snapshot_put_bytes(out, game.data(), game.size());
    return out;
  }
};

TEST(NativeFrameControlTest, RefusedSnapshotsChangeNothing) {
  NativeSession session;
  if (!session.start("demo.gba")) GTEST_SKIP() << "fixtures not built";
  ModStateRegistry registry;
  NativeFrameSession native(session.s, &registry);
  NativeFrameControl& control = native.control();
  control.set_rtc_epoch(1700000000);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(control.run_frame(0x3FF));
  // Two stack entries and one ledger entry keep those sections from being empty. The byte offsets
  // worked out for short_device depend on exactly these counts.
  const uint32_t stack[2] = {0x08000120u, 0x08000340u};
  runtime_call_return_restore(stack, 2);
  runtime_swi_ledger_restore({(uint64_t{0x08000200u} << 32) | 0x08000204u});
  std::vector<uint8_t> valid;
  std::string error;
  ASSERT_TRUE(control.save_state(valid, error)) << error;
  EXPECT_EQ(std::memcmp(valid.data(), "NCF2", 4), 0);
  EXPECT_EQ(std::memcmp(valid.data() + 4, session.s.rom_sha1.data(), 40), 0);
  const Ncf2 base = Ncf2::parse(valid);
  EXPECT_EQ(base.stack.size(), 2u);
  EXPECT_EQ(base.ledger.size(), 1u);
  EXPECT_EQ(base.game, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  // Parsing and writing back must reproduce every byte; otherwise a variant could be refused for a
  // difference other than the one it was made for.
  EXPECT_EQ(base.bytes(), valid);

  // Moves the machine away from the valid snapshot, with other frames and a stack depth of 1
  // instead of 2. A refused load that had applied part of its data would then differ from before.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(control.run_frame(0x3FF));
  runtime_call_return_restore(stack, 1);
  std::vector<uint8_t> before;
  ASSERT_TRUE(control.save_state(before, error)) << error;
  const uint64_t restores = g_runtime_restore_count;
  const CpuState cpu_before = g_cpu;

  auto variant = [&](auto fn) {
    Ncf2 n = base;
    fn(n);
    return n.bytes();
  };
  std::vector<uint8_t> trailing = valid;
  trailing.push_back(0);
  std::vector<uint8_t> magic = valid;
  magic[3] = '1';
  std::vector<uint8_t> rom = valid;
  rom[4] ^= 1;
  std::vector<uint8_t> short_device = valid;
  // Keeps 84 + 4 + 180 + 4 + 8 + 4 + 8 + 4 = 304 bytes up to and including the device length, then
  // 10 device bytes, so the length promises far more than follows.
  short_device.resize(base.head.size() + 4 + 180 + 4 + 8 + 4 + 8 + 4 + 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // Each entry breaks one rule and names the exact message expected. The garbage case starts at
  // device offset 395264 (0x60800), just past the guest memories, because those hold arbitrary
  // bytes while the state behind them can be invalid.
  const std::vector<Case> cases = {
      {"99 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 99), "Invalid native frame snapshot size"},
      {"16 MiB + 1", std::vector<uint8_t>(0x1000001, 0), "Invalid native frame snapshot size"},
      {"magic", magic, "Invalid native frame snapshot version"},
      {"wrong ROM", rom, "Native frame snapshot ROM mismatch"},
      {"layout 184", variant([](Ncf2& n) { n.layout = 184; }), "Native CPU layout mismatch"},
      {"depth 1025", variant([](Ncf2& n) { n.stack.assign(1025, 0x08000000u); }), "Invalid native return stack"},
      {"ledger 65", variant([](Ncf2& n) { n.ledger.assign(65, 0); }), "Invalid native SWI stack"},
      {"device overrun", short_device, "Invalid native device payload"},
      {"game overrun", std::vector<uint8_t>(valid.begin(), valid.end() - 1), "Invalid native game payload"},
      {"trailing byte", trailing, "Trailing native frame payload"},
      {"provider listed", variant([](Ncf2& n) { n.game = {1, 0, 0, 0, 1, 0, 0, 0}; }),
       "mod state: catalog format or provider count mismatch"},
      {"device refused", variant([](Ncf2& n) { n.device.pop_back(); }), "Invalid canonical native device state"},
      {"device garbage", variant([](Ncf2& n) { std::fill(n.device.begin() + 395264, n.device.end(), 0xFF); }),
       "Invalid canonical native device state"},
  };
  // Three checks follow each refusal: a new save equals the earlier one, the restore counter
  // stands still, and the CPU registers are bytewise the same.
  for (const Case& c : cases) {
    std::string e;
    EXPECT_FALSE(control.load_state(c.bytes, e)) << c.name;
    EXPECT_EQ(e, c.error) << c.name;
    std::vector<uint8_t> now;
    ASSERT_TRUE(control.save_state(now, error)) << error;
    EXPECT_TRUE(now == before) << c.name << ": machine changed";
    EXPECT_EQ(g_runtime_restore_count, restores) << c.name;
    EXPECT_EQ(std::memcmp(&g_cpu, &cpu_before, sizeof g_cpu), 0) << c.name;
  }

  // The untouched snapshot must still load after all the refusals. It counts as one restore,
  // brings the depth from 1 back to 2 and saves again to identical bytes.
  ASSERT_TRUE(control.load_state(valid, error)) << error;
  EXPECT_EQ(g_runtime_restore_count, restores + 1);
  EXPECT_EQ(runtime_call_return_depth(), 2u);
  std::vector<uint8_t> again;
  ASSERT_TRUE(control.save_state(again, error));
  EXPECT_EQ(again, valid);
  EXPECT_EQ(session.s.machine->bus.apu.output.read, session.s.machine->bus.apu.output.write);
  // The call-return stack and SWI ledger live in the runtime, not in the session, so they are
  // emptied here for the tests that follow.
  runtime_call_return_restore(nullptr, 0);
  runtime_swi_ledger_restore({});
}

// The snapshot checksum is the CRC-32 of every byte, whether the two frame
// surfaces are alike (the second then joined on unread) or not, and over
// bytes whose counts run past the end.
TEST(NativeFrameControlTest, SnapshotChecksumIsTheCrcOfAllItsBytes) {
  NativeSession session;
  if (!session.start("demo.gba")) GTEST_SKIP() << "fixtures not built";
  ModStateRegistry registry;
  NativeFrameSession native(session.s, &registry);
  NativeFrameControl& control = native.control();
  control.set_rtc_epoch(1700000000);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(control.run_frame(0x3FF));
  const uint32_t stack[3] = {0x08000120u, 0x08000340u, 0x08000400u};
  runtime_call_return_restore(stack, 3);
  runtime_swi_ledger_restore({(uint64_t{0x08000200u} << 32) | 0x08000204u});
  std::vector<uint8_t> saved;
  std::string error;
  ASSERT_TRUE(control.save_state(saved, error)) << error;
  runtime_call_return_restore(nullptr, 0);
  runtime_swi_ledger_restore({});
  const Ncf2 base = Ncf2::parse(saved);
  constexpr size_t kSurface = gba::kStateSurfaceBytes;
  const size_t back = base.device.size() - 2 * kSurface;
  // The device stream ends with the back surface and then the front one. They must be alike here
  // so that the saved bytes take the joined path, which the one-byte variants then leave.
  ASSERT_EQ(std::memcmp(base.device.data() + back, base.device.data() + back + kSurface, kSurface), 0);

  auto variant = [&](auto fn) {
    Ncf2 n = base;
    fn(n);
    return n.bytes();
  };
  auto cut = [&](size_t length) { return std::vector<uint8_t>(saved.begin(), saved.begin() + length); };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The claimed counts are chosen for 32-bit wraparound: 0x40000000 entries of 4 bytes and
  // 0x20000000 of 8 bytes both make 2^32, which would become 0. The cuts count from 268, the end
  // of the CPU part: 275 is three bytes into the first stack entry, and 268 + 4 + 12 + 4 + 8 + 2
  // is halfway through the device length.
  const std::vector<Case> cases = {
      {"as saved", saved},
      {"no stacks", variant([](Ncf2& n) { n.stack.clear(); n.ledger.clear(); })},
      {"first back byte", variant([&](Ncf2& n) { n.device[back] ^= 1; })},
      {"last back byte", variant([&](Ncf2& n) { n.device[back + kSurface - 1] ^= 0x80; })},
      {"last front byte", variant([&](Ncf2& n) { n.device.back() ^= 1; })},
      {"byte before the surfaces", variant([&](Ncf2& n) { n.device[back - 1] ^= 1; })},
      {"no game payload", variant([](Ncf2& n) { n.game.clear(); })},
      {"device of one surface", variant([&](Ncf2& n) { n.device.resize(kSurface); })},
      {"device of two alike surfaces", variant([&](Ncf2& n) { n.device.assign(2 * kSurface, 7); })},
      {"depth past the end", base.bytes(0x40000000u)},
      {"ledger past the end", base.bytes(UINT32_MAX, 0x20000000u)},
      {"empty", {}},
      {"header only", cut(268)},
      {"inside the stack", cut(275)},
      {"before the device length", cut(268 + 4 + 12 + 4 + 8 + 2)},
      {"device cut short", cut(saved.size() - 9)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_snapshot_crc32(c.bytes), gba::crc32(c.bytes.data(), c.bytes.size())) << c.name;
  }
}

// Mutated NCF2 input never crashes; a refusal changes nothing.
TEST(NativeSnapshotContextTest, MutatedSnapshotsLoadOrChangeNothing) {
  auto machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  gba::GbaPpu* ppu = &machine->ppu;
  bus->rtc.set_epoch(1700000000, 0);
  ModStateRegistry registry;
  NativeSnapshotContext context(*bus, *ppu, "0123456789abcdef0123456789abcdef01234567", registry);
  // The two snapshots differ in their EWRAM fill, 0x5A in valid and 0x3C in before, so a mutated
  // load that took effect without being reported would show.
  std::memset(bus->ewram, 0x5A, sizeof bus->ewram);
  std::vector<uint8_t> valid;
  std::string error;
  ASSERT_TRUE(context.save(valid, error)) << error;
  std::memset(bus->ewram, 0x3C, sizeof bus->ewram);
  std::vector<uint8_t> before;
  ASSERT_TRUE(context.save(before, error)) << error;
  // Loads and saves once more so that before describes a machine that has just been restored, the
  // condition in which later rounds start. The restore counter is read afterwards, so this load is
  // not counted.
  ASSERT_TRUE(context.load(before, error)) << error;
  ASSERT_TRUE(context.save(before, error)) << error;
  const uint64_t restores = g_runtime_restore_count;

  // The fixed fields, the start of the device stream and the game payload.
  const size_t device_at = 84 + 4 + 180 + 4 + 4 + 4;
  // Offsets that may be flipped: the first 344 bytes, 2736 bytes of device state from the bus part
  // on, and the last 16 bytes. device_at is 280 only while the stack and ledger are both empty.
  std::vector<size_t> hot;
  for (size_t i = 0; i < device_at + 64; ++i) hot.push_back(i);
  for (size_t i = 395264; i < 398000; ++i) hot.push_back(device_at + i);
  for (size_t i = valid.size() - 16; i < valid.size(); ++i) hot.push_back(i);
  // A xorshift generator with a fixed seed, so each run tries the same 200 inputs. The seed must
  // not be zero, since zero would yield only zeros.
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int refused = 0;
  std::vector<uint8_t> now;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bytes = valid;
    if (next() % 3 == 0) {
      bytes.resize(next() % bytes.size());
    } else {
      // Flips one to three bits. The same bit can be drawn twice and cancel out, so some rounds
      // may legitimately load.
      for (int flips = 1 + static_cast<int>(next() % 3); flips > 0; --flips) {
        bytes[hot[next() % hot.size()]] ^= static_cast<uint8_t>(1u << (next() % 8));
      }
    }
    // An accepted input really changes the machine, so before is loaded again to give the next
    // round the same starting point.
    if (context.load(bytes, error)) {
      ASSERT_TRUE(context.load(before, error)) << error;
      continue;
    }
    ++refused;
    ASSERT_TRUE(context.save(now, error)) << error;
    ASSERT_TRUE(now == before) << "round " << round << " (" << error << ") changed the machine";
  }
  EXPECT_GT(refused, 50);
  // Each accepted round restores twice, once for the mutated input and once for before. With 120
  // refusals, for example, 80 accepted rounds make 160 restores.
  EXPECT_EQ(g_runtime_restore_count, restores + static_cast<uint64_t>(200 - refused) * 2);
  runtime_call_return_restore(nullptr, 0);
  runtime_swi_ledger_restore({});
}

// Rollback saves and restores up to eight times a displayed frame: once the
// buffers have grown, neither direction may allocate.
TEST(NativeFrameControlTest, SteadyStateSaveAndLoadDoNotAllocate) {
  NativeSession session;
  if (!session.start("demo.gba")) GTEST_SKIP() << "fixtures not built";
  ModStateRegistry registry;
  NativeFrameSession native(session.s, &registry);
  NativeFrameControl& control = native.control();
  control.set_rtc_epoch(1700000000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(control.run_frame(0x3FF));
  const uint32_t stack[1] = {0x08000120u};
  runtime_call_return_restore(stack, 1);
  runtime_swi_ledger_restore({(uint64_t{0x08000200u} << 32) | 0x08000204u});
  std::vector<std::vector<uint8_t>> ring(8);
  std::string error;
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    // Rounds 0 and 1 let the buffers grow; only round 2 is counted. Counting stops before the
    // expectations, whose own allocations would otherwise be included.
    g_count_allocations = round == 2;
    for (auto& buffer : ring) ok = control.save_state(buffer, error) && ok;
    for (auto& buffer : ring) ok = control.load_state(buffer, error) && ok;
    g_count_allocations = false;
  }
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(g_allocations, 0u);
  runtime_call_return_restore(nullptr, 0);
  runtime_swi_ledger_restore({});
}

}  // namespace
}  // namespace tessel
