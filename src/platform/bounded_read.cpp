#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessel::platform {

BoundedRead read_bounded_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>& out) {
  out.clear();
  if (path.find('\0') != std::string::npos) return BoundedRead::cannot_open;
  // Non-blocking: opening a FIFO without a writer returns at once instead of waiting for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return BoundedRead::cannot_open;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return BoundedRead::not_regular;
  }
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out.resize(std::min(max_bytes, expected));
  size_t done = 0;
  bool failed = false;
  for (;;) {
    if (done == out.size()) {
      // The file may have grown since fstat: look for more, still within the bound.
      if (out.size() >= max_bytes) break;
      out.resize(std::min(max_bytes, out.size() + 65536));
    }
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  if (failed) {
    out.clear();
    return BoundedRead::read_failed;
  }
  return BoundedRead::ok;
}

}  // namespace tessel::platform
