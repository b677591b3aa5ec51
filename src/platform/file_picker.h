// Open File dialog. Uses zenity when it is installed and a display exists;
// otherwise every request answers "unavailable" (empty path) and the caller
// explains what to pass on the command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessel::platform {

struct FilePickRequest {
  std::string title;
  // Description and pattern pairs, e.g. {"GBA BIOS (*.bin;*.BIN)", "*.bin;*.BIN"}.
  std::vector<std::pair<std::string, std::string>> filters;
};

enum class FilePickOutcome {
  chosen,       // path holds the file
  cancelled,    // a dialog was shown and gave no file
  unavailable,  // no dialog could be shown here (no display, no zenity, or it failed to run)
};

struct FilePickResult {
  FilePickOutcome outcome = FilePickOutcome::unavailable;
  std::string path;
};

// Shows the dialog and tells what came of it.
FilePickResult show_file_picker(const FilePickRequest& request);

// The chosen existing file, or empty when cancelled or unavailable.
std::string pick_file(const FilePickRequest& request);

// True when a dialog can be shown at all (zenity found and a display set).
bool file_picker_available();

// The zenity argument vector for a request (without the program path).
std::vector<std::string> zenity_file_arguments(const FilePickRequest& request);

}  // namespace tessel::platform
