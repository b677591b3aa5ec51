// "# tessel-keyinput-v1" input traces: no crash on any text; an accepted trace
// holds frames in order and key masks of ten bits, and written back in the
// recorder's line form reads as the same events.
#include <cstdio>

#include "fuzz_target.h"
#include "session/input_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessel::fuzz::check;
  std::vector<tessel::InputTraceEvent> events;
  std::string bad;
  if (!tessel::parse_input_trace(std::string(reinterpret_cast<const char*>(data), size), events, bad)) return 0;
  std::string text = "# tessel-keyinput-v1\n# frame,keyinput_active_low\n";
  for (size_t i = 0; i < events.size(); ++i) {
    check(events[i].keyinput <= 0x3FF, "key masks have ten bits");
    check(i == 0 || events[i].frame >= events[i - 1].frame, "frames are in order");
    char line[48];
    std::snprintf(line, sizeof line, "%llu,0x%04X\n", static_cast<unsigned long long>(events[i].frame),
                  unsigned{events[i].keyinput});
    text += line;
  }
  std::vector<tessel::InputTraceEvent> again;
  check(tessel::parse_input_trace(text, again, bad), "a written trace reads back", bad);
  check(again.size() == events.size(), "a written trace has the same events");
  for (size_t i = 0; i < events.size(); ++i)
    check(again[i].frame == events[i].frame && again[i].keyinput == events[i].keyinput, "events round-trip");
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using tessel::fuzz::bytes_of;
  seeds.push_back(bytes_of("# tessel-keyinput-v1\n# frame,keyinput_active_low\n0,0x03FF\n12,0x03FE\r\n12,0x03F7\n"
                           "  300,0x0000 \n"));
}
