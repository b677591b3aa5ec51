/*
 * Cleans, checks, loads and saves the player's name. Loading and saving both pass through the same
 * cleaning, so a damaged file or odd input yields a usable name or the default. Saving writes a
 * temporary file beside the target and then swaps it in, so a failed write leaves the old name in
 * place.
 */
#include "product/player_name.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/file_replace.h"
#include "platform/open_file.h"

namespace quor {

namespace {

constexpr size_t kMaxNameFileRead = 256;
constexpr char kSaveError[] = "Could not save your player name in this folder.";

std::string join_path(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

std::string sanitize_player_name(std::string_view bytes) {
  std::string name;
  name.reserve(bytes.size());
  for (char ch : bytes) {
    // Where char is signed, UTF-8 bytes above 127 would be negative and fail the test for 32; the
    // cast keeps them.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c != 127) name.push_back(ch);
  }
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return kDefaultPlayerName;
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  if (!is_valid_utf8(name)) return kDefaultPlayerName;
  if (name.size() > kMaxPlayerNameBytes) {
    // A cut must not split a character. If the first byte to be dropped is a continuation byte
    // (10xxxxxx), the cut moves back to the lead byte and the whole character goes.
    size_t cut = kMaxPlayerNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty()) return kDefaultPlayerName;
  return name;
}

bool is_valid_player_name(std::string_view bytes) {
  // A name is valid when cleaning would change nothing, so outer spaces and control bytes are
  // refused, not repaired.
  return !bytes.empty() && bytes.size() <= kMaxPlayerNameBytes && sanitize_player_name(bytes) == bytes;
}

std::string load_player_name(const std::string& folder) {
  const std::string path = join_path(folder, kPlayerNameFile);
  // The open does not wait for a FIFO in its place, so one cannot hang start-up.
  tessel::platform::OpenFile file;
  // An unreadable or absent file is no error: cleaning an empty name gives the default.
  if (file.open(path) != tessel::platform::FileReadResult::ok) return sanitize_player_name({});
  char buffer[kMaxNameFileRead];
  const size_t have = static_cast<size_t>(std::min<uint64_t>(file.size(), sizeof buffer));
  if (!file.read_at(0, buffer, have)) return sanitize_player_name({});
  return sanitize_player_name(std::string_view(buffer, have));
}

namespace {

bool is_folder(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, so a symbolic link to a folder does not count as one. A failed
  // lookup also gives false.
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// Why the temporary file cannot be made, in words that say what to mend.
std::string create_failure(const std::string& folder, const std::string& temp, int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return "You cannot write to " + folder + ": give your user write access to that folder, or move the game to a "
             "folder of your own.";
    case EROFS: return folder + " is on a disk that cannot be written: move the game to a folder you can write.";
    case ENOENT:
    case ENOTDIR: return folder + " is not a folder that exists.";
    case EISDIR: return temp + " is a folder: move it away or rename it, and try again.";
    default: return "Cannot write " + temp + " (" + tessel::platform::system_error_text(error_number) + ").";
  }
}

}  // namespace

bool save_player_name(const std::string& folder, std::string_view name, std::string* error) {
  const std::string target = join_path(folder, kPlayerNameFile);
  const std::string temp = target + ".tmp";
  const std::string clean = sanitize_player_name(name);
  const std::string shown_folder = folder.empty() ? "." : folder;
  const std::string in_place = target + " is a folder: move it away or rename it, and try again.";
  std::string why;
  bool ok = false;
  // Checked before writing, so the player gets advice to move the folder and no temporary file is
  // made.
  if (is_folder(target)) {
    why = in_place;
  } else if (std::FILE* f = std::fopen(temp.c_str(), "wb")) {
    const bool written = std::fwrite(clean.data(), 1, clean.size(), f) == clean.size();
    // Saved at once because fclose may overwrite errno before the message is built.
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    std::string replace_error;
    if (!written || !closed) {
      why = "Cannot write " + temp + " (" + tessel::platform::system_error_text(written ? errno : write_errno) + ").";
    } else if (!tessel::platform::replace_file_durable(temp, target, &replace_error)) {
      // The target is looked at again because a folder may have appeared there since the first
      // check.
      why = is_folder(target) ? in_place : "Cannot replace " + target + " (" + replace_error + ").";
    } else {
      ok = true;
    }
    // Nothing half-written is left beside the name.
    if (!ok) std::remove(temp.c_str());
  } else {
    why = create_failure(shown_folder, temp, errno);
  }
  if (!ok && error != nullptr) *error = std::string(kSaveError) + " " + why;
  return ok;
}

}  // namespace quor
