// The Online VS lobby window on a real X server (Xvfb), clicked with XTest: the window and its
// picture, the name saved by "Create code" and "Join match" (and refused in a folder the game
// cannot write), invitation links registered through the button, and the ways it closes.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/control_bindings.h"
#include "host/host_test_support.h"
#include "host/host_window.h"
#include "host/host_window_state.h"
#include "host/xvfb_server.h"
#include "platform/file_replace.h"
#include "product/joincode/join_code.h"
#include "product/lobby_ui.h"
#include "product/online_lobby_model.h"

#if TESSEL_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#endif

namespace {

#if TESSEL_HAVE_XTEST

using quor::OnlineLobbyModel;
using quor::OnlineLobbyUi;

std::mutex g_guard;
std::string g_folder;

std::unique_ptr<tessel::HostUiLayer> make_test_lobby() { return std::make_unique<OnlineLobbyUi>(&g_guard, g_folder); }

class LobbyUi : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
    // SDL unloads these at SDL_Quit; kept loaded, the leak checker can name what they keep.
    for (const char* lib : {"libdbus-1.so.3", "libudev.so.1", "libXcursor.so.1", "libXi.so.6", "libXrandr.so.2",
                            "libXss.so.1", "libXfixes.so.3", "libXext.so.6", "libxkbcommon.so.0", "libXinerama.so.1",
                            "libXxf86vm.so.1", "libXrender.so.1", "libX11-xcb.so.1", "libGLX_mesa.so.0",
                            "libGL.so.1", "libEGL_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    g_folder = dir.file("game");
    ::mkdir(g_folder.c_str(), 0755);
    tessel::HostWindowExtensions extensions;
    extensions.make_lobby_ui = make_test_lobby;
    tessel::set_host_window_extensions(extensions);
    ASSERT_TRUE(window.create(3, 240, 160, "lobby", nullptr, false, false, false, false));
    ui = dynamic_cast<OnlineLobbyUi*>(window.state()->lobby_ui.get());
    ASSERT_NE(ui, nullptr);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window.state()->window, &info), SDL_TRUE);
    xwindow = info.info.x11.window;
    display = XOpenDisplay(xvfb.display().c_str());  // the test's own connection
    ASSERT_NE(display, nullptr);
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &ev, &err, &major, &minor)) GTEST_SKIP() << "no XTest";
    for (int i = 0; i < 10; ++i) {  // the first presents may land before the window is mapped
      frame();
      SDL_Delay(5);
    }
  }
  void TearDown() override {
    if (ui != nullptr) {
      std::lock_guard<std::mutex> lock(g_guard);
      ui->attach(nullptr);
    }
    window.destroy();
    if (display != nullptr) XCloseDisplay(display);
    tessel::set_host_window_extensions(tessel::HostWindowExtensions{});
    SDL_Quit();
  }

  void open_lobby() {
    model.reset();
    std::lock_guard<std::mutex> lock(g_guard);
    ui->attach(&model);
  }
  // One host frame: the window's events (the lobby sees them first), then a present.
  tessel::HostEvents frame() {
    tessel::HostEvents ev;
    XSync(display, False);
    window.pump_events(ev);
    const std::vector<uint8_t> rgb(240 * 160 * 3, 40);
    window.present_logical(rgb.data());
    return ev;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      SDL_Delay(5);
      frame();
    }
  }
  // Frames until the name being saved off the window thread is saved and its request raised.
  void settle() {
    for (int i = 0; i < 6000 && ui->saving_name(); ++i) frames(1);
    ASSERT_FALSE(ui->saving_name()) << "the name is never saved";
  }
  // Moves the pointer onto the item drawn last frame and clicks it with the left button.
  void click(const std::string& label) {
    frames(2);
    SDL_Rect r{};
    ASSERT_TRUE(ui->item_rect(label, &r)) << label << " is not drawn";
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(display, xwindow, DefaultRootWindow(display), r.x + r.w / 2, r.y + r.h / 2, &rx, &ry, &child);
    XTestFakeMotionEvent(display, -1, rx, ry, 0);
    frames(3);
    XTestFakeButtonEvent(display, 1, True, 0);
    frames(2);
    XTestFakeButtonEvent(display, 1, False, 0);
    frames(3);
  }
  // Gives the window the keyboard focus (within 30 s: the X server may be slow to answer on a
  // loaded machine).
  bool focus() {
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SDL_GetKeyboardFocus() != window.state()->window && std::chrono::steady_clock::now() < by) {
      XSetInputFocus(display, xwindow, RevertToParent, CurrentTime);
      frames(1);
    }
    return SDL_GetKeyboardFocus() == window.state()->window;
  }
  void type(const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
      const KeySym sym = XStringToKeysym(std::string(1, *c).c_str());
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), True, 0);
      frames(1);
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), False, 0);
      frames(1);
    }
    frames(2);
  }
  // The window as the X server shows it.
  std::vector<uint8_t> screenshot(int* w, int* h) {
    SDL_GetWindowSize(window.state()->window, w, h);
    XSync(display, False);
    XImage* image = XGetImage(display, xwindow, 0, 0, *w, *h, AllPlanes, ZPixmap);
    std::vector<uint8_t> rgb;
    if (image == nullptr) return rgb;
    rgb.resize(static_cast<size_t>(*w) * *h * 3);
    for (int y = 0; y < *h; ++y) {
      for (int x = 0; x < *w; ++x) {
        const unsigned long px = XGetPixel(image, x, y);
        uint8_t* p = &rgb[(static_cast<size_t>(y) * *w + x) * 3];
        p[0] = static_cast<uint8_t>(px >> 16);
        p[1] = static_cast<uint8_t>(px >> 8);
        p[2] = static_cast<uint8_t>(px);
      }
    }
    XDestroyImage(image);
    return rgb;
  }
  void save_shot(const std::vector<uint8_t>& rgb, int w, int h, const char* name) {
    const char* shots = std::getenv("TESSEL_TEST_SHOT_DIR");
    if (shots == nullptr || rgb.empty()) return;
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(rgb.data()), w, h, 24, w * 3,
                                                        SDL_PIXELFORMAT_RGB24);
    SDL_SaveBMP(s, (std::string(shots) + "/" + name).c_str());
    SDL_FreeSurface(s);
  }
  static std::string clipboard() {
    char* text = SDL_GetClipboardText();
    const std::string out = text != nullptr ? text : "";
    SDL_free(text);
    return out;
  }
  OnlineLobbyModel snapshot() {
    std::lock_guard<std::mutex> lock(g_guard);
    return model;
  }
  // A fake xdg-mime first on PATH that records its arguments.
  void fake_xdg_mime() {
    const std::string bin = dir.file("bin");
    ::mkdir(bin.c_str(), 0700);
    std::ofstream(bin + "/xdg-mime") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir.file("xdg-mime.args")
                                     << "\"\nexit 0\n";
    ::chmod((bin + "/xdg-mime").c_str(), 0700);
    old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  }

  tessel::test::XvfbServer xvfb;
  tessel::test::ScratchDir dir;
  tessel::HostWindow window;
  OnlineLobbyUi* ui = nullptr;
  OnlineLobbyModel model;
  Display* display = nullptr;
  Window xwindow = 0;
  std::string old_path;
};

