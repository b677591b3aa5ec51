/*
 * Answers questions about paths with single system calls, keeping no state between them. Failures
 * come back as empty strings, false or a PathFacts kind.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace tessel::platform {

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string executable_file(size_t capacity) {
  if (capacity == 0) return {};
  std::vector<char> buffer(capacity);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long name silently and adds no terminator, so a full buffer may hold a partial
  // name: a capacity of 4096 accepts up to 4095 bytes.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string executable_folder() {
  const std::string path = executable_file(4096);
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // "/opt/app" gives "/opt", while "/app" gives "/" instead of an empty string.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

PathFacts path_facts(const std::string& path) {
  PathFacts f;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    // errno is consulted only after stat really ran. ENOENT alone means missing; a refusal such as
    // EACCES gives unreadable.
    f.kind = !path.empty() && errno != ENOENT ? PathFacts::unreadable : PathFacts::missing;
    return f;
  }
  f.kind = S_ISREG(st.st_mode) ? PathFacts::regular : PathFacts::other;
  f.size = f.kind == PathFacts::regular ? static_cast<uint64_t>(st.st_size) : 0;
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

bool same_file(const std::string& a, const std::string& b) {
  const PathFacts fa = path_facts(a), fb = path_facts(b);
  // Two paths that were not found both carry device 0 and inode 0, so without this test they would
  // compare as the same file.
  const auto found = [](const PathFacts& f) { return f.kind == PathFacts::regular || f.kind == PathFacts::other; };
  return found(fa) && found(fb) && fa.device == fb.device && fa.inode == fb.inode;
}

bool make_folder(const std::string& path, unsigned mode) {
  return !path.empty() && ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace tessel::platform
