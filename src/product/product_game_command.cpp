// The "quor_" commands of the debug server. They run on the server's thread; everything they
// touch besides the atomics is read and written under the front-end mutex.
#include "product/product_game_command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/state_entry.h"
#include "platform/json_reader.h"
#include "product/front_end.h"
#include "product/online_room.h"
#include "product/player_name.h"
#include "product/us_cartridge.h"

namespace quor {

namespace {

// A missing member and one of another JSON kind both come back as empty text, the same as a member
// that is "".
std::string string_member(const tessel::JsonValue& doc, const char* key) {
  const tessel::JsonValue* v = doc.find(key);
  return v != nullptr && v->kind == tessel::JsonValue::kString ? v->text : std::string();
}

void take_player_name(FrontEnd& fe, const tessel::JsonValue& doc) {
  const std::string name = string_member(doc, "name");
  // sanitize_player_name turns empty text into "Player", so without this test a command that gives
  // no name would overwrite the one in the lobby. A name of spaces alone passes the test and does
  // become "Player".
  if (!name.empty()) copy_text(fe.lobby.player_name, sizeof fe.lobby.player_name, sanitize_player_name(name));
}

const char* flag(bool on) { return on ? "true" : "false"; }

const char* battle_mode(int32_t kind) {
  switch (kind) {
    case kEntryOnlineLobby: return "online";
    case kEntryTraining: return "training";
    case kEntryLocalVersus: return "local";
    default: return "none";
  }
}

// The bytes are lent for the call: the status and pixel replies are strings that die right after
// it, so append must copy what it keeps.
void reply(AppendReply append, void* sink, const std::string& text) { append(sink, text.data(), text.size()); }

}  // namespace

uint16_t command_port(const tessel::JsonValue& doc) {
  // Clamped in 64 bits before the cast narrows it: 70000 becomes 65535, where the cast alone would
  // give 4464, and 0 becomes 1.
  const int64_t port = doc.get_int("port", 7000);
  return static_cast<uint16_t>(std::clamp<int64_t>(port, 1, 65535));
}

uint32_t command_frames(const tessel::JsonValue& doc) {
  const int32_t frames = static_cast<int32_t>(doc.get_int("frames", 240));
  // Clamped while still signed, so -5 becomes 3 and not a huge unsigned count; 20000 becomes
  // 18000.
  return static_cast<uint32_t>(std::clamp<int32_t>(frames, 3, 18000));
}

// The caller holds the front-end mutex. "fighters" and "battle_input" are read from guest memory,
// while "cursor", "preview" and "raw" are the front end's own values, so the two sides can differ.
std::string quor_status_reply(FrontEnd& fe) {
  const LocalSelection& s = fe.selection;
  const JpCombatResult& r = fe.last_online_result;
  const OnlineRoom& room = online_room();
  char buffer[4096];
  std::snprintf(buffer, sizeof buffer,
                "{\"ok\":true,\"selector\":\"jp-orvane\",\"scripted_input\":%s,\"battle_mode\":\"%s\","
                "\"online_lobby\":%s,\"network_ready\":%s,\"active\":%s,\"state\":%u,\"substate\":%u,\"control\":%u,"
                "\"mode\":%u,\"link\":%u,\"cursor\":[%u,%u],\"fighters\":[%u,%u],\"preview\":[%u,%u],"
                "\"ready\":[%s,%s],\"raw\":[%u,%u],\"battle_input\":[%u,%u],\"hp\":[%u,%u],\"depth\":%u,"
                "\"online_invitation\":\"%s\",\"online_frames\":%u,\"online_crc\":%u,\"online_peer_crc\":%u,"
                "\"online_converged\":%s,\"online_rollbacks\":%u,\"online_desyncs\":%u}",
                flag(fe.scripted.load() != 0), battle_mode(fe.entry_kind), flag(fe.lobby.open != 0), flag(room.peer_connected()),
                flag(fe.active != 0), bus_read_u32(us::kStateWord), bus_read_u32(us::kSubstateWord),
                bus_read_u8(us::kControlByte), bus_read_u8(us::kModeByte), bus_read_u8(us::kLinkByte),
                static_cast<unsigned>(s.cursor1), static_cast<unsigned>(s.cursor2), bus_read_u8(us::kFighter1Byte),
                bus_read_u8(us::kFighter2Byte), static_cast<unsigned>(s.fighter1), static_cast<unsigned>(s.fighter2),
                flag(s.ready1 != 0), flag(s.ready2 != 0), static_cast<unsigned>(fe.inputs[0].current),
                static_cast<unsigned>(fe.inputs[1].current), bus_read_u32(us::kBattleInput1),
                bus_read_u32(us::kBattleInput2), bus_read_u16(us::kHitPoints1), bus_read_u16(us::kHitPoints2),
                runtime_call_return_depth(), fe.lobby.invite_link.c_str(), r.frames, r.local_end_crc, r.peer_end_crc,
                flag(r.converged != 0), r.rollbacks, r.desyncs);
  std::string out(buffer, std::min<size_t>(std::strlen(buffer), 4095));
  // The closing brace comes off so that the status and the player names join the same object; the
  // tail puts it back. Those texts go through append_json_string because a quote or backslash in
  // them would break the JSON.
  if (!out.empty() && out.back() == '}') out.pop_back();
  out += ",\"online_status\":";
  tessel::append_json_string(out, fe.lobby.status);
  out += ",\"players\":[";
  tessel::append_json_string(out, room.player1_name());
  out += ",";
  tessel::append_json_string(out, room.player2_name());
  out += "]}";
  return out;
}

// The pointer carries no length: the caller must supply all 38400 pixels. Each one becomes six hex
// digits, red first.
std::string selector_pixels_reply(const uint16_t* surface) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "{\"ok\":true,\"w\":240,\"h\":160,\"data\":\"";
  out.reserve(out.size() + 240 * 160 * 6 + 2);
  for (int i = 0; i < 240 * 160; ++i) {
    const uint16_t c = surface[i];
    // Red is in the low five bits and bit 15 is dropped. 0x7F45 splits into 5, 26 and 31, which
    // scale to 41, 213 and 255 and are written "29d5ff".
    const unsigned channels[3] = {c & 31u, (c >> 5) & 31u, (c >> 10) & 31u};
    for (unsigned ch : channels) {
      const unsigned v = ch * 255 / 31;
      out += kHex[v >> 4];
      out += kHex[v & 15];
    }
  }
  out += "\"}";
  return out;
}

