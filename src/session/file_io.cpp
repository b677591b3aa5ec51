#include "session/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_replace.h"

namespace tessel {

bool regular_file_size(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool load_file_bytes(const std::string& path, std::vector<uint8_t>& out, std::string* error, uint64_t max_bytes) {
  auto fail = [&](const std::string& message) {
    out.clear();
    if (error != nullptr) *error = message;
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("could not open " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? "could not read " + path : "could not stat " + path);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) {
    ::close(fd);
    return fail(path + " is too large (" + std::to_string(size) + " bytes, limit " + std::to_string(max_bytes) +
                ")");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) return fail("could not read " + path);
  out = std::move(bytes);
  return true;
}

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool replace_file_keeping_backup(const std::string& temp, const std::string& target, std::string* error) {
  std::string e1;
  if (platform::replace_file(temp, target, &e1)) return true;
  const std::string bak = target + ".bak";
  std::remove(bak.c_str());
  bool moved_aside = false;
  if (exists(target)) {
    if (!platform::replace_file(target, bak, nullptr)) {
      if (error != nullptr) *error = "cannot replace " + target + " (" + e1 + "); new data kept in " + temp;
      return false;
    }
    moved_aside = true;
  }
  std::string e2;
  if (platform::replace_file(temp, target, &e2)) {
    if (moved_aside) std::remove(bak.c_str());
    return true;
  }
  bool restored = false;
  if (moved_aside) restored = platform::replace_file(bak, target, nullptr);
  if (error != nullptr) {
    *error = "cannot replace " + target + " (" + e2 + "); new data kept in " + temp;
    if (moved_aside && !restored) *error += ", previous copy in " + bak;
  }
  return false;
}

}  // namespace tessel
