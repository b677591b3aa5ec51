// Inspection commands of the debug server: memory windows, picture, video
// registers, sound, runtime logs and the state digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json_reader.h"
#include "diagnostics/tcp_debug_server.h"

namespace tessel {

using DebugHandler = void (*)(const TcpDebugServerContext& context, const JsonValue& request,
                              std::string& reply);

// Copies len bytes at addr (an absolute address, or an offset below base) out of
// `data` without device side effects.
void debug_read_region(const TcpDebugServerContext& context, const JsonValue& request,
                       std::string& reply, const uint8_t* data, uint64_t size, uint32_t base);

void debug_cmd_read_oam(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_read_pal(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_read_vram(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_read_iwram(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_read_rom(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_read_ewram(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_read_io(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_matrix_state(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_m4a_dump(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_m4a_detect(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_ppu_state(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_presentation_screenshot(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_screenshot(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_audio_samples(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_audio_cap(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_audio_state(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_audio_trace(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_runtime_trace(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_cyc_anchor(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_irq_cap(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_mmio_cap(const TcpDebugServerContext&, const JsonValue&, std::string&);
void debug_cmd_state_hash(const TcpDebugServerContext&, const JsonValue&, std::string&);

// The state_hash digests: FNV-1a 64 of IWRAM, EWRAM, VRAM, palette and OAM,
// and of those five plus the cycle counter as little-endian u64s.
struct DebugStateHash {
  uint64_t iwram, ewram, vram, pal, oam, combined;
};
DebugStateHash debug_state_hash(const gba::GbaBus& bus, uint64_t cycles);

}  // namespace tessel
