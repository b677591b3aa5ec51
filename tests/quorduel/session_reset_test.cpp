// A second session in one process starts as a fresh process does. Local matches of the
// combat module (run_jp_combat on the fixture Japanese cartridge, its generated units linked
// as in the fixture module) and headless sessions of the game host (run_game on the same
// cartridge with the test BIOS) are run here one after another,
// and each kind once in a new process of this program. At the first frame of a session the
// whole state is written down: every entry of the state registry that a session resets, the
// machine's state stream and, in a match, the combat driver, which lives for the process and
// which the module starts afresh for each match. The second session's must equal the fresh
// process's field by field, and the per-frame checksums of three sessions in a row must equal
// those of three fresh processes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jp_fixture_session.h"
#include "machine/gba_bios.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/rom_identification.h"
#include "machine/simulation_state.h"
#include "machine/state_registry.h"
#include "product/jp_cartridge.h"
#include "quorduel/jp_combat.h"
#include "quorduel/jp_combat_driver.h"
#include "runtime/runtime.h"
#include "runtime/session_begin.h"
#include "session/process_runner.h"
#include "session/run_game.h"
#include "session/run_options.h"
#include "session/session_test_support.h"
#include "session/writable_symbols.h"

namespace {

namespace fs = std::filesystem;

constexpr char kChildVariable[] = "TESSEL_SESSION_RESET_CHILD";
constexpr uint32_t kMatchFrames = 150;
constexpr int kHostFrames = 4;

// ---- The state of a session, written down ----

struct Region {
  std::string name;
  uintptr_t begin = 0;
  size_t size = 0;
};

struct Resolver {
  std::vector<Region> regions;  // the machine's objects
  std::vector<Region> mapped;   // every other mapping of the process
};

// A pointer as two processes can compare it: inside the machine's objects by offset, inside
// a loaded image by offset from its base, elsewhere in mapped memory only as such.
std::string pointer_name(const void* p, void* context) {
  const auto& r = *static_cast<const Resolver*>(context);
  const auto a = reinterpret_cast<uintptr_t>(p);
  char text[96];
  for (const Region& m : r.regions) {
    if (a >= m.begin && a - m.begin < m.size) {
      std::snprintf(text, sizeof text, "%s+%zx", m.name.c_str(), static_cast<size_t>(a - m.begin));
      return text;
    }
  }
  Dl_info info{};
  if (dladdr(p, &info) != 0 && info.dli_fname != nullptr) {
    std::snprintf(text, sizeof text, "%s+%zx", fs::path(info.dli_fname).filename().c_str(),
                  static_cast<size_t>(a - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    return text;
  }
  for (const Region& m : r.mapped) {
    if (a >= m.begin && a - m.begin < m.size) return "mapped";
  }
  std::snprintf(text, sizeof text, "%" PRIxPTR, a);
  return text;
}

std::vector<Region> process_mappings() {
  std::vector<Region> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long long b = 0, e = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &b, &e) == 2) out.push_back({"", b, static_cast<size_t>(e - b)});
  }
  return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

using Dump = std::map<std::string, std::string>;

// A writable symbol of the libraries in this program that no registry entry covers, neither
// one a session resets nor one that lives for the process. There are none unless an entry was
// lost; the state of one is taken in as it stands.
struct Unentered {
  std::string name;
  uintptr_t begin = 0;
  size_t size = 0;
};

const std::vector<Unentered>& unentered_symbols() {
  static const std::vector<Unentered> found = [] {
    std::vector<Unentered> out;
    for (const tessel::test::Classified& c : tessel::test::check_registry(tessel::test::state_archives()).symbols) {
      if (c.lifetime != tessel::test::Lifetime::unentered || c.symbol.type != "OBJECT" || c.address == 0) continue;
      if (c.variable != c.symbol.name) continue;  // a guard variable
      out.push_back({c.symbol.name, c.address, c.size});
    }
    return out;
  }();
  return found;
}

// Every registry entry and the machine's state stream, on the thread that runs the guest.
Dump capture(const std::vector<uint8_t>& machine) {
  gba::GbaBus* bus = runtime_bus();
  Resolver r;
  r.regions = {{"bus", reinterpret_cast<uintptr_t>(bus), sizeof(gba::GbaBus)},
               {"ppu", reinterpret_cast<uintptr_t>(g_runtime_ppu), sizeof(gba::GbaPpu)},
               {"rom", reinterpret_cast<uintptr_t>(bus->rom), static_cast<size_t>(bus->rom_size)},
               {"bios", reinterpret_cast<uintptr_t>(bus->bios), sizeof(gba::GbaBios)}};
  r.mapped = process_mappings();
  Dump d;
  // Entries of one name (the caches generated code keeps per site) are told apart by their
  // order, which is the link order of this program.
  std::map<std::string, int> seen;
  for (tessel::StateLine& line : tessel::state_describe(pointer_name, &r)) {
    const int n = seen[line.name]++;
    d[n == 0 ? line.name : line.name + " #" + std::to_string(n)] = std::move(line.text);
  }
  for (const Unentered& u : unentered_symbols()) {
    tessel::StateOut out(pointer_name, &r);
    out.words(reinterpret_cast<const void*>(u.begin), u.size);
    d["not entered: " + u.name] = out.take();
  }
  d["machine state stream"] = hex(machine);
  return d;
}

// What the combat driver carries from frame to frame of a match.
void capture_driver(Dump& d) {
  const quor::JpDriverState& s = quor::jp_driver();
  const quor::JpCombatRequest& r = s.request;
  char text[160];
  std::snprintf(text, sizeof text, "frames %u/%u started %u ended %u scripted %u/%u/%08x inputs %04x %04x",
                s.frame_counter, s.session_frames, s.started, s.ended, s.scripted_pair, s.scripted.load(),
                s.scripted_masks.load(), s.inputs[0], s.inputs[1]);
  d["combat driver"] = text;
  d["combat driver failure"] = s.failure;
  std::snprintf(text, sizeof text, "fighters %u %u training %u max %u", r.fighter1, r.fighter2, r.training,
                r.max_frames);
  d["combat driver request"] = text;
}

void write_dump(const std::string& path, const Dump& d) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& [name, text] : d) out << name << '\t' << text << '\n';
}

