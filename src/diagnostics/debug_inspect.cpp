/*
 * Answers inspection requests by reading the emulated machine and writing one JSON object into the
 * reply string. A handler reads its integer arguments, clamps or bounds-checks them, copies the
 * data out and appends fields by way of append_format and the hex helpers. Several handlers append
 * without clearing, so reply must arrive empty. Apart from the picture and ppu_state handlers,
 * those that use the bus dereference it unchecked, so the caller must supply one. History and log
 * commands return a window of records together with totals that tell the client where the window
 * lies.
 */
#include "diagnostics/debug_inspect.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/byte_codec.h"
#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_format.h"
#include "machine/gba_bus.h"
#include "machine/gba_hires_renderer.h"
#include "machine/gba_io.h"
#include "machine/gba_ppu.h"
#include "machine/mp2k_driver.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"

namespace tessel {

namespace {

using ull = unsigned long long;

// The first of the given integer members that is present, else fallback; at most limit.
uint64_t count_arg(const JsonValue& request, std::initializer_list<std::string_view> keys,
                   uint64_t fallback, uint64_t limit) {
  // The fallback survives a failed read as long as debug_arg_int leaves value alone when it
  // returns false. A key that is present but unreadable is passed over like a missing one, and the
  // next key is tried. With a limit of 16384, a request for 20000 gives 16384, so callers can size
  // buffers from the result.
  uint64_t value = fallback;
  for (std::string_view key : keys) {
    if (debug_arg_int(request, key, value)) break;
  }
  return std::min(value, limit);
}

// Writes the comma first, so the object must already hold a member when this is called.
void append_json_u64_field(std::string& reply, const char* key, uint64_t value) {
  append_format(reply, ",\"%s\":%llu", key, static_cast<ull>(value));
}

// Packs the samples low byte first whatever the host's byte order, then sends them as one quoted
// hex string. A value of -2 is 0xFFFE and comes out as feff. A count of zero gives an empty
// string.
void append_le16_hex(std::string& reply, const int16_t* values, size_t count) {
  std::vector<uint8_t> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) base::store_le16(bytes.data() + 2 * i, static_cast<uint16_t>(values[i]));
  append_hex_bytes(reply, bytes.data(), bytes.size());
}

// Picks one field out of each record through the member pointer, turning an array of records into
// one hex column per channel. Index i in each column belongs to the same record, so a client can
// line the columns up.
void append_history_column(std::string& reply, const char* name, const gba::HistoryEntry* records,
                           size_t count, int16_t gba::HistoryEntry::*member) {
  std::vector<int16_t> column(count);
  for (size_t i = 0; i < count; ++i) column[i] = records[i].*member;
  append_format(reply, ",\"%s\":", name);
  append_le16_hex(reply, column.data(), column.size());
}

// The 16 sample slots are written in array order however few are occupied; read, write and count
// travel with them so the client can work out the rest.
void append_fifo_json(std::string& reply, const char* name, const gba::FifoState& fifo) {
  append_format(reply,
                ",\"%s\":{\"write\":%u,\"read\":%u,\"count\":%u,\"shift_word\":%u,"
                "\"bytes_remaining\":%u,\"samples\":[",
                name, fifo.write, fifo.read, fifo.count, fifo.shift_word, fifo.bytes_remaining);
  for (int i = 0; i < 16; ++i) append_format(reply, "%s%d", i ? "," : "", fifo.samples[i]);
  reply += "]}";
}

// Sample rate in Hz from the 16777216 Hz system clock: 512 cycles per sample gives 32768. Zero
// cycles per sample gives 0 instead of dividing by zero.
uint32_t apu_rate(const gba::GbaApu& apu) {
  return apu.cycles_per_sample ? 16777216u / apu.cycles_per_sample : 0u;
}

// The byte is mixed in before the multiply, which is what makes this the 1a variant, and the
// product wraps modulo 2^64 by design. Passing an earlier result as hash continues a digest over a
// further block.
uint64_t fnv1a(const uint8_t* data, size_t size, uint64_t hash = 14695981039346656037ull) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// Picture of the view: the last completed frame, else one composed now.
const uint8_t* current_picture(gba::GbaBus& bus, const gba::GbaPpu& ppu,
                               std::vector<uint8_t>& scratch) {
  // The result is borrowed, either from the PPU or from scratch, so scratch must outlive its use
  // and the caller must not free it.
  if (ppu.frame_ready()) return ppu.front_surface();
  // Three bytes per pixel; a 240 by 160 view takes 115200. Widening to size_t first keeps the
  // product from being computed in 32 bits.
  scratch.assign(size_t{ppu.view_width()} * ppu.view_height() * 3, 0);
  // Offset 0 is DISPCNT, the display control register. This composes the picture from the
  // registers and video memory as they stand now, so it can show a state between two frames.
  ppu.render_frame(scratch.data(), bus.io.read_u16(0), bus.io.regs, bus.vram, bus.oam, bus.palette);
  return scratch.data();
}

// Shared body of both screenshot commands. With presentation set, it prefers the high-resolution
// picture and adds renderer statistics; otherwise it sends the plain view.
void screenshot(const TcpDebugServerContext& context, std::string& reply, bool presentation) {
  if (!context.bus || !context.ppu) return debug_reply_error(reply, "ppu unavailable");
  const gba::GbaPpu& ppu = *context.ppu;
  uint32_t w = ppu.view_width();
  uint32_t h = ppu.view_height();
  std::vector<uint8_t> scratch;
  const uint8_t* picture = current_picture(*context.bus, ppu, scratch);
  const gba::GbaHiresRenderer* hr = ppu.hires();
  // Without a renderer, or before it has presented a valid picture, the plain view chosen above
  // stays in place and the command still succeeds.
  if (presentation && hr != nullptr && hr->presented_valid) {
    // The internal-resolution picture as it was last presented.
    w = hr->factor * hr->width;
    h = hr->factor * hr->height;
    // Width, height and pointer change together, because the byte count below is worked out from w
    // and h.
    picture = hr->presented_surface.data();
  }
  append_format(reply, "{\"ok\":true,\"w\":%u,\"h\":%u", w, h);
  if (presentation) {
    // The scale is the renderer's factor even when the plain view is being sent, so a client must
    // size the image by w and h. Without a renderer it is 1 and the counters are 0.
    append_format(reply, ",\"scale\":%u,\"affine_lines\":%llu,\"samples\":%llu", hr != nullptr ? hr->factor : 1u,
                  static_cast<ull>(hr != nullptr ? hr->hires_lines : 0), static_cast<ull>(hr != nullptr ? hr->samples : 0));
  }
  reply += ",\"data\":";
  // Rows follow each other without padding, so the hex text is six characters per pixel.
  append_hex_bytes(reply, picture, size_t{w} * h * 3);
  reply += "}";
}

}  // namespace