TEST_F(LobbyUi, DrawsTheOnlineVsWindowOverTheDimmedGame) {
  frame();
  EXPECT_FALSE(ui->is_open()) << "nothing attached";
  dir.write("game/player-name.txt", "Mara");
  open_lobby();
  EXPECT_STREQ(model.player_name, "Mara") << "the saved name fills an empty field";
  EXPECT_TRUE(ui->is_open());
  EXPECT_TRUE(window.state()->bindings->editing) << "the game's input is blocked while the lobby is open";
  frames(3);
  {
    std::lock_guard<std::mutex> lock(g_guard);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ui->context());
    ImGuiWindow* w = ImGui::FindWindowByName("Online VS");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->WasActive);
    // 720 x 480 pixels: min(704, 690) x min(464, 550), centred.
    EXPECT_EQ(w->Size.x, 690.0f);
    EXPECT_EQ(w->Size.y, 464.0f);
    EXPECT_EQ(w->Pos.x, 15.0f);
    EXPECT_EQ(w->Pos.y, 8.0f);
    ImGui::SetCurrentContext(previous);
  }
  SDL_Rect r{};
  EXPECT_TRUE(ui->item_rect("Create code", &r)) << "the Host tab comes first";
  EXPECT_EQ(r.w, 170);
  EXPECT_EQ(r.h, 36);
  EXPECT_FALSE(ui->item_rect("Copy code", &r)) << "no code yet";

  int w = 0, h = 0;
  const std::vector<uint8_t> shot = screenshot(&w, &h);
  ASSERT_EQ(shot.size(), 720u * 480 * 3);
  // Outside the window the game's grey 40 is dimmed by black at alpha 165.
  const uint8_t* corner = &shot[(2 * 720 + 2) * 3];
  EXPECT_NEAR(corner[0], 40 * 90 / 255, 2);
  int subtitle = 0, white = 0;
  for (size_t i = 0; i < shot.size(); i += 3) {
    subtitle += std::abs(shot[i] - 77) < 12 && std::abs(shot[i + 1] - 212) < 12 && std::abs(shot[i + 2] - 240) < 12;
    white += shot[i] > 200 && shot[i + 1] > 200 && shot[i + 2] > 200;
  }
  EXPECT_GT(subtitle, 100) << "the cyan subtitle";
  EXPECT_GT(white, 800) << "texts";
  save_shot(shot, w, h, "lobby-host.bmp");

  {
    std::lock_guard<std::mutex> lock(g_guard);
    model.join_code = "QUOR1-EXAMPLE";
    model.invite_link = "quorpc://join/QUOR1-EXAMPLE";
    model.status = "Code ready. Share it with your opponent.";
  }
  frames(2);
  EXPECT_FALSE(ui->item_rect("Create code", &r));
  EXPECT_TRUE(ui->item_rect("Copy code", &r));
  EXPECT_TRUE(ui->item_rect("Copy link", &r));
  click("Copy link");
  EXPECT_EQ(clipboard(), "quorpc://join/QUOR1-EXAMPLE");
  click("Copy code");
  EXPECT_EQ(clipboard(), "QUOR1-EXAMPLE");
  click("Join");
  EXPECT_TRUE(ui->item_rect("Join match", &r));
  const std::vector<uint8_t> join_shot = screenshot(&w, &h);
  save_shot(join_shot, w, h, "lobby-join.bmp");
}

