// The launcher's entry, window, theme, main loop and the sidebar with its pages.
#include "quorgate/launcher_ui.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/state_entry.h"
#include "host/controller_db.h"
#include "platform/message_box.h"
#include "platform/process_runner.h"
#include "product/joincode/join_code.h"
#include "quorgate/launcher.h"
#include "quorgate/redraw_schedule.h"
#include "quorgate/window_fit.h"

namespace quor {
namespace fs = std::filesystem;

namespace {

// Carries the launcher from its arguments to its shutdown. launcher_main wraps run_launcher and
// turns an exception into a message box and exit code 1. run_launcher loads the settings, may hand
// a join code to a running game and leave at once, and otherwise verifies the files, brings up
// SDL, the window and ImGui, and enters the loop. One LauncherState is shared by everything:
// events and pages change it, and the loop reads it to decide when to wait, draw or show the
// window again. The fonts below are filled after the ImGui context exists and read through
// launcher_font.
ImFont* g_fonts[4] = {};
TESSEL_PROCESS_LIFETIME(g_fonts, "the launcher's fonts, loaded once into its one ImGui context");

// The text also goes to stderr, so it is still readable where no box can be shown. The box has no
// parent window because callers use it before one exists.
void show_box(const char* caption, const std::string& text, Uint32 flags) {
  std::fprintf(stderr, "%s: %s\n", caption, text.c_str());
  SDL_ShowSimpleMessageBox(flags, caption, text.c_str(), nullptr);
}

}  // namespace

// Each record's kind equals its index, so files[kJpCartridge].kind is 1. Both binding sets start
// equal, so the defaults don't count as unsaved edits.
LauncherState::LauncherState() {
  for (uint32_t k = 0; k < 3; ++k) files[k].kind = k;
  tessel::default_control_bindings(bindings);
  saved_bindings = bindings;
}

void load_launcher_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  // The position in this list is the LauncherFont value that launcher_font uses as its index, so
  // the two orders must agree.
  const float sizes[4] = {17.0f, 24.0f, 27.0f, 30.0f};
  for (int i = 0; i < 4; ++i) {
    ImFontConfig cfg;
    cfg.SizePixels = sizes[i];
    g_fonts[i] = io.Fonts->AddFontDefault(&cfg);
  }
}

// Until the fonts are loaded, the slot is null and ImGui's current font stands in.
ImFont* launcher_font(LauncherFont which) { return g_fonts[which] != nullptr ? g_fonts[which] : ImGui::GetFont(); }

// Starts from ImGui's dark preset, so colours and sizes not set here keep the preset's values. It
// needs a current ImGui context.
void apply_launcher_theme() {
  ImGui::StyleColorsDark();
  ImGuiStyle& st = ImGui::GetStyle();
  st.WindowPadding = ImVec2(24, 24);
  st.WindowBorderSize = 0;
  st.ChildRounding = 10;
  st.ChildBorderSize = 1;
  st.FramePadding = ImVec2(12, 9);
  st.FrameRounding = 6;
  st.FrameBorderSize = 0;
  st.ItemSpacing = ImVec2(12, 12);
  st.GrabRounding = 5;
  ImVec4* c = st.Colors;
  c[ImGuiCol_Text] = ImVec4(0.89f, 0.92f, 0.97f, 1);
  c[ImGuiCol_TextDisabled] = ImVec4(0.55f, 0.62f, 0.72f, 1);
  c[ImGuiCol_WindowBg] = ImVec4(0.045f, 0.06f, 0.085f, 1);
  c[ImGuiCol_ChildBg] = ImVec4(0.075f, 0.095f, 0.13f, 1);
  c[ImGuiCol_PopupBg] = ImVec4(0.075f, 0.095f, 0.13f, 1);
  c[ImGuiCol_Border] = ImVec4(0.16f, 0.20f, 0.26f, 1);
  c[ImGuiCol_FrameBg] = ImVec4(0.10f, 0.13f, 0.18f, 1);
  c[ImGuiCol_FrameBgHovered] = ImVec4(0.15f, 0.20f, 0.26f, 1);
  c[ImGuiCol_FrameBgActive] = ImVec4(0.16f, 0.30f, 0.36f, 1);
  c[ImGuiCol_Button] = ImVec4(0.13f, 0.19f, 0.25f, 1);
  c[ImGuiCol_ButtonHovered] = ImVec4(0.18f, 0.30f, 0.37f, 1);
  c[ImGuiCol_ButtonActive] = ImVec4(0.12f, 0.38f, 0.44f, 1);
  c[ImGuiCol_CheckMark] = kAccent;
  c[ImGuiCol_SliderGrab] = kAccent;
  c[ImGuiCol_SliderGrabActive] = kAccent;
  c[ImGuiCol_Header] = ImVec4(0.16f, 0.30f, 0.36f, 1);
  c[ImGuiCol_HeaderHovered] = ImVec4(0.18f, 0.30f, 0.37f, 1);
  c[ImGuiCol_Tab] = ImVec4(0.13f, 0.19f, 0.25f, 1);
  c[ImGuiCol_TabActive] = ImVec4(0.16f, 0.30f, 0.36f, 1);
  c[ImGuiCol_TabHovered] = ImVec4(0.18f, 0.30f, 0.37f, 1);
}

