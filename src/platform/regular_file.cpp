#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_replace.h"
#include "platform/open_file.h"

namespace tessel::platform {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (a named pipe)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

bool is_link(const std::string& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

// Why the entry at path, which is (or ends a link at) `target`, is not written as a file.
std::string not_regular_reason(const std::string& path, mode_t target) {
  const char* kind = kind_of(target);
  const std::string what = kind != nullptr ? kind : "something other than a file";
  if (is_link(path)) return "it is a link to " + what + (S_ISDIR(target) ? "" : ", not a regular file");
  if (S_ISDIR(target)) return "a folder is in its place";
  return kind != nullptr ? "it is " + what + ", not a regular file" : "it is not a regular file";
}

std::string open_error_reason(const std::string& path, int error) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A folder, a FIFO without a reader, a device without its driver.
  const bool refused_kind = error == EISDIR || error == ENXIO || error == ENODEV;
  if (refused_kind && exists && !S_ISREG(st.st_mode)) return not_regular_reason(path, st.st_mode);
  if (error == EROFS) return "the file system is read-only";
  if (!exists && is_link(path)) {
    return "it is a link to a file that cannot be created (" + system_error_text(error) + ")";
  }
  if (error == EACCES || error == EPERM) return exists ? "the file is not writable" : "the folder is not writable";
  if (error == ENOENT) return "its folder does not exist";
  return system_error_text(error);
}

}  // namespace

FileReadResult read_regular_file(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes,
                                 uint64_t* size_out) {
  out.clear();
  OpenFile file;
  const FileReadResult opened = file.open(path);
  if (opened != FileReadResult::ok) return opened;
  if (size_out != nullptr) *size_out = file.size();
  return file.read_all(out, max_bytes);
}

bool read_settings_file(const std::string& path, std::string& text, uint64_t max_bytes, std::string* problem) {
  text.clear();
  if (problem != nullptr) problem->clear();
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  const FileReadResult read = read_regular_file(path, bytes, max_bytes, &size);
  if (read == FileReadResult::ok) {
    text.assign(bytes.begin(), bytes.end());
    return true;
  }
  if (problem == nullptr) return false;
  if (read == FileReadResult::too_large) {
    *problem = "is too large for a settings file (" + std::to_string(size) + " bytes)";
    return false;
  }
  // Why, looked at once more without waiting: nothing there is no problem; a file that has become
  // readable since (or was cut short while read) is said as what happened.
  *problem = regular_file_problem(path);
  if (problem->empty() && read == FileReadResult::no_memory) *problem = "cannot be read (out of memory)";
  if (problem->empty() && read != FileReadResult::cannot_open) *problem = "cannot be read whole";
  return false;
}

int open_regular_file_for_writing(const std::string& path, unsigned mode, std::string* reason) {
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  why.clear();
  // What stands there is looked at first, so that no FIFO or device is ever opened; the check of
  // the descriptor below covers one put there in between, which O_NONBLOCK keeps from blocking.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = not_regular_reason(path, st.st_mode);
    return -1;
  }
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    why = open_error_reason(path, errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    why = system_error_text(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = not_regular_reason(path, st.st_mode);
    ::close(fd);
    return -1;
  }
  // Emptied only now that it is known to be a regular file; its writer may block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    why = system_error_text(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string regular_file_problem(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT && !path.empty()) {
      if (missing != nullptr) *missing = true;
      return {};
    }
    return "cannot be looked at (" + system_error_text(errno) + ")";
  }
  const bool link = S_ISLNK(entry.st_mode);
  struct stat st = entry;
  if (link && ::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "is a link to nothing";
    return "is a link that cannot be followed (" + system_error_text(errno) + ")";
  }
  const char* kind = kind_of(st.st_mode);
  if (kind == nullptr && !S_ISREG(st.st_mode)) kind = "something other than a file";
  if (kind != nullptr) return std::string(link ? "links to " : "is ") + kind;
  // A regular file: the open cannot wait, and is the only sure test of the right to read it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "cannot be read (" + system_error_text(errno) + ")";
  ::close(fd);
  return {};
}

}  // namespace tessel::platform
