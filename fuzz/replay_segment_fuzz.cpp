// Replay segments: no crash on any recording. The input is a u32 length (LE),
// that many bytes of segment text, then the checkpoint file. The replay must
// end (MATCHED, INCOMPLETE or FAILED) or run out of frames, and a checkpoint reaches the
// machine only as bytes of the checkpoint file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/byte_codec.h"
#include "diagnostics/fake_replay_machine.h"
#include "diagnostics/replay_capture.h"
#include "diagnostics/replay_format.h"
#include "fuzz_files.h"

namespace {

constexpr int kFrames = 300;

// A divergence saves the machine into the working folder.
void enter_scratch() {
  static const bool entered = ::chdir(tessel::fuzz::scratch().file("").c_str()) == 0;
  tessel::fuzz::check(entered, "the scratch folder can be entered");
}

tessel::fuzz::Bytes pack(const std::string& text, const std::string& state) {
  tessel::fuzz::Bytes out(4);
  base::store_le32(out.data(), static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), state.begin(), state.end());
  return out;
}

std::string read_all(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel::fuzz;
  enter_scratch();
  if (size < 4) return 0;
  const size_t text = std::min<size_t>(base::load_le32(data), size - 4);
  const std::string seg = scratch().put("r-000001.replay", data + 4, text);
  scratch().put("r-000001.replay.state", data + 4 + text, size - 4 - text);
  const std::string state(reinterpret_cast<const char*>(data + 4 + text), size - 4 - text);

  tessel::test::FakeMachine m;
  tessel::DiagnosticHooks hooks = m.hooks();
  hooks.load_machine = [&m, &state](const std::vector<uint8_t>& bytes, std::string& error) {
    check(state.find(std::string(bytes.begin(), bytes.end())) != std::string::npos,
          "a loaded checkpoint is a piece of the checkpoint file");
    if (m.load(bytes)) return true;
    error = "short checkpoint";
    return false;
  };
  tessel::ReplayCaptureSettings settings;
  settings.rom = "romsha";
  tessel::ReplayCapture capture;
  if (!capture.replay(seg, settings, hooks)) return 0;
  for (int i = 0; i < kFrames && !capture.replay_finished() && !capture.replay_failed(); ++i) {
    m.step();
    capture.end_frame();
    capture.record_input('h');
  }
  capture.stop();
  return 0;
}

// A short recording of the fake machine with one restore checkpoint.
void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  using namespace tessel::fuzz;
  enter_scratch();
  tessel::ReplayCaptureSettings settings;
  settings.dir = scratch().file("seed");
  settings.rom = "romsha";
  tessel::test::FakeMachine m;
  std::string base;
  {
    tessel::ReplayCapture capture;
    check(capture.start(settings, m.hooks()), "a seed recording starts");
    for (int i = 0; i < 30; ++i) {
      m.step();
      if (m.frame == 12) m.load(m.serialize());
      capture.end_frame();
      m.keys = tessel::test::keys_for(m.frame);
      capture.record_input('h');
    }
    base = capture.base_path();
  }
  const std::string seg = tessel::replay_segment_path(base, 1);
  seeds.push_back(pack(read_all(seg), read_all(seg + ".state")));
}
