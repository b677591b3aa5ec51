/*
 * Exercises the debug server's command handler without a socket: a test passes one request line to
 * tcp_debug_server_handle_line and checks the reply and the side effects. The DebugCommands
 * fixture joins a real gba::Machine to a context whose callbacks log what they were asked, so a
 * test can replace, fail or remove one service and look for the matching error. Registers and
 * counters start with distinct values, which the expected JSON repeats in decimal. The break
 * address and cycle count are globals shared by the whole process, so tests that set them put the
 * old values back.
 */
#include "diagnostics/debug_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "diagnostics/debug_format.h"
#include "diagnostics/debug_inspect.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "machine/mp2k_images.h"
#include "runtime/runtime_abi.h"

namespace {

using tessel::JsonReader;
using tessel::JsonValue;
using tessel::TcpDebugServerContext;

// A malformed reply is recorded as a failure but does not stop the test, because fatal gtest
// assertions need a void function. The caller goes on with whatever was parsed, so a later find
// may give null.
JsonValue parse_reply(const std::string& reply) {
  JsonValue v;
  std::string error;
  JsonReader reader(reply);
  EXPECT_TRUE(reader.parse(v, &error)) << reply << ": " << error;
  return v;
}

// If "ok" is absent, not a boolean or true, the result is a marker that quotes the reply.
// Comparing it with an expected message then fails and shows what really came back.
std::string error_of(const std::string& reply) {
  JsonValue v = parse_reply(reply);
  const JsonValue* ok = v.find("ok");
  if (!ok || ok->kind != JsonValue::kBoolean || ok->boolean) return "<not an error: " + reply + ">";
  const JsonValue* e = v.find("error");
  return e ? e->text : "<no error member>";
}

// A machine and a session stand-in whose services record what they were asked.
struct DebugCommands : testing::Test {
  // The bus and ppu pointers below point into this object, so it must be declared before them and
  // stay in place for the whole test.
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  gba::GbaBus* bus = &machine->bus;
  gba::GbaPpu* ppu = &machine->ppu;
  CpuState cpu{};
  TcpDebugServerContext context;

  uint64_t steps_taken = 0;
  uint64_t step_limit = UINT64_MAX;  // step() fails once this many ran
  uint64_t sync_frames = 0;
  uint64_t counters[6] = {11, 12, 13, 14, 15, 16};
  uint32_t last_step_cycles = 17;
  bool parked = true;
  int step_inst_calls = 0;
  std::vector<std::string> saved, loaded, fp_saved;
  std::vector<tessel::DebugFileUse> uses;
  // While this is empty both savestate callbacks succeed; any text makes them fail with that text
  // as the reason.
  std::string savestate_error;

  void SetUp() override {
    // Each register gets its own value, so a swapped pair would show. R[15] starts at 0x10F, which
    // is 271 in the replies.
    for (int r = 0; r < 16; ++r) cpu.R[r] = 0x100u + r;
    cpu.cpsr = 0x1F;
    context.cpu = &cpu;
    context.bus = bus;
    context.ppu = ppu;
    // Plays the session's part in choosing a path: the name "refused" is turned down, and other
    // names go under /states/. The use is logged before that decision, so an empty log proves the
    // handler did not even ask.
    context.state_file = [this](const std::string& name, tessel::DebugFileUse use, std::string& path,
                                std::string& error) {
      uses.push_back(use);
      if (name == "refused") {
        error = "refused is not a savestate file";
        return false;
      }
      path = "/states/" + name;
      return true;
    };
    // Both counts rise only when the step succeeds, so the frame number in a reply tells how many
    // steps really ran.
    context.step = [this] {
      if (steps_taken >= step_limit) return false;
      ++steps_taken;
      ++sync_frames;
      return true;
    };
    // Calls are counted even when refused, while the program counter moves by 4 only when the step
    // is allowed. The escaped bytes are an em dash in UTF-8.
    context.step_inst = [this](std::string& error) {
      ++step_inst_calls;
      if (!parked) {
        error = "core not parked (running/wedged) \xE2\x80\x94 pause first";
        return false;
      }
      cpu.R[15] += 4;
      return true;
    };
    context.savestate_save = [this](const std::string& path, std::string& error) {
      saved.push_back(path);
      error = savestate_error;
      return savestate_error.empty();
    };
    context.savestate_load = [this](const std::string& path, std::string& error) {
      loaded.push_back(path);
      error = savestate_error;
      return savestate_error.empty();
    };
    context.fp_save = [this](const std::string& path) {
      fp_saved.push_back(path);
      return 42u;
    };
    // The context holds addresses, not copies, so replies follow later changes such as the frames
    // that step() adds.
    context.irq_entries = &counters[0];
    context.swi_entries = &counters[1];
    context.halt_steps = &counters[2];
    context.vblank_irqs_raised = &counters[3];
    context.steps = &counters[4];
    context.cycles_elapsed = &counters[5];
    context.last_step_cycles = &last_step_cycles;
    context.sync_frames = &sync_frames;
    context.run_status = [] { return tessel::run_status_reply_driven("paused", true, 1, 2, 3, 4); };
  }

