/*
 * Answers two JSON commands for the running match, one that scripts both players' keys and one
 * that reports the driver's flags beside values read from guest memory. setup_jp_combat installs
 * jp_game_command as the session's command hook; it parses the line and picks a handler by the
 * "cmd" text. New keys go into the shared driver state, where the input hook finds them on its
 * next call.
 */
#include "quorduel/jp_game_command.h"

#include <cstdio>
#include <cstring>

#include "platform/json_reader.h"
#include "product/command_args.h"
#include "product/jp_cartridge.h"
#include "quorduel/jp_combat_driver.h"
#include "runtime/runtime_abi.h"

namespace quor {

namespace {

const char* flag(bool on) { return on ? "true" : "false"; }

void reply_text(tessel::AppendFn append, void* sink, const char* text, size_t length) { append(sink, text, length); }

void quor_input(const tessel::JsonValue& doc, tessel::AppendFn append, void* sink) {
  JpDriverState& d = jp_driver();
  // Masks before the flag, as in set_scripted_inputs, but scripted_pair stays as it is, so a local
  // match still ends with its fight.
  d.scripted_masks.exchange(command_scripted_masks(doc));
  d.scripted.exchange(command_enabled(doc) ? 1 : 0);
  static const char ok[] = "{\"ok\":true}";
  reply_text(append, sink, ok, sizeof ok - 1);
}

void quor_status(tessel::AppendFn append, void* sink) {
  const JpDriverState& d = jp_driver();
  char buf[1024];
  // Fighter bytes are cut to their low five bits, so 0x99 shows as 25.
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"ok\":true,\"engine\":\"jp\",\"scripted_input\":%s,\"training\":%s,\"started\":%s,\"ended\":%s,"
      "\"state\":%u,\"substate\":%u,\"round\":%u,\"fighters\":[%u,%u],\"raw\":[%u,%u],\"battle_input\":[%u,%u],"
      "\"hp\":[%u,%u],\"depth\":%u}",
      flag(d.scripted.load() != 0), flag(d.request.training == 1), flag(d.started != 0), flag(d.ended != 0),
      bus_read_u32(jp::kFightState), bus_read_u32(jp::kSubstate), bus_read_u8(jp::kRound),
      bus_read_u8(jp::kFighter1Byte) & 0x1Fu, bus_read_u8(jp::kFighter2Byte) & 0x1Fu, unsigned{d.inputs[0]},
      unsigned{d.inputs[1]}, bus_read_u16(jp::kBattleInput1), bus_read_u16(jp::kBattleInput2), bus_read_u16(jp::kHp1),
      bus_read_u16(jp::kHp2), runtime_call_return_depth());
  reply_text(append, sink, buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Returns 1 once a handler has replied, and 0 with nothing appended for a null line, bad JSON, a
// value that is no object, or a missing or unknown command.
int jp_game_command(const char* line, tessel::AppendFn append, void* sink) {
  if (line == nullptr) return 0;
  tessel::JsonValue doc;
  tessel::JsonReader reader(line, std::strlen(line));
  if (!reader.parse(doc) || doc.kind != tessel::JsonValue::kObject) return 0;
  const tessel::JsonValue* cmd = doc.find("cmd");
  if (cmd == nullptr || cmd->kind != tessel::JsonValue::kString) return 0;
  if (cmd->text == "quor_input") {
    quor_input(doc, append, sink);
    return 1;
  }
  if (cmd->text == "quor_status") {
    quor_status(append, sink);
    return 1;
  }
  return 0;
}

}  // namespace quor