Dump read_dump(const std::string& path) {
  Dump d;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) d[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return d;
}

// Every field that differs, with where its text first differs.
std::string differences(const Dump& fresh, const Dump& later) {
  std::string out;
  for (const auto& [name, text] : fresh) {
    const auto it = later.find(name);
    if (it == later.end()) {
      out += "\n  " + name + ": missing in the later session";
      continue;
    }
    if (it->second == text) continue;
    size_t at = 0;
    while (at < text.size() && at < it->second.size() && text[at] == it->second[at]) ++at;
    const size_t from = at > 24 ? at - 24 : 0;
    out += "\n  " + name + " at character " + std::to_string(at) + ": fresh \"" + text.substr(from, 64) +
           "\" later \"" + it->second.substr(from, 64) + "\"";
  }
  for (const auto& [name, text] : later) {
    if (fresh.count(name) == 0) out += "\n  " + name + ": only in the later session";
  }
  return out;
}

// ---- One session, with a probe at every frame ----

struct Probe {
  bool dump_wanted = false;
  bool match = false;
  uint32_t hook_calls = 0;
  uint32_t frames = 0;
  std::vector<uint32_t> sums;
  Dump dump;
};
Probe g_probe;

// The machine, the CPU and guest time after each frame; the whole state at the first.
void probe_frame() {
  gba::GbaBus* bus = runtime_bus();
  if (bus == nullptr || g_runtime_ppu == nullptr) return;
  // One date for every session, as the online loop gives both machines: the state stream
  // holds only a clock that does not follow the host's.
  if (g_probe.frames == 0) bus->rtc.set_epoch(946684800, 0);
  const std::vector<uint8_t> machine = gba::save_simulation_state(*bus, *g_runtime_ppu);
  uint32_t crc = gba::crc32(machine.data(), machine.size());
  crc = gba::crc32_continue(crc, reinterpret_cast<const uint8_t*>(&g_cpu), sizeof g_cpu);
  crc = gba::crc32_continue(crc, reinterpret_cast<const uint8_t*>(&g_runtime_cycles), sizeof g_runtime_cycles);
  g_probe.sums.push_back(crc);
  if (g_probe.frames++ == 0 && g_probe.dump_wanted) {
    g_probe.dump = capture(machine);
    if (g_probe.match) capture_driver(g_probe.dump);
  }
}

