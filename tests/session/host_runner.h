// Runs the test host headless on a fixture cartridge for the switch tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "process_runner.h"
#include "session/serving_child.h"
#include "session_test_support.h"

namespace tessel::test {

class HostRunner {
 public:
  HostRunner() {
    const std::string host = std::string(TESSEL_BINARY_DIR) + "/tools/tessel_run";
    bios_ = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
    available_ = std::filesystem::exists(host) && std::filesystem::exists(bios_);
    if (!available_) return;
    host_ = dir.file("tessel_run");
    std::filesystem::create_symlink(host, host_);
  }
  bool available() const { return available_; }

  ProcessResult run(const std::string& cart, std::vector<std::string> extra, const std::vector<std::string>& env) {
    return finish(start(cart, std::move(extra), env));
  }
  pid_t start(const std::string& cart, std::vector<std::string> extra, const std::vector<std::string>& env) {
    return start_process(host_, args(cart, extra), dir.path().string(), env);
  }
  // As start, with "{port}" in extra and env standing for a port its debug server gets; client
  // is connected to it. -1 when it serves on none, with its output in *early.
  pid_t start_serving(const std::string& cart, const std::vector<std::string>& extra,
                      const std::vector<std::string>& env, DebugClient& client, ProcessResult* early) {
    return start_serving_child(host_, args(cart, extra), dir.path().string(), env, client, {}, early).pid;
  }
  ProcessResult finish(pid_t pid) { return finish_process(pid, dir.path().string()); }

  ScratchDir dir;

 private:
  std::vector<std::string> args(const std::string& cart, const std::vector<std::string>& extra) const {
    const std::string rom = std::string(TESSEL_FIXTURE_DIR) + "/" + cart + ".gba";
    std::vector<std::string> args = {host_,         "--bios",      bios_,   "--bios-sha1", sha1_of(bios_), "--rom",
                                     rom,           "--rom-sha1",  sha1_of(rom), "--save", dir.file("g.sav")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::string sha1_of(const std::string& path) {
    const std::string bytes = slurp(path);
    return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  bool available_ = false;
  std::string host_;
  std::string bios_;
};

}  // namespace tessel::test
