/*
 * Answers one text line of the debug protocol with one JSON reply. A line goes first to the game's
 * own command hook, then through the JSON parser to a table that pairs each name with a handler
 * and its needs. Integer arguments are checked before a handler runs, and handlers flagged for the
 * machine run inside the session's access callback. Handlers share no state of their own: they
 * work through the context's pointers and callbacks, and report failure by replacing the reply
 * with an error object. Exceptions end at the entry point and become error replies as well.
 */
#include "diagnostics/debug_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>

#include "base/state_entry.h"
#include "diagnostics/debug_format.h"
#include "diagnostics/debug_inspect.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "runtime/runtime.h"

namespace tessel {

namespace {

// A null pointer reads as 0, so a counter the session does not supply is reported as zero. The
// relaxed load gives one whole value but no order between counters, so the numbers in one reply
// need not belong to the same instant.
template <typename T>
T load_counter(const T* p) {
  return p ? __atomic_load_n(p, __ATOMIC_RELAXED) : T{0};
}

// The -1 for a character that is no hexadecimal digit doubles as the validity test in
// cmd_write_mem and debug_int_arg.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs work where the session allows machine access; false after writing the
// error reply.
bool with_machine(const TcpDebugServerContext& context, std::string& reply,
                  const std::function<void()>& work) {
  // Without an access callback the work runs directly on the calling thread.
  if (!context.machine_access) {
    work();
    return true;
  }
  std::string error;
  // The work passed in captures the caller's locals by reference, so it must have finished by the
  // time machine_access returns.
  if (context.machine_access(work, error)) return true;
  debug_reply_error(reply, error.empty() ? "machine unavailable" : error);
  return false;
}

// ---- control commands ----

void cmd_ping(const TcpDebugServerContext&, const JsonValue&, std::string& reply) {
  reply = "{\"ok\":true,\"who\":\"tessel_native\"}";
}

// Sets the keys if asked, then steps up to n frames and stops early when the step callback returns
// false. "ok" is true only if all n ran; n = 0 steps nothing and succeeds. The table gives this
// command no flags, so it checks the bus itself and enters machine access for the key write alone,
// leaving the stepping outside it.
void cmd_run_frames(const TcpDebugServerContext& context, const JsonValue& request,
                    std::string& reply) {
  if (!context.step) return debug_reply_error(reply, "step callback not wired");
  uint64_t n = 0;
  if (!debug_arg_int(request, "n", n)) return debug_reply_error(reply, "missing n");
  if (n > 1000000) return debug_reply_error(reply, "n too large");
  uint64_t keyinput = 0;
  // The argument is optional: without it the keys stay as they are, and no bus is needed.
  if (debug_arg_int(request, "keyinput", keyinput)) {
    if (!context.bus) return debug_reply_error(reply, "bus unavailable");
    gba::GbaBus* bus = context.bus;
    // The GBA has ten buttons, so only the low 10 bits are kept: 0xFFFF becomes 0x3FF.
    if (!with_machine(context, reply, [&] { bus->io.set_keys(static_cast<uint16_t>(keyinput & 0x3FF)); }))
      return;
  }
  uint64_t frames = 0;
  while (frames < n && context.step()) ++frames;
  append_format(reply, "{\"ok\":%s,\"frames\":%llu,\"frame\":%llu}", frames == n ? "true" : "false",
                static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(debug_frame_number(context)));
}

void cmd_frame(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  append_format(reply, "{\"ok\":true,\"%s\":%llu}", "frame",
                static_cast<unsigned long long>(debug_frame_number(context)));
}

// Runs one instruction through the callback and reports the registers after it. A missing cpu
// gives pc 0 and leaves the register fields out.
void cmd_step_inst(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  if (!context.step_inst) return debug_reply_error(reply, "step_inst callback not wired");
  std::string error;
  bool ok = context.step_inst(error);
  // A failure without a text is not turned into an error object: it falls through to the full
  // reply with "ok" false, so the client still sees where the cpu stands.
  if (!ok && !error.empty()) return debug_reply_error(reply, error);
  const CpuState* cpu = context.cpu;
  append_format(reply, "{\"ok\":%s,\"pc\":%u,\"frame\":%llu,\"cycles\":%u,\"cycles_elapsed\":%llu",
                ok ? "true" : "false", cpu ? cpu->R[15] : 0u,
                static_cast<unsigned long long>(debug_frame_number(context)),
                load_counter(context.last_step_cycles),
                static_cast<unsigned long long>(load_counter(context.cycles_elapsed)));
  if (cpu) {
    // R15 is left out because the reply already carries it as "pc".
    for (int r = 0; r < 15; ++r) append_format(reply, ",\"r%d\":%u", r, cpu->R[r]);
    append_format(reply, ",\"cpsr\":%u", cpu->cpsr);
  }
  reply += "}";
}

void cmd_step(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  if (!context.step) return debug_reply_error(reply, "step callback not wired");
  bool ok = context.step();
  append_format(reply, "{\"ok\":%s,\"frame\":%llu}", ok ? "true" : "false",
                static_cast<unsigned long long>(debug_frame_number(context)));
}

void cmd_continue(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  if (context.continue_run) context.continue_run();
  reply = "{\"ok\":true,\"run\":\"running\"}";
}

// The session's own status is preferred, read after the pause call; the fixed "paused" text serves
// only when there is no status callback.
void cmd_pause(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  if (context.pause) context.pause();
  reply = context.run_status ? context.run_status() : "{\"ok\":true,\"run\":\"paused\"}";
}

void cmd_run_status(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  if (!context.run_status) return debug_reply_error(reply, "no run_status");
  reply = context.run_status();
}

// Checks the whole request before the first store, so a refused write leaves memory unchanged. An
// accepted write lies entirely within one region.
void cmd_write_mem(const TcpDebugServerContext& context, const JsonValue& request,
                   std::string& reply) {
  uint64_t addr = 0;
  std::string hex;
  if (!debug_arg_int(request, "addr", addr) || !debug_arg_string(request, "hex", hex) ||
      hex.empty() || hex.size() % 2 != 0)
    return debug_reply_error(reply, "missing addr/hex");
  // Testing every digit here lets the store loop below combine hex_value results without meeting a
  // -1.
  for (char c : hex) {
    if (hex_value(c) < 0) return debug_reply_error(reply, "missing addr/hex");
  }
  const uint64_t count = hex.size() / 2;
  // The dereference relies on kNeedsBus in the command table, which makes dispatch refuse the
  // command when there is no bus.
  gba::GbaBus& bus = *context.bus;
  // Each region is matched at its base address only, so an address in a higher mirror fits none of
  // them and is refused.
  const struct {
    uint64_t base;
    uint64_t size;
    uint8_t* data;
  } regions[] = {{0x02000000, gba::GbaBus::kEwramSize, bus.ewram},
                 {0x03000000, gba::GbaBus::kIwramSize, bus.iwram},
                 {0x05000000, gba::GbaBus::kPaletteSize, bus.palette},
                 {0x06000000, gba::GbaBus::kVramSize, bus.vram},
                 {0x07000000, gba::GbaBus::kOamSize, bus.oam}};
  for (const auto& region : regions) {
    if (addr < region.base || addr - region.base >= region.size) continue;
    const uint64_t offset = addr - region.base;
    // Comparing with the space left avoids a sum that could wrap. With 2 bytes left and a count of
    // 4, nothing is written; the regions do not overlap, so the search can stop and fall to the
    // error.
    if (count > region.size - offset) break;
    for (uint64_t i = 0; i < count; ++i) {
      // The first digit of a pair is the high nibble: "1fA0" stores 0x1F, then 0xA0.
      region.data[offset + i] =
          static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    }
    append_format(reply, "{\"ok\":true,\"addr\":%llu,\"len\":%zu}",
                  static_cast<unsigned long long>(addr), static_cast<size_t>(count));
    return;
  }
  debug_reply_error(reply, "address range is not RAM/palette/VRAM/OAM");
}

void cmd_set_keyinput(const TcpDebugServerContext& context, const JsonValue& request,
                      std::string& reply) {
  uint64_t value = 0;
  if (!debug_arg_int(request, "value", value)) return debug_reply_error(reply, "missing value");
  // Same 10-bit mask as in run_frames. The bus needs no check here because the table entry carries
  // kNeedsBus.
  context.bus->io.set_keys(static_cast<uint16_t>(value & 0x3FF));
  reply = "{\"ok\":true}";
}

void cmd_set_break_pc(const TcpDebugServerContext&, const JsonValue& request, std::string& reply) {
  uint64_t value = 0;
  if (!debug_arg_int(request, "value", value)) return debug_reply_error(reply, "missing value");
  // This command runs outside machine access, hence the atomic store. Relaxed order is enough for
  // a lone value with no other data published beside it.
  __atomic_store_n(&g_runtime_break_pc, static_cast<uint32_t>(value), __ATOMIC_RELAXED);
  reply = "{\"ok\":true}";
}

// Code and data symbols are looked up independently, so an address may have both, either or
// neither. A missing one is written as null with offset 0, and the reply still says "ok".
void cmd_symbol(const TcpDebugServerContext&, const JsonValue& request, std::string& reply) {
  uint64_t addr = 0;
  if (!debug_arg_int(request, "addr", addr)) return debug_reply_error(reply, "missing addr");
  unsigned offset = 0;
  unsigned data_offset = 0;
  const char* name = runtime_code_symbol_at(static_cast<uint32_t>(addr), &offset);
  const char* data_name = runtime_data_symbol_at(static_cast<uint32_t>(addr), &data_offset);
  append_format(reply, "{\"ok\":true,\"addr\":%llu,\"name\":", static_cast<unsigned long long>(addr));
  if (name) {
    append_json_string(reply, name);
    append_format(reply, ",\"offset\":%u", offset);
  } else {
    reply += "null,\"offset\":0";
  }
  reply += ",\"data_name\":";
  if (data_name) {
    append_json_string(reply, data_name);
    append_format(reply, ",\"data_offset\":%u", data_offset);
  } else {
    reply += "null,\"data_offset\":0";
  }
  reply += "}";
}

void cmd_registers(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  // The table entry asks for machine access but not for a bus, so the cpu pointer is checked here.
  if (!context.cpu) return debug_reply_error(reply, "cpu unavailable");
  reply = "{\"ok\":true";
  for (int r = 0; r < 16; ++r) append_format(reply, ",\"r%d\":%u", r, context.cpu->R[r]);
  append_format(reply, ",\"cpsr\":%u}", context.cpu->cpsr);
}

// Reads nothing but counters, each through an atomic load, so the table lets it run without
// machine access.
void cmd_counters(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  append_format(reply,
                "{\"ok\":true,\"steps\":%llu,\"irq_entries\":%llu,\"swi_entries\":%llu,"
                "\"halt_steps\":%llu,\"vblank_irqs_raised\":%llu,\"cycles_elapsed\":%llu,"
                "\"last_step_cycles\":%u,\"sync_frames\":%llu}",
                static_cast<unsigned long long>(load_counter(context.steps)),
                static_cast<unsigned long long>(load_counter(context.irq_entries)),
                static_cast<unsigned long long>(load_counter(context.swi_entries)),
                static_cast<unsigned long long>(load_counter(context.halt_steps)),
                static_cast<unsigned long long>(load_counter(context.vblank_irqs_raised)),
                static_cast<unsigned long long>(load_counter(context.cycles_elapsed)),
                load_counter(context.last_step_cycles),
                static_cast<unsigned long long>(load_counter(context.sync_frames)));
}

void cmd_misses(const TcpDebugServerContext& context, const JsonValue&, std::string& reply) {
  if (!context.misses) return debug_reply_error(reply, "misses_query callback not wired");
  reply = context.misses();
}

// The path argument: a plain file name, resolved and checked by the session
// for this use; false after the error reply.
bool state_file_path(const TcpDebugServerContext& context, const JsonValue& request, DebugFileUse use,
                     std::string& reply, std::string& name, std::string& resolved) {
  if (!debug_arg_string(request, "path", name) || name.empty()) {
    debug_reply_error(reply, "missing path");
    return false;
  }
  std::string error;
  if (!debug_file_name_ok(name, error)) {
    debug_reply_error(reply, error);
    return false;
  }
  if (!context.state_file) {
    debug_reply_error(reply, "no state folder for client files");
    return false;
  }
  if (!context.state_file(name, use, resolved, error)) {
    debug_reply_error(reply, error.empty() ? "cannot use " + name : error);
    return false;
  }
  return true;
}

void cmd_savestate_save(const TcpDebugServerContext& context, const JsonValue& request,
                        std::string& reply) {
  if (!context.savestate_save) return debug_reply_error(reply, "savestate_save callback not wired");
  std::string path, resolved, error;
  if (!state_file_path(context, request, DebugFileUse::save_state, reply, path, resolved)) return;
  if (!context.savestate_save(resolved, error))
    return debug_reply_error(reply, error.empty() ? "savestate_save failed" : error);
  reply = "{\"ok\":true,\"saved\":";
  // Replies with the client's own file name; the resolved path is not disclosed.
  append_json_string(reply, path);
  reply += "}";
}

void cmd_fp_save(const TcpDebugServerContext& context, const JsonValue& request,
                 std::string& reply) {
  if (!context.fp_save)
    return debug_reply_error(reply, "fp_save callback not wired (insn fingerprinting unavailable)");
  std::string path, resolved;
  if (!state_file_path(context, request, DebugFileUse::save_fingerprints, reply, path, resolved)) return;
  append_format(reply, "{\"ok\":true,\"count\":%u}", context.fp_save(resolved));
}

void cmd_savestate_load(const TcpDebugServerContext& context, const JsonValue& request,
                        std::string& reply) {
  if (!context.savestate_load) return debug_reply_error(reply, "savestate_load callback not wired");
  std::string path, resolved, error;
  if (!state_file_path(context, request, DebugFileUse::load_state, reply, path, resolved)) return;
  if (!context.savestate_load(resolved, error))
    return debug_reply_error(reply, error.empty() ? "savestate_load failed" : error);
  // Read after the load, so pc and frame describe the restored state.
  append_format(reply, "{\"ok\":true,\"pc\":%u,\"frame\":%llu}", context.cpu ? context.cpu->R[15] : 0u,
                static_cast<unsigned long long>(debug_frame_number(context)));
}

// Only writes the farewell. Dispatch recognises this handler by its address and raises the quit
// flag once it has returned.
void cmd_quit(const TcpDebugServerContext&, const JsonValue&, std::string& reply) {
  reply = "{\"ok\":true,\"bye\":true}";
}

// Bits that dispatch tests separately, the bus first, so a command needing both is refused before
// machine access is requested.
enum : uint8_t {
  kNeedsBus = 1,  // "bus unavailable" without a machine
  kMachine = 2,   // touches the machine directly: runs under machine_access
};

struct DebugCommand {
  std::string_view name;
  DebugHandler handler;
  uint8_t flags;
};

// Names match exactly, case included, and two handlers have an alias: step_to_vblank for step and
// resume for continue. A handler that uses context.bus unchecked must have kNeedsBus, and one that
// touches the machine directly must have kMachine. Entries with 0 check for themselves what they
// need.
constexpr DebugCommand kCommands[] = {
    {"ping", cmd_ping, 0},
    {"run_frames", cmd_run_frames, 0},
    {"frame", cmd_frame, 0},
    {"step_inst", cmd_step_inst, 0},
    {"step", cmd_step, 0},
    {"step_to_vblank", cmd_step, 0},
    {"continue", cmd_continue, 0},
    {"resume", cmd_continue, 0},
    {"pause", cmd_pause, 0},
    {"run_status", cmd_run_status, 0},
    {"read_oam", debug_cmd_read_oam, kNeedsBus | kMachine},
    {"read_pal", debug_cmd_read_pal, kNeedsBus | kMachine},
    {"read_vram", debug_cmd_read_vram, kNeedsBus | kMachine},
    {"read_iwram", debug_cmd_read_iwram, kNeedsBus | kMachine},
    {"read_rom", debug_cmd_read_rom, kNeedsBus | kMachine},
    {"write_mem", cmd_write_mem, kNeedsBus | kMachine},
    {"read_ewram", debug_cmd_read_ewram, kNeedsBus | kMachine},
    {"read_io", debug_cmd_read_io, kNeedsBus | kMachine},
    {"matrix_state", debug_cmd_matrix_state, kNeedsBus | kMachine},
    {"m4a_dump", debug_cmd_m4a_dump, kNeedsBus | kMachine},
    {"m4a_detect", debug_cmd_m4a_detect, kNeedsBus | kMachine},
    {"set_keyinput", cmd_set_keyinput, kNeedsBus | kMachine},
    {"set_break_pc", cmd_set_break_pc, 0},
    {"symbol", cmd_symbol, 0},
    {"ppu_state", debug_cmd_ppu_state, kMachine},
    {"presentation_screenshot", debug_cmd_presentation_screenshot, kMachine},
    {"screenshot", debug_cmd_screenshot, kMachine},
    {"audio_samples", debug_cmd_audio_samples, kNeedsBus | kMachine},
    {"audio_cap", debug_cmd_audio_cap, kNeedsBus | kMachine},
    {"audio_state", debug_cmd_audio_state, kNeedsBus | kMachine},
    {"audio_trace", debug_cmd_audio_trace, kNeedsBus | kMachine},
    {"runtime_trace", debug_cmd_runtime_trace, kMachine},
    {"cyc_anchor", debug_cmd_cyc_anchor, kMachine},
    {"irq_cap", debug_cmd_irq_cap, kMachine},
    {"mmio_cap", debug_cmd_mmio_cap, kMachine},
    {"state_hash", debug_cmd_state_hash, kNeedsBus | kMachine},
    {"registers", cmd_registers, kMachine},
    {"counters", cmd_counters, 0},
    {"misses", cmd_misses, 0},
    {"savestate_save", cmd_savestate_save, 0},
    {"fp_save", cmd_fp_save, 0},
    {"savestate_load", cmd_savestate_load, 0},
    {"quit", cmd_quit, 0},
};

const DebugCommand* find_command(std::string_view name) {
  for (const DebugCommand& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Every integer argument a built-in command reads. A value that would wrap or
// lose its fraction is refused before any command runs.
constexpr std::string_view kIntegerArguments[] = {"n",   "keyinput", "addr",  "len", "value", "max",
                                                  "count", "samples", "start", "pc",  "hits"};

// Tests all the listed keys whatever the command, so {"cmd":"ping","n":1.5} is refused with "n
// must be a whole number". A missing key passes, since only the handler knows whether it needs it.
bool integer_arguments_valid(const JsonValue& request, std::string& reply) {
  for (std::string_view key : kIntegerArguments) {
    uint64_t value = 0;
    const char* why = nullptr;
    switch (debug_int_arg(request, key, value)) {
      case DebugIntArg::missing:
      // This continue belongs to the for loop: the key is fine and the next one follows. The other
      // cases break out of the switch to the error reply.
      case DebugIntArg::ok: continue;
      case DebugIntArg::fractional: why = " must be a whole number"; break;
      case DebugIntArg::out_of_range: why = " is out of range (64 bits at most)"; break;
      case DebugIntArg::inexact: why = " is too large for a JSON number (send it as a string)"; break;
    }
    debug_reply_error(reply, std::string(key) + why);
    return false;
  }
  return true;
}

void dispatch(const TcpDebugServerContext& context, const std::string& line, std::string& reply,
              bool& quit) {
  // The game's hook sees the raw line before any parsing, so it can define new commands or take
  // over a built-in name. When it declines, whatever it left in the reply is dropped.
  if (context.game_command && context.game_command(line, reply)) return;
  reply.clear();
  static const JsonValue kNoArguments;
  TESSEL_PROCESS_LIFETIME(kNoArguments, "a constant, built on first use");
  // The bare word is not a JSON object, so it is answered before the parser; {"cmd":"ping"} takes
  // the table route.
  if (line == "ping") return cmd_ping(context, kNoArguments, reply);

  JsonValue request;
  JsonReader reader(line);
  const JsonValue* name = nullptr;
  if (reader.parse(request)) name = request.find("cmd");
  // A line that does not parse, a missing or non-string "cmd" and an unlisted name all end in the
  // same "unknown command".
  const DebugCommand* command =
      name && name->kind == JsonValue::kString ? find_command(name->text) : nullptr;
  if (!command) return debug_reply_error(reply, "unknown command");
  if (!integer_arguments_valid(request, reply)) return;
  if ((command->flags & kNeedsBus) && !context.bus) return debug_reply_error(reply, "bus unavailable");
  if (command->flags & kMachine) {
    // The handler fills its own string, so an error written by with_machine never mixes with
    // partial output. If access reports success but the string is still empty, as when the work
    // was not run, the client gets an error, not an empty reply.
    std::string result;
    if (!with_machine(context, reply, [&] { command->handler(context, request, result); })) return;
    if (result.empty()) return debug_reply_error(reply, "machine unavailable");
    reply = std::move(result);
  } else {
    command->handler(context, request, reply);
  }
  // Reached only when the handler was run and returned; the early exits above leave quit false.
  quit = command->handler == cmd_quit;
}

}  // namespace

// Reply and quit are reset first, so nothing carries over from an earlier line. An exception
// replaces any partial reply with an error object and clears quit, so a failed line never asks to
// quit.
void tcp_debug_server_handle_line(const TcpDebugServerContext& context, const std::string& line,
                                  std::string& reply, bool& quit) {
  reply.clear();
  quit = false;
  try {
    dispatch(context, line, reply, quit);
  } catch (const std::exception& e) {
    quit = false;
    debug_reply_error(reply, e.what());
  } catch (...) {
    quit = false;
    debug_reply_error(reply, "internal error");
  }
}

// Accepts a JSON number or a string holding decimal or 0x digits; the string form is the way to
// send values of 2^53 and above. The output is written only when the result is ok, so callers keep
// their default otherwise.
DebugIntArg debug_int_arg(const JsonValue& request, std::string_view key, uint64_t& value) {
  const JsonValue* member = request.find(key);
  if (!member) return DebugIntArg::missing;
  if (member->kind == JsonValue::kNumber) {
    const double d = member->number;
    // Written as a negation so that NaN is caught along with negative numbers; both count as
    // missing.
    if (!(d >= 0.0)) return DebugIntArg::missing;
    if (d != std::trunc(d)) return DebugIntArg::fractional;
    // A double holds every whole number only up to 2^53.
    if (d >= 9007199254740992.0) return DebugIntArg::inexact;
    // Here d is whole and below 2^53, so the cast is exact. 2^53 itself is refused because 2^53 +
    // 1 rounds to the same double; infinity stops at that test too.
    value = static_cast<uint64_t>(d);
    return DebugIntArg::ok;
  }
  if (member->kind != JsonValue::kString) return DebugIntArg::missing;
  const std::string& text = member->text;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '"')) ++i;
  unsigned base = 10;
  // The prefix test needs two characters, so a lone "0" stays decimal. "0x" with nothing after it
  // has no digits and counts as missing.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Gives -1 past the end of the text and for digits outside the base, so 'a' ends a decimal
  // number but continues a hexadecimal one.
  auto digit = [&](size_t at) {
    const int d = at < text.size() ? hex_value(text[at]) : -1;
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
  };
  uint64_t accumulated = 0;
  size_t digits = 0;
  for (; digit(i) >= 0; ++i, ++digits) {
    const unsigned d = static_cast<unsigned>(digit(i));
    // Tested before multiplying, since the product itself could wrap. For 18446744073709551615 the
    // last step compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal, and
    // passes; with a final 6 the limit is one lower and the value is refused.
    if (accumulated > (UINT64_MAX - d) / base) return DebugIntArg::out_of_range;
    accumulated = accumulated * base + d;
  }
  if (digits == 0) return DebugIntArg::missing;
  // A point followed by a digit is fractional even when that digit is zero: the string "1.0" is
  // refused, while the JSON number 1.0 is accepted.
  if (i < text.size() && text[i] == '.' && digit(i + 1) >= 0) return DebugIntArg::fractional;
  value = accumulated;
  return DebugIntArg::ok;
}

// Folds every failure into false. For the keys in kIntegerArguments dispatch has already reported
// malformed values, so in a built-in handler false means the argument is missing.
bool debug_arg_int(const JsonValue& request, std::string_view key, uint64_t& value) {
  return debug_int_arg(request, key, value) == DebugIntArg::ok;
}

// An empty string counts as present, so callers that need text test for it themselves. On false
// the output is left as it was.
bool debug_arg_string(const JsonValue& request, std::string_view key, std::string& value) {
  const JsonValue* member = request.find(key);
  if (!member || member->kind != JsonValue::kString) return false;
  value = member->text;
  return true;
}

// Assigns rather than appends, so a half-built reply is discarded. The message must not be a view
// into reply, which is overwritten before the message is read.
void debug_reply_error(std::string& reply, std::string_view message) {
  reply = "{\"ok\":false,\"error\":";
  append_json_string(reply, message);
  reply += "}";
}

// Appends a quoted JSON string to what reply already holds: bytes 0x0F, 0xA0 add "0fa0" with its
// quotes, and a count of 0 adds an empty pair. The reserve covers two digits per byte plus both
// quotes.
void append_hex_bytes(std::string& reply, const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  reply.reserve(reply.size() + count * 2 + 2);
  reply.push_back('"');
  for (size_t i = 0; i < count; ++i) {
    reply.push_back(kDigits[bytes[i] >> 4]);
    reply.push_back(kDigits[bytes[i] & 15]);
  }
  reply.push_back('"');
}

bool debug_file_name_ok(const std::string& name, std::string& error) {
  // The explicit length 3 keeps the NUL in the set of refused characters; a plain literal would
  // end before it. With separators and the two dot names refused, a name cannot lead into another
  // folder.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  if (!plain) error = "path must be a plain file name: client files live in the state folder";
  return plain;
}

// The session's frame counter takes precedence whenever it is supplied, even while it reads 0; the
// PPU's own count is the fallback, and 0 stands for neither.
uint64_t debug_frame_number(const TcpDebugServerContext& context) {
  if (context.sync_frames) return load_counter(context.sync_frames);
  if (context.ppu) return context.ppu->frame_counter();
  return 0;
}

}  // namespace tessel
