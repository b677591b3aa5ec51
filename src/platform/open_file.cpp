/*
 * Opens a file, checks its type on the descriptor rather than on the path, and records size,
 * permission bits and owner from that one fstat. Later reads use the same descriptor and the
 * recorded size. An fd_ of -1 means nothing is open.
 */
#include "platform/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace tessel::platform {

OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), mode_(other.mode_), owner_(other.owner_) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    mode_ = other.mode_;
    owner_ = other.owner_;
  }
  return *this;
}

FileReadResult OpenFile::open(const std::string& path, bool follow_links) {
  close();
  // O_NONBLOCK keeps the open from hanging on a FIFO before adopt can refuse it. With O_NOFOLLOW a
  // link as the last name fails with ELOOP, reported as not_regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno == ELOOP && !follow_links ? FileReadResult::not_regular : FileReadResult::cannot_open;
  return adopt(fd);
}

// Owns fd from here on: it is either kept or closed. If fstat fails, st is still zeroed, so the
// result is not_regular.
FileReadResult OpenFile::adopt(int fd) {
  close();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return folder ? FileReadResult::directory : FileReadResult::not_regular;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  mode_ = static_cast<unsigned>(st.st_mode & 0777);
  owner_ = static_cast<unsigned>(st.st_uid);
  return FileReadResult::ok;
}

bool OpenFile::read_at(uint64_t offset, void* data, size_t n) const {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < n) {
    // pread leaves the file offset alone, so reads do not depend on each other's order. A result
    // of 0 is the end of the file and fails the call.
    const ssize_t got = ::pread(fd_, static_cast<uint8_t*>(data) + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

FileReadResult OpenFile::read_all(std::vector<uint8_t>& out, uint64_t max_bytes) const {
  out.clear();
  if (fd_ < 0) return FileReadResult::cannot_open;
  // Checked before allocating, so max_bytes also bounds the memory used.
  if (size_ > max_bytes) return FileReadResult::too_large;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size_));
  } catch (const std::exception&) {
    return FileReadResult::no_memory;
  }
  // Reads the size recorded at opening: a file that has shrunk gives short_read, and bytes added
  // later are left out. out is filled only on success.
  if (!read_at(0, bytes.data(), bytes.size())) return FileReadResult::short_read;
  out = std::move(bytes);
  return FileReadResult::ok;
}

std::string OpenFile::descriptor_path() const {
  return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_);
}

void OpenFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  mode_ = 0;
  owner_ = 0;
}

}  // namespace tessel::platform
