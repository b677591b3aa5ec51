// The F4 controls window: opening and closing, saving only on change and off the frame thread,
// key and gamepad capture with the ready time and arming, failed saves, and a picture of both
// players' tabs.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/controls_ui.h"
#include "host/held_syncs.h"
#include "host/host_test_support.h"
#include "host/host_window.h"
#include "host/host_window_state.h"
#include "sdl_test_env.h"

namespace tessel {
namespace {

// Builds a keyboard event as SDL would deliver it; the key symbol is looked up from the scancode
// so that the two agree.
SDL_Event key(Uint32 type, SDL_Scancode sc, Uint16 mods = 0, Uint8 repeat = 0) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  e.key.keysym.mod = mods;
  e.key.repeat = repeat;
  return e;
}

// Each test gets a real window on the headless driver and works on its controls window directly.
// ui and runtime are borrowed from the window's state, so tests that destroy the window must stop
// using ui.
class ControlsUiTest : public testing::Test {
 protected:
  void SetUp() override {
    test::use_headless_sdl();
    ASSERT_TRUE(window.create(3, 240, 160, "controls", nullptr, false, false, false, false));
    ui = dynamic_cast<ControlsUi*>(window.state()->controls_window.get());
    ASSERT_NE(ui, nullptr) << "every window gets the controls window";
    runtime = window.state()->bindings;
    // Redirects saves to the scratch folder and resets the live bindings, so neither the user's
    // file nor what create() set up can affect a test.
    runtime->path = dir.file("controls.ini");
    default_control_bindings(runtime->current);
  }
  void TearDown() override {
    // The window goes before SDL_Quit, which would otherwise pull SDL down under it.
    window.destroy();
    SDL_Quit();
  }
  bool send(const SDL_Event& e) { return ui->handle_event(e); }
  // Presents one flat grey frame. Tests use it to let the per-frame work run, such as arming a
  // capture.
  void frame() {
    const std::vector<uint8_t> rgb(240 * 160 * 3, 40);
    window.present_logical(rgb.data());
  }

  test::ScratchDir dir;
  HostWindow window;
  ControlsUi* ui = nullptr;
  BindingsRuntime* runtime = nullptr;
};

// F4 toggles the window whatever modifiers are held. An unchanged close writes no file but still
// holds both players' input.
TEST_F(ControlsUiTest, F4OpensAndClosesWithoutWritingWhenNothingChanged) {
  EXPECT_FALSE(send(key(SDL_KEYDOWN, SDL_SCANCODE_A))) << "closed: keys go on to the game";
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDL_SCANCODE_F4, KMOD_LSHIFT)));
  EXPECT_TRUE(ui->is_open());
  EXPECT_TRUE(runtime->editing);
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDL_SCANCODE_F4, 0, 1))) << "a repeat is consumed";
  EXPECT_TRUE(ui->is_open()) << "a held F4 does not toggle";
  frame();
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDL_SCANCODE_F4, KMOD_LCTRL)));
  EXPECT_FALSE(ui->is_open());
  EXPECT_FALSE(runtime->editing);
  EXPECT_TRUE(runtime->hold[0] && runtime->hold[1]);
  EXPECT_FALSE(dir.exists("controls.ini"));
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  EXPECT_FALSE(send(quit));
}