// Serves the memory commands. The context is unused, so the caller picks the memory and its size.
// Nothing is copied until the whole range has been checked.
void debug_read_region(const TcpDebugServerContext&, const JsonValue& request, std::string& reply,
                       const uint8_t* data, uint64_t size, uint32_t base) {
  uint64_t addr = 0, len = 0;
  if (!debug_arg_int(request, "addr", addr) || !debug_arg_int(request, "len", len))
    return debug_reply_error(reply, "missing addr/len");
  // Both address forms end as an offset: with base 0x03000000, addr 0x03000010 and addr 0x10 both
  // give 0x10. An address from a lower region, such as 0x02000000 here, is taken as a huge offset
  // and refused below.
  const uint64_t offset = addr < base ? addr : addr - base;
  // The offset is tested first so that size - offset can't wrap, and comparing len with the
  // remainder avoids an overflowing offset + len. An empty read exactly at the end is allowed.
  if (offset > size || len > size - offset) return debug_reply_error(reply, "out of range");
  // The reply's base is the absolute address of the first byte returned, whichever form the
  // request used.
  append_format(reply, "{\"ok\":true,\"base\":%u,\"len\":%llu,\"data\":",
                static_cast<uint32_t>(offset + base), static_cast<ull>(len));
  append_hex_bytes(reply, data + offset, static_cast<size_t>(len));
  reply += "}";
}