void page_title(const char* title) {
  ImGui::PushFont(launcher_font(kFontTitle));
  ImGui::TextUnformatted(title);
  ImGui::PopFont();
}

bool accent_button(const char* label, const ImVec2& size) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.11f, 0.53f, 0.61f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.15f, 0.65f, 0.72f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.10f, 0.43f, 0.51f, 1));
  const bool pressed = ImGui::Button(label, size);
  // The count must match the three pushes above, or the accent colours would leak into later
  // widgets.
  ImGui::PopStyleColor(3);
  return pressed;
}

void report_game_exit(LauncherState& s, uint32_t code) {
  // Returns the main loop to waiting for events; until then it sleeps and polls as if the window
  // were still hidden.
  s.game_running = false;
  if (code == 0) {
    s.status = "Game closed.";
    s.status_error = false;
  } else {
    s.status = "The game closed unexpectedly (code " + std::to_string(code) + "). Check the game log.";
    s.status_error = true;
  }
}

void draw_status_line(const LauncherState& s) {
  if (s.status.empty()) return;
  ImGui::PushStyleColor(ImGuiCol_Text, s.status_error ? kError : kMuted);
  // The text is passed as an argument, not as the format, because a path or error message in it
  // may contain a percent sign.
  ImGui::TextWrapped("%s", s.status.c_str());
  ImGui::PopStyleColor();
}

