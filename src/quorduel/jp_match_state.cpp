/*
 * Carries the combat driver's own fields through snapshots as a flat 16-byte record. Saving
 * appends the fields of jp_driver() one by one; validating and loading both decode them through
 * read_payload, so the three must agree on order and widths. Validation only reads the driver, and
 * loading checks nothing itself, so it relies on validation having passed first.
 */
#include "quorduel/jp_match_state.h"

#include <stdexcept>

#include "quorduel/jp_combat_driver.h"

namespace quor {

namespace {

struct Payload {
  uint32_t frame_counter;
  uint8_t started, ended;
  uint16_t input1, input2;
  uint8_t fighter1, fighter2;
  uint32_t training;
};

Payload read_payload(tessel::SnapshotReader& in) {
  Payload p{};
  p.frame_counter = in.read_u32();
  p.started = in.read_u8();
  p.ended = in.read_u8();
  p.input1 = in.read_u16();
  p.input2 = in.read_u16();
  p.fighter1 = in.read_u8();
  p.fighter2 = in.read_u8();
  p.training = in.read_u32();
  return p;
}

}  // namespace

bool save_match_state(void*, std::vector<uint8_t>& out, std::string*) {
  const JpDriverState& d = jp_driver();
  gba::snapshot_put_u32(out, d.frame_counter);
  gba::snapshot_put_u8(out, d.started);
  gba::snapshot_put_u8(out, d.ended);
  gba::snapshot_put_u16(out, d.inputs[0]);
  gba::snapshot_put_u16(out, d.inputs[1]);
  gba::snapshot_put_u8(out, d.request.fighter1);
  gba::snapshot_put_u8(out, d.request.fighter2);
  gba::snapshot_put_u32(out, d.request.training);
  return true;
}

// Leaves the error text alone: the session reports its own rejection.
bool validate_match_state(void*, tessel::SnapshotReader& in, std::string*) {
  const Payload p = read_payload(in);
  // Checked after the whole read: a short payload clears ok, and a longer one leaves bytes over.
  if (!in.ok || in.remaining() != 0) return false;
  if (p.frame_counter > kJpStartCalls) return false;
  // Ended implies started, and started implies a counter of exactly kJpStartCalls; before the
  // start it must be lower.
  if (p.ended) {
    if (!p.started || p.frame_counter != kJpStartCalls) return false;
  } else if (p.started) {
    if (p.frame_counter != kJpStartCalls) return false;
  } else if (p.frame_counter >= kJpStartCalls) {
    return false;
  }
  // Inputs are ten-bit masks: 0x03FF passes, while 0x0400 >> 8 is 4 and is refused.
  if ((p.input1 >> 8) >= 4 || (p.input2 >> 8) >= 4) return false;
  const JpCombatRequest& r = jp_driver().request;
  return p.fighter1 == r.fighter1 && p.fighter2 == r.fighter2 && p.training == r.training;
}

// The fighters and training value are decoded but not stored, as validation accepts only those
// equal to the current request.
void load_match_state(void*, tessel::SnapshotReader& in) {
  JpDriverState& d = jp_driver();
  const Payload p = read_payload(in);
  d.frame_counter = p.frame_counter;
  d.started = p.started;
  d.ended = p.ended;
  d.inputs[0] = p.input1;
  d.inputs[1] = p.input2;
  // The picture and sound follow the loaded state: a window shows nothing before the fight.
  set_presentation_enabled(d.started != 0 || d.request.window.window == nullptr);
}

tessel::ModStateProvider jp_match_state_provider() {
  tessel::ModStateProvider p;
  p.id = kJpMatchProviderId;
  p.version = kJpMatchStateVersion;
  // No context is needed, since the callbacks reach the state through jp_driver().
  p.user_data = nullptr;
  p.save = save_match_state;
  p.validate = validate_match_state;
  p.load = load_match_state;
  return p;
}

void register_jp_match_state() {
  std::string error;
  if (!tessel::register_mod_state_provider(jp_match_state_provider(), error)) throw std::runtime_error(error);
}

}  // namespace quor