// This and the next four handlers differ in the array, its size and its base address. They read
// the host arrays directly, and mirrored addresses are not folded back: anything past the array's
// size is out of range.
void debug_cmd_read_oam(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  debug_read_region(c, r, reply, c.bus->oam, gba::GbaBus::kOamSize, 0x07000000);
}
void debug_cmd_read_pal(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  debug_read_region(c, r, reply, c.bus->palette, gba::GbaBus::kPaletteSize, 0x05000000);
}
void debug_cmd_read_vram(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  debug_read_region(c, r, reply, c.bus->vram, gba::GbaBus::kVramSize, 0x06000000);
}
void debug_cmd_read_iwram(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  debug_read_region(c, r, reply, c.bus->iwram, gba::GbaBus::kIwramSize, 0x03000000);
}
void debug_cmd_read_ewram(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  debug_read_region(c, r, reply, c.bus->ewram, gba::GbaBus::kEwramSize, 0x02000000);
}
// Arguments are checked here as well as in debug_read_region, so a malformed request is reported
// as such even when no ROM is loaded. The mirrors at 0x0A000000 and 0x0C000000 are not folded;
// they count as offsets of 32 and 64 MiB.
void debug_cmd_read_rom(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  uint64_t addr = 0, len = 0;
  if (!debug_arg_int(r, "addr", addr) || !debug_arg_int(r, "len", len))
    return debug_reply_error(reply, "missing addr/len");
  if (!c.bus->rom || c.bus->rom_size == 0) return debug_reply_error(reply, "ROM unavailable");
  debug_read_region(c, r, reply, c.bus->rom, c.bus->rom_size, 0x08000000);
}

// Unlike the memory commands, this one gathers its bytes through the IO block's read_u8 and so
// can't hand an array to debug_read_region. The range rules are the same.
void debug_cmd_read_io(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  uint64_t addr = 0, len = 0;
  if (!debug_arg_int(r, "addr", addr) || !debug_arg_int(r, "len", len))
    return debug_reply_error(reply, "missing addr/len");
  const uint64_t size = gba::GbaIo::kSize;
  // Addresses from 0x04000000 up are absolute, lower ones are offsets: 0x04000130 becomes 0x130.
  const uint64_t offset = addr > 0x3FFFFFF ? addr - 0x04000000 : addr;
  if (offset > size || len > size - offset) return debug_reply_error(reply, "out of range");
  // Allocated after the range check, so a huge len can't ask for more than the register block's
  // size.
  std::vector<uint8_t> bytes(static_cast<size_t>(len));
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = c.bus->io.read_u8(static_cast<uint32_t>(offset + i));
  append_format(reply, "{\"ok\":true,\"base\":%u,\"len\":%llu,\"data\":",
                static_cast<uint32_t>(offset + 0x04000000), static_cast<ull>(len));
  append_hex_bytes(reply, bytes.data(), bytes.size());
  reply += "}";
}

// Reports the cartridge mapper's registers and its 16 page entries. Several reply keys differ from
// the fields: physical is source, virtual is dest and commands is map_count.
void debug_cmd_matrix_state(const TcpDebugServerContext& c, const JsonValue&, std::string& reply) {
  const gba::GbaRomMapper& m = c.bus->mapper;
  append_format(reply,
                "{\"ok\":true,\"active\":%s,\"command\":%u,\"physical\":%u,\"virtual\":%u,"
                "\"size\":%u,\"commands\":%u,\"mappings\":[",
                m.active ? "true" : "false", m.command, m.source, m.dest, m.size, m.map_count);
  for (int i = 0; i < 16; ++i) append_format(reply, "%s%u", i ? "," : "", m.pages[i]);
  reply += "]}";
}

void debug_cmd_m4a_dump(const TcpDebugServerContext& c, const JsonValue&, std::string& reply) {
  // The whole reply comes from mp2k_sound_info_json; clearing first drops whatever the string
  // held.
  reply.clear();
  gba::mp2k_sound_info_json(*c.bus, reply);
}

// Searches the ROM again on each request, keeping no result between calls. A ROM with no match
// gives an empty sigs array and still ok.
void debug_cmd_m4a_detect(const TcpDebugServerContext& c, const JsonValue&, std::string& reply) {
  const std::vector<gba::Mp2kDriverRef> drivers = gba::mp2k_find_drivers(c.bus->rom, c.bus->rom_size);
  reply = "{\"ok\":true,\"sigs\":[";
  for (size_t i = 0; i < drivers.size(); ++i) {
    append_format(reply, "%s{\"sound_main_off\":%llu,\"sound_main_ram\":%u}", i ? "," : "",
                  static_cast<ull>(drivers[i].sound_main_off), drivers[i].sound_main_ram);
  }
  reply += "]}";
}

