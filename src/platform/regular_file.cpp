#include "platform/regular_file.h"

#include "platform/open_file.h"

namespace tessel::platform {

FileReadResult read_regular_file(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes,
                                 uint64_t* size_out) {
  out.clear();
  OpenFile file;
  const FileReadResult opened = file.open(path);
  if (opened != FileReadResult::ok) return opened;
  if (size_out != nullptr) *size_out = file.size();
  return file.read_all(out, max_bytes);
}

bool read_settings_file(const std::string& path, std::string& text, uint64_t max_bytes) {
  text.clear();
  std::vector<uint8_t> bytes;
  if (read_regular_file(path, bytes, max_bytes) != FileReadResult::ok) return false;
  text.assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace tessel::platform
