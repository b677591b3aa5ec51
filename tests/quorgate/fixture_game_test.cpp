// The launcher's whole path on the fixture images, on a private X server: the fixture launcher
// verifies the three files, a click on "Launch game" starts the fixture game host with the
// launch line, the game runs and takes an invitation handed over by a second launcher, and the
// launcher reports the game's end; and the game folders the build lays out.
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/xvfb_server.h"
#include "platform/file_digest.h"
#include "platform/invite_channel.h"
#include "held_udp_socket.h"
#include "product/joincode/join_code.h"
#include "session/process_runner.h"
#include "session/session_test_support.h"

#if defined(QUORGATE_FIXTURE_DIR)
#include <X11/extensions/XTest.h>

#include "quorgate/launcher_x11.h"
#endif

namespace {

namespace fs = std::filesystem;
using tessel::test::slurp;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kBios = std::string(TESSEL_FIXTURE_DIR) + "/test_bios.bin";
const std::string kUsRom = std::string(TESSEL_FIXTURE_DIR) + "/us_menu.gba";

#if defined(QUOR_GAME_DIR)

const std::string kGameDir = QUOR_GAME_DIR;
const std::string kJpRom = JP_FIXTURE_CART;

bool executable(const fs::path& p) { return fs::is_regular_file(p) && ::access(p.c_str(), X_OK) == 0; }

// The game folder the build lays out works as it stands: the fixture builds of the launcher, the
// game host and the combat module side by side, game.toml giving the game host the test BIOS's
// digest, launcher settings naming the fixture images; it and the product folder carry the
// licence notices of what the products ship and link, as the Debian packages state them.
TEST(GameFolders, TheBuildLaysOutTheProductsWithTheirNotices) {
  const fs::path game = kGameDir;
  const struct {
    const char* name;
    std::string built;
  } products[] = {{"quorhost", std::string(QUORHOST_FIXTURE_DIR) + "/quorhost"},
                  {"libquorduel.so", QUORDUEL_FIXTURE_MODULE}};
  EXPECT_TRUE(executable(game / "quorgate"));
  for (const auto& p : products) {
    EXPECT_TRUE(executable(game / p.name)) << p.name;
    EXPECT_TRUE(slurp((game / p.name).string()) == slurp(p.built)) << p.name << " is not the build's " << p.built;
  }
  std::string bios_sha1;
  ASSERT_TRUE(tessel::platform::file_digest_hex(kBios, tessel::platform::DigestAlgorithm::sha1, &bios_sha1));
  EXPECT_EQ(slurp((game / "game.toml").string()), "[bios]\nsha1 = \"" + bios_sha1 + "\"\n");
  EXPECT_TRUE(fs::is_regular_file(game / "launcher-settings.ini"));

  const struct {
    const char* name;
    const char* source;
  } notices[] = {{"SDL2.txt", "/usr/share/doc/libsdl2-2.0-0/copyright"},
                 {"Dear-ImGui.txt", "/usr/share/doc/libimgui-dev/copyright"},
                 {"stb.txt", "/usr/share/doc/libstb-dev/copyright"},
                 {"zlib.txt", "/usr/share/doc/zlib1g/copyright"},
                 {"libdeflate.txt", "/usr/share/doc/libdeflate0/copyright"},
                 {"OpenSSL.txt", "/usr/share/doc/libssl3/copyright"},
                 {"Apache-2.0.txt", "/usr/share/common-licenses/Apache-2.0"}};
  for (const fs::path& folder : {game, fs::path(TESSEL_BINARY_DIR)}) {
    EXPECT_TRUE(executable(folder / "quorgate")) << folder;
    for (const auto& n : notices) {
      const std::string text = slurp((folder / "licenses" / n.name).string());
      EXPECT_FALSE(text.empty()) << folder << "/licenses/" << n.name;
      EXPECT_EQ(text, slurp(n.source)) << folder << "/licenses/" << n.name;
    }
  }
}

#endif

#if defined(QUORGATE_FIXTURE_DIR) && defined(QUOR_GAME_DIR)

// Every deadline below is how long a start or a hand-over may take on a loaded machine, not
// something the test checks: they are generous and cost nothing when things go well.
using quor::test::wait_until;

// The launcher's window on the display: its origin on the screen, false while it is not shown.
bool find_window(Display* d, int* x, int* y) {
  const Window w = quor::test::find_launcher_window(d, DefaultRootWindow(d));
  quor::test::ScreenRect r;
  if (w == 0 || !quor::test::window_on_screen(d, w, &r)) return false;
  *x = r.x;
  *y = r.y;
  return true;
}

// The centre of the enabled "Launch game" button in a capture of the Play page.
bool launch_button_centre(const std::string& bmp, int* cx, int* cy) {
  SDL_Surface* loaded = SDL_LoadBMP(bmp.c_str());
  if (loaded == nullptr) return false;
  SDL_Surface* s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB24, 0);
  SDL_FreeSurface(loaded);
  if (s == nullptr) return false;
  std::vector<uint8_t> rgb;
  for (int y = 0; y < s->h; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(s->pixels) + static_cast<size_t>(y) * s->pitch;
    rgb.insert(rgb.end(), row, row + 3 * s->w);
  }
  quor::test::ScreenRect box;
  const bool found = quor::test::accent_button_bounds(rgb, s->w, s->h, &box);
  SDL_FreeSurface(s);
  // The button is 195 x 40.
  if (!found || box.width < 150 || box.height < 30 || box.width > 220 || box.height > 60) return false;
  *cx = box.x + box.width / 2;
  *cy = box.y + box.height / 2;
  return true;
}

