// One debug-server request line against a live machine: the reply is one JSON
// line, a refused request ("ok":false) leaves the machine as it was, and the
// savestate paths a request names stay inside the state folder.
#include "diagnostics/debug_commands.h"
#include "session/debug_services.h"
#include "fuzz_files.h"
#include "fuzz_machine.h"

namespace {

using namespace tessel::fuzz;

// Feeds each input as one request line to the debug server's handler, through a context whose
// callbacks reach the same process-wide machine that is reset before each request. A snapshot
// taken beforehand is compared after a refusal. The path test accepts only names directly in the
// states folder: after the folder prefix no further slash may appear, so states/a.gbas passes and
// states/x/a.gbas does not.
bool inside_state_folder(const std::string& path) {
  const std::string folder = scratch().file("states") + "/";
  return path.compare(0, folder.size(), folder) == 0 && path.find('/', folder.size()) == std::string::npos;
}

// Built on first use and kept for the process; its bus and ppu pointers stay valid because a reset
// reloads the same machine rather than replacing it.
tessel::TcpDebugServerContext& context() {
  static tessel::TcpDebugServerContext* c = [] {
    auto* ctx = new tessel::TcpDebugServerContext();
    FuzzMachine& m = live_machine();
    ctx->cpu = &g_cpu;
    ctx->bus = m.bus;
    ctx->ppu = m.ppu;
    std::filesystem::create_directories(scratch().file("states"));
    ctx->state_file = [](const std::string& name, tessel::DebugFileUse use, std::string& path, std::string& error) {
      return tessel::resolve_debug_file(scratch().file("states"), name, use, path, error);
    };
    ctx->savestate_save = [](const std::string& path, std::string& error) {
      check(inside_state_folder(path), "savestate paths stay in the state folder", path);
      // Uses live_machine() because machine() would reset the very state being saved.
      return tessel::snapshot_write_file(path, live_machine().context(), &error);
    };
    ctx->savestate_load = [](const std::string& path, std::string& error) {
      check(inside_state_folder(path), "savestate paths stay in the state folder", path);
      return tessel::snapshot_read_file(path, live_machine().context(), &error);
    };
    return ctx;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMachine& m = machine();
  const tessel::TcpDebugServerContext& c = context();
  // Taken after the reset, so the comparison below sees only what this request did.
  const Bytes before = m.snapshot();
  std::string reply;
  bool quit = false;
  tessel::tcp_debug_server_handle_line(c, std::string(reinterpret_cast<const char*>(data), size), reply, quit);
  check(!reply.empty() && reply.find('\n') == std::string::npos, "the reply is one line", reply);
  // An accepted request such as write_mem may change the machine, so only refusals are compared.
  if (reply.find("\"ok\":false") != std::string::npos)
    check(m.snapshot() == before, "a refused request changes nothing", reply);
  return 0;
}

void tessel_fuzz_seeds(std::vector<Bytes>& seeds) {
  // Order matters when the seeds run in sequence: a.gbas is saved before the seed that loads it,
  // and the reset between inputs leaves the folder alone.
  for (const char* line :
       {"ping", R"({"cmd":"registers"})", R"({"cmd":"read_iwram","addr":"0x03000000","len":16})",
        R"({"cmd":"write_mem","addr":"0x02000010","bytes":"0102A0FF"})", R"({"cmd":"read_io","addr":0,"len":64})",
        R"({"cmd":"set_keyinput","mask":"0x3F0"})", R"({"cmd":"savestate_save","path":"a.gbas"})",
        R"({"cmd":"savestate_load","path":"a.gbas"})", R"({"cmd":"savestate_load","path":"../outside.gbas"})",
        R"({"cmd":"state_hash"})", R"({"cmd":"ppu_state"})", R"({"cmd":"audio_state"})", R"({"cmd":"counters"})",
        R"({"cmd":"nope"})"})
    seeds.push_back(bytes_of(line));
}