  // The reply starts as "stale" and quit as true, so a handler that leaves either one unset is
  // caught by the checks.
  std::string run(const std::string& line) {
    std::string reply = "stale";
    bool quit = true;
    tessel::tcp_debug_server_handle_line(context, line, reply, quit);
    last_quit = quit;
    return reply;
  }
  bool last_quit = false;
};

// The rows share one fixture and run in order: "step" makes the frame 1, the "frame" row reads
// that 1, and "step_to_vblank" makes it 2. Moving a row can therefore change the expected numbers
// of others. The bare word ping is accepted as a command, but the JSON string "ping" is not.
TEST_F(DebugCommands, DispatchesOnTheCmdMemberOnly) {
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"ping", "{\"ok\":true,\"who\":\"tessel_native\"}"},
      {"{\"cmd\":\"ping\"}", "{\"ok\":true,\"who\":\"tessel_native\"}"},
      {"  {\"cmd\" : \"ping\", \"extra\":[1,2]}  ", "{\"ok\":true,\"who\":\"tessel_native\"}"},
      {"PING", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"\"ping\"", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"[\"ping\"]", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"{\"cmd\":\"ping\"", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"{\"cmd\":5}", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"{\"cmd\":\"emu_frame\"}", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"{\"cmd\":\"nope\",\"note\":\"ping\"}", "{\"ok\":false,\"error\":\"unknown command\"}"},
      {"{\"note\":\"ping\"}", "{\"ok\":false,\"error\":\"unknown command\"}"},
      // Names inside other members no longer pick the command.
      {"{\"cmd\":\"step\",\"frame\":1}", "{\"ok\":true,\"frame\":1}"},
      {"{\"cmd\":\"frame\",\"x\":\"step\"}", "{\"ok\":true,\"frame\":1}"},
      {"{\"cmd\":\"savestate_save\",\"path\":\"step\"}", "{\"ok\":true,\"saved\":\"step\"}"},
      {"{\"cmd\":\"step_to_vblank\"}", "{\"ok\":true,\"frame\":2}"},
      {"{\"cmd\":\"resume\"}", "{\"ok\":true,\"run\":\"running\"}"},
      {"{\"cmd\":\"continue\"}", "{\"ok\":true,\"run\":\"running\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
  // Only "step" and "step_to_vblank" advanced the machine. The rows that carry "step" as a path or
  // another member's value did not, and neither did resume or continue.
  EXPECT_EQ(steps_taken, 2u);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], "/states/step");
  EXPECT_EQ(step_inst_calls, 0);
}

TEST_F(DebugCommands, GameCommandSeesTheRawLineFirst) {
  std::vector<std::string> offered;
  // The hook is offered the line before any parsing, so even garbage reaches it. When it returns
  // false its reply text has to be dropped and normal dispatch must start afresh.
  context.game_command = [&](const std::string& line, std::string& reply) {
    offered.push_back(line);
    if (line.find("\"mod_cheats\"") == std::string::npos) {
      reply = "partial";  // a refusal may leave text behind
      return false;
    }
    reply = "{\"ok\":true,\"active\":false}";
    return true;
  };
  EXPECT_EQ(run("{\"cmd\":\"mod_cheats\"}"), "{\"ok\":true,\"active\":false}");
  EXPECT_EQ(run("{\"cmd\":\"ping\"}"), "{\"ok\":true,\"who\":\"tessel_native\"}");
  EXPECT_EQ(run("garbage"), "{\"ok\":false,\"error\":\"unknown command\"}");
  EXPECT_EQ(offered, (std::vector<std::string>{"{\"cmd\":\"mod_cheats\"}", "{\"cmd\":\"ping\"}", "garbage"}));
}

TEST_F(DebugCommands, IntegerArgumentsFromNumbersAndNumericStrings) {
  using tessel::DebugIntArg;
  constexpr DebugIntArg ok = DebugIntArg::ok, missing = DebugIntArg::missing;
  // Strings are read by their leading number, decimal or after 0x, so "12ab" gives 12, but "1.5"
  // is refused as a fraction. Negative numbers and other JSON types count as missing. As a JSON
  // number, 9007199254740992 (2 to the 53rd) is refused because a double cannot tell it from the
  // next integer, while one less is still exact. Strings are not bound by that and reach the full
  // 64 bits.
  const struct {
    const char* member;
    DebugIntArg result;
    uint64_t value;
  } cases[] = {
      {"16", ok, 16},
      {"\"0x10\"", ok, 16},
      {"\"0X1f\"", ok, 31},
      {"\"12ab\"", ok, 12},
      {"\" 7\"", ok, 7},
      {"\"12.\"", ok, 12},
      {"2.0", ok, 2},
      {"0", ok, 0},
      {"-5", missing, 0},
      {"\"-5\"", missing, 0},
      {"\"\"", missing, 0},
      {"\"x\"", missing, 0},
      {"\"0x\"", missing, 0},
      {"true", missing, 0},
      {"null", missing, 0},
      {"[1]", missing, 0},
      {"4294967296", ok, 4294967296ull},
      {"9007199254740991", ok, 9007199254740991ull},
      {"\"0xffffffffffffffff\"", ok, UINT64_MAX},
      {"\"18446744073709551615\"", ok, UINT64_MAX},
      // Refused instead of wrapped or truncated.
      {"1.9", DebugIntArg::fractional, 0},
      {"\"1.5\"", DebugIntArg::fractional, 0},
      {"\"0x10000000000000000\"", DebugIntArg::out_of_range, 0},
      {"\"18446744073709551616\"", DebugIntArg::out_of_range, 0},
      {"9007199254740992", DebugIntArg::inexact, 0},
      {"1e30", DebugIntArg::inexact, 0},
  };
  for (const auto& c : cases) {
    JsonValue request;
    std::string text = std::string("{\"k\":") + c.member + "}";
    JsonReader reader(text);
    ASSERT_TRUE(reader.parse(request)) << text;
    // The sentinel shows that the output is written only on success; every other result must leave
    // 7777 in place.
    uint64_t value = 7777;
    EXPECT_EQ(tessel::debug_int_arg(request, "k", value), c.result) << text;
    EXPECT_EQ(value, c.result == ok ? c.value : 7777) << text;
    // The boolean form folds all kinds of refusal into false.
    EXPECT_EQ(tessel::debug_arg_int(request, "k", value), c.result == ok) << text;
  }
}

