// Message boxes for the user. The text always goes to stderr; a host layer
// with a window system can add a visible box with set_message_box_presenter.
#pragma once

#include <functional>
#include <string>

namespace tessel::platform {

enum class MessageKind { error, warning, info };

using MessageBoxPresenter =
    std::function<void(MessageKind kind, const std::string& caption, const std::string& text)>;

// Replaces the presenter (empty: stderr only). Not thread-safe against show_message_box.
void set_message_box_presenter(MessageBoxPresenter presenter);

// Writes "caption (error|warning|info): text" to stderr, then runs the presenter when one is set.
void show_message_box(MessageKind kind, const std::string& caption, const std::string& text);

}  // namespace tessel::platform