// Reports the video registers as raw unsigned numbers, so a client must sign-extend fields such as
// the affine parameters itself.
void debug_cmd_ppu_state(const TcpDebugServerContext& c, const JsonValue&, std::string& reply) {
  if (!c.bus || !c.ppu) return debug_reply_error(reply, "ppu unavailable");
  gba::GbaIo& io = c.bus->io;
  // Table order is reply order. The wide entries are 32-bit registers that take up two consecutive
  // 16-bit offsets.
  static constexpr struct {
    const char* key;
    uint16_t offset;
    bool wide;
  } kFields[] = {
      {"dispcnt", 0x00, false},  {"dispstat", 0x04, false}, {"vcount", 0x06, false},
      {"bg0cnt", 0x08, false},   {"bg0hofs", 0x10, false},  {"bg0vofs", 0x12, false},
      {"bg1cnt", 0x0A, false},   {"bg1hofs", 0x14, false},  {"bg1vofs", 0x16, false},
      {"bg2cnt", 0x0C, false},   {"bg2hofs", 0x18, false},  {"bg2vofs", 0x1A, false},
      {"bg3cnt", 0x0E, false},   {"bg3hofs", 0x1C, false},  {"bg3vofs", 0x1E, false},
      {"bg2pa", 0x20, false},    {"bg2pb", 0x22, false},    {"bg2pc", 0x24, false},
      {"bg2pd", 0x26, false},    {"bg2x", 0x28, true},      {"bg2y", 0x2C, true},
      {"bg3pa", 0x30, false},    {"bg3pb", 0x32, false},    {"bg3pc", 0x34, false},
      {"bg3pd", 0x36, false},    {"bg3x", 0x38, true},      {"bg3y", 0x3C, true},
      {"win0h", 0x40, false},    {"win1h", 0x42, false},    {"win0v", 0x44, false},
      {"win1v", 0x46, false},    {"winin", 0x48, false},    {"winout", 0x4A, false},
      {"mosaic", 0x4C, false},   {"bldcnt", 0x50, false},   {"bldalpha", 0x52, false},
      {"bldy", 0x54, false},
  };
  reply = "{\"ok\":true";
  // This is the PPU's own counter, not the number debug_frame_number would choose when sync_frames
  // is set.
  append_json_u64_field(reply, "frame", c.ppu->frame_counter());
  for (const auto& f : kFields) {
    uint64_t value = io.read_u16(f.offset);
    // The low half is at the listed offset and the high half two bytes on: 0x1234 at 0x28 and
    // 0x0001 at 0x2A make 0x00011234, sent as 70196.
    if (f.wide) value |= uint64_t{io.read_u16(f.offset + 2u)} << 16;
    append_json_u64_field(reply, f.key, value);
  }
  reply += "}";
}

void debug_cmd_presentation_screenshot(const TcpDebugServerContext& c, const JsonValue&,
                                       std::string& reply) {
  screenshot(c, reply, true);
}
void debug_cmd_screenshot(const TcpDebugServerContext& c, const JsonValue&, std::string& reply) {
  screenshot(c, reply, false);
}

// Sends up to 16384 samples from the APU's debug stream. The count in the reply is what
// pull_debug_samples delivered, which may be less than was asked for.
void debug_cmd_audio_samples(const TcpDebugServerContext& c, const JsonValue& r,
                             std::string& reply) {
  gba::GbaApu& apu = c.bus->apu;
  const uint64_t wanted = count_arg(r, {"max", "count", "samples"}, 4096, 16384);
  std::vector<int16_t> samples(static_cast<size_t>(wanted));
  const size_t n = apu.pull_debug_samples(samples.data(), samples.size());
  append_format(reply, "{\"ok\":true,\"rate\":%u,\"count\":%llu,\"samples_generated\":%llu,\"data\":",
                apu_rate(apu), static_cast<ull>(n), static_cast<ull>(apu.samples_generated));
  append_le16_hex(reply, samples.data(), n);
  reply += "}";
}

