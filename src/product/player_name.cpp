#include "product/player_name.h"

#include <algorithm>
#include <cstdio>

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
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c != 127) name.push_back(ch);
  }
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return kDefaultPlayerName;
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  if (!is_valid_utf8(name)) return kDefaultPlayerName;
  if (name.size() > kMaxPlayerNameBytes) {
    size_t cut = kMaxPlayerNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty()) return kDefaultPlayerName;
  return name;
}

bool is_valid_player_name(std::string_view bytes) {
  return !bytes.empty() && bytes.size() <= kMaxPlayerNameBytes && sanitize_player_name(bytes) == bytes;
}

std::string load_player_name(const std::string& folder) {
  const std::string path = join_path(folder, kPlayerNameFile);
  // The open does not wait for a FIFO in its place, so one cannot hang start-up.
  tessel::platform::OpenFile file;
  if (file.open(path) != tessel::platform::FileReadResult::ok) return sanitize_player_name({});
  char buffer[kMaxNameFileRead];
  const size_t have = static_cast<size_t>(std::min<uint64_t>(file.size(), sizeof buffer));
  if (!file.read_at(0, buffer, have)) return sanitize_player_name({});
  return sanitize_player_name(std::string_view(buffer, have));
}

bool save_player_name(const std::string& folder, std::string_view name, std::string* error) {
  const std::string target = join_path(folder, kPlayerNameFile);
  const std::string temp = target + ".tmp";
  const std::string clean = sanitize_player_name(name);
  bool ok = false;
  if (std::FILE* f = std::fopen(temp.c_str(), "wb")) {
    const bool written = std::fwrite(clean.data(), 1, clean.size(), f) == clean.size();
    const bool closed = std::fclose(f) == 0;
    ok = written && closed && tessel::platform::replace_file_durable(temp, target);
    // Nothing half-written is left beside the name.
    if (!ok) std::remove(temp.c_str());
  }
  if (!ok && error != nullptr) *error = kSaveError;
  return ok;
}

}  // namespace quor
