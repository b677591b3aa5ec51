#include "platform/paths.h"

#include <unistd.h>

#include <vector>

namespace tessel::platform {

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string executable_file(size_t capacity) {
  if (capacity == 0) return {};
  std::vector<char> buffer(capacity);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string executable_folder() {
  const std::string path = executable_file(4096);
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace tessel::platform