// Returns a window of the APU's per-channel history. Positions are absolute sample numbers, so a
// client can compare windows from separate requests and use oldest to see what has been
// overwritten.
void debug_cmd_audio_cap(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  const gba::GbaApu& apu = c.bus->apu;
  const uint64_t count = count_arg(r, {"count", "max"}, 8192, gba::GbaApu::kHistorySize);
  const uint64_t head = apu.samples_generated;
  // The history keeps the last kHistorySize samples. If that were 1000, a head of 1500 would give
  // 500; before the history fills, the answer is 0.
  const uint64_t oldest = head > gba::GbaApu::kHistorySize ? head - gba::GbaApu::kHistorySize : 0;
  uint64_t start = 0;
  // Without a start the window ends at the newest sample: head 20000 and count 8192 start at
  // 11808. The test keeps the subtraction from wrapping while fewer than count samples exist.
  if (!debug_arg_int(r, "start", start)) start = count < head ? head - count : oldest;
  std::vector<gba::HistoryEntry> records(static_cast<size_t>(count));
  // Preset to the requested start and passed by address, so the reply carries whatever position
  // read_history settles on.
  uint64_t first = start;
  const size_t n = apu.read_history(start, records.size(), records.data(), &first);
  append_format(reply,
                "{\"ok\":true,\"rate\":%u,\"count\":%llu,\"first\":%llu,\"head\":%llu,\"oldest\":%llu",
                apu_rate(apu), static_cast<ull>(n), static_cast<ull>(first), static_cast<ull>(head),
                static_cast<ull>(oldest));
  // All columns use n, the number of records read, not the requested count.
  append_history_column(reply, "mixed", records.data(), n, &gba::HistoryEntry::mixed);
  append_history_column(reply, "ch1", records.data(), n, &gba::HistoryEntry::ch1);
  append_history_column(reply, "ch2", records.data(), n, &gba::HistoryEntry::ch2);
  append_history_column(reply, "ch3", records.data(), n, &gba::HistoryEntry::ch3);
  append_history_column(reply, "ch4", records.data(), n, &gba::HistoryEntry::ch4);
  append_history_column(reply, "direct_a", records.data(), n, &gba::HistoryEntry::direct_a);
  append_history_column(reply, "direct_b", records.data(), n, &gba::HistoryEntry::direct_b);
  reply += "}";
}

// A snapshot of the mixer's timing, both direct-sound FIFOs and the DMA channels that feed them.
void debug_cmd_audio_state(const TcpDebugServerContext& c, const JsonValue&, std::string& reply) {
  const gba::GbaApu& apu = c.bus->apu;
  const gba::GbaIo& io = c.bus->io;
  // The cycles_per_sample field below is worked back from this rate: 512 cycles give 32768 Hz,
  // which gives 512 again. The round trip is exact when the value divides 16777216.
  const uint32_t rate = apu_rate(apu);
  append_format(reply,
                "{\"ok\":true,\"rate\":%u,\"samples_generated\":%llu,\"soundbias\":%u,"
                "\"cycles_per_sample\":%u,\"samples_per_event\":%u,\"cycle_accumulator\":%u,"
                "\"cycles_until_event\":%u",
                rate, static_cast<ull>(apu.samples_generated), apu.soundbias,
                rate ? 16777216u / rate : 0u, apu.samples_per_event(), apu.cycle_accumulator,
                apu.cycles_until_event());
  append_fifo_json(reply, "fifo_a", apu.fifo_state(0));
  append_fifo_json(reply, "fifo_b", apu.fifo_state(1));
  // Channels 1 and 2 are the ones the hardware can use to refill the sound FIFOs, so 0 and 3 are
  // left out.
  for (int ch = 1; ch <= 2; ++ch) {
    append_format(reply, ",\"dma%d\":{\"next_source\":%u,\"next_dest\":%u,\"runs\":%llu,\"words\":%llu}",
                  ch, io.dma_src[ch], io.dma_dst[ch], static_cast<ull>(io.dma_runs[ch]),
                  static_cast<ull>(io.dma_units[ch]));
  }
  reply += "}";
}

// Lists the newest FIFO trace entries, oldest first. Entries already recorded are returned even
// when tracing is now off; the enabled flag tells the two cases apart.
void debug_cmd_audio_trace(const TcpDebugServerContext& c, const JsonValue& r, std::string& reply) {
  const gba::GbaApu& apu = c.bus->apu;
  // No limit is needed here because the minimum below caps the count.
  const uint64_t count = count_arg(r, {"max", "count"}, 128, UINT64_MAX);
  const uint32_t total = apu.fifo_trace_count;
  // The smallest of the request, the entries recorded and 1024, so the cast to 32 bits loses
  // nothing.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({count, total, 1024}));
  reply = gba::fifo_trace_enabled() ? "{\"ok\":true,\"enabled\":true,\"entries\":["
                                    : "{\"ok\":true,\"enabled\":false,\"entries\":[";
  for (uint32_t i = 0; i < n; ++i) {
    // Indexes are counted from the start of recording: with 5000 entries and n of 128, this reads
    // 4872 to 4999.
    const gba::FifoTraceEntry e = apu.fifo_trace_entry(total - n + i);
    append_format(reply,
                  "%s{\"base\":%llu,\"fifo\":%u,\"until\":%u,\"start\":%u,\"slots\":%u,\"count\":%u,"
                  "\"remaining\":%u,\"sample\":%d}",
                  i ? "," : "", static_cast<ull>(e.base), e.fifo, e.until, e.start, e.slots, e.count,
                  e.remaining, e.sample);
  }
  reply += "]}";
}