// A guest hook on the cartridge's input routine, which it calls once a frame; it is
// registered before the combat driver's own and always declines, so the driver's runs next.
int probe_hook(uint32_t, uint32_t, CpuState*) {
  probe_frame();
  return 0;
}

uint32_t g_input_calls = 0;
void scripted_inputs(uint16_t inputs[2]) {
  inputs[0] = quor::test::scripted_keys(0, static_cast<int32_t>(g_input_calls));
  inputs[1] = quor::test::scripted_keys(1, static_cast<int32_t>(g_input_calls));
  ++g_input_calls;
}

std::string file_sha1(const std::string& path) {
  const std::string bytes = tessel::test::read_file(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

const std::string kBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";

// A local versus match of kMatchFrames frames, from no save.
int run_match(const std::string& folder) {
  const std::string save = folder + "/jp.sav";
  fs::remove(save);
  static const std::string sha1 = file_sha1(quor::test::kJpFixtureCart);
  quor::JpCombatRequest r{};
  r.version = quor::kJpCombatRequestVersion;
  r.rom_path = quor::test::kJpFixtureCart.c_str();
  r.bios_path = kBios.c_str();
  r.save_path = save.c_str();
  r.fighter1 = 1;
  r.fighter2 = 8;
  r.max_frames = kMatchFrames;
  r.read_inputs = scripted_inputs;
  quor::JpModuleIdentity identity;
  identity.jp_rom_sha1 = sha1.c_str();
  g_input_calls = 0;
  if (gba_mod_register_hook("test.session-probe", quor::jp::kInputRoutinePc, 1, probe_hook) == 0) return -100;
  gba_mod_enable_hook("test.session-probe", 1);
  return quor::run_jp_combat(&r, identity);
}

void host_frame(const tessel::FrameView&, const gba::GbaPpu&) {
  // run_game calls the frame hook once as the session starts, then at every frame start.
  if (g_probe.hook_calls++ != 0) probe_frame();
}

// A headless game-host session of kHostFrames frames on the fixture cartridge through the
// test BIOS and its units, from no save.
int run_host(const std::string& folder) {
  const std::string& cart = quor::test::kJpFixtureCart;
  fs::remove(folder + "/host.sav");
  // The guest hooks a match in this process registered live for the process; here they are
  // off, as in a process that never ran a match.
  for (const char* hook : {"quor.jp-two-inputs", "quor.jp-local-right", "test.session-probe"}) {
    gba_mod_enable_hook(hook, 0);
  }
  tessel::test::Argv argv({folder + "/prog", "--bios", kBios, "--bios-sha1", file_sha1(kBios), "--rom", cart,
                           "--rom-sha1", file_sha1(cart), "--no-window", "--frames", std::to_string(kHostFrames),
                           "--save", folder + "/host.sav", "--config", folder + "/none.toml", "--no-bios-hle"});
  tessel::RunOptions options;
  options.frame_hook = host_frame;
  return tessel::run_game(argv.argc(), argv.argv(), options);
}

// What every session here runs under, in this process and in the fresh ones.
void session_environment(const std::string& folder) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("TESSEL_MISS_FRAG", (folder + "/misses.toml.frag").c_str(), 1);
  ::setenv("TESSEL_COVERAGE_JSON", (folder + "/coverage.json").c_str(), 1);
}

struct Session {
  int result = 0;
  std::vector<uint32_t> sums;
  Dump dump;
};

Session run_session(const std::string& kind, const std::string& folder, bool dump) {
  g_probe = Probe{};
  g_probe.dump_wanted = dump;
  g_probe.match = kind == "match";
  Session s;
  s.result = kind == "match" ? run_match(folder) : run_host(folder);
  s.sums = g_probe.sums;
  s.dump = g_probe.dump;
  return s;
}

// The same session in a new process of this program.
Session fresh_process(const std::string& kind, const std::string& folder, const std::string& out) {
  fs::create_directories(out);
  const std::string exe = tessel::test::program_path();
  const tessel::test::ProcessResult r = tessel::test::run_process(
      exe, {exe, "--gtest_filter=SessionResetChild.*"}, folder,
      {std::string(kChildVariable) + "=" + kind + ":" + out});
  Session s;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::istringstream result(tessel::test::read_file(out + "/result"));
  result >> s.result;
  std::istringstream sums(tessel::test::read_file(out + "/sums"));
  for (uint32_t v = 0; sums >> std::hex >> v;) s.sums.push_back(v);
  s.dump = read_dump(out + "/dump");
  return s;
}

// Where two sessions' checksums first differ, or "" when they agree frame for frame.
std::string first_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a == b) return "";
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return "frame " + std::to_string(i + 1);
  }
  return std::to_string(a.size()) + " frames against " + std::to_string(b.size());
}