namespace {

void draw_status_page(LauncherState& s) {
  page_title("Project status");
  ImGui::TextColored(kMuted, "Velkan QUOR Orvane / Tarnhold PC port");
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  ImGui::BeginChild("status", ImVec2(0, 300), true);
  ImGui::TextColored(kGood, "READY");
  for (const char* item : {"ROM and BIOS verification", "Native baseline launcher",
                           "Two-player input model: 8,192 original-ROM calls matched",
                           "JP importer: 223 compressed blocks matched",
                           "Local VS: independent selection and shared battles"}) {
    ImGui::BulletText("%s", item);
  }
  ImGui::TextColored(kWarning, "IN PROGRESS");
  ImGui::BulletText("Expanded JP combat roster: broader gameplay testing");
  ImGui::BulletText("Rollback networking and broader gameplay testing");
  ImGui::EndChild();
  ImGui::BeginChild("display", ImVec2(0, 115), true);
  ImGui::TextUnformatted("Baseline window size");
  ImGui::SetNextItemWidth(350);
  // The slider reports every change while it is dragged, and each one is saved. The new scale
  // reaches the game as --scale at the next launch.
  if (ImGui::SliderInt("Scale", &s.scale, 2, 6, "%dx")) save_settings_in_folder(s);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::TextColored(kMuted, "Dear ImGui + SDL2  /  Licenses included in this folder");
}

// Draws the whole interface as one borderless window covering the viewport. The sidebar comes
// first, so a click there already decides which page the switch below draws in the same frame.
void draw_root(LauncherState& s) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::Begin("QUOR launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::BeginChild("sidebar", ImVec2(204, 0), false);
  ImGui::PushFont(launcher_font(kFontBrand));
  ImGui::TextColored(kAccent, "QUOR / PC");
  ImGui::PopFont();
  ImGui::TextColored(kMuted, "ORVANE\nTARNHOLD");
  ImGui::Separator();
  const char* const pages[4] = {"Play", "Game files", "Controllers", "Project status"};
  for (int i = 0; i < 4; ++i) {
    // Remembered before the button is drawn, because a click changes s.page between push and pop.
    // From page 0, a click on "Controllers" sets the page to 2, but current stays false for that
    // button and nothing is popped that was never pushed.
    const bool current = s.page == i;
    if (current) ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.10f, 0.32f, 0.38f, 1));
    if (ImGui::Button(pages[i], ImVec2(184, 44))) s.page = i;
    if (current) ImGui::PopStyleColor();
  }
  ImGui::Separator();
  // Pins the footer 90 units above the bottom, but never over the page buttons. With the cursor at
  // 300, a height of 600 places it at 510, while a height of 350 would give 260 and the cursor's
  // 300 is kept.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - 90));
  ImGui::TextColored(kWarning, "DEVELOPMENT BUILD");
  ImGui::TextWrapped("F4 in game: controls");
  ImGui::EndChild();
  ImGui::SameLine(0, 28);
  ImGui::BeginChild("content", ImVec2(0, 0), false);
  switch (s.page) {
    case 0:
      draw_play_page(s);
      break;
    case 1:
      draw_game_files_page(s);
      break;
    case 2:
      draw_controllers_page(s);
      break;
    // Takes page 3 and any value outside the known pages.
    default:
      draw_status_page(s);
      break;
  }
  ImGui::EndChild();
  ImGui::End();
}

// Reads back what has been rendered so far, so it must run after the draw data is rendered and
// before the frame is presented. The size comes from the renderer in pixels, which can exceed the
// window's size on a high-DPI display.
bool save_screenshot(SDL_Renderer* r, const std::string& path) {
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(r, &w, &h) != 0 || w < 1 || h < 1) return false;
  // Four bytes per pixel with no row padding, so 1280 x 720 needs 3,686,400 bytes. The cast comes
  // first so that the product is computed in size_t.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  if (SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGBA32, px.data(), w * 4) != 0) return false;
  const bool png = path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  if (png) return stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4) != 0;
  // The surface only borrows px, so the vector must outlive it, and freeing the surface leaves the
  // pixels alone.
  SDL_Surface* surf = SDL_CreateRGBSurfaceWithFormatFrom(px.data(), w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
  const bool ok = surf != nullptr && SDL_SaveBMP(surf, path.c_str()) == 0;
  if (surf != nullptr) SDL_FreeSurface(surf);
  return ok;
}

// The display's frame period, 60 Hz when it reports no rate.
uint32_t display_period_ms(SDL_Window* window) {
  SDL_DisplayMode mode{};
  const int index = SDL_GetWindowDisplayIndex(window);
  const int hz = index >= 0 && SDL_GetCurrentDisplayMode(index, &mode) == 0 && mode.refresh_rate > 0 ? mode.refresh_rate : 60;
  // Whole milliseconds, rounded down: 60 Hz gives 16 and 144 Hz gives 6. The floor of 1 keeps a
  // rate above 1000 Hz from giving 0.
  return static_cast<uint32_t>(std::max(1, 1000 / hz));
}

// What on the pages changes without an event: a capture waits for released controls, a focused
// text field blinks its cursor.
uint32_t page_timer_ms(const LauncherState& s) {
  // Once armed, the capture needs no timer, because the next press arrives as an event.
  if (s.capture.player != -1 && !s.capture.armed) return 50;
  if (ImGui::GetIO().WantTextInput) return 200;
  return 0;
}