int product_game_command(const char* line, AppendReply append, void* sink) {
  // Each return of 0 comes before anything is appended. Besides lines that are not product
  // commands, it covers an unknown "quor_" name and a host, join or qualification command sent
  // while the online lobby is not the active entry.
  if (line == nullptr) return 0;
  tessel::JsonValue doc;
  tessel::JsonReader reader(line, std::strlen(line));
  if (!reader.parse(doc) || doc.kind != tessel::JsonValue::kObject) return 0;
  const tessel::JsonValue* cmd = doc.find("cmd");
  if (cmd == nullptr || cmd->kind != tessel::JsonValue::kString) return 0;
  const std::string& name = cmd->text;
  if (name.rfind("quor_", 0) != 0) return 0;
  FrontEnd& fe = front_end();
  static const std::string kOk = "{\"ok\":true}";
  TESSEL_PROCESS_LIFETIME(kOk, "a constant, built on first use");

  if (name == "quor_online_host" || name == "quor_online_join" || name == "quor_online_qualification") {
    std::lock_guard<std::mutex> lock(fe.mutex);
    if (!fe.active || fe.entry_kind != kEntryOnlineLobby) return 0;
    if (name == "quor_online_host") {
      copy_text(fe.lobby.host_address, sizeof fe.lobby.host_address, string_member(doc, "address"));
      fe.lobby.host_port = command_port(doc);
      fe.lobby.request = kLobbyRequestHost;
    } else if (name == "quor_online_join") {
      copy_text(fe.lobby.join_input, sizeof fe.lobby.join_input, string_member(doc, "invite"));
      fe.lobby.request = kLobbyRequestJoin;
    } else {
      fe.qualification_frames = command_frames(doc);
    }
    // Stored under the same lock as the request, so whoever takes the mutex next finds both
    // together.
    take_player_name(fe, doc);
    reply(append, sink, kOk);
    return 1;
  }
  if (name == "quor_online_cancel") {
    std::lock_guard<std::mutex> lock(fe.mutex);
    fe.lobby.open = 0;
    fe.lobby.leave_requested = 1;
    reply(append, sink, kOk);
    return 1;
  }
  if (name == "quor_input") {
    // The masks go in before the switch, so a reader that sees scripted input turned on by this
    // command also finds its masks. In the other order it could use the old masks for a moment.
    fe.scripted_masks.exchange(command_scripted_masks(doc));
    fe.scripted.exchange(command_enabled(doc) ? 1 : 0);
    reply(append, sink, kOk);
    return 1;
  }
  if (name == "quor_selector_pixels") {
    std::vector<uint16_t> surface;
    {
      // The lock covers only the composing. The 230400 hex digits are written afterwards from the
      // local surface, so the overlay hook does not wait for them. Without loaded art the surface
      // is all zeros and the reply a black picture.
      std::lock_guard<std::mutex> lock(fe.mutex);
      compose_selector_surface(fe, surface);
    }
    reply(append, sink, selector_pixels_reply(surface.data()));
    return 1;
  }
  if (name == "quor_status") {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(fe.mutex);
      text = quor_status_reply(fe);
    }
    reply(append, sink, text);
    return 1;
  }
  return 0;
}

}  // namespace quor
