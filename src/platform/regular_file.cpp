#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace tessel::platform {

FileReadResult read_regular_file(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes,
                                 uint64_t* size_out) {
  out.clear();
  // Non-blocking: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileReadResult::cannot_open;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileReadResult::not_regular;
  if (S_ISDIR(st.st_mode)) return FileReadResult::directory;
  if (!S_ISREG(st.st_mode)) return FileReadResult::not_regular;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size_out != nullptr) *size_out = size;
  if (size > max_bytes) return FileReadResult::too_large;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return FileReadResult::no_memory;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != bytes.size()) return FileReadResult::short_read;
  out = std::move(bytes);
  return FileReadResult::ok;
}

bool read_settings_file(const std::string& path, std::string& text, uint64_t max_bytes) {
  text.clear();
  std::vector<uint8_t> bytes;
  if (read_regular_file(path, bytes, max_bytes) != FileReadResult::ok) return false;
  text.assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace tessel::platform
