// Assist scripts ("pump:action;..."): no crash on any text; an accepted
// script, written back, reads as the same events.
#include "fuzz_target.h"
#include "session/input_trace.h"

// Parses arbitrary bytes as an assist script and ends the input early when the parser refuses it.
// An accepted list is checked for kind range and pump order, rebuilt as text from pump and action,
// then parsed again and compared field by field.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessel::fuzz::check;
  std::vector<tessel::AssistEvent> events;
  std::string bad;
  if (!tessel::parse_assist_script(std::string(reinterpret_cast<const char*>(data), size), events, bad)) return 0;
  std::string text;
  for (size_t i = 0; i < events.size(); ++i) {
    check(events[i].kind >= 0 && events[i].kind <= 4, "event kinds are known");
    check(i == 0 || events[i].pump >= events[i - 1].pump, "pumps are in order");
    // The separator goes between events only, giving 60:fast_on;120:fast_off with no trailing
    // semicolon.
    if (i) text += ';';
    text += std::to_string(events[i].pump) + ':' + events[i].action;
  }
  std::vector<tessel::AssistEvent> again;
  check(tessel::parse_assist_script(text, again, bad), "a written script reads back", bad);
  // The loop below indexes again by positions in events, so the sizes have to match first.
  check(again.size() == events.size(), "a written script has the same events", text);
  for (size_t i = 0; i < events.size(); ++i) {
    check(again[i].pump == events[i].pump && again[i].kind == events[i].kind && again[i].value == events[i].value &&
              again[i].action == events[i].action,
          "events round-trip", text);
  }
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  // Two events share pump 200, which the order check permits.
  seeds.push_back(tessel::fuzz::bytes_of("60:fast_on;120:fast_off;121:save1;200:load1;200:rewind;300:save10"));
}
