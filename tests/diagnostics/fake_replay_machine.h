// A small deterministic machine behind the diagnostic hooks, for the replay
// capture and verification tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/replay_hooks.h"

namespace tessel::test {

// A deterministic machine: each frame mixes the applied keys into RAM; every
// 50th frame writes the save medium.
struct FakeMachine {
  // Counts completed steps, so it is 0 until the first step() and the first frame a test sees is
  // 1.
  uint64_t frame = 0;
  // Only load() raises this. It is not part of a checkpoint, so loading one moves the count
  // forward instead of back.
  uint64_t restores = 0;
  std::vector<uint8_t> ram = std::vector<uint8_t>(4096, 0);
  std::vector<uint8_t> stack = {1, 2, 3, 4};
  std::vector<uint8_t> save = std::vector<uint8_t>(64, 0xFF);
  uint64_t save_generation = 0;
  uint16_t keys = 0x3FF;
  // Extra bytes appended by serialize() and ignored by load(). Tests use them to make checkpoints
  // large without changing what the machine computes.
  size_t checkpoint_padding = 0;
  bool refuse_save = false;
  std::vector<std::string> timing_restored;

  void step() {
    ++frame;
    // XORs 64 consecutive bytes, wrapping at the end of RAM. Frame 1 touches 61 to 124 and frame 2
    // touches 122 to 185. The keys enter each byte, so a changed input shows in RAM one step
    // later.
    for (size_t i = 0; i < 64; ++i) ram[(frame * 61 + i) % ram.size()] ^= static_cast<uint8_t>(keys + i + frame);
    if (frame % 50 == 0) {
      // Frame 50 writes save[50] and frame 100 writes save[36]. The value comes from the frame
      // alone, so different keys never alter the save.
      save[frame % save.size()] = static_cast<uint8_t>(frame);
      ++save_generation;
    }
  }

  // Layout is frame, keys, RAM, save, then padding. With default sizes that is 8 + 2 + 4096 + 64 =
  // 4170 bytes. The stack and both counters are left out.
  std::vector<uint8_t> serialize() const {
    std::vector<uint8_t> out(sizeof frame + sizeof keys);
    std::memcpy(out.data(), &frame, sizeof frame);
    std::memcpy(out.data() + sizeof frame, &keys, sizeof keys);
    out.insert(out.end(), ram.begin(), ram.end());
    out.insert(out.end(), save.begin(), save.end());
    out.resize(out.size() + checkpoint_padding, 0xEE);
    return out;
  }

  bool load(const std::vector<uint8_t>& bytes) {
    // The needed size follows this machine's own RAM, so a 4170-byte checkpoint is refused by a
    // machine with 8192 bytes of RAM. Returning here leaves the machine untouched.
    if (bytes.size() < sizeof frame + sizeof keys + ram.size() + save.size()) return false;
    std::memcpy(&frame, bytes.data(), sizeof frame);
    std::memcpy(&keys, bytes.data() + sizeof frame, sizeof keys);
    const uint8_t* p = bytes.data() + sizeof frame + sizeof keys;
    std::copy(p, p + ram.size(), ram.begin());
    std::copy(p + ram.size(), p + ram.size() + save.size(), save.begin());
    ++restores;
    return true;
  }

  // The hooks capture this, so the machine must outlive whoever holds them and must not move.
  DiagnosticHooks hooks() {
    DiagnosticHooks h;
    h.ppu_frame_count = [this] { return frame; };
    h.restore_count = [this] { return restores; };
    h.save_machine = [this](std::vector<uint8_t>& out, std::string& error) {
      if (refuse_save) {
        error = "boom";
        return false;
      }
      out = serialize();
      return true;
    };
    h.load_machine = [this](const std::vector<uint8_t>& bytes, std::string& error) {
      if (load(bytes)) return true;
      error = "short checkpoint";
      return false;
    };
    h.timing_text = [this] { return std::to_string(frame) + " 2 3 4 -5"; };
    h.restore_timing = [this](const std::string& text) {
      timing_restored.push_back(text);
      return true;
    };
    h.memory_regions = [this](std::vector<DiagnosticRegion>& regions) {
      regions.clear();
      regions.push_back({"RAM", ram.data(), ram.size(), false});
      regions.push_back({"call-stack", stack.data(), stack.size(), true});
    };
    h.save_memory = [this](std::vector<uint8_t>& out) { out = save; };
    h.save_media_value = [this] { return save_generation; };
    h.capture_input = [this](DiagnosticFrameInput& in) { in.keys = keys; };
    h.apply_input = [this](const DiagnosticFrameInput& in) {
      keys = in.keys;
      return false;
    };
    h.request_resync = [] {};
    h.native_set_text_a = [] { return std::string(); };
    h.native_set_text_b = [] { return std::string(); };
    h.reset_native_set = [] {};
    h.restore_native_set = [](const std::string&, std::string&) { return true; };
    return h;
  }
};

// Clears one of ten bits, chosen by the frame: frame 1250 gives bit 0, hence 0x3FE.
inline uint16_t keys_for(uint64_t frame) { return static_cast<uint16_t>(0x3FF & ~(1u << (frame % 10))); }

}  // namespace tessel::test