// SDL falls back to a video driver without a screen when there is no display at all; the
// launcher would then run unseen. One asked for through SDL_VIDEODRIVER is the user's choice.
bool without_display() {
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* wanted = SDL_getenv("SDL_VIDEODRIVER");
  if (driver == nullptr || (wanted != nullptr && wanted[0] != '\0')) return false;
  return std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0;
}

// How long the loop keeps trying to fit the window to its real frame before it gives up.
constexpr uint64_t kFrameWaitMs = 3000;

// The defaults mean "not asked for": 0 sets no frame limit, an empty capture takes no picture, and
// -1 leaves the page to be chosen from the state.
struct Options {
  int quit_after_frames = 0;
  std::string capture;
  int page = -1;
};

// Returns 0 after a normal run or once an invitation has been handed over. Start-up failures are
// thrown, not returned, and become exit code 1 in launcher_main.
int run_launcher(int argc, char** argv) {
  LauncherState s;
  s.folder = tessel::platform::executable_dir();
  if (s.folder.empty()) throw std::runtime_error("Cannot locate the launcher folder");
  const std::string settings = (fs::path(s.folder) / "launcher-settings.ini").string();
  bool may_replace = true;
  // Loaded before the arguments are read, so a path given on the command line replaces the stored
  // one.
  const std::string settings_note = load_settings_at_start(s, settings, &may_replace);
  if (!settings_note.empty()) std::fprintf(stderr, "quorgate: %s\n", settings_note.c_str());

  std::string join_error;
  Options opt;
  if (argc >= 2 && std::string(argv[1]) == "--join") {
    try {
      if (argc != 3) throw std::runtime_error("Invalid invitation link.");
      // Stored in its normal form before delivery, so that if no game is running the code is still
      // there for launch_game once the window exists.
      s.pending_join_code = format_join_code(parse_join_code(argv[2]));
      switch (deliver_invitation(game_program_path(s), s.pending_join_code)) {
        case 1:
          return 0;
        case 2:
          show_box("Velkan QUOR invitation", "Invitation received. Leave your current match to join it.",
                   SDL_MESSAGEBOX_INFORMATION);
          return 0;
        case 3:
          show_box("Velkan QUOR invitation", "The game is busy. Paste the code in Online VS when it is ready.",
                   SDL_MESSAGEBOX_INFORMATION);
          return 0;
        // No game took the code, so start-up goes on and this launcher starts the game with it.
        default:
          break;
      }
    } catch (const std::exception& e) {
      // A bad link does not stop the launcher: the message is kept for the status line, and
      // clearing the code prevents a launch with it.
      join_error = e.what();
      s.pending_join_code.clear();
    }
  } else {
    // Options are read as name and value pairs. An unknown word is skipped alone, so in "x --page
    // files" the option after it is still found, and a last option without a value is ignored.
    for (int i = 1; i + 1 < argc;) {
      const std::string a = argv[i];
      const std::string v = argv[i + 1];
      if (a == "--rom") {
        s.files[kUsCartridge].path = v;
      } else if (a == "--jp-rom") {
        s.files[kJpCartridge].path = v;
      } else if (a == "--bios") {
        s.files[kGbaBios].path = v;
      } else if (a == "--quit-after-frames") {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // The whole text must be a number in range: "30" gives 30, while "30x", "0" and an empty
        // value give 0, meaning no limit.
        opt.quit_after_frames = end != v.c_str() && *end == '\0' && n >= 1 && n <= 1000000000 ? static_cast<int>(n) : 0;
      } else if (a == "--capture") {
        opt.capture = v;
      } else if (a == "--page") {
        opt.page = v == "files" ? 1 : v == "controllers" ? 2 : v == "status" ? 3 : -1;
      } else {
        ++i;
        continue;
      }
      i += 2;
    }
  }
  bool all_empty = true;
  for (const GameFileRecord& r : s.files) all_empty = all_empty && r.path.empty();
  // A page asked for wins. Otherwise a launcher with no file chosen opens on Game files, and any
  // stored path opens Play.
  s.page = opt.page >= 0 ? opt.page : all_empty ? 1 : 0;
  if (may_replace) {
    verify_all_and_save(s);
  } else {
    // Without a kept copy of the damaged settings, the files are verified but nothing is saved
    // here, so the original text is not replaced at start-up.
    for (GameFileRecord& r : s.files) verify_game_file(r, s.folder);
  }
  s.status.clear();
  s.status_error = false;
  // Shown once the window is up.
  std::string note = settings_note;
  if (!join_error.empty()) note += (note.empty() ? "" : " ") + join_error;
  if (!note.empty()) {
    s.status = note;
    s.status_error = true;
  }

  SDL_SetMainReady();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) throw std::runtime_error(SDL_GetError());
  // Only checked after SDL_Init, because the video driver is not chosen before that.
  if (without_display()) {
    SDL_Quit();
    throw std::runtime_error("No display is available. Start the launcher from a desktop session.");
  }
  const tessel::ControllerDbResult db = tessel::controller_db(s.folder);
  s.controller_db_loaded = db.loaded;
  s.controller_mappings = db.mappings_added;
  s.controller_db_message = db.message;
  tessel::load_control_bindings(s.bindings, controls_path(s), nullptr);
  // What was just loaded counts as saved, so edits are measured against the file.
  s.saved_bindings = s.bindings;

  // The frame is not known before the window is shown: an allowance stands for it until then.
  const SDL_Rect usable = usable_display_area(0);
  const WindowPlacement place = fit_window(usable, kFrameAllowance);
  s.window = SDL_CreateWindow("Velkan QUOR Orvane / Tarnhold - PC Launcher", place.x, place.y, place.width,
                              place.height, SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (s.window == nullptr) throw std::runtime_error(SDL_GetError());
  SDL_SetWindowMinimumSize(s.window, place.min_width, place.min_height);
  SDL_Renderer* renderer = SDL_CreateRenderer(s.window, -1, SDL_RENDERER_PRESENTVSYNC);
  if (renderer == nullptr) {
    // Without an accelerated renderer, the launcher still runs on SDL's software one; only when
    // both fail does it stop.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    renderer = SDL_CreateRenderer(s.window, -1, SDL_RENDERER_SOFTWARE);
  }
  if (renderer == nullptr) {
    // Copied before the window is destroyed, because further SDL calls can overwrite the error
    // text.
    const std::string why = SDL_GetError();
    SDL_DestroyWindow(s.window);
    throw std::runtime_error(why);
  }
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Stops ImGui from writing its own imgui.ini into the working directory.
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  load_launcher_fonts();
  apply_launcher_theme();
  ImGui_ImplSDL2_InitForSDLRenderer(s.window);
  ImGui_ImplSDLRenderer_Init(renderer);
  tessel::refresh_player_gamepads(s.pads);
  // The code was not delivered to a running game, so the game is started with it. If a check in
  // launch_game refuses, the loop below shows the reason and the code stays pending.
  if (!s.pending_join_code.empty() && join_error.empty()) launch_game(s);

  int frames = 0;
  bool quit = false;
  const bool counting = !opt.capture.empty() || opt.quit_after_frames > 0;
  RedrawSchedule schedule(display_period_ms(s.window));
  auto handle = [&](SDL_Event& e) {
    const bool taken = handle_remap_event(s, e);
    // Events taken by a remap capture are kept from ImGui, except releases. ImGui may have seen
    // the press before the capture began, and without its release the key or button would seem
    // held down.
    if (!taken || e.type == SDL_KEYUP || e.type == SDL_CONTROLLERBUTTONUP) ImGui_ImplSDL2_ProcessEvent(&e);
    if (e.type == SDL_QUIT) quit = true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
        e.window.windowID == SDL_GetWindowID(s.window)) {
      quit = true;
    }
    // Keeps the two gamepad slots current when a controller is plugged in or removed while the
    // launcher runs.
    if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) {
      tessel::refresh_player_gamepads(s.pads);
    }
    schedule.input();
  };
  // The window manager tells the frame a moment after the window is shown, if at all.
  const uint64_t frame_deadline = SDL_GetTicks64() + kFrameWaitMs;
  bool frame_fitted = false;
  while (!quit) {
    // Tried on each pass until it succeeds or the deadline passes; after that the flag stops
    // further attempts, so the window is not moved under the user.
    if (!frame_fitted) frame_fitted = fit_window_frame(s.window, usable) || SDL_GetTicks64() > frame_deadline;
    RedrawNeeds needs{s.game_running, counting, page_timer_ms(s)};
    SDL_Event e;
    if (s.game_running) {
      // The window is hidden: SDL could only wait by polling, so sleep the watch's period.
      SDL_Delay(RedrawSchedule::kGameWatchMs);
    } else if (SDL_WaitEventTimeout(&e, static_cast<int>(schedule.wait_ms(SDL_GetTicks64(), needs))) != 0) {
      handle(e);
    }
    while (SDL_PollEvent(&e) != 0) handle(e);
    reap_log_viewers(s);
    // Polled on every pass, before the check that may skip drawing, so an exit is noticed even
    // when no redraw is due.
    const GameExit ended = poll_game_exit(s.game_pid);
    if (ended.exited) {
      reload_bindings_after_game(s);
      SDL_ShowWindow(s.window);
      SDL_RaiseWindow(s.window);
      report_game_exit(s, ended.code);
      std::fprintf(stderr, "quorgate: %s\n", s.status.c_str());
      // Counts the exit as input, so that the window which has just reappeared is redrawn with the
      // new status.
      schedule.input();
    }
    // needs was filled before the exit was polled, and report_game_exit may have cleared the flag
    // since.
    needs.game_running = s.game_running;
    if (quit || !schedule.due(SDL_GetTicks64(), needs)) continue;
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    draw_root(s);
    ImGui::Render();
    // ImGui lays out in window units while the renderer works in pixels; on a display with twice
    // the density, the scale is 2.
    SDL_RenderSetScale(renderer, io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y);
    // The theme's window background in bytes: 0.045, 0.06 and 0.085 of 255 round to 11, 15 and 22.
    SDL_SetRenderDrawColor(renderer, 11, 15, 22, 255);
    SDL_RenderClear(renderer);
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
    ++frames;
    // The equality takes the picture exactly once. With a limit of 5 it is the fifth frame, the
    // last one drawn; without a limit it is frame 30 and the launcher keeps running.
    if (!opt.capture.empty() && frames == (opt.quit_after_frames > 0 ? opt.quit_after_frames : 30)) {
      if (!save_screenshot(renderer, opt.capture)) std::fprintf(stderr, "quorgate: cannot save %s\n", opt.capture.c_str());
    }
    SDL_RenderPresent(renderer);
    schedule.drew(SDL_GetTicks64());
    // A held gamepad direction repeats through ImGui's navigation, which only sees it in frames.
    if (std::any_of(std::begin(io.NavInputs), std::end(io.NavInputs), [](float v) { return v > 0.0f; })) {
      schedule.input();
    }
    if (opt.quit_after_frames > 0 && frames >= opt.quit_after_frames) quit = true;
  }

  // Closing the launcher keeps edited controls without asking; unchanged bindings are not written
  // again.
  if (!tessel::bindings_equal(s.bindings, s.saved_bindings)) save_bindings(s);
  save_settings_in_folder(s);
  tessel::close_player_gamepads(s.pads);
  // Taken down in reverse order of creation: the ImGui backends go before their context, the
  // renderer before its window, and SDL last.
  ImGui_ImplSDLRenderer_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(s.window);
  SDL_Quit();
  return 0;
}

}  // namespace

// The outermost catch: SDL may not be initialised or may have been shut down when an exception
// arrives, which SDL's simple message box allows.
int launcher_main(int argc, char** argv) {
  try {
    return run_launcher(argc, argv);
  } catch (const std::exception& e) {
    show_box("Velkan QUOR Launcher", e.what(), SDL_MESSAGEBOX_ERROR);
    return 1;  // a start-up failure is not a success
  }
}

}  // namespace quor