// Reads the trace through the copy function in the context, and answers with an error when the
// session supplies none.
void debug_cmd_runtime_trace(const TcpDebugServerContext& c, const JsonValue& r,
                             std::string& reply) {
  if (!c.runtime_trace_copy) return debug_reply_error(reply, "runtime trace unavailable");
  const uint32_t count = static_cast<uint32_t>(count_arg(r, {"max", "count"}, 128, RUNTIME_TRACE_RING_SIZE));
  std::vector<RuntimeTraceEntry> entries(count);
  // Clamping the returned number to count keeps the loop below inside the vector.
  const uint32_t n = std::min(c.runtime_trace_copy(entries.data(), count), count);
  append_format(reply, "{\"ok\":true,\"enabled\":%s,\"count\":%u,\"entries\":[",
                g_runtime_trace_enabled ? "true" : "false", n);
  for (uint32_t i = 0; i < n; ++i) {
    const RuntimeTraceEntry& e = entries[i];
    // Some keys differ from the record's fields: addr is a, value is v, r13 is sp and r14 is lr.
    append_format(reply,
                  "%s{\"seq\":%u,\"cycles\":%llu,\"kind\":%u,\"pc\":%u,\"cpsr\":%u,\"addr\":%u,"
                  "\"value\":%u,\"aux\":%u,\"r0\":%u,\"r1\":%u,\"r2\":%u,\"r3\":%u,\"r4\":%u,"
                  "\"r5\":%u,\"r12\":%u,\"r13\":%u,\"r14\":%u}",
                  i ? "," : "", e.seq, static_cast<ull>(e.cycles), e.kind, e.pc, e.cpsr, e.a, e.v,
                  e.aux, e.r0, e.r1, e.r2, e.r3, e.r4, e.r5, e.r12, e.sp, e.lr);
  }
  reply += "]}";
}

// Lists the cycle stamps recorded for one instruction address. The armed flag and fp_count let a
// client tell an address that was never reached from tracing that was off.
void debug_cmd_cyc_anchor(const TcpDebugServerContext&, const JsonValue& r, std::string& reply) {
  uint64_t pc = 0;
  if (!debug_arg_int(r, "pc", pc)) return debug_reply_error(reply, "missing pc");
  const uint32_t count = static_cast<uint32_t>(count_arg(r, {"hits", "count", "max"}, 256, 65536));
  std::vector<uint64_t> stamps(count);
  const uint32_t n =
      std::min(runtime_insn_fp_cycles_at(static_cast<uint32_t>(pc), count, stamps.data()), count);
  append_format(reply, "{\"ok\":true,\"pc\":%llu,\"armed\":%u,\"fp_count\":%u,\"count\":%u,\"cyc\":[",
                static_cast<ull>(pc), g_runtime_insn_trace ? 1u : 0u, runtime_insn_fp_count(), n);
  for (uint32_t i = 0; i < n; ++i) append_format(reply, "%s%llu", i ? "," : "", static_cast<ull>(stamps[i]));
  reply += "]}";
}

// Copies the most recent interrupt records. total is the log's own count, so a client can see when
// it exceeds the number of entries returned.
void debug_cmd_irq_cap(const TcpDebugServerContext&, const JsonValue& r, std::string& reply) {
  const uint32_t count = static_cast<uint32_t>(count_arg(r, {"count", "max"}, 256, 65536));
  std::vector<IrqLogRecord> records(count);
  const uint32_t n = std::min(runtime_irq_log_copy_recent(records.data(), count), count);
  append_format(reply, "{\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", runtime_irq_log_count(), n);
  for (uint32_t i = 0; i < n; ++i) {
    const IrqLogRecord& e = records[i];
    append_format(reply, "%s{\"cycle\":%llu,\"src\":%u,\"ret\":%u,\"cpsr\":%u,\"from_halt\":%u}",
                  i ? "," : "", static_cast<ull>(e.cycles), e.src, e.ret, e.cpsr, e.from_halt);
  }
  reply += "]}";
}