TEST_F(DebugCommands, NumbersThatWouldWrapOrLoseAFractionAreErrorReplies) {
  // An address of 2 to the 64th would wrap to 0, so this byte is what a wrapped read would return.
  bus->iwram[0] = 0x5A;
  const uint32_t saved_break = g_runtime_break_pc;
  // The oversized value in the table would become 0 if cut to 32 bits, so an unchanged 0x1234
  // proves that nothing was stored.
  g_runtime_break_pc = 0x1234;
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"{\"cmd\":\"read_iwram\",\"addr\":\"0x10000000000000000\",\"len\":1}", "addr is out of range (64 bits at most)"},
      {"{\"cmd\":\"read_iwram\",\"addr\":0,\"len\":1.5}", "len must be a whole number"},
      {"{\"cmd\":\"run_frames\",\"n\":2.5}", "n must be a whole number"},
      {"{\"cmd\":\"set_break_pc\",\"value\":\"0x1000000000000000000\"}", "value is out of range (64 bits at most)"},
      {"{\"cmd\":\"audio_cap\",\"count\":\"99999999999999999999\"}", "count is out of range (64 bits at most)"},
      {"{\"cmd\":\"cyc_anchor\",\"pc\":134217728.5}", "pc must be a whole number"},
      {"{\"cmd\":\"symbol\",\"addr\":18446744073709551616}",
       "addr is too large for a JSON number (send it as a string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(run(c.line)), c.error) << c.line;
  // A count of 2.5 must not be rounded to a number of frames and run.
  EXPECT_EQ(steps_taken, 0u);
  EXPECT_EQ(g_runtime_break_pc, 0x1234u);
  g_runtime_break_pc = saved_break;
}

TEST_F(DebugCommands, WriteMemStoresOnlyWholeHexRangesInsideOneMemory) {
  // The accepted rows touch edges: two bytes at 0x03007ffe end on the last IWRAM byte, and
  // 33554432 is 0x02000000, the first EWRAM byte. Two bytes at 0x03007fff overrun by one and are
  // refused as a whole. For 0xffffffffffffffff, address plus length wraps to 1, so a check on the
  // plain sum would let it through. 0x06018000 is the first address past the 96 KiB of VRAM.
  const struct {
    const char* line;
    const char* error;  // null: accepted
  } cases[] = {
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03007ffe\",\"hex\":\"A1b2\"}", nullptr},
      {"{\"cmd\":\"write_mem\",\"addr\":33554432,\"hex\":\"01\"}", nullptr},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x070003ff\",\"hex\":\"ff\"}", nullptr},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03007fff\",\"hex\":\"0102\"}", "address range is not RAM/palette/VRAM/OAM"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x04000000\",\"hex\":\"01\"}", "address range is not RAM/palette/VRAM/OAM"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x06018000\",\"hex\":\"01\"}", "address range is not RAM/palette/VRAM/OAM"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0xffffffffffffffff\",\"hex\":\"0102\"}", "address range is not RAM/palette/VRAM/OAM"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":\"zz\"}", "missing addr/hex"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":\"0g\"}", "missing addr/hex"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":\" 1\"}", "missing addr/hex"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":\"123\"}", "missing addr/hex"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":\"\"}", "missing addr/hex"},
      {"{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":12}", "missing addr/hex"},
      {"{\"cmd\":\"write_mem\",\"hex\":\"12\"}", "missing addr/hex"},
  };
  for (const auto& c : cases) {
    std::string reply = run(c.line);
    if (c.error) {
      EXPECT_EQ(error_of(reply), c.error) << c.line;
    } else {
      EXPECT_EQ(parse_reply(reply).find("ok")->boolean, 1) << c.line << " -> " << reply;
    }
  }
  // The digits are stored in address order, and upper and lower case may be mixed.
  EXPECT_EQ(bus->iwram[0x7FFE], 0xA1);
  EXPECT_EQ(bus->iwram[0x7FFF], 0xB2);
  EXPECT_EQ(bus->ewram[0], 0x01);
  EXPECT_EQ(bus->oam[0x3FF], 0xFF);
  // Refused writes left nothing behind.
  EXPECT_EQ(bus->iwram[0], 0);
  // The reply names the full address in decimal: 50364414 is 0x03007FFE.
  EXPECT_EQ(run("{\"cmd\":\"write_mem\",\"addr\":\"0x03007ffe\",\"hex\":\"a1b2\"}"),
            "{\"ok\":true,\"addr\":50364414,\"len\":2}");
}