// A capture takes a key only when it is armed, which needs a frame with nothing held, and when the
// ready time has passed. The test breaks each condition in turn before meeting both.
TEST_F(ControlsUiTest, CapturedKeyIsSavedOnClose) {
  send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
  // The arguments are the player, the key index and the input: -1 for the keyboard, 0 or 1 for the
  // main or alternate pad input.
  ui->begin_capture(1, 0, -1);  // player 2, A, keyboard
  // Sent before any frame has run, so the capture is not armed and ignores it.
  send(key(SDL_KEYDOWN, SDL_SCANCODE_Q));
  frame();  // arms: nothing is held
  EXPECT_TRUE(ui->capture_armed);
  EXPECT_GE(ui->capture_ready_ms, 180u) << "the click starts a 180 ms wait";
  ui->capture_ready_ms = SDL_GetTicks() + 100000;  // still inside the wait, however slow this machine is
  send(key(SDL_KEYDOWN, SDL_SCANCODE_Q));
  EXPECT_EQ(ui->capture_player, 1) << "before the ready time no key is taken";
  // The wait is over, so only the special role of F4 can keep it from being captured.
  ui->capture_ready_ms = 0;
  send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
  EXPECT_FALSE(ui->is_open()) << "F4 cannot be captured: it saves and closes";
  EXPECT_FALSE(dir.exists("controls.ini")) << "nothing was captured yet";

  send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
  ui->begin_capture(1, 0, -1);
  frame();
  ui->capture_ready_ms = 0;
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDL_SCANCODE_Q)));
  EXPECT_EQ(ui->capture_player, -1);
  EXPECT_EQ(ui->edited.players[1].keys[0], SDL_SCANCODE_Q);
  EXPECT_NE(runtime->current.players[1].keys[0], SDL_SCANCODE_Q) << "changes apply on close";
  // With no capture running, Escape saves and closes, unlike in the next test.
  send(key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE));
  // The write runs on another thread; finish_save waits for it and applies its result, so the
  // checks below must come after it.
  ui->finish_save();
  EXPECT_FALSE(ui->is_open());
  EXPECT_EQ(runtime->current.players[1].keys[0], SDL_SCANCODE_Q);
  EXPECT_NE(dir.read("controls.ini").find("p2.key.A " + std::to_string(SDL_SCANCODE_Q) + "\n"), std::string::npos);
}

TEST_F(ControlsUiTest, EscapeDuringCaptureCancelsOnlyTheCapture) {
  send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
  ui->begin_capture(0, 3, -1);
  send(key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE));
  EXPECT_EQ(ui->capture_player, -1);
  EXPECT_TRUE(ui->is_open());
}

TEST_F(ControlsUiTest, GamepadCaptureNeedsAStickPastTheThreshold) {
  send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
  ui->edited.players[0].pad_slot = 0;
  // A made-up instance id with no opened gamepad behind it. Axis events are matched by this id,
  // but arming needs the gamepad, so the test arms the capture by hand.
  runtime->pads[0].id = 7;
  ui->begin_capture(0, 6, 1);  // Up, alternate input
  frame();
  EXPECT_FALSE(ui->capture_armed) << "no gamepad in the slot: the capture never arms";
  ui->capture_armed = true;
  ui->capture_ready_ms = 0;
  struct Case {
    SDL_JoystickID which;
    Sint16 value;
    bool taken;
  };
  // All three events go to the same capture, so the accepted one must come last. 20000 is too
  // small a push, -30000 comes from another joystick, and -22001 from joystick 7 is taken.
  for (const Case& c : {Case{7, 20000, false}, Case{8, -30000, false}, Case{7, -22001, true}}) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = c.which;
    e.caxis.axis = 1;
    e.caxis.value = c.value;
    EXPECT_TRUE(send(e));
    EXPECT_EQ(ui->capture_player == -1, c.taken) << c.value;
  }
  // Kind 3 is the negative direction of an axis and code 1 the left stick's vertical axis, which
  // is negative when pushed up.
  EXPECT_EQ(ui->edited.players[0].pad[6][1].kind, 3);
  EXPECT_EQ(ui->edited.players[0].pad[6][1].code, 1);
}