// Works like audio_cap on the MMIO capture, with positions counted from the start of the capture.
void debug_cmd_mmio_cap(const TcpDebugServerContext&, const JsonValue& r, std::string& reply) {
  const uint64_t count = count_arg(r, {"count", "max"}, 4096, 65536);
  const uint64_t total = gba::mmio_capture_total();
  const uint64_t oldest = gba::mmio_capture_oldest();
  uint64_t start = 0;
  // By default the window covers the newest records: a total of 10000 and count of 4096 start at
  // 5904. With no more than count records, it starts at the oldest one held.
  if (!debug_arg_int(r, "start", start)) start = count < total ? total - count : oldest;
  std::vector<gba::MmioCaptureEntry> entries(static_cast<size_t>(count));
  uint64_t first = start;
  // The limit of 65536 isn't tied to the capture's capacity, so fewer records may come back than
  // asked for; first and count describe the actual window.
  const uint64_t n = std::min(gba::mmio_capture_read(start, count, entries.data(), &first), count);
  append_format(reply,
                "{\"ok\":true,\"enabled\":%s,\"total\":%llu,\"oldest\":%llu,\"first\":%llu,"
                "\"count\":%llu,\"entries\":[",
                gba::mmio_capture_enabled() ? "true" : "false", static_cast<ull>(total),
                static_cast<ull>(oldest), static_cast<ull>(first), static_cast<ull>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const gba::MmioCaptureEntry& e = entries[static_cast<size_t>(i)];
    append_format(reply, "%s{\"cycle\":%llu,\"addr\":%llu,\"value\":%llu,\"size\":%u,\"pc\":%llu}",
                  i ? "," : "", static_cast<ull>(e.cycle), static_cast<ull>(e.address),
                  static_cast<ull>(e.value), e.size, static_cast<ull>(e.pc));
  }
  reply += "]}";
}

// Hashes each memory separately so that a mismatch between two runs can be narrowed to a region.
// CPU and IO registers are not covered.
DebugStateHash debug_state_hash(const gba::GbaBus& bus, uint64_t cycles) {
  DebugStateHash h{};
  h.iwram = fnv1a(bus.iwram, gba::GbaBus::kIwramSize);
  h.ewram = fnv1a(bus.ewram, gba::GbaBus::kEwramSize);
  h.vram = fnv1a(bus.vram, gba::GbaBus::kVramSize);
  h.pal = fnv1a(bus.palette, gba::GbaBus::kPaletteSize);
  h.oam = fnv1a(bus.oam, gba::GbaBus::kOamSize);
  uint8_t block[48];
  const uint64_t words[6] = {h.iwram, h.ewram, h.vram, h.pal, h.oam, cycles};
  // Six words of 8 bytes fill the block exactly. Their order and the fixed byte order are part of
  // the digest, so changing either makes combined values incomparable with earlier ones. Equal
  // memory at different cycle counts still gives different combined values.
  for (int w = 0; w < 6; ++w) base::store_le64(block + w * 8, words[w]);
  h.combined = fnv1a(block, sizeof block);
  return h;
}

// Digests go out as 16-digit hex strings because a reader that keeps JSON numbers as doubles would
// lose bits above 2^53.
void debug_cmd_state_hash(const TcpDebugServerContext& c, const JsonValue&, std::string& reply) {
  const DebugStateHash h = debug_state_hash(*c.bus, g_runtime_cycles);
  append_format(reply,
                "{\"ok\":true,\"cycles\":%llu,\"iwram\":\"%016llx\",\"ewram\":\"%016llx\","
                "\"vram\":\"%016llx\",\"pal\":\"%016llx\",\"oam\":\"%016llx\",\"hash\":\"%016llx\"}",
                static_cast<ull>(g_runtime_cycles), static_cast<ull>(h.iwram), static_cast<ull>(h.ewram),
                static_cast<ull>(h.vram), static_cast<ull>(h.pal), static_cast<ull>(h.oam),
                static_cast<ull>(h.combined));
}

}  // namespace tessel
