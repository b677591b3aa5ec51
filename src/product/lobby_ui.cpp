/*
 * Draws the lobby each frame and turns input into changes of the attached model. Events arrive
 * through handle_event, prepare builds the frame, and render draws what prepare left in the Dear
 * ImGui context. Joining, hosting and confirming a link first save the player name on a writer
 * thread; a later prepare picks up the outcome and only then raises the request. The model is
 * shared under the guard, so slow work such as disk writes and link registration stays outside it.
 * While the lobby is open, the bindings are kept in editing mode.
 */
#include "product/lobby_ui.h"

#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <algorithm>
#include <stdexcept>

#include "host/control_bindings.h"
#include "host/imgui_layer.h"
#include "platform/paths.h"
#include "product/front_end.h"
#include "product/invite_handover.h"
#include "product/player_name.h"

namespace quor {
namespace {

constexpr char kInitFailed[] = "Online lobby UI initialization failed";

// A held Escape repeats its key event; only the first press counts.
bool closes_lobby(const SDL_Event& e) {
  if (e.type == SDL_KEYDOWN) return e.key.keysym.scancode == SDL_SCANCODE_ESCAPE && e.key.repeat == 0;
  return e.type == SDL_CONTROLLERBUTTONDOWN && e.cbutton.button == SDL_CONTROLLER_BUTTON_B;
}

// Enter answers the link's confirmation as its first button does; a key held since before the
// question (a repeat) does not.
bool confirms_link_join(const SDL_Event& e) {
  return e.type == SDL_KEYDOWN && e.key.repeat == 0 &&
         (e.key.keysym.scancode == SDL_SCANCODE_RETURN || e.key.keysym.scancode == SDL_SCANCODE_KP_ENTER);
}

}  // namespace

std::unique_ptr<tessel::HostUiLayer> make_online_lobby_ui() {
  return std::make_unique<OnlineLobbyUi>(&front_end().mutex, tessel::platform::executable_folder());
}

OnlineLobbyUi::OnlineLobbyUi(std::mutex* guard, std::string folder) : guard_(guard), folder_(std::move(folder)) {}

OnlineLobbyUi::~OnlineLobbyUi() { shutdown(); }

// The pointers are stored before the check, so they stay set even when this throws.
void OnlineLobbyUi::init(SDL_Window* window, SDL_Renderer* renderer, tessel::BindingsRuntime* bindings) {
  window_ = window;
  renderer_ = renderer;
  bindings_ = bindings;
  if (window == nullptr || renderer == nullptr) throw std::runtime_error(kInitFailed);
  context_ = tessel::create_layer_context(window, renderer, 17.0f,
                                         ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
  if (context_ == nullptr) throw std::runtime_error(kInitFailed);
  // Style calls act on the current context, so the scope has to be in place before GetStyle.
  tessel::ImGuiContextScope scope(context_);
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(20, 18);
  style.WindowRounding = 10;
  style.FramePadding = ImVec2(8, 6);
  style.FrameRounding = 4;
  style.ItemSpacing = ImVec2(10, 9);
  style.Colors[ImGuiCol_WindowBg] = ImVec4(0.035f, 0.055f, 0.085f, 0.99f);
}

// Can be called repeatedly, as the destructor does after an earlier call. The model goes first, so
// is_open() and prepare() return early from then on.
void OnlineLobbyUi::shutdown() {
  model_ = nullptr;
  if (context_ == nullptr) return;
  tessel::destroy_layer_context(context_);
  context_ = nullptr;
}

// Runs both when the lobby opens and when it closes. Without bindings it does nothing.
void OnlineLobbyUi::block_game_input(bool blocked) {
  if (bindings_ == nullptr) return;
  bindings_->editing = blocked;
  // Keys held across the change count in the game only after they are released.
  bindings_->hold[0] = bindings_->hold[1] = true;
  bindings_->pressed[0] = bindings_->pressed[1] = 0;
}

// A null model detaches the lobby and gives input back to the game. A write already under way
// still finishes, since its task holds its own reference to the result; the lobby just no longer
// waits for it.
void OnlineLobbyUi::attach(void* model) {
  // A save of the name asked for before raises nothing in the lobby attached now.
  name_save_ = nullptr;
  after_name_save_ = nullptr;
  model_ = static_cast<OnlineLobbyModel*>(model);
  // A name already in the model is kept; the file is read only when there is none.
  if (model_ != nullptr && model_->player_name[0] == '\0') {
    copy_text(model_->player_name, sizeof model_->player_name, load_player_name(folder_));
  }
  const bool open = model_ != nullptr && model_->open != 0;
  block_game_input(open);
  if (context_ != nullptr) {
    tessel::ImGuiContextScope scope(context_);
    // Drops keys ImGui still believes are down, whose release it may not have seen while the lobby
    // was closed.
    tessel::clear_layer_keys();
  }
  if (!open) SDL_StopTextInput();
}

// Leaves the model attached: the front-end still has to read leave_requested from it.
void OnlineLobbyUi::close() {
  if (model_ != nullptr) {
    model_->open = 0;
    model_->leave_requested = 1;
  }
  block_game_input(false);
  SDL_StopTextInput();
}

// Carries the outcome from the writer thread to the window thread. The mutex covers the three
// results, and shared ownership lets either side let go first.
struct OnlineLobbyUi::NameSave {
  std::mutex mutex;
  bool done = false;
  bool ok = false;
  std::string error;
};

// One save at a time: a call during a pending save is dropped together with its `then`, so
// pressing Enter twice raises one request.
void OnlineLobbyUi::save_player_name(std::function<void(OnlineLobbyModel&)> then) {
  if (model_ == nullptr || name_save_ != nullptr) return;
  const std::string clean = sanitize_player_name(model_->player_name);
  copy_text(model_->player_name, sizeof model_->player_name, clean);
  auto save = std::make_shared<NameSave>();
  name_save_ = save;
  after_name_save_ = std::move(then);
  // The write-through replace syncs the disk: never on the window thread.
  name_writer_.write_later(kPlayerNameFile, [folder = folder_, clean, save] {
    std::string error;
    // The qualifier is needed because the member function of the same name hides the free one.
    const bool ok = quor::save_player_name(folder, clean, &error);
    // Taken only after the disk write, so the window thread, which checks this mutex each frame,
    // never waits for the disk.
    std::lock_guard<std::mutex> lock(save->mutex);
    save->ok = ok;
    save->error = std::move(error);
    save->done = true;
  });
}

// Polled once a frame by prepare(); returns at once while the write is still running.
void OnlineLobbyUi::finish_name_save() {
  if (name_save_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(name_save_->mutex);
    if (!name_save_->done) return;
  }
  // Both members are emptied before the continuation runs, so saving_name() is already false and
  // the continuation could start another save. The results can be read without the lock now,
  // because the writer touches nothing after setting done.
  const std::shared_ptr<NameSave> save = std::move(name_save_);
  name_save_ = nullptr;
  const std::function<void(OnlineLobbyModel&)> then = std::move(after_name_save_);
  after_name_save_ = nullptr;
  // A lobby closed during the save must not host or join afterwards, so the continuation is
  // dropped.
  if (model_ == nullptr || model_->open == 0) return;
  if (!save->ok) {
    model_->status = save->error;
  } else if (then) {
    then(*model_);
  }
}

// The model pointer changes only in attach, on this thread: without a model no lock is taken.
bool OnlineLobbyUi::is_open() const {
  if (model_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(*guard_);
  return context_ != nullptr && model_ != nullptr && model_->open != 0;
}

bool OnlineLobbyUi::handle_event(const SDL_Event& e) {
  if (model_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(*guard_);
  if (context_ == nullptr || model_ == nullptr || model_->open == 0) return false;
  // Tested before ImGui sees the event, so Escape closes the lobby even while a text field is
  // being edited.
  if (closes_lobby(e)) {
    close();
  } else if (model_->confirm_join != 0 && confirms_link_join(e)) {
    save_player_name([](OnlineLobbyModel& m) { m.confirm_link_join(); });
  } else {
    tessel::ImGuiContextScope scope(context_);
    ImGui_ImplSDL2_ProcessEvent(&e);
  }
  // Input events are reported as handled even when this one closed the lobby, so the closing
  // Escape is reported like the rest.
  return tessel::is_layer_input_event(e.type);
}

// The first match wins. "Join match" is used twice in draw_window, but the confirmation and the
// tabs are never drawn in the same frame.
bool OnlineLobbyUi::item_rect(const std::string& label, SDL_Rect* out) const {
  for (const auto& item : items_) {
    if (item.first != label) continue;
    *out = item.second;
    return true;
  }
  return false;
}

// Reads the rectangle of the item ImGui drew last, so it must directly follow that item. Fractions
// are cut off: 10.6 to 50.4 becomes x 10, width 39.
void OnlineLobbyUi::note_item(const char* label) {
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  items_.emplace_back(label, SDL_Rect{static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x - a.x),
                                      static_cast<int>(b.y - a.y)});
}

bool OnlineLobbyUi::button(const char* label, float width, float height) {
  const bool pressed = ImGui::Button(label, ImVec2(width, height));
  note_item(label);
  return pressed;
}

// Needs the guard, an attached model and a started ImGui frame. Link registration is only reported
// through register_links, because prepare() does it after releasing the guard.
void OnlineLobbyUi::draw_window(bool* register_links) {
  OnlineLobbyModel& m = *model_;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 size = viewport->Size;
  // Dims the game picture with black at alpha 0xA5, about 65 percent.
  ImGui::GetBackgroundDrawList()->AddRectFilled(viewport->Pos, ImVec2(viewport->Pos.x + size.x, viewport->Pos.y + size.y),
                                                0xA5000000);
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + size.x * 0.5f, viewport->Pos.y + size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // Keeps 8 pixels free on each side of a small window: 640 x 480 gives 624 x 464. Large ones stop
  // at 690 x 550.
  ImGui::SetNextWindowSize(ImVec2(std::min(size.x - 16, 690.0f), std::min(size.y - 16, 550.0f)), ImGuiCond_Always);
  bool keep_open = true;
  if (ImGui::Begin("Online VS", &keep_open,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextColored(ImVec4(0.30f, 0.83f, 0.94f, 1.0f), "QUOR ORVANE / 24 ARMATONS");
    ImGui::BeginDisabled(m.busy != 0);
    ImGui::SetNextItemWidth(260);
    ImGui::InputText("Player name", m.player_name, sizeof m.player_name);
    note_item("Player name");
    ImGui::EndDisabled();
    ImGui::Separator();
    ImGui::TextWrapped("Create a code to host, or paste your opponent's code or invitation link to join.");
    if (!m.status.empty()) ImGui::TextWrapped("%s", m.status.c_str());
    ImGui::Spacing();
    // A waiting link question replaces the tabs, so it has to be answered or cancelled before
    // hosting or pasting a code.
    if (m.confirm_join != 0) {
      ImGui::TextWrapped("An invitation link asks to join the match hosted at %s.", m.join_host.c_str());
      ImGui::TextWrapped("Join only if you expect an invitation from this host.");
      ImGui::Spacing();
      ImGui::BeginDisabled(saving_name());
      if (button("Join match", 170, 36)) save_player_name([](OnlineLobbyModel& lobby) { lobby.confirm_link_join(); });
      ImGui::EndDisabled();
      ImGui::SameLine();
      if (button("Cancel", 170, 36)) m.cancel_link_join();
    } else if (ImGui::BeginTabBar("connection")) {
      const bool host_tab = ImGui::BeginTabItem("Host");
      // Noted before the tab's contents are drawn, while the tab header is still the last item;
      // this also records a tab that is not selected.
      note_item("Host");
      if (host_tab) {
        if (m.join_code.empty()) {
          ImGui::BeginDisabled(m.busy != 0 || saving_name());
          if (button("Create code", 170, 36)) {
            // The request is raised by the finished save, not by the click, so a name that can't
            // be saved shows its error and hosts nothing.
            save_player_name([](OnlineLobbyModel& lobby) { lobby.request = kLobbyRequestHost; });
          }
          ImGui::EndDisabled();
        } else {
          ImGui::Spacing();
          ImGui::TextUnformatted("Your join code");
          ImGui::TextWrapped("%s", m.join_code.c_str());
          if (button("Copy code", 140, 36)) ImGui::SetClipboardText(m.join_code.c_str());
          ImGui::SameLine();
          if (button("Copy link", 140, 36)) ImGui::SetClipboardText(m.invite_link.c_str());
        }
        ImGui::EndTabItem();
      }
      const bool join_tab = ImGui::BeginTabItem("Join");
      note_item("Join");
      if (join_tab) {
        ImGui::TextWrapped("Paste the host's invitation. Your Player 1 bindings control Player 2 in the match.");
        // A tiny negative width stretches the field to the right edge.
        ImGui::SetNextItemWidth(-FLT_MIN);
        ImGui::InputTextWithHint("##invite", "Paste a QUOR1 code or invitation link", m.join_input, sizeof m.join_input);
        note_item("##invite");
        ImGui::BeginDisabled(saving_name());
        if (button("Join match", 170, 36)) {
          save_player_name([](OnlineLobbyModel& lobby) { lobby.request = kLobbyRequestJoin; });
        }
        ImGui::EndDisabled();
        ImGui::EndTabItem();
      }
      ImGui::EndTabBar();
    }
    ImGui::Spacing();
    ImGui::Separator();
    if (ImGui::SmallButton("Enable invitation links on this PC")) *register_links = true;
    note_item("Enable invitation links on this PC");
    if (!m.invite_links_message.empty()) ImGui::TextWrapped("%s", m.invite_links_message.c_str());
    ImGui::Spacing();
    if (button("Back to main menu", 190, 36)) close();
    ImGui::SameLine();
    ImGui::TextDisabled("Esc / gamepad B");
  }
  // ImGui requires End even when Begin returned false, so it stands outside the block.
  ImGui::End();
  if (!keep_open) close();
}

// Returns a digest of the drawn frame, or 0 when the lobby drew nothing.
uint64_t OnlineLobbyUi::prepare(bool) {
  if (model_ == nullptr) return 0;
  bool register_links = false;
  uint64_t digest = 0;
  {
    std::lock_guard<std::mutex> lock(*guard_);
    // Comes before the open check so that a save finishing after the lobby closed is still
    // cleared; otherwise saving_name() would stay true.
    finish_name_save();
    if (context_ == nullptr || model_ == nullptr || model_->open == 0) return 0;
    tessel::ImGuiContextScope scope(context_);
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    items_.clear();
    draw_window(&register_links);
    // draw_window may just have closed the lobby and stopped text input; without the open check
    // this would switch it on again.
    if (ImGui::GetIO().WantTextInput && model_->open != 0 && SDL_IsTextInputActive() == SDL_FALSE) {
      SDL_StartTextInput();
    }
    ImGui::Render();
    digest = tessel::draw_data_digest(ImGui::GetDrawData());
  }
  if (register_links) {
    // Writing the desktop entry and running xdg-mime happen without the front-end's mutex.
    std::string message;
    register_invite_scheme(folder_ + "/" + kLauncherFile, &message);
    // This frame is already built, so the message first appears in the next one.
    std::lock_guard<std::mutex> lock(*guard_);
    if (model_ != nullptr) model_->invite_links_message = message;
  }
  return digest;
}

// Takes no guard: it reads ImGui's draw data from the last prepare() and never the model.
void OnlineLobbyUi::render() {
  if (context_ == nullptr) return;
  tessel::ImGuiContextScope scope(context_);
  tessel::WindowPixelScope pixels(renderer_);
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace quor
