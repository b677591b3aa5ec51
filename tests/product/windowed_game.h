// A fixture game host in a window on an X server, in a folder of its own with a combat module
// beside it, observed and driven over its TCP server (--tcp-observe): the window runs at its own
// pace, so waits poll the status.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "machine/rom_identification.h"
#include "session/debug_client.h"
#include "session/process_runner.h"
#include "session/serving_child.h"
#include "session/session_test_support.h"

namespace tessel::test {

inline std::string file_sha1(const std::string& path) {
  const std::string bytes = slurp(path);
  return gba::sha1_hex(gba::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct WindowedGame {
  WindowedGame() = default;
  WindowedGame(const WindowedGame&) = delete;
  WindowedGame& operator=(const WindowedGame&) = delete;
  ~WindowedGame() { stop(); }

  // Copies host and module (as module_name) into the folder and starts the host with the
  // fixture BIOS and US cartridge, jp_rom and at most `frames` frames, its observe server on a
  // port of its own; connected tells whether its server answered. env_extra is added to the
  // host's environment.
  void start(const std::string& host, const std::string& module, const std::string& module_name,
             const std::string& jp_rom, const std::string& display, unsigned frames,
             const std::vector<std::string>& env_extra = {}) {
    const std::string bios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
    const std::string us_rom = std::string(TESSEL_FIXTURE_DIR) + "/us_menu.gba";
    exe = dir.file("quorhost");
    std::filesystem::copy_file(host, exe);
    std::filesystem::copy_file(module, dir.file(module_name));
    if (remembered_images) {
      write_file(dir.file("bios.cfg"), bios + "\n");
      write_file(dir.file("rom.cfg"), us_rom + "\n");
    }
    std::vector<std::string> args = {
        exe,        "--bios", bios,    "--bios-sha1",       file_sha1(bios), "--rom",    us_rom,
        "--jp-rom", jp_rom,   "--save", dir.file("game.sav"), "--window",     "--frames", std::to_string(frames),
        "--tcp-observe", "{port}"};
    if (remembered_images) {
      args = {exe,      "--bios-sha1", file_sha1(bios),       "--jp-rom", jp_rom,   "--save",
              dir.file("game.sav"), "--window", "--frames", std::to_string(frames), "--tcp-observe", "{port}"};
    }
    std::vector<std::string> env = {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                    "SDL_RENDER_DRIVER"};
    if (observe_port_in_environment) env.push_back("TESSEL_TCP_OBSERVE={port}");
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    const ServingPid served = start_serving_child(exe, args, dir.path().string(), env, client, {}, &last);
    pid = served.pid;
    port = served.port;
    connected = pid > 0;
  }
  // Also names the port in TESSEL_TCP_OBSERVE, as a developer's shell does.
  bool observe_port_in_environment = false;
  // Starts without --bios and --rom, from the images bios.cfg and rom.cfg remember beside the
  // program (as after an earlier start).
  bool remembered_images = false;

  void stop() {
    if (pid <= 0) return;
    client.close();
    ::kill(pid, SIGKILL);
    finish_process(pid, dir.path().string());
    pid = -1;
  }
  // SDL turns the signal into a quit request: the game ends as from its close box.
  ProcessResult quit() {
    client.close();
    ::kill(pid, SIGTERM);
    ProcessResult r = finish_process(pid, dir.path().string());
    pid = -1;
    return r;
  }

  std::string status() { return client.ask("{\"cmd\":\"quor_status\"}", 120000); }
  bool wait_for(const std::string& part, int timeout_ms = 30000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      const std::string s = status();
      if (s.empty()) return false;
      if (contains(s, part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool input(unsigned p1, unsigned p2 = 0) {
    return client.ask("{\"cmd\":\"quor_input\",\"p1\":" + std::to_string(p1) + ",\"p2\":" + std::to_string(p2) +
                      "}") == "{\"ok\":true}";
  }
  // The number of frames the game has run; -1 when the server does not answer.
  int64_t frame() {
    const std::string r = client.ask("{\"cmd\":\"frame\"}");
    const size_t at = r.find("\"frame\":");
    return at == std::string::npos ? -1 : std::stoll(r.substr(at + 8));
  }
  // Waits until the game has run n whole frames after the call: keys set before it have been
  // read by then, however slowly a loaded machine runs the window.
  bool wait_frames(int64_t n, int timeout_ms = 30000) {
    const int64_t from = frame();
    if (from < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const int64_t now = frame();
      if (now < 0) return false;
      if (now > from + n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Holds the keys for a few frames, for the guest's edge detection, then releases them as long.
  bool tap(unsigned keys) { return input(keys) && wait_frames(3) && input(0) && wait_frames(3); }
  // Presses until the status shows part, then releases for a few frames.
  bool press_until(unsigned p1, unsigned p2, const std::string& part) {
    input(p1, p2);
    const bool seen = wait_for(part);
    input(0);
    return wait_frames(3) && seen;
  }
  std::string err() { return slurp(dir.file(".stderr")); }
  std::string out() { return slurp(dir.file(".stdout")); }
  bool stderr_holds(const std::string& part, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (contains(err(), part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ScratchDir dir;
  std::string exe;
  uint16_t port = 0;
  pid_t pid = -1;
  bool connected = false;
  DebugClient client;
  ProcessResult last;
};

}  // namespace tessel::test
