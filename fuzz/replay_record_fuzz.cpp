// The "I" input records of replay segments: no crash on any line; an accepted
// record, written again, reads as the same record.
#include "diagnostics/replay_format.h"
#include "fuzz_target.h"

namespace {

// Parses the input as one record, formats it, parses the text again and compares the frame, the
// site and the input fields. Text the first parse refuses ends the run without a check, so the
// round trip covers accepted records only. The comparison is field by field, so a field added to
// the input struct goes unchecked until it is listed here.
bool same(const tessel::DiagnosticFrameInput& a, const tessel::DiagnosticFrameInput& b) {
  return a.keys == b.keys && a.gyro == b.gyro && a.solar_level == b.solar_level && a.rtc_seconds == b.rtc_seconds &&
         a.view_width == b.view_width && a.view_height == b.view_height && a.margin_left == b.margin_left &&
         a.margin_right == b.margin_right && a.margin_top == b.margin_top && a.margin_bottom == b.margin_bottom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessel::fuzz::check;
  uint64_t frame = 0;
  tessel::DiagnosticFrameInput input;
  char site = 0;
  if (!tessel::parse_input_record(std::string(reinterpret_cast<const char*>(data), size), frame, input, site))
    return 0;
  std::string line = tessel::format_input_record(frame, input, site);
  check(!line.empty() && line.back() == '\n', "a record is one line", line);
  // The formatter ends its text with a newline, which is removed so that the second parse gets the
  // bare record.
  line.pop_back();
  uint64_t frame2 = 0;
  tessel::DiagnosticFrameInput input2;
  char site2 = 0;
  check(tessel::parse_input_record(line, frame2, input2, site2), "a written record reads back", line);
  check(frame2 == frame && site2 == site && same(input, input2), "a record round-trips", line);
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  tessel::DiagnosticFrameInput input;
  input.keys = 0x3F6;
  input.gyro = -120;
  input.solar_level = 3;
  input.rtc_seconds = 1700000000;
  std::string line = tessel::format_input_record(42, input, 'v');
  // Seeds drop the newline too, matching the form that the round trip parses.
  line.pop_back();
  seeds.push_back(tessel::fuzz::bytes_of(line));
  line = tessel::format_input_record(0, tessel::DiagnosticFrameInput{}, 'p');
  line.pop_back();
  seeds.push_back(tessel::fuzz::bytes_of(line));
}