// The children of a process, from the process table.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

std::vector<std::string> command_line_of(pid_t pid) {
  const std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (size_t at = 0; at < raw.size();) {
    const size_t end = raw.find('\0', at);
    out.push_back(raw.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Processes the test started, ended however the test ends.
struct Reaper {
  pid_t host = -1;
  pid_t launcher = -1;
  ~Reaper() {
    if (host > 0) ::kill(host, SIGKILL);  // the launcher's child: before the launcher
    if (launcher > 0) {
      ::kill(launcher, SIGKILL);
      ::waitpid(launcher, nullptr, 0);
    }
  }
};

TEST(FixtureGame, LauncherVerifiesLaunchesWatchesAndHandsOverAnInvitation) {
  for (const std::string& f : {kGameDir + "/quorgate", kJpRom, kBios, kUsRom}) {
    if (!fs::exists(f)) GTEST_SKIP() << "not built: " << f;
  }
  tessel::test::XvfbServer xvfb("1280x1024x24");
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* x = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler(quor::test::ignore_x_error);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(x, &event_base, &error_base, &major, &minor)) << "XTEST is missing";

  // The game folder as the build lays it out, launcher, game host and combat module side by side
  // (copies: each finds its folder through /proc/self/exe) with the game.toml that gives the game
  // host the test BIOS's digest (it reads it from its working folder, which the launcher makes its
  // own folder); the player's files in a subfolder.
  tessel::test::ScratchDir game, out, join_out;
  const std::string folder = game.path().string();
  for (const char* name : {"quorgate", "quorhost", "libquorduel.so", "game.toml"}) {
    fs::copy_file(fs::path(kGameDir) / name, game.file(name));
  }
  fs::create_directories(game.file("files"));
  const std::string us = game.file("files/us_menu.gba");
  const std::string jp = game.file("files/jp_fixture.gba");
  const std::string bios = game.file("files/test_bios.bin");
  fs::copy_file(kUsRom, us);
  fs::copy_file(kJpRom, jp);
  fs::copy_file(kBios, bios);
  const std::string runtime = game.file("run");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);

  // Everything the launcher starts inherits this: the invitation channel lives in the private
  // runtime folder. SDL unloads the X libraries before the leak check runs, so what they keep
  // cannot be told from a leak of ours in these children.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                        "SDL_RENDER_DRIVER=software", "HOME=" + folder, "XDG_RUNTIME_DIR=" + runtime,
                                        "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
                                        std::string("LSAN_OPTIONS=") + (lsan != nullptr ? lsan : "")};
  Reaper reaper;
  const std::string shot = out.file("play.bmp");
  reaper.launcher = tessel::test::start_process(
      game.file("quorgate"),
      {game.file("quorgate"), "--rom", us, "--jp-rom", jp, "--bios", bios, "--capture", shot}, out.path().string(), env);
  auto launcher_err = [&] { return slurp(out.file(".stderr")); };

  // Verified files enable "Launch game": its accent colour is in the capture of frame 30.
  int bx = 0, by = 0;
  ASSERT_TRUE(wait_until([&] { return launch_button_centre(shot, &bx, &by); }, 60000))
      << "no enabled Launch game button in the capture\n" << launcher_err();

  // Click it until the game starts: the first clicks may come before the window takes input.
  const std::string log = game.file("last-game.log");
  bool clicked = wait_until(
      [&] {
        int wx = 0, wy = 0;
        if (fs::exists(log) || !find_window(x, &wx, &wy)) return fs::exists(log);
        XTestFakeMotionEvent(x, -1, wx + bx, wy + by, CurrentTime);
        XFlush(x);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XFlush(x);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return fs::exists(log);
      },
      30000);
  ASSERT_TRUE(clicked) << "the click did not start the game\n" << launcher_err();
  std::vector<pid_t> kids;
  ASSERT_TRUE(wait_until([&] { return !(kids = children_of(reaper.launcher)).empty(); }, 20000)) << launcher_err();
  ASSERT_EQ(kids.size(), 1u);
  reaper.host = kids[0];

  int wx = 0, wy = 0;
  EXPECT_TRUE(wait_until([&] { return !find_window(x, &wx, &wy); }, 20000))
      << "the launcher hides its window while the game runs";

  // The launch line, the folder and the standard files the game host got.
  const std::string host_proc = "/proc/" + std::to_string(reaper.host);
  const std::vector<std::string> line = {game.file("quorhost"), "--rom", us, "--bios", bios, "--jp-rom", jp,
                                         "--save", game.file("game-us.sav"), "--window", "--scale", "3"};
  ASSERT_TRUE(wait_until([&] { return command_line_of(reaper.host) == line; }, 10000))
      << ::testing::PrintToString(command_line_of(reaper.host));
  EXPECT_EQ(link_of(host_proc + "/cwd"), folder);
  EXPECT_EQ(link_of(host_proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(link_of(host_proc + "/fd/1"), log);
  EXPECT_EQ(link_of(host_proc + "/fd/2"), log);

  // The game runs: it imported the selection art through the module and opened its window at
  // the launcher's scale.
  ASSERT_TRUE(wait_until([&] { return contains(slurp(log), "window=720x480"); }, 60000)) << slurp(log);
  EXPECT_TRUE(contains(slurp(log), "Imported JP selection art locally")) << slurp(log);
  EXPECT_TRUE(fs::is_regular_file(game.file("assets/orvane-selection.bin")));

  // An invitation opened meanwhile goes to the running game: the second launcher hands the
  // code over the game's channel and ends silently, starting no game of its own.
  // It names a socket of the test's, which only holds its port, should the game get to join.
  const tessel::test::HeldUdpSocket named;
  ASSERT_TRUE(named.held()) << named.failed();
  quor::JoinCode code;
  code.public_ipv4 = 0x7F000001;
  code.public_port = named.port();
  code.lan_port = code.public_port;
  for (int i = 0; i < 16; ++i) code.room_key[i] = static_cast<uint8_t>(i + 7);
  std::string listener, error;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ASSERT_TRUE(tessel::platform::invite_socket_path(game.file("quorhost"), false, &listener, &error)) << error;
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(wait_until([&] { return fs::exists(listener); }, 20000)) << "the game does not listen\n" << slurp(log);
  const pid_t joiner = tessel::test::start_process(
      game.file("quorgate"), {game.file("quorgate"), "--join", quor::format_invite_link(code)},
      join_out.path().string(), env);
  int join_status = 0;
  const bool join_ended = wait_until([&] { return ::waitpid(joiner, &join_status, WNOHANG) == joiner; }, 30000);
  // Stop the game before the invitation takes it to the online lobby.
  ::kill(reaper.host, SIGTERM);
  if (!join_ended) {
    for (const pid_t stray : children_of(joiner)) ::kill(stray, SIGKILL);
    ::kill(joiner, SIGKILL);
    ::waitpid(joiner, nullptr, 0);
  }
  EXPECT_TRUE(join_ended) << slurp(join_out.file(".stderr"));
  EXPECT_TRUE(WIFEXITED(join_status) && WEXITSTATUS(join_status) == 0) << slurp(join_out.file(".stderr"));
  EXPECT_EQ(slurp(join_out.file(".stderr")), "") << "delivered: no box";

  // The game closes; the launcher reports it and shows its window again.
  ASSERT_TRUE(wait_until([&] { return contains(launcher_err(), "quorgate: Game closed.\n"); }, 30000))
      << launcher_err() << "\n" << slurp(log);
  reaper.host = -1;
  EXPECT_TRUE(contains(slurp(log), "session_health (exit)")) << slurp(log);
  EXPECT_TRUE(wait_until([&] { return find_window(x, &wx, &wy); }, 20000));

  // Closing the launcher ends it normally; the files stay stored relative to its folder.
  ::kill(reaper.launcher, SIGTERM);
  const tessel::test::ProcessResult end = tessel::test::finish_process(reaper.launcher, out.path().string());
  reaper.launcher = -1;
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(slurp(game.file("launcher-settings.ini")),
            "us \"files/us_menu.gba\"\r\njapanese \"files/jp_fixture.gba\"\r\nbios \"files/test_bios.bin\"\r\n"
            "scale \"3\"\r\n");
  XCloseDisplay(x);
}

#else

TEST(FixtureGame, LauncherVerifiesLaunchesWatchesAndHandsOverAnInvitation) {
  GTEST_SKIP() << "the fixture launcher, game host or combat module, or XTest, is not built";
}

#endif

}  // namespace