TEST_F(DebugCommands, MemoryWindowsTakeOffsetsOrAddressesAndStayInRange) {
  // Each of the last 16 bytes of IWRAM gets a different value, so a window shifted by one would
  // show.
  for (uint32_t i = 0; i < 16; ++i) bus->iwram[0x7FF0 + i] = static_cast<uint8_t>(0xF0 + i);
  const std::string tail = "\"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\"";
  EXPECT_EQ(run("{\"cmd\":\"read_iwram\",\"addr\":\"0x03007FF0\",\"len\":16}"),
            "{\"ok\":true,\"base\":50364400,\"len\":16,\"data\":" + tail + "}");
  // A bare offset and a full address select the same window, and "base" is the full address in
  // both cases.
  EXPECT_EQ(run("{\"cmd\":\"read_iwram\",\"addr\":\"0x7FF0\",\"len\":16}"),
            "{\"ok\":true,\"base\":50364400,\"len\":16,\"data\":" + tail + "}");
  // An empty window may start exactly at the end, since 0x8000 + 0 does not pass the size.
  EXPECT_EQ(run("{\"cmd\":\"read_iwram\",\"addr\":\"0x8000\",\"len\":0}"),
            "{\"ok\":true,\"base\":50364416,\"len\":0,\"data\":\"\"}");
  // Seventeen bytes from 0x03007FF0 overrun by one. Offset 0x10 plus a length of
  // 0xffffffffffffffff wraps to 0xF, so the limit has to be tested without trusting the sum. The
  // ROM row comes before any ROM is attached.
  const struct {
    const char* line;
    const char* error;
  } refused[] = {
      {"{\"cmd\":\"read_iwram\",\"addr\":\"0x03007FF0\",\"len\":17}", "out of range"},
      {"{\"cmd\":\"read_iwram\",\"addr\":\"0x03008000\",\"len\":1}", "out of range"},
      {"{\"cmd\":\"read_iwram\",\"addr\":\"0x10\",\"len\":\"0xffffffffffffffff\"}", "out of range"},
      {"{\"cmd\":\"read_ewram\",\"addr\":\"0xffffffffffffffff\",\"len\":2}", "out of range"},
      {"{\"cmd\":\"read_io\",\"addr\":\"0x040003ff\",\"len\":2}", "out of range"},
      {"{\"cmd\":\"read_iwram\",\"addr\":0}", "missing addr/len"},
      {"{\"cmd\":\"read_vram\",\"len\":1}", "missing addr/len"},
      {"{\"cmd\":\"read_rom\",\"addr\":0,\"len\":1}", "ROM unavailable"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(run(c.line)), c.error) << c.line;

  std::vector<uint8_t> rom = {1, 2, 3, 4};
  // The bus is given a pointer into the vector, which must stay alive and unresized while commands
  // read ROM.
  bus->rom = rom.data();
  bus->rom_size = rom.size();
  EXPECT_EQ(run("{\"cmd\":\"read_rom\",\"addr\":\"0x08000002\",\"len\":2}"),
            "{\"ok\":true,\"base\":134217730,\"len\":2,\"data\":\"0304\"}");
  // The last byte of palette and of VRAM is used, so a size that is one too small would be refused
  // here.
  bus->palette[0x3FF] = 0xAB;
  bus->vram[0x17FFF] = 0xCD;
  EXPECT_EQ(run("{\"cmd\":\"read_pal\",\"addr\":\"0x3ff\",\"len\":1}"),
            "{\"ok\":true,\"base\":83887103,\"len\":1,\"data\":\"ab\"}");
  EXPECT_EQ(run("{\"cmd\":\"read_vram\",\"addr\":\"0x06017fff\",\"len\":1}"),
            "{\"ok\":true,\"base\":100761599,\"len\":1,\"data\":\"cd\"}");

  // VCOUNT is read live from the picture unit, not from the stored byte.
  gba::PpuEvents events;
  // Five whole lines on a fresh picture unit put the line counter at 5. The 16-bit register is
  // sent low byte first, hence "0500", and a single byte read gives "05".
  ppu->advance(events, gba::GbaPpu::kCyclesPerLine * 5, 0);
  EXPECT_EQ(run("{\"cmd\":\"read_io\",\"addr\":\"0x04000006\",\"len\":2}"),
            "{\"ok\":true,\"base\":67108870,\"len\":2,\"data\":\"0500\"}");
  EXPECT_EQ(run("{\"cmd\":\"read_io\",\"addr\":6,\"len\":1}"),
            "{\"ok\":true,\"base\":67108870,\"len\":1,\"data\":\"05\"}");

  context.bus = nullptr;
  EXPECT_EQ(error_of(run("{\"cmd\":\"read_iwram\",\"addr\":0,\"len\":1}")), "bus unavailable");
  EXPECT_EQ(error_of(run("{\"cmd\":\"write_mem\",\"addr\":0,\"hex\":\"00\"}")), "bus unavailable");
  // The screenshot is refused although context.ppu is still set, so it depends on the bus as well.
  EXPECT_EQ(error_of(run("{\"cmd\":\"screenshot\"}")), "ppu unavailable");
  EXPECT_EQ(error_of(run("{\"cmd\":\"state_hash\"}")), "bus unavailable");
}

TEST_F(DebugCommands, ClientFileNamesArePlainNamesInTheStateFolder) {
  // Dots are refused only as the whole name "." or "..", so "..." and "a..b" are ordinary names.
  // After C++ and JSON unescaping, one row holds a single backslash and another an embedded NUL.
  const struct {
    const char* path;
    const char* resolved;  // null: refused
  } cases[] = {
      {"a.gbas", "/states/a.gbas"},
      {"...", "/states/..."},
      {"a..b", "/states/a..b"},
      {"sub/dir/a.gbas", nullptr},
      {"/etc/passwd", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/..", nullptr},
      {"a\\\\b", nullptr},
      {"a\\u0000b", nullptr},
  };
  using tessel::DebugFileUse;
  const struct {
    const char* command;
    DebugFileUse use;
  } commands[] = {{"savestate_save", DebugFileUse::save_state},
                  {"savestate_load", DebugFileUse::load_state},
                  {"fp_save", DebugFileUse::save_fingerprints}};
  for (const auto& command : commands) {
    for (const auto& c : cases) {
      // One fixture serves all the combinations, so the logs are emptied before each request.
      saved.clear();
      loaded.clear();
      fp_saved.clear();
      uses.clear();
      std::string line = std::string("{\"cmd\":\"") + command.command + "\",\"path\":\"" + c.path + "\"}";
      std::string reply = run(line);
      // Joining the three logs demands exactly one callback call in total, and the recorded use
      // then ties it to the command that was sent.
      std::vector<std::string> calls = saved;
      calls.insert(calls.end(), loaded.begin(), loaded.end());
      calls.insert(calls.end(), fp_saved.begin(), fp_saved.end());
      if (c.resolved) {
        EXPECT_EQ(calls, std::vector<std::string>{c.resolved}) << line;
        EXPECT_EQ(uses, std::vector<DebugFileUse>{command.use}) << line;
      } else {
        // A bad name is refused before state_file is consulted, so no use is logged either.
        EXPECT_TRUE(calls.empty() && uses.empty()) << line;
        EXPECT_EQ(error_of(reply), "path must be a plain file name: client files live in the state folder")
            << line << " -> " << reply;
      }
    }
    const std::string prefix = std::string("{\"cmd\":\"") + command.command + "\"";
    // An empty path is reported like an absent one, not as a bad name.
    EXPECT_EQ(error_of(run(prefix + ",\"path\":\"\"}")), "missing path");
    EXPECT_EQ(error_of(run(prefix + "}")), "missing path");
    // The session's refusal reaches the client and nothing is written.
    fp_saved.clear();
    // This name is plain and passes the first check; it is state_file that turns it down, and its
    // text becomes the error.
    EXPECT_EQ(error_of(run(prefix + ",\"path\":\"refused\"}")), "refused is not a savestate file");
    EXPECT_TRUE(saved.empty() && loaded.empty() && fp_saved.empty()) << command.command;
  }
  // Without state_file no path can be formed, so the command is refused although its own callback
  // is still wired.
  context.state_file = nullptr;
  EXPECT_EQ(error_of(run("{\"cmd\":\"fp_save\",\"path\":\"f.gfp\"}")), "no state folder for client files");
  EXPECT_TRUE(fp_saved.empty());
}

TEST_F(DebugCommands, SavestateRepliesEscapeThePathAndTheCallbacksError) {
  // The callback gets the unescaped name q"b, and the reply escapes it again. The reply gives the
  // client's name, not the resolved path under /states/.
  EXPECT_EQ(run("{\"cmd\":\"savestate_save\",\"path\":\"q\\\"b\"}"), "{\"ok\":true,\"saved\":\"q\\\"b\"}");
  EXPECT_EQ(saved.back(), "/states/q\"b");
  cpu.R[15] = 0x08000100;
  // 134217984 is 0x08000100, the program counter as it stands after the load.
  EXPECT_EQ(run("{\"cmd\":\"savestate_load\",\"path\":\"x\"}"), "{\"ok\":true,\"pc\":134217984,\"frame\":0}");

  // A quote, a newline and a backslash each need escaping in JSON, so the text survives the parse
  // only if the reply was built properly.
  savestate_error = "bad \"file\"\n\\";
  EXPECT_EQ(error_of(run("{\"cmd\":\"savestate_save\",\"path\":\"x\"}")), savestate_error);
  EXPECT_EQ(error_of(run("{\"cmd\":\"savestate_load\",\"path\":\"x\"}")), savestate_error);
  // A failure that gives no reason must still yield a message, so the handler supplies its own.
  context.savestate_save = [](const std::string&, std::string&) { return false; };
  EXPECT_EQ(error_of(run("{\"cmd\":\"savestate_save\",\"path\":\"x\"}")), "savestate_save failed");
  context.savestate_save = nullptr;
  context.savestate_load = nullptr;
  context.fp_save = nullptr;
  EXPECT_EQ(error_of(run("{\"cmd\":\"savestate_save\",\"path\":\"x\"}")), "savestate_save callback not wired");
  EXPECT_EQ(error_of(run("{\"cmd\":\"savestate_load\",\"path\":\"x\"}")), "savestate_load callback not wired");
  EXPECT_EQ(error_of(run("{\"cmd\":\"fp_save\",\"path\":\"x\"}")),
            "fp_save callback not wired (insn fingerprinting unavailable)");
}

TEST_F(DebugCommands, StepInstRunsOnlyWhenTheSessionAllowsIt) {
  parked = false;
  EXPECT_EQ(error_of(run("{\"cmd\":\"step_inst\"}")),
            "core not parked (running/wedged) \xE2\x80\x94 pause first");
  // The refused step left the program counter where it was.
  EXPECT_EQ(cpu.R[15], 0x10Fu);
  parked = true;
  // 275 is the starting 0x10F plus 4. The step reply carries r0 to r14 only, with the program
  // counter under "pc".
  std::string expected =
      "{\"ok\":true,\"pc\":275,\"frame\":0,\"cycles\":17,\"cycles_elapsed\":16";
  for (int r = 0; r < 15; ++r) expected += ",\"r" + std::to_string(r) + "\":" + std::to_string(0x100 + r);
  expected += ",\"cpsr\":31}";
  EXPECT_EQ(run("{\"cmd\":\"step_inst\"}"), expected);
  // A step that did not run, without a reason, is reported in "ok".
  context.step_inst = [](std::string&) { return false; };
  // Without a cpu the reply gives 0 as pc and leaves out the registers, instead of becoming an
  // error.
  context.cpu = nullptr;
  EXPECT_EQ(run("{\"cmd\":\"step_inst\"}"),
            "{\"ok\":false,\"pc\":0,\"frame\":0,\"cycles\":17,\"cycles_elapsed\":16}");
  context.step_inst = nullptr;
  EXPECT_EQ(error_of(run("{\"cmd\":\"step_inst\"}")), "step_inst callback not wired");
}

TEST_F(DebugCommands, RunFramesStopsAtItsLimitsAndAtTheFirstFailedStep) {
  // Zero frames is a valid request that runs nothing, unlike a missing or negative count.
  EXPECT_EQ(run("{\"cmd\":\"run_frames\",\"n\":0}"), "{\"ok\":true,\"frames\":0,\"frame\":0}");
  EXPECT_EQ(steps_taken, 0u);
  EXPECT_EQ(error_of(run("{\"cmd\":\"run_frames\",\"n\":1000001}")), "n too large");
  EXPECT_EQ(error_of(run("{\"cmd\":\"run_frames\"}")), "missing n");
  EXPECT_EQ(error_of(run("{\"cmd\":\"run_frames\",\"n\":-1}")), "missing n");
  EXPECT_EQ(steps_taken, 0u);
  // One million is itself allowed; the limit refuses from 1000001 on.
  EXPECT_EQ(run("{\"cmd\":\"run_frames\",\"n\":1000000}"),
            "{\"ok\":true,\"frames\":1000000,\"frame\":1000000}");
  // The counts must go back to zero, or the million steps already taken would exceed the new limit
  // and not even the first step would run.
  steps_taken = 0;
  sync_frames = 0;
  step_limit = 3;
  // Three steps succeed and the fourth fails, so the reply says "ok":false but still reports the 3
  // frames that ran.
  EXPECT_EQ(run("{\"cmd\":\"run_frames\",\"n\":5,\"keyinput\":\"0xFFFE\"}"),
            "{\"ok\":false,\"frames\":3,\"frame\":3}");
  // Only the ten key bits are kept: 0xFFFE & 0x3FF is 0x3FE.
  EXPECT_EQ(bus->io.keys_primary, 0x3FE);
  context.bus = nullptr;
  EXPECT_EQ(error_of(run("{\"cmd\":\"run_frames\",\"n\":1,\"keyinput\":1}")), "bus unavailable");
  context.step = nullptr;
  EXPECT_EQ(error_of(run("{\"cmd\":\"run_frames\",\"n\":1}")), "step callback not wired");
  EXPECT_EQ(error_of(run("{\"cmd\":\"step\"}")), "step callback not wired");
}

TEST_F(DebugCommands, ObserveModeContextAnswersWithoutDriving) {
  // Only the machine pointers and run_status are set, so the step callbacks and counter pointers
  // stay empty.
  TcpDebugServerContext observe;
  observe.cpu = &cpu;
  observe.bus = bus;
  observe.ppu = ppu;
  observe.run_status = [this] { return tessel::run_status_reply_observe(cpu.R[15], 7, 9); };
  context = observe;
  gba::PpuEvents events;
  ppu->advance(events, gba::GbaPpu::kCyclesPerFrame * 2, 0);
  EXPECT_EQ(error_of(run("{\"cmd\":\"step\"}")), "step callback not wired");
  EXPECT_EQ(error_of(run("{\"cmd\":\"step_inst\"}")), "step_inst callback not wired");
  // Counters without a pointer are reported as 0 and do not turn the reply into an error.
  EXPECT_EQ(run("{\"cmd\":\"counters\"}"),
            "{\"ok\":true,\"steps\":0,\"irq_entries\":0,\"swi_entries\":0,\"halt_steps\":0,"
            "\"vblank_irqs_raised\":0,\"cycles_elapsed\":0,\"last_step_cycles\":0,\"sync_frames\":0}");
  const std::string status =
      "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x0000010F\",\"frame\":7,\"vblank_starts\":9}";
  // When run_status is wired, pause answers with the actual status, so a client sees
  // "parked":false and not a claim that the machine stopped.
  EXPECT_EQ(run("{\"cmd\":\"pause\"}"), status);
  EXPECT_EQ(run("{\"cmd\":\"run_status\"}"), status);
  // With no sync_frames pointer the number follows the picture unit, which was advanced by two
  // whole frames. The 7 in the status text is just the argument given to it above.
  EXPECT_EQ(run("{\"cmd\":\"frame\"}"), "{\"ok\":true,\"frame\":2}");
  EXPECT_EQ(run("{\"cmd\":\"resume\"}"), "{\"ok\":true,\"run\":\"running\"}");
  EXPECT_EQ(error_of(run("{\"cmd\":\"misses\"}")), "misses_query callback not wired");
  EXPECT_EQ(error_of(run("{\"cmd\":\"runtime_trace\"}")), "runtime trace unavailable");
  context.run_status = nullptr;
  // Without run_status, pause falls back to a fixed reply, whereas run_status itself has nothing
  // to say and fails.
  EXPECT_EQ(run("{\"cmd\":\"pause\"}"), "{\"ok\":true,\"run\":\"paused\"}");
  EXPECT_EQ(error_of(run("{\"cmd\":\"run_status\"}")), "no run_status");
}

TEST_F(DebugCommands, MachineCommandsGoThroughTheSessionsAccessHook) {
  int granted = 0;
  bool allow = false;
  // The command's work runs only if the hook calls it; on refusal the hook's text becomes the
  // error reply.
  context.machine_access = [&](const std::function<void()>& work, std::string& error) {
    if (!allow) {
      error = "machine busy";
      return false;
    }
    ++granted;
    work();
    return true;
  };
  const char* machine_lines[] = {
      "{\"cmd\":\"read_iwram\",\"addr\":0,\"len\":1}", "{\"cmd\":\"write_mem\",\"addr\":\"0x03000000\",\"hex\":\"01\"}",
      "{\"cmd\":\"registers\"}", "{\"cmd\":\"state_hash\"}", "{\"cmd\":\"set_keyinput\",\"value\":1}",
      "{\"cmd\":\"screenshot\"}", "{\"cmd\":\"audio_state\"}",
  };
  for (const char* line : machine_lines) EXPECT_EQ(error_of(run(line)), "machine busy") << line;
  // The refused write_mem among these lines did not reach memory.
  EXPECT_EQ(bus->iwram[0], 0);
  // ping and counters succeed while access is still denied, so they do not pass through the hook.
  EXPECT_EQ(run("{\"cmd\":\"ping\"}"), "{\"ok\":true,\"who\":\"tessel_native\"}");
  EXPECT_EQ(parse_reply(run("{\"cmd\":\"counters\"}")).find("ok")->boolean, 1);
  allow = true;
  for (const char* line : machine_lines) EXPECT_EQ(parse_reply(run(line)).find("ok")->boolean, 1) << line;
  // Each of the seven lines asks for access once, so a command that took it twice would raise this
  // count.
  EXPECT_EQ(granted, 7);
  EXPECT_EQ(bus->iwram[0], 1);
}

TEST_F(DebugCommands, RegistersCountersSymbolsKeysAndQuit) {
  std::string expected = "{\"ok\":true";
  for (int r = 0; r < 16; ++r) expected += ",\"r" + std::to_string(r) + "\":" + std::to_string(0x100 + r);
  EXPECT_EQ(run("{\"cmd\":\"registers\"}"), expected + ",\"cpsr\":31}");
  // The reply's order differs from that of the counters array: "steps" is the fifth element, 15,
  // though it comes first here.
  EXPECT_EQ(run("{\"cmd\":\"counters\"}"),
            "{\"ok\":true,\"steps\":15,\"irq_entries\":11,\"swi_entries\":12,\"halt_steps\":13,"
            "\"vblank_irqs_raised\":14,\"cycles_elapsed\":16,\"last_step_cycles\":17,\"sync_frames\":0}");
  // With no symbol known for the address, both names are null, not empty strings, and the offsets
  // are 0.
  EXPECT_EQ(run("{\"cmd\":\"symbol\",\"addr\":\"0x08000000\"}"),
            "{\"ok\":true,\"addr\":134217728,\"name\":null,\"offset\":0,\"data_name\":null,\"data_offset\":0}");
  EXPECT_EQ(error_of(run("{\"cmd\":\"symbol\"}")), "missing addr");
  EXPECT_EQ(run("{\"cmd\":\"set_keyinput\",\"value\":\"0xfc01\"}"), "{\"ok\":true}");
  // Only the low ten bits reach the key register, so 0xfc01 becomes 0x001.
  EXPECT_EQ(bus->io.keys_primary, 0x001);
  EXPECT_EQ(error_of(run("{\"cmd\":\"set_keyinput\"}")), "missing value");
  const uint32_t saved_break = g_runtime_break_pc;
  // The value fits 64 bits and is accepted, but just its low 32 bits are kept: 0x108000123 becomes
  // 0x08000123. Only values beyond 64 bits are errors.
  EXPECT_EQ(run("{\"cmd\":\"set_break_pc\",\"value\":\"0x108000123\"}"), "{\"ok\":true}");
  EXPECT_EQ(g_runtime_break_pc, 0x08000123u);
  g_runtime_break_pc = saved_break;
  context.cpu = nullptr;
  EXPECT_EQ(error_of(run("{\"cmd\":\"registers\"}")), "cpu unavailable");

  EXPECT_EQ(run("{\"cmd\":\"quit\"}"), "{\"ok\":true,\"bye\":true}");
  EXPECT_TRUE(last_quit);
  // run() starts with quit set to true, so the false checked next must have been written by the
  // handler.
  run("{\"cmd\":\"ping\"}");
  EXPECT_FALSE(last_quit);
}

TEST_F(DebugCommands, StateHashSeparatesMemoriesAndTime) {
  auto hash_of = [&] { return parse_reply(run("{\"cmd\":\"state_hash\"}")); };
  const uint64_t saved_cycles = g_runtime_cycles;
  g_runtime_cycles = 1000;
  JsonValue a = hash_of();
  EXPECT_EQ(a.find("cycles")->number, 1000.0);
  // Equal contents give equal hashes, so a memory's hash does not depend on which memory it is.
  EXPECT_EQ(a.find("pal")->text, a.find("oam")->text);  // 1 KiB of zeros each
  EXPECT_EQ(a.find("hash")->text.size(), 16u);
  g_runtime_cycles = 1001;
  JsonValue b = hash_of();
  // Passing time changes the overall hash but not that of a memory whose bytes stayed the same.
  EXPECT_EQ(a.find("iwram")->text, b.find("iwram")->text);
  EXPECT_NE(a.find("hash")->text, b.find("hash")->text);
  // One changed byte must show in the OAM hash and the overall hash and leave the palette hash
  // alone.
  bus->oam[5] = 1;
  JsonValue c = hash_of();
  EXPECT_NE(c.find("pal")->text, c.find("oam")->text);
  EXPECT_EQ(b.find("pal")->text, c.find("pal")->text);
  EXPECT_NE(b.find("hash")->text, c.find("hash")->text);
  g_runtime_cycles = saved_cycles;
}

TEST_F(DebugCommands, ScreenshotsCoverTheWholeView) {
  // Colours keep red in their low five bits, so setting the low byte of entry 0 is enough.
  bus->palette[0] = 0x1F;  // backdrop: full red
  for (const char* line : {"{\"cmd\":\"screenshot\"}", "{\"cmd\":\"presentation_screenshot\"}"}) {
    JsonValue shot = parse_reply(run(line));
    EXPECT_EQ(shot.find("w")->number, 240.0);
    EXPECT_EQ(shot.find("h")->number, 160.0);
    const std::string& data = shot.find("data")->text;
    // 240 x 160 pixels with three colour bytes of two hex digits each make 230400 characters.
    ASSERT_EQ(data.size(), 230400u) << line;
    // The exact red level is left open; it only has to be nonzero, with green and blue at zero.
    EXPECT_NE(data.substr(0, 2), "00");
    EXPECT_EQ(data.substr(2, 4), "0000");
    // The last pixel must match the first, so the picture is filled to its end.
    EXPECT_EQ(data.substr(0, 6), data.substr(data.size() - 6));
  }
  JsonValue presented = parse_reply(run("{\"cmd\":\"presentation_screenshot\"}"));
  EXPECT_EQ(presented.find("scale")->number, 1.0);
  EXPECT_EQ(presented.find("affine_lines")->number, 0.0);
  EXPECT_EQ(presented.find("samples")->number, 0.0);
}

TEST_F(DebugCommands, LogAndSoundRepliesAreWellFormedOnAFreshMachine) {
  // A trace source that copies no entries is enough to make runtime_trace available with an empty
  // log.
  context.runtime_trace_copy = [](RuntimeTraceEntry*, uint32_t) { return 0u; };
  const char* lines[] = {
      "{\"cmd\":\"audio_samples\",\"max\":100000}", "{\"cmd\":\"audio_cap\"}",
      "{\"cmd\":\"audio_state\"}",                   "{\"cmd\":\"audio_trace\"}",
      "{\"cmd\":\"runtime_trace\",\"max\":5000}",     "{\"cmd\":\"cyc_anchor\",\"pc\":\"0x08000000\"}",
      "{\"cmd\":\"irq_cap\"}",                        "{\"cmd\":\"mmio_cap\"}",
      "{\"cmd\":\"ppu_state\"}",                      "{\"cmd\":\"matrix_state\"}",
  };
  for (const char* line : lines) {
    JsonValue v = parse_reply(run(line));
    ASSERT_NE(v.find("ok"), nullptr) << line;
    EXPECT_EQ(v.find("ok")->boolean, 1) << line;
  }
  JsonValue cap = parse_reply(run("{\"cmd\":\"audio_cap\"}"));
  EXPECT_EQ(cap.find("count")->number, 0.0);
  for (const char* column : {"mixed", "ch1", "ch2", "ch3", "ch4", "direct_a", "direct_b"})
    EXPECT_EQ(cap.find(column)->text, "") << column;
  EXPECT_EQ(error_of(run("{\"cmd\":\"cyc_anchor\"}")), "missing pc");
  // The count is fixed on purpose: adding or removing a ppu_state member means changing this
  // number.
  EXPECT_EQ(parse_reply(run("{\"cmd\":\"ppu_state\"}")).members.size(), 39u);
}

TEST_F(DebugCommands, SoundDriverDetectAndDump) {
  EXPECT_EQ(run("{\"cmd\":\"m4a_detect\"}"), "{\"ok\":true,\"sigs\":[]}");
  std::vector<uint8_t> rom(0x400, 0);
  // The two planted patterns must come back with their ROM offsets, 0x100 and 0x200 (256 and 512),
  // and the RAM addresses stored with them; 50335745 is 0x03001001.
  mp2k_test::put_pool(rom, 0x100, 0x03001001u);
  mp2k_test::put_pool(rom, 0x200, 0x02000800u);
  bus->rom = rom.data();
  bus->rom_size = rom.size();
  EXPECT_EQ(run("{\"cmd\":\"m4a_detect\"}"),
            "{\"ok\":true,\"sigs\":[{\"sound_main_off\":256,\"sound_main_ram\":50335745},"
            "{\"sound_main_off\":512,\"sound_main_ram\":33556480}]}");

  // The pointer word at the top of IWRAM is still zero, which is not a RAM address, so the dump
  // reports "live":false with the reason.
  EXPECT_EQ(run("{\"cmd\":\"m4a_dump\"}"),
            "{\"ok\":true,\"live\":false,\"reason\":\"SoundInfo ptr 0x00000000 out of RAM\",\"sound_info\":0}");
  // The dump follows the word at 0x03007FF0 to the structure at 0x03001000, so pointer and
  // identifier must both be in place before it counts as live. Byte 7 of that structure is the
  // master volume checked below.
  mp2k_test::put32(bus->iwram + 0x7FF0, 0x03001000u);
  mp2k_test::put32(bus->iwram + 0x1000, gba::mp2k::kIdentRunning);
  bus->iwram[0x1007] = 15;
  const std::string dump = run("{\"cmd\":\"m4a_dump\"}");
  std::string direct;
  gba::mp2k_sound_info_json(*bus, direct);
  // The command must pass on the text of mp2k_sound_info_json unchanged.
  EXPECT_EQ(dump, direct);
  JsonValue v = parse_reply(dump);
  EXPECT_TRUE(v.find("live")->boolean);
  EXPECT_EQ(v.find("master_vol")->number, 15.0);
  EXPECT_EQ(v.find("channels")->elements.size(), 12u);
}

TEST_F(DebugCommands, EveryReplyIsOneJsonObjectWhateverTheLine) {
  context.runtime_trace_copy = [](RuntimeTraceEntry*, uint32_t) { return 0u; };
  context.misses = [] { return std::string("{\"ok\":true,\"misses\":[]}"); };
  const char* names[] = {"ping", "run_frames", "frame", "step_inst", "step", "continue", "pause",
                         "run_status", "read_oam", "read_io", "write_mem", "matrix_state", "m4a_dump",
                         "set_keyinput", "set_break_pc", "symbol", "ppu_state", "audio_cap",
                         "mmio_cap", "state_hash", "registers", "counters", "misses", "fp_save",
                         "savestate_load"};
  // These members are malformed, of the wrong type or oversized: 1e400 does not fit a double, and
  // "0x" has no digits. Each goes with every command, including those that ignore it.
  const char* arguments[] = {"", ",\"addr\":\"0x\"", ",\"len\":-1", ",\"addr\":1e400,\"len\":1",
                             ",\"n\":\"2\",\"value\":\"\\u0000\"", ",\"hex\":[],\"path\":{}",
                             ",\"addr\":\"0x4000000\",\"len\":\"0x400\"", ",\"path\":\"\\n\\\"\"",
                             ",\"count\":\"99999999999999999999\",\"max\":0"};
  // set_break_pc is among the commands, so the global is saved whatever the arguments do to it.
  const uint32_t saved_break = g_runtime_break_pc;
  for (const char* name : names) {
    for (const char* args : arguments) {
      std::string line = std::string("{\"cmd\":\"") + name + "\"" + args + "}";
      JsonValue v = parse_reply(run(line));
      ASSERT_EQ(v.kind, JsonValue::kObject) << line;
      ASSERT_NE(v.find("ok"), nullptr) << line;
      // Success and refusal are both fine here; what matters is that "ok" is there and is a
      // boolean.
      EXPECT_EQ(v.find("ok")->kind, JsonValue::kBoolean) << line;
    }
  }
  g_runtime_break_pc = saved_break;
}

TEST(AppendFormat, LongTextIsNotCut) {
  // Lengths 511 and 512 lie on either side of a common fixed buffer size, and 5000 goes far past
  // it. The leading "<" proves that the text is appended and does not replace what was there.
  for (size_t n : {size_t{0}, size_t{10}, size_t{511}, size_t{512}, size_t{5000}}) {
    std::string out = "<";
    tessel::append_format(out, "%s|%d", std::string(n, 'a').c_str(), 7);
    EXPECT_EQ(out, "<" + std::string(n, 'a') + "|7") << n;
  }
}

}  // namespace
