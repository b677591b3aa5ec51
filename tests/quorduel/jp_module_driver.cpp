// Loads the combat module the way the game host does (dlopen RTLD_NOW | RTLD_LOCAL) into a
// process with a runtime of its own, and calls one export:
//   jp_module_driver MODULE combat [key=value ...]   request fields, see below; prints result=N
//                                                    (throw_inputs=1: the input callback throws;
//                                                    result=1: a result block in a local match;
//                                                    writer=1: the request carries this process's
//                                                    state writer; prints whether it keeps bytes of
//                                                    the save the disk refused)
//   jp_module_driver MODULE import ROM BIOS PACK     prints result=N
//   jp_module_driver MODULE symbols                  which names the module lets a caller bind
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/udp_socket.h"
#include "product/jp_combat_request.h"
#include "runtime/runtime_abi.h"
#include "session/state_files.h"

namespace {

unsigned g_read_calls = 0;
uint16_t g_inputs[2] = {0, 0};
bool g_throw_inputs = false;

void read_inputs(uint16_t inputs[2]) {
  ++g_read_calls;
  // A caller whose input source fails the way C++ code does.
  if (g_throw_inputs) throw std::runtime_error("input device lost");
  inputs[0] = g_inputs[0];
  inputs[1] = g_inputs[1];
}

// A module that ran a session must not leave its abort handler behind: it may be unloaded.
void print_abort_handler() {
  struct sigaction sa {};
  sigaction(SIGABRT, nullptr, &sa);
  std::printf("abort handler %s\n", sa.sa_handler == SIG_DFL ? "default" : "replaced");
}

bool take(const char* arg, const char* key, std::string& out) {
  const size_t n = std::strlen(key);
  if (std::strncmp(arg, key, n) != 0 || arg[n] != '=') return false;
  out = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: jp_module_driver MODULE combat|import|symbols ...\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  const std::string what = argv[2];
  if (what == "symbols") {
    for (const char* name : {"QuorRunJpCombat", "QuorImportJpSelectionArt", "g_cpu", "runtime_dispatch",
                             "gba_mod_register_hook", "_ZN4quor13run_jp_combatEPKNS_15JpCombatRequestERKNS_16JpModuleIdentityE"}) {
      std::printf("%s=%s\n", name, dlsym(module, name) != nullptr ? "bound" : "hidden");
    }
    return 0;
  }
  if (what == "import") {
    auto import = reinterpret_cast<QuorImportJpSelectionArtFn>(dlsym(module, "QuorImportJpSelectionArt"));
    if (import == nullptr || argc < 6) return 2;
    const int r = import(argv[3], argv[4], argv[5]);
    std::printf("result=%d\n", r);
    print_abort_handler();
    return 0;
  }
  auto run = reinterpret_cast<QuorRunJpCombatFn>(dlsym(module, "QuorRunJpCombat"));
  if (run == nullptr) return 2;
  quor::JpCombatRequest r{};
  r.version = quor::kJpCombatRequestVersion;
  r.fighter1 = 1;
  r.fighter2 = 8;
  r.read_inputs = read_inputs;
  std::string rom, bios, save, v;
  bool null_request = false;
  bool give_result = false;  // a result block for a local match too, as the game host gives
  bool caller_writer = false;
  for (int i = 3; i < argc; ++i) {
    const char* a = argv[i];
    if (take(a, "rom", rom) || take(a, "bios", bios) || take(a, "save", save)) continue;
    if (take(a, "version", v)) r.version = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (take(a, "fighter1", v)) r.fighter1 = static_cast<uint8_t>(std::atoi(v.c_str()));
    else if (take(a, "fighter2", v)) r.fighter2 = static_cast<uint8_t>(std::atoi(v.c_str()));
    else if (take(a, "training", v)) r.training = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (take(a, "tcp", v)) r.tcp_port = std::atoi(v.c_str());
    else if (take(a, "online", v)) r.window.online = static_cast<uint8_t>(std::atoi(v.c_str()));
    else if (take(a, "session", v)) r.handoff.session_value = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (take(a, "side", v)) r.handoff.own_side = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (take(a, "max_frames", v)) r.max_frames = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (take(a, "inputs", v)) g_inputs[0] = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 0));
    else if (take(a, "null", v)) null_request = v == "1";
    else if (take(a, "result", v)) give_result = v == "1";
    else if (take(a, "throw_inputs", v)) g_throw_inputs = v == "1";
    else if (take(a, "writer", v)) caller_writer = v == "1";
    else if (take(a, "qual", v)) r.qualification_frames = static_cast<uint32_t>(std::atoi(v.c_str()));
    else if (take(a, "udp_fd", v)) r.handoff.socket = static_cast<uint64_t>(std::atoi(v.c_str()));
    else if (take(a, "peer_port", v)) r.handoff.peer_port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else {
      std::fprintf(stderr, "unknown argument %s\n", a);
      return 2;
    }
  }
  // An online match on loopback: this side's socket, already aimed at the other side's port.
  // The socket is bound and handed down open by the caller (udp_fd=N), so that no other program
  // can take its port between a bind here and the other side's start.
  quor::JpCombatResult online_result{};
  if (r.handoff.socket != ~uint64_t{0}) {
    r.handoff.local_port = tessel::platform::udp_local_port(r.handoff.socket);
    if (r.handoff.local_port == 0) {
      std::fprintf(stderr, "udp_fd=%d is no UDP socket\n", static_cast<int>(r.handoff.socket));
      return 2;
    }
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(&r.handoff.peer_ipv4, loopback, 4);
    r.result = &online_result;
  }
  if (give_result) r.result = &online_result;
  r.rom_path = rom.empty() ? nullptr : rom.c_str();
  r.bios_path = bios.empty() ? nullptr : bios.c_str();
  r.save_path = save.empty() ? nullptr : save.c_str();

  // The caller's own runtime: the module must leave it alone.
  g_cpu.R[0] = 0x600D1234u;
  if (caller_writer) r.state_writer = &tessel::process_state_writer();
  const int32_t result = run(null_request ? nullptr : &r);
  std::printf("result=%d\n", result);
  if (r.result != nullptr) {
    std::printf("online converged=%u frames=%u start_crc=%08x end_crc=%08x peer_end_crc=%08x message=%s\n",
                online_result.converged, online_result.frames, online_result.start_crc, online_result.local_end_crc,
                online_result.peer_end_crc, online_result.message);
    std::printf("online rollbacks=%u rollback_frames=%u longest=%u stalls=%u ping=%.1f\n", online_result.rollbacks,
                online_result.rollback_frames, online_result.longest_rollback, online_result.stalls,
                static_cast<double>(online_result.average_ping_ms));
  }
  if (caller_writer && r.save_path != nullptr) {
    tessel::process_state_writer().wait();
    std::printf("caller writer unsaved=%d\n", tessel::process_state_writer().unsaved(r.save_path) != nullptr ? 1 : 0);
  }
  std::printf("read_inputs calls=%u\n", g_read_calls);
  std::printf("caller g_cpu %s\n", g_cpu.R[0] == 0x600D1234u ? "intact" : "changed");
  print_abort_handler();
  return 0;
}