TEST_F(ControlsUiTest, FailedSaveKeepsTheWindowOpenWithItsMessage) {
  ::mkdir(dir.file("controls.ini").c_str(), 0700);
  dir.write("controls.ini/keep", "x");
  send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
  ui->edited.players[0].keys[0] = SDL_SCANCODE_Z;
  // False here means only that the window has not closed yet; the failure arrives with
  // finish_save.
  EXPECT_FALSE(ui->save_and_close());
  ui->finish_save();
  EXPECT_TRUE(ui->is_open());
  EXPECT_EQ(ui->status, "Controller bindings could not replace the previous file.");
  EXPECT_NE(runtime->current.players[0].keys[0], SDL_SCANCODE_Z);
  EXPECT_TRUE(runtime->editing) << "the inputs stay held";

  // The game host's bindings file lies in the game's folder, not the launcher's.
  runtime->path = dir.file("missing/controls.ini");
  // The window is still open with the unsaved edit, so the second attempt needs no new change.
  EXPECT_FALSE(ui->save_and_close());
  ui->finish_save();
  EXPECT_TRUE(ui->is_open());
  EXPECT_EQ(ui->status, "Cannot write controller bindings in the game's folder.");
  EXPECT_NE(runtime->current.players[0].keys[0], SDL_SCANCODE_Z);
}

// While the disk holds the syncs of the save, "Save and close" has returned to the frame loop:
// the window stays open saying so, with the inputs held and the old bindings live, and closes
// once the write has landed. A second request while it is on its way keeps the window open,
// and the newest bindings reach the file and are put in force.
TEST_F(ControlsUiTest, SaveAndCloseNeverWaitsForTheDisk) {
  struct Case {
    const char* name;
    bool second_request;
  };
  for (const Case& c : {Case{"one request", false}, Case{"a second request with newer bindings", true}}) {
    SCOPED_TRACE(c.name);
    std::remove(dir.file("controls.ini").c_str());
    // Without this reset the second case would start with Q already live, find nothing changed and
    // close without a write, and the wait for a held sync would fail.
    default_control_bindings(runtime->current);
    // Must exist before the save starts, so that the writer's first sync is already blocked.
    test::HeldSyncs syncs;
    send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
    ui->edited.players[0].keys[0] = SDL_SCANCODE_Q;
    EXPECT_FALSE(ui->save_and_close());
    ASSERT_TRUE(syncs.wait_until_held()) << "the frame thread made the sync";
    // These frames run while the sync is blocked; a frame that waited for the disk would hang
    // here.
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_TRUE(ui->is_open());
    EXPECT_TRUE(ui->saving());
    EXPECT_EQ(ui->status, "Saving...");
    EXPECT_TRUE(runtime->editing) << "the inputs stay held";
    EXPECT_TRUE(send(key(SDL_KEYDOWN, SDL_SCANCODE_A))) << "keys go to the window, not the game";
    EXPECT_NE(runtime->current.players[0].keys[0], SDL_SCANCODE_Q) << "live before the save has landed";
    // The final name appears only after the pending file has been synced and moved.
    EXPECT_FALSE(dir.exists("controls.ini"));
    ControlBindings want = ui->edited;
    if (c.second_request) {
      // The first write already carries the older bindings, so this edit reaches the file only if
      // a further save follows it.
      ui->edited.players[1].keys[1] = SDL_SCANCODE_W;
      want = ui->edited;
      EXPECT_TRUE(send(key(SDL_KEYDOWN, SDL_SCANCODE_F4)));
      EXPECT_TRUE(ui->is_open());
      EXPECT_TRUE(ui->saving());
    }
    // The order matters: finish_save waits for the write, which cannot end while its sync is held.
    syncs.release();
    ui->finish_save();
    EXPECT_EQ(syncs.on_frame_thread(), 0);
    EXPECT_FALSE(ui->is_open());
    EXPECT_FALSE(runtime->editing);
    EXPECT_TRUE(runtime->hold[0] && runtime->hold[1]) << "both players are held until they release";
    EXPECT_TRUE(bindings_equal(runtime->current, want));
    ControlBindings on_disk;
    EXPECT_TRUE(load_control_bindings(on_disk, dir.file("controls.ini"), nullptr));
    EXPECT_TRUE(bindings_equal(on_disk, want));
    EXPECT_FALSE(dir.exists("controls.ini.pending"));
  }
}

