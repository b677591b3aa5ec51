// The debug server's command dispatcher, argument readers and reply helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_reader.h"
#include "diagnostics/tcp_debug_server.h"

namespace tessel {

// Turns one request line into one reply (without the line feed). The session's
// game_command sees the raw line first; otherwise the line must be a JSON
// object whose "cmd" member names a built-in command (the bare line ping is
// accepted too). Sets quit only for "quit". Never throws.
void tcp_debug_server_handle_line(const TcpDebugServerContext& context, const std::string& line,
                                  std::string& reply, bool& quit);

// An unsigned integer member: a whole non-negative JSON number below 2^53, or
// a string read as decimal or 0x-prefixed hex up to the first other character,
// spaces and quotes before it skipped. A minus sign or no digit is missing; a
// fraction ("1.5", 1.5), a value above 64 bits or a JSON number too large to
// be exact is refused (the dispatcher answers with an error).
enum class DebugIntArg { missing, ok, fractional, out_of_range, inexact };
DebugIntArg debug_int_arg(const JsonValue& request, std::string_view key, uint64_t& value);
// True only for DebugIntArg::ok.
bool debug_arg_int(const JsonValue& request, std::string_view key, uint64_t& value);
// A string member, empty allowed.
bool debug_arg_string(const JsonValue& request, std::string_view key, std::string& value);

// reply = {"ok":false,"error":<message as a JSON string>}
void debug_reply_error(std::string& reply, std::string_view message);

// Appends the bytes as a quoted string of two lowercase hex digits each.
void append_hex_bytes(std::string& reply, const uint8_t* bytes, size_t count);

// A file name a client may use: one plain name, without a separator, NUL,
// "." or "..". False with the reason in error.
bool debug_file_name_ok(const std::string& name, std::string& error);

// The frame number of replies: *sync_frames, else the video unit's frame counter, else 0.
uint64_t debug_frame_number(const TcpDebugServerContext& context);

}  // namespace tessel
