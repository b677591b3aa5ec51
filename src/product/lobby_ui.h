// The Online VS lobby window: a Dear ImGui window over the game picture where the player types a
// name, creates a join code or pastes one, confirms a join that came by invitation link (Enter
// or its button), copies the code or link, enables invitation links or goes back to the main
// menu. It edits the attached OnlineLobbyModel and raises requests; the
// front-end turns them into room operations. It owns a Dear ImGui context of its own, current
// only inside its calls. Window thread only.
#pragma once

#include <SDL.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/host_window.h"
#include "product/online_lobby_model.h"
#include "session/state_files.h"

struct ImGuiContext;

namespace tessel {
struct BindingsRuntime;
}

namespace quor {

// The launcher beside the game host, registered as the quorpc handler.
inline constexpr char kLauncherFile[] = "quorgate";

class OnlineLobbyUi final : public tessel::HostUiLayer {
 public:
  // guard: the mutex that guards the attached model (the front-end's); folder: where
  // "player-name.txt" and the launcher are.
  OnlineLobbyUi(std::mutex* guard, std::string folder);
  ~OnlineLobbyUi() override;
  OnlineLobbyUi(const OnlineLobbyUi&) = delete;
  OnlineLobbyUi& operator=(const OnlineLobbyUi&) = delete;

  // Throws std::runtime_error("Online lobby UI initialization failed").
  void init(SDL_Window* window, SDL_Renderer* renderer, tessel::BindingsRuntime* bindings) override;
  // These three take the guard while a model is attached.
  bool handle_event(const SDL_Event& event) override;
  bool is_open() const override;
  uint64_t prepare(bool online) override;
  void render() override;
  void shutdown() override;
  // On the window thread, with the guard held (the front-end attaches under its mutex).
  void attach(void* model) override;
  // Closes the lobby and asks the front-end to leave online mode; the caller holds the guard.
  void close();
  // Sanitizes the model's name, writes it back and starts saving it off the window thread. Once
  // it is saved, `then` runs with the model at the next frame (the request the save was for); a
  // failure puts its reason into the status instead, and a lobby closed meanwhile does neither.
  // The caller holds the guard.
  void save_player_name(std::function<void(OnlineLobbyModel&)> then);
  // A name is being saved: the buttons that save it wait.
  bool saving_name() const { return name_save_ != nullptr; }

  // Where a button or tab was drawn in the last frame, in window pixels.
  bool item_rect(const std::string& label, SDL_Rect* out) const;
  ImGuiContext* context() const { return context_; }
  OnlineLobbyModel* model() const { return model_; }

 private:
  void block_game_input(bool blocked);
  bool button(const char* label, float width, float height);
  void note_item(const char* label);
  void draw_window(bool* register_links);
  // With the guard held: what a save of the name that finished asks for.
  void finish_name_save();

  std::mutex* guard_;
  std::string folder_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  tessel::BindingsRuntime* bindings_ = nullptr;
  ImGuiContext* context_ = nullptr;
  OnlineLobbyModel* model_ = nullptr;
  std::vector<std::pair<std::string, SDL_Rect>> items_;
  struct NameSave;  // shared with the write
  std::shared_ptr<NameSave> name_save_;
  std::function<void(OnlineLobbyModel&)> after_name_save_;
  // Last: the write of the name ends before the rest goes.
  tessel::StateWriter name_writer_;
};

// The game host's lobby: the front-end's mutex and the executable's folder.
std::unique_ptr<tessel::HostUiLayer> make_online_lobby_ui();

}  // namespace quor
