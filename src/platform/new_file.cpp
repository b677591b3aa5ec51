/*
 * Creates files with O_EXCL, either held by descriptor in NewFile or written in one call through a
 * stdio stream. replace_with_new_file builds on write_new_file: the bytes go to a sibling name
 * first, and only a complete, closed file is renamed over the target. Failures are reported as
 * system error text, and the one-call writers remove what they created.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/state_entry.h"
#include "platform/file_replace.h"

namespace tessel::platform {

bool NewFile::create(const std::string& path, unsigned mode, std::string* error, bool* exists) {
  close();
  if (exists != nullptr) *exists = false;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ >= 0) return true;
  if (exists != nullptr) *exists = errno == EEXIST;
  if (error != nullptr) *error = system_error_text(errno);
  return false;
}

bool NewFile::write(const void* data, size_t size) {
  if (fd_ < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from done; a result of 0 counts
  // as failure, which also prevents an endless loop.
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool NewFile::sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool NewFile::same_file(const void* entry_stat) const {
  const auto* entry = static_cast<const struct stat*>(entry_stat);
  struct stat own {};
  // An inode number is unique only within its device, so both must match.
  return fd_ >= 0 && ::fstat(fd_, &own) == 0 && own.st_dev == entry->st_dev && own.st_ino == entry->st_ino;
}

bool NewFile::is_at(const std::string& path) const {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0 && same_file(&entry);
}

bool NewFile::close() {
  if (fd_ < 0) return true;
  const bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

std::FILE* create_new_file(const std::string& path, unsigned mode, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (error != nullptr) *error = system_error_text(errno);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    // The error text is taken before close and unlink, which may change errno.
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
  // fwrite may only have filled the buffer, so a full disk can show up first at fclose. An earlier
  // write error is kept in preference to the one from closing.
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
  TESSEL_PROCESS_LIFETIME(counter, "temporary-name counter, process-wide");
  // Process id and counter keep concurrent calls apart: for path "a" in process 12 the first name
  // is "a.new-12-1". A sibling is in the same folder, as a rename cannot cross file systems.
  const std::string sibling =
      path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
  // No unlink here: write_new_file has removed its own file, or the create failed and the entry
  // belongs to someone else.
  if (!write_new_file(sibling, data, size, mode, error)) return false;
  if (replace_file(sibling, path, error)) return true;
  ::unlink(sibling.c_str());
  return false;
}

}  // namespace tessel::platform
