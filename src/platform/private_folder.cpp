/*
 * Walks a path one name at a time, holding a descriptor for the folder reached so far and checking
 * owner and write bits through it before going on. Names still to walk sit in a queue; a link's
 * target is put at its front, so its names go through the same checks as the path's own. Once open
 * succeeds, the other methods work relative to the held descriptor and take single names, which
 * keeps them inside that folder. They return false while no folder is held.
 */
#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "platform/file_replace.h"

namespace tessel::platform {
namespace {

// Counted over the whole walk, not per name, so links that point at each other end in an error at
// the 41st.
constexpr int kMaxLinks = 40;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The argument is evaluated before the old descriptor is closed, so a caller can pass an openat
  // relative to get().
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string child_of(const std::string& folder, const std::string& name) {
  // The root already ends in a slash; without this case its children would become "//name".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The names of `path` put before those still to walk; "" and "." name nothing.
void prepend_names(std::deque<std::string>& rest, const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  // "/a//b/./c" yields a, b, c. A ".." is kept, because its meaning depends on the folder reached
  // by then. The last name ends at path.size(), which moves start past the end and stops the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    start = slash + 1;
  }
  rest.insert(rest.begin(), names.begin(), names.end());
}

// A folder on the way may be root's; the folder reached must be this user's own.
bool check_folder(int fd, const std::string& where, bool last, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = "cannot examine folder " + where + ": " + system_error_text(errno);
    return false;
  }
  // The effective user id is compared, the one that file access is decided by.
  if (last ? st.st_uid != ::geteuid() : !trusted_owner(st.st_uid)) {
    *why = "folder " + where + (last ? " is not owned by this user" : " belongs to another user");
    return false;
  }
  // Mode 1777, as on /tmp, passes on the way because of the sticky bit but fails as the last
  // folder; mode 0775 fails in both places.
  if ((st.st_mode & kWritableByOthers) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
    *why = "folder " + where + " is writable by group or others";
    return false;
  }
  return true;
}

bool read_link(int folder, const std::string& name, off_t size_hint, std::string* target) {
  // One byte more than the expected length, so that a result filling the buffer means it may have
  // been cut. Some file systems report size 0 for links; then the tries use 256, 1024, 4096 and
  // 16384 bytes.
  std::vector<char> buffer(static_cast<size_t>(size_hint > 0 ? size_hint : 255) + 1);
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(n));
      // An empty target counts as failure, which lets open look at target[0].
      return !target->empty();
    }
    buffer.resize(buffer.size() * 4);
  }
  return false;
}

// Rejects whatever could lead an *at call out of the held folder: a slash, "." and "..", and the
// empty name.
bool single_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Closes the folder held before, and sets fd_ and path_ only at the very end, so after a failure
// the object is closed.
bool PrivateFolder::open(const std::string& path, bool create, std::string* why_out) {
  close();
  std::string scratch;
  std::string* why = why_out != nullptr ? why_out : &scratch;
  if (path.empty()) {
    *why = "no folder named";
    return false;
  }
  std::string absolute = path;
  if (absolute[0] != '/') {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      *why = "cannot find the working folder: " + system_error_text(errno);
      return false;
    }
    // The working folder is put in front and walked from the root as well, so its parents are
    // checked like those of an absolute path.
    absolute = child_of(cwd.data(), path);
  }
  std::deque<std::string> rest;
  prepend_names(rest, absolute);
  Descriptor folder;
  std::string where;
  // Used at the start and again for each absolute link target. If no names remain, the root itself
  // is the folder asked for and must pass the stricter check for the last one.
  auto start_at_root = [&] {
    // O_PATH needs no read permission on the folder, so folders that can only be searched can
    // still be walked through.
    folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    where = "/";
    if (folder.get() < 0) {
      *why = "cannot open /: " + system_error_text(errno);
      return false;
    }
    return check_folder(folder.get(), where, rest.empty(), why);
  };
  if (!start_at_root()) return false;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == "..") {
      // Resolved by the system from the folder held, so it is the real parent even when a link led
      // here.
      folder.reset(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      where = parent_folder(where);
      if (folder.get() < 0) {
        *why = "cannot open " + where + ": " + system_error_text(errno);
        return false;
      }
      if (!check_folder(folder.get(), where, rest.empty(), why)) return false;
      continue;
    }
    const std::string here = child_of(where, name);
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) {
        *why = here + ": " + system_error_text(errno);
        return false;
      }
      // EEXIST is accepted because another process may have made the folder in between; the entry
      // is examined again below and gets the same checks as one found at first.
      if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create folder " + here + ": " + system_error_text(errno);
        return false;
      }
      if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = here + ": " + system_error_text(errno);
        return false;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      // Only a link this user or root made is followed; its target is walked like the path.
      std::string target;
      if (!trusted_owner(st.st_uid)) {
        *why = here + " is a link made by another user";
        return false;
      }
      if (++links > kMaxLinks || !read_link(folder.get(), name, st.st_size, &target)) {
        *why = "cannot follow the link " + here;
        return false;
      }
      // The target's names come before the rest: with "e" left to walk, a link to "c/d" leaves c,
      // d, e. The folder held is still the one containing the link, which is where a relative
      // target starts.
      prepend_names(rest, target);
      if (target[0] == '/' && !start_at_root()) return false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      *why = here + " is not a folder";
      return false;
    }
    // O_NOFOLLOW: a name swapped for a link since the look above is refused, not followed.
    folder.reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    where = here;
    if (folder.get() < 0) {
      *why = "cannot open folder " + here + ": " + system_error_text(errno);
      return false;
    }
    // Checks the descriptor just opened, not the earlier st, so the folder examined is the one
    // walked on from.
    if (!check_folder(folder.get(), where, rest.empty(), why)) return false;
  }
  // Released so that the local Descriptor does not close it on return. path_ is absolute, with
  // links replaced by their targets.
  fd_ = folder.release();
  path_ = where;
  return true;
}