class SessionReset : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (quor::test::kJpFixtureCart.empty() || !fs::exists(quor::test::kJpFixtureCart) || !fs::exists(kBios)) {
      GTEST_SKIP() << "fixture Japanese cartridge not built";
    }
    folder = dir.path().string();
    session_environment(folder);
  }
  tessel::test::ScratchDir dir;
  std::string folder;
};

TEST_P(SessionReset, TheSecondSessionStartsAsAFreshProcessDoes) {
  const std::string kind = GetParam();
  const Session fresh = fresh_process(kind, folder, folder + "/fresh1");
  ASSERT_FALSE(fresh.dump.empty());
  std::vector<Session> here;
  for (int i = 0; i < 3; ++i) here.push_back(run_session(kind, folder, i == 1));
  const Session fresh2 = fresh_process(kind, folder, folder + "/fresh2");
  const Session fresh3 = fresh_process(kind, folder, folder + "/fresh3");

  EXPECT_EQ(differences(fresh.dump, here[1].dump), "")
      << "the second " << kind << " differs from a fresh process at its first frame";
  const Session* fresh_ones[3] = {&fresh, &fresh2, &fresh3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(here[i].result, 0) << kind << " " << i + 1;
    EXPECT_EQ(fresh_ones[i]->result, 0) << "fresh " << kind << " " << i + 1;
    EXPECT_GE(here[i].sums.size(), kind == "match" ? size_t{kMatchFrames} - 2 : size_t{kHostFrames} - 1);
    EXPECT_EQ(first_difference(fresh_ones[i]->sums, here[i].sums), "")
        << kind << " " << i + 1 << " in one process against a fresh process";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SessionReset, ::testing::Values("match", "host"),
                         [](const auto& info) { return std::string(info.param); });

// The fresh process's side: runs the session its parent names and writes what it saw.
TEST(SessionResetChild, RunsTheSessionItsParentNames) {
  const char* request = std::getenv(kChildVariable);
  if (request == nullptr) return;  // only as a child of the test above
  const std::string s = request;
  const size_t colon = s.find(':');
  ASSERT_NE(colon, std::string::npos);
  const std::string kind = s.substr(0, colon), out = s.substr(colon + 1);
  const Session session = run_session(kind, fs::current_path().string(), true);
  tessel::test::write_file(out + "/result", std::to_string(session.result));
  std::ostringstream sums;
  for (uint32_t v : session.sums) sums << std::hex << v << "\n";
  tessel::test::write_file(out + "/sums", sums.str());
  write_dump(out + "/dump", session.dump);
}

}  // namespace
