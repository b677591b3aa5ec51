#include "machine/gba_apu.h"

#include <stdexcept>

namespace gba {

bool fifo_trace_enabled() { return false; }

GbaApu::GbaApu() {
  output.samples.assign(kRingSize, 0);
  output.tags.assign(kRingSize, 0);
  history.assign(kHistorySize, HistoryEntry{});
  reset();
}
GbaApu::~GbaApu() = default;
void GbaApu::reset() {}
void GbaApu::write_u8(uint32_t, uint8_t) {}
void GbaApu::write_u16(uint32_t offset, uint16_t value) {
  write_u8(offset, static_cast<uint8_t>(value));
  write_u8(offset + 1, static_cast<uint8_t>(value >> 8));
}
void GbaApu::write_u32(uint32_t, uint32_t) {}
void GbaApu::push_fifo(uint32_t, uint32_t) {}
void GbaApu::advance(uint32_t) {}
uint32_t GbaApu::cycles_until_event() const {
  return cycle_accumulator >= kEventCycles ? 1 : kEventCycles - cycle_accumulator;
}
uint32_t GbaApu::samples_per_event() const { return 2; }
void GbaApu::catch_up() {}
uint32_t GbaApu::on_timer_overflow(uint32_t) { return 0; }
bool GbaApu::fifo_needs_refill(uint32_t) const { return false; }
void GbaApu::pop_fifo(uint32_t) {}
size_t GbaApu::pull_samples(int16_t*, size_t, uint32_t*) { return 0; }
size_t GbaApu::pull_debug_samples(int16_t*, size_t) { return 0; }
size_t GbaApu::read_history(uint64_t start, size_t, HistoryEntry*, uint64_t* first) const {
  if (first) *first = start;
  return 0;
}
FifoState GbaApu::fifo_state(uint32_t) const { return {}; }
FifoTraceEntry GbaApu::fifo_trace_entry(uint32_t) const { return {}; }
void GbaApu::save_snapshot(std::vector<uint8_t>&) const {}
void GbaApu::load_snapshot(SnapshotReader&) {}
void GbaApu::arm_mp2k_shadow(const std::vector<Mp2kDriverRef>&, const uint8_t*, size_t, uint8_t*,
                             size_t, uint8_t*, size_t, bool) {}
void GbaApu::set_mp2k_shadow(bool) {}
void GbaApu::mp2k_shadow_tick(uint32_t, bool) {}
size_t GbaApu::mp2k_shadow_drivers(uint32_t*, size_t) const { return 0; }
void GbaApu::report_mp2k_shadow(const char*) const {}
int16_t GbaApu::lowpass(int32_t) { return 0; }
void GbaApu::mix_sample(uint32_t) {}
int32_t GbaApu::synth_sample(uint32_t, bool) { return 0; }
void GbaApu::close_event() {}
void GbaApu::push_output(int16_t, uint8_t, const HistoryEntry&) {}
void GbaApu::update_bias() {}
bool GbaApu::shadow_step(uint32_t, float*, float*) { return false; }

}  // namespace gba