// Here why must not be null, unlike in create_file and rename. Owner and mode come from the opened
// file, so a change of the name afterwards does not affect the verdict; a refused file is closed
// again.
bool PrivateFolder::open_private_file(const std::string& name, OpenFile& file, std::string* why, bool* missing) const {
  file.close();
  if (missing != nullptr) *missing = false;
  if (fd_ < 0 || !single_name(name)) {
    *why = "not a file name in a checked folder";
    return false;
  }
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing != nullptr) *missing = true;
    *why = errno == ELOOP ? "a link, not a regular file" : system_error_text(errno);
    return false;
  }
  // adopt closes fd itself when it refuses, so there is nothing to close here.
  if (file.adopt(fd) != FileReadResult::ok) {
    *why = "not a regular file";
    return false;
  }
  if (file.owner_ != static_cast<unsigned>(::geteuid())) {
    *why = "not owned by this user";
  } else if ((file.mode_ & kWritableByOthers) != 0) {
    *why = "writable by group or others";
  } else {
    return true;
  }
  file.close();
  return false;
}

// Tries a real create instead of reading permission bits, so a read-only or full file system shows
// up too. An existing entry gives false and is left in place.
bool PrivateFolder::can_create_files(const std::string& name) const {
  if (fd_ < 0 || !single_name(name)) return false;
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlinkat(fd_, name.c_str(), 0);
  return true;
}

bool PrivateFolder::remove(const std::string& name) const {
  if (fd_ < 0 || !single_name(name)) return false;
  // An entry that was already gone counts as removed. Without AT_REMOVEDIR a folder is not removed
  // and gives false.
  return ::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool PrivateFolder::create_file(const std::string& name, unsigned mode, NewFile& file, std::string* why,
                                bool* exists) const {
  file.close();
  if (exists != nullptr) *exists = false;
  if (fd_ < 0 || !single_name(name)) {
    if (why != nullptr) *why = "not a file name in a checked folder";
    return false;
  }
  // Stored straight into file, which owns the descriptor from then on and closes it.
  file.fd_ = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (file.fd_ >= 0) return true;
  if (exists != nullptr) *exists = errno == EEXIST;
  if (why != nullptr) *why = system_error_text(errno);
  return false;
}

// Compares device and inode, so it turns false once another file has taken the name, even one with
// equal contents.
bool PrivateFolder::holds(const std::string& name, const NewFile& file) const {
  struct stat entry {};
  return fd_ >= 0 && single_name(name) && ::fstatat(fd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         file.same_file(&entry);
}

bool PrivateFolder::is_regular_file(const std::string& name) const {
  struct stat entry {};
  return fd_ >= 0 && single_name(name) && ::fstatat(fd_, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(entry.st_mode);
}

bool PrivateFolder::rename(const std::string& from, const std::string& to, std::string* why) const {
  if (fd_ < 0 || !single_name(from) || !single_name(to)) {
    if (why != nullptr) *why = "not a file name in a checked folder";
    return false;
  }
  // Both names are resolved from the held descriptor, and an existing file at to is replaced in
  // one step.
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0) return true;
  if (why != nullptr) *why = system_error_text(errno);
  return false;
}

bool PrivateFolder::sync() const {
  if (fd_ < 0) return false;
  // The descriptor held is a path handle: the sync needs one opened for reading.
  Descriptor folder(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.get() >= 0 && ::fsync(folder.get()) == 0;
}

bool PrivateFolder::entry_names(std::vector<std::string>& names) const {
  names.clear();
  if (fd_ < 0) return false;
  // Opened anew because an O_PATH descriptor cannot be listed.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the listing owns fd and closedir closes it; only on failure must it be closed by
  // hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return true;
}

void PrivateFolder::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::string user_temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, since the result would then depend on the working folder. User
  // 1000 without TMPDIR gets "/tmp/tessel-1000".
  const std::string base = tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
  return child_of(base, "tessel-" + std::to_string(::geteuid()));
}

}  // namespace tessel::platform