TEST_F(LobbyUi, CreateCodeSavesTheNameFirst) {
  open_lobby();
  {
    std::lock_guard<std::mutex> lock(g_guard);
    quor::copy_text(model.player_name, sizeof model.player_name, "  Kai\x01 ");
  }
  // A folder the game cannot write to (root ignores the mode, so the temporary name is taken too).
  ::mkdir(dir.file("game/player-name.txt.tmp").c_str(), 0700);
  dir.write("game/player-name.txt.tmp/keep", "x");
  ::chmod(g_folder.c_str(), 0555);
  click("Create code");
  settle();
  ::chmod(g_folder.c_str(), 0755);
  OnlineLobbyModel m = snapshot();
  EXPECT_EQ(m.status, "Could not save your player name in this folder. " + g_folder +
                          "/player-name.txt.tmp is a folder: move it away or rename it, and try again.");
  EXPECT_EQ(m.request, quor::kLobbyRequestNone) << "no room is created";
  EXPECT_STREQ(m.player_name, "Kai") << "the sanitized name is written back";
  int w = 0, h = 0;
  const std::vector<uint8_t> shot = screenshot(&w, &h);
  save_shot(shot, w, h, "lobby-save-failed.bmp");

  ASSERT_EQ(std::system(("rm -rf '" + dir.file("game/player-name.txt.tmp") + "'").c_str()), 0);
  click("Create code");
  settle();
  EXPECT_EQ(snapshot().request, quor::kLobbyRequestHost);
  EXPECT_EQ(dir.read("game/player-name.txt"), "Kai");

  // While a request is in progress Create is disabled, Join still works.
  {
    std::lock_guard<std::mutex> lock(g_guard);
    model.request = quor::kLobbyRequestNone;
    model.busy = 1;
  }
  click("Create code");
  EXPECT_EQ(snapshot().request, quor::kLobbyRequestNone);
  click("Join");
  click("Join match");
  settle();
  EXPECT_EQ(snapshot().request, quor::kLobbyRequestJoin);
}

// The syncs of the name's replace, held until released; a generous guard ends a hold that is
// never released, and says so (a window thread that waited would otherwise hang).
struct HeldNameSyncs {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  bool guard_ran_out = false;
};
HeldNameSyncs* g_held = nullptr;
bool hold_sync(const std::string&, int fd) {
  HeldNameSyncs& h = *g_held;
  std::unique_lock<std::mutex> lock(h.mutex);
  ++h.held;
  h.changed.notify_all();
  if (!h.changed.wait_for(lock, std::chrono::seconds(20), [&] { return h.released; })) h.guard_ran_out = true;
  return ::fsync(fd) == 0;
}

