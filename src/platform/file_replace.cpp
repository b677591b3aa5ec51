/*
 * Puts finished files in place by renaming and makes the change durable by syncing the file, its
 * folder or both. The durable replacement syncs the contents, renames, then syncs the folder,
 * while the no-replace move refuses an existing target. Two process-wide hooks can stand in for
 * the sync or refuse a rename.
 */
#include "platform/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/state_entry.h"

namespace tessel::platform {
namespace {

std::atomic<SyncHook> g_sync_hook{nullptr};
TESSEL_PROCESS_LIFETIME(g_sync_hook, "a test hook, set only by tests");
std::atomic<RenameHook> g_rename_hook{nullptr};
TESSEL_PROCESS_LIFETIME(g_rename_hook, "a test hook, set only by tests");

bool fsync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const SyncHook hook = g_sync_hook.load();
  const bool ok = hook != nullptr ? hook(path, fd) : ::fsync(fd) == 0;
  // close() may change errno, and callers report the error of the sync.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

void set_sync_hook(SyncHook hook) { g_sync_hook.store(hook); }

void set_rename_hook(RenameHook hook) { g_rename_hook.store(hook); }

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// folder.
std::string parent_folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may not be the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof(buffer));
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(error_number);
}

bool replace_file(const std::string& from, const std::string& to, std::string* error) {
  const RenameHook hook = g_rename_hook.load();
  // A nonzero answer is taken as the error number and prevents the rename; 0 lets the real one go
  // ahead.
  const int refused = hook != nullptr ? hook(from, to) : 0;
  if (refused == 0 && std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (error != nullptr) *error = system_error_text(refused != 0 ? refused : errno);
  return false;
}

bool replace_file_durable(const std::string& from, const std::string& to, std::string* error) {
  // The contents must reach the disk before the name does; otherwise a crash could leave the
  // target name on a file whose data was never written.
  if (!fsync_path(from, O_RDONLY)) {
    if (error != nullptr) *error = system_error_text(errno);
    return false;
  }
  if (!replace_file(from, to, error)) return false;
  // The rename is done; a folder that cannot be synced does not undo it.
  sync_folder(parent_folder(to));
  return true;
}

bool move_file_no_replace(const std::string& from, const std::string& to, std::string* error, bool* exists) {
  if (exists != nullptr) *exists = false;
  int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a second name for the file, then the first one goes.
    result = ::link(from.c_str(), to.c_str());
    // If the first name cannot be removed, the new one is taken back so that the file does not
    // keep two names. The errno of the first unlink is what gets reported.
    if (result == 0 && ::unlink(from.c_str()) != 0) {
      const int saved = errno;
      ::unlink(to.c_str());
      errno = saved;
      result = -1;
    }
  }
  if (result != 0) {
    // Both renameat2 with RENAME_NOREPLACE and link fail with EEXIST on a taken name, so one test
    // serves both ways. errno is read here before anything else can change it.
    if (exists != nullptr) *exists = errno == EEXIST;
    if (error != nullptr) *error = system_error_text(errno);
    return false;
  }
  sync_folder(parent_folder(to));
  return true;
}

bool sync_folder(const std::string& folder) { return fsync_path(folder, O_RDONLY | O_DIRECTORY); }

}  // namespace tessel::platform
