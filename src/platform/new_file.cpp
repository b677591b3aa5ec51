#include "platform/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file_replace.h"

namespace tessel::platform {

std::FILE* create_new_file(const std::string& path, unsigned mode, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (error != nullptr) *error = system_error_text(errno);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    if (error != nullptr) *error = system_error_text(errno);
    ::close(fd);
    ::unlink(path.c_str());
  }
  return stream;
}

bool write_new_file(const std::string& path, const void* data, size_t size, unsigned mode, std::string* error) {
  std::FILE* stream = create_new_file(path, mode, error);
  if (stream == nullptr) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, stream) == size;
  int failure = ok ? 0 : errno;
  if (std::fclose(stream) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    if (error != nullptr) *error = system_error_text(failure != 0 ? failure : EIO);
    ::unlink(path.c_str());
  }
  return ok;
}

bool replace_with_new_file(const std::string& path, const void* data, size_t size, unsigned mode, std::string* error) {
  static std::atomic<unsigned> counter{0};
  const std::string sibling =
      path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
  if (!write_new_file(sibling, data, size, mode, error)) return false;
  if (replace_file(sibling, path, error)) return true;
  ::unlink(sibling.c_str());
  return false;
}

}  // namespace tessel::platform