// A save still on its way when the window goes is finished first, and put in force in the
// bindings the window was lent.
TEST_F(ControlsUiTest, TheWindowsEndFinishesTheSaveOnItsWay) {
  // The fixture's window is not needed here; the test uses one whose bindings belong to the
  // caller.
  window.destroy();
  BindingsRuntime lent;
  lent.path = dir.file("controls.ini");
  BorrowedWindow slot;
  slot.bindings = &lent;
  // create() picks up the lent bindings from this slot, so it is set just before and cleared just
  // after.
  host_window_set_borrowed(slot);
  HostWindow borrower;
  ASSERT_TRUE(borrower.create(3, 240, 160, "borrower", nullptr, false, false, false, false));
  host_window_clear_borrowed();
  auto* borrowed_ui = dynamic_cast<ControlsUi*>(borrower.state()->controls_window.get());
  ASSERT_NE(borrowed_ui, nullptr);
  {
    test::HeldSyncs syncs;
    borrowed_ui->handle_event(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
    borrowed_ui->edited.players[1].keys[3] = SDL_SCANCODE_E;
    borrowed_ui->save_and_close();
    ASSERT_TRUE(syncs.wait_until_held());
    EXPECT_NE(lent.current.players[1].keys[3], SDL_SCANCODE_E);
    // Released first, because destroy() finishes the pending save and would wait forever on a held
    // sync.
    syncs.release();
    borrower.destroy();
    EXPECT_EQ(syncs.on_frame_thread(), 0);
  }
  // lent outlives the window, so the result can still be read after destroy().
  EXPECT_EQ(lent.current.players[1].keys[3], SDL_SCANCODE_E);
  EXPECT_FALSE(lent.editing);
  EXPECT_NE(dir.read("controls.ini").find("p2.key.Start " + std::to_string(SDL_SCANCODE_E) + "\n"),
            std::string::npos);
}

TEST_F(ControlsUiTest, BothPlayersTabsAreDrawn) {
  send(key(SDL_KEYDOWN, SDL_SCANCODE_F4));
  SDL_Renderer* r = window.state()->renderer;
  for (int player = 0; player < 2; ++player) {
    ui->show_player_tab(player);
    for (int i = 0; i < 3; ++i) {
      // Clears to black before each pass, so that whatever is read back was drawn by the last
      // draw() alone.
      SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
      SDL_RenderClear(r);
      ui->draw(false);
    }
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(r, &w, &h);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    ASSERT_EQ(SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGBA32, px.data(), w * 4), 0);
    // The window background (0.045, 0.06, 0.085) fills the middle of the output.
    const uint8_t* mid = &px[(static_cast<size_t>(h / 2) * w + w / 2) * 4];
    // The background's red of 0.045 comes to about 11 of 255, well below 40, while the sum above 0
    // tells it from the cleared black.
    EXPECT_LT(mid[0], 40);
    EXPECT_GT(mid[0] + mid[1] + mid[2], 0);
    int lit = 0;
    // Counts nearly white pixels, which the dark background cannot supply.
    for (size_t i = 0; i < px.size(); i += 4) lit += px[i] > 200 && px[i + 1] > 200 && px[i + 2] > 200;
    EXPECT_GT(lit, 500) << "text is drawn";
    if (const char* shots = std::getenv("TESSEL_TEST_SHOT_DIR")) {
      const std::string path = std::string(shots) + "/controls-player" + std::to_string(player + 1) + ".bmp";
      // The surface uses px's memory without copying it, so px must stay alive until the surface
      // is freed.
      SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px.data(), w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
      SDL_SaveBMP(s, path.c_str());
      SDL_FreeSurface(s);
    }
  }
}

}  // namespace
}  // namespace tessel