// Create code and Join match save the name off the window thread: while the disk holds its
// syncs the lobby goes on drawing frames with the button waiting, and the request is raised once
// the name is in place.
TEST_F(LobbyUi, SavingTheNameNeverHoldsTheWindow) {
  const struct {
    const char* tab;
    const char* button;
    uint32_t request;
  } cases[] = {{"Host", "Create code", quor::kLobbyRequestHost}, {"Join", "Join match", quor::kLobbyRequestJoin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    HeldNameSyncs held;
    g_held = &held;
    tessel::platform::set_sync_hook(hold_sync);
    open_lobby();
    {
      std::lock_guard<std::mutex> lock(g_guard);
      quor::copy_text(model.player_name, sizeof model.player_name, c.tab);
    }
    click(c.tab);
    click(c.button);
    {
      std::unique_lock<std::mutex> lock(held.mutex);
      ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(30), [&] { return held.held > 0; }))
          << "the name is never written";
    }
    frames(5);
    EXPECT_TRUE(ui->saving_name());
    EXPECT_EQ(snapshot().request, quor::kLobbyRequestNone) << "raised before the name was in place";
    click(c.button);  // waits for the save under way
    {
      std::lock_guard<std::mutex> lock(held.mutex);
      EXPECT_FALSE(held.guard_ran_out) << "the window thread waited for the held sync";
      held.released = true;
      held.changed.notify_all();
    }
    settle();
    tessel::platform::set_sync_hook(nullptr);
    EXPECT_EQ(snapshot().request, c.request);
    EXPECT_EQ(dir.read("game/player-name.txt"), c.tab);
    EXPECT_FALSE(held.guard_ran_out);
    std::lock_guard<std::mutex> lock(g_guard);
    model.request = quor::kLobbyRequestNone;
  }
}

TEST_F(LobbyUi, InvitationLinksThroughTheButton) {
  setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  fake_xdg_mime();
  open_lobby();
  click("Enable invitation links on this PC");
  EXPECT_EQ(snapshot().invite_links_message, "The launcher is missing from this folder.");
  EXPECT_FALSE(dir.exists("data/applications/quorgate-quorpc.desktop"));

  dir.write("game/quorgate", "x");
  ::chmod(dir.file("game/quorgate").c_str(), 0755);
  click("Enable invitation links on this PC");
  EXPECT_EQ(snapshot().invite_links_message, "Invitation links now open with this copy of the game.");
  const std::string entry = dir.read("data/applications/quorgate-quorpc.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + g_folder + "/quorgate\" --join %u\n"), std::string::npos) << entry;
  EXPECT_EQ(dir.read("xdg-mime.args"), "default\nquorgate-quorpc.desktop\nx-scheme-handler/quorpc\n");
  int w = 0, h = 0;
  const std::vector<uint8_t> shot = screenshot(&w, &h);
  save_shot(shot, w, h, "lobby-links.bmp");
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

SDL_Event key_down(SDL_Scancode sc, Uint8 repeat) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  e.key.repeat = repeat;
  return e;
}

TEST_F(LobbyUi, ClosingAsksTheFrontEndToLeave) {
  SDL_Event pad_b{};
  pad_b.type = SDL_CONTROLLERBUTTONDOWN;
  pad_b.cbutton.button = SDL_CONTROLLER_BUTTON_B;
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  tessel::BindingsRuntime& bindings = *window.state()->bindings;

  const char* const ways[] = {"Escape", "gamepad B", "Back to main menu"};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    bool clicked = false;
    open_lobby();
    bindings.hold[0] = bindings.hold[1] = false;
    EXPECT_TRUE(ui->handle_event(key_down(SDL_SCANCODE_ESCAPE, 1))) << "a repeat is consumed";
    EXPECT_TRUE(ui->is_open()) << "a held Escape does not close";
    EXPECT_TRUE(ui->handle_event(key_down(SDL_SCANCODE_A, 0))) << "keys stay in the lobby";
    EXPECT_FALSE(ui->handle_event(quit)) << "quit still reaches the window";
    if (std::string(way) == "Escape") {
      EXPECT_TRUE(ui->handle_event(key_down(SDL_SCANCODE_ESCAPE, 0)));
    } else if (std::string(way) == "gamepad B") {
      EXPECT_TRUE(ui->handle_event(pad_b));
    } else {
      click(way);
      clicked = true;
    }
    EXPECT_FALSE(ui->is_open());
    const OnlineLobbyModel m = snapshot();
    EXPECT_EQ(m.open, 0);
    EXPECT_EQ(m.leave_requested, 1);
    EXPECT_FALSE(bindings.editing);
    // (After a click the following frames have already seen every key released.)
    if (!clicked) {
      EXPECT_TRUE(bindings.hold[0] && bindings.hold[1]) << "keys held at the close wait for their release";
    }
    EXPECT_FALSE(ui->handle_event(key_down(SDL_SCANCODE_ESCAPE, 1))) << "closed: events go on to the game";
  }

  // An empty saved name leaves the default; a name already in the field stays.
  dir.write("game/player-name.txt", "");
  model.player_name[0] = '\0';
  open_lobby();
  EXPECT_STREQ(model.player_name, "Player");
  dir.write("game/player-name.txt", "Other");
  open_lobby();
  EXPECT_STREQ(model.player_name, "Player");
}

// A join that came by invitation link: the lobby asks first, naming the host, in the tabs'
// place; Cancel drops the code, Enter (not a held one) or the button joins after saving the name.
TEST_F(LobbyUi, AJoinByLinkWaitsForThePlayer) {
  quor::JoinCode code;
  code.public_ipv4 = htonl(0xCB007105);  // 203.0.113.5
  code.public_port = code.lan_port = 40000;
  const std::string link = quor::format_invite_link(code);
  auto offer = [&] {
    std::lock_guard<std::mutex> lock(g_guard);
    model.request = quor::kLobbyRequestNone;
    model.offer_link_join(link);
  };
  open_lobby();
  offer();
  frames(2);
  SDL_Rect r{};
  EXPECT_FALSE(ui->item_rect("Host", &r)) << "the question takes the tabs' place";
  ASSERT_TRUE(ui->item_rect("Join match", &r));
  EXPECT_EQ(r.w, 170);
  EXPECT_EQ(r.h, 36);
  ASSERT_TRUE(ui->item_rect("Cancel", &r));
  EXPECT_EQ(snapshot().join_host, "203.0.113.5:40000");
  int w = 0, h = 0;
  const std::vector<uint8_t> shot = screenshot(&w, &h);
  save_shot(shot, w, h, "lobby-link.bmp");
  EXPECT_TRUE(ui->handle_event(key_down(SDL_SCANCODE_RETURN, 1)));
  EXPECT_EQ(snapshot().request, quor::kLobbyRequestNone) << "a held Enter answers nothing";

  click("Cancel");
  OnlineLobbyModel m = snapshot();
  EXPECT_EQ(m.confirm_join, 0);
  EXPECT_EQ(m.request, quor::kLobbyRequestNone);
  EXPECT_STREQ(m.join_input, "") << "the offered code is dropped";
  frames(2);
  EXPECT_TRUE(ui->item_rect("Host", &r)) << "the tabs are back";

  {
    std::lock_guard<std::mutex> lock(g_guard);
    quor::copy_text(model.player_name, sizeof model.player_name, " Lia ");
  }
  offer();
  EXPECT_TRUE(ui->handle_event(key_down(SDL_SCANCODE_RETURN, 0)));
  settle();
  m = snapshot();
  EXPECT_EQ(m.request, quor::kLobbyRequestJoin);
  EXPECT_EQ(m.confirm_join, 0);
  EXPECT_STREQ(m.join_input, link.c_str());
  EXPECT_EQ(dir.read("game/player-name.txt"), "Lia");

  offer();
  click("Join match");
  settle();
  EXPECT_EQ(snapshot().request, quor::kLobbyRequestJoin);
}

// Text typed into the name field after the lobby was closed and opened again (text input is
// stopped at each close); nothing reaches the field while a request is in progress.
TEST_F(LobbyUi, TypingIntoTheNameField) {
  open_lobby();
  ASSERT_TRUE(ui->handle_event(key_down(SDL_SCANCODE_ESCAPE, 0)));
  EXPECT_EQ(SDL_IsTextInputActive(), SDL_FALSE);
  quor::copy_text(model.player_name, sizeof model.player_name, "Ann");
  open_lobby();
  if (!focus()) GTEST_SKIP() << "the window never received keyboard focus";
  click("Player name");
  type("xy");
  EXPECT_STREQ(snapshot().player_name, "Annxy");
  EXPECT_FALSE(window.state()->bindings->pressed[0] != 0) << "typed keys do not reach the game";

  click("Host");  // leaves the field
  {
    std::lock_guard<std::mutex> lock(g_guard);
    model.busy = 1;
  }
  click("Player name");
  type("z");
  EXPECT_STREQ(snapshot().player_name, "Annxy");
}

#else
TEST(LobbyUi, NeedsXTest) { GTEST_SKIP() << "built without Xlib and XTest"; }
#endif

}  // namespace
