/*
 * Reads files with a size limit and replaces them so that the old contents are not lost halfway.
 * write_file_durably writes a temporary file next to the target, and replace_file_keeping_backup
 * then renames it into place. Both go through a SnapshotFileOps table, which works either on plain
 * paths or inside one opened folder. The two tables share create_fresh and fill_and_sync, so new
 * files are created, synced and checked in the same order. replaceable_file is a separate check of
 * whether an existing file may be overwritten.
 */
#include "session/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "base/state_entry.h"
#include "platform/file_replace.h"
#include "platform/private_folder.h"

namespace tessel {

// stat follows links, so a link to a regular file passes here, unlike in is_regular_file, which
// uses lstat. On false, size is left untouched.
bool regular_file_size(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool load_file_bytes(const std::string& path, std::vector<uint8_t>& out, std::string* error, uint64_t max_bytes) {
  uint64_t size = 0;
  const FileReadResult r = read_regular_file(path, out, max_bytes, &size);
  if (r == FileReadResult::ok) return true;
  // The message is optional, but the result is the same without it.
  if (error == nullptr) return false;
  switch (r) {
    case FileReadResult::cannot_open: *error = "could not open " + path; break;
    case FileReadResult::not_regular: *error = "could not stat " + path; break;
    case FileReadResult::too_large:
      *error = path + " is too large (" + std::to_string(size) + " bytes, limit " + std::to_string(max_bytes) + ")";
      break;
    default: *error = "could not read " + path; break;
  }
  return false;
}

namespace {

// A stale file or link at path goes first (unlink never removes a folder);
// the new file is then created exclusively, so a link or a hard link planted
// there can never redirect the bytes into another file.
template <typename Create, typename Remove>
bool create_fresh(platform::NewFile& file, Create create, Remove remove) {
  // Removal is tried only when the first creation reports that the name is taken; other failures
  // touch nothing. The second attempt is the last, so a name that is taken again in between makes
  // the call fail.
  bool exists = false;
  if (create(file, &exists)) return true;
  return exists && remove() && create(file, nullptr);
}

// Fills the file, syncs it and checks that its name still holds it.
template <typename Holds>
FileWriteResult fill_and_sync(platform::NewFile& file, const std::function<bool(platform::NewFile&)>& fill,
                              Holds holds) {
  // The first failing step skips the rest, but close still runs and its own failure counts too. A
  // failed file stays on disk, and removing it is left to the caller.
  bool ok = fill(file) && file.sync() && holds(file);
  if (!file.close()) ok = false;
  return ok ? FileWriteResult::ok : FileWriteResult::write_failed;
}

FileWriteResult write_with_at_path(const std::string& path, const std::function<bool(platform::NewFile&)>& fill) {
  platform::NewFile file;
  const bool created = create_fresh(
      file, [&](platform::NewFile& f, bool* exists) { return f.create(path, 0666, nullptr, exists); },
      [&] { return ::unlink(path.c_str()) == 0; });
  if (!created) return FileWriteResult::cannot_open;
  return fill_and_sync(file, fill, [&](const platform::NewFile& f) { return f.is_at(path); });
}

std::function<bool(platform::NewFile&)> bytes_fill(const uint8_t* data, size_t size) {
  // Only the pointer is captured, so the bytes have to stay valid until the fill has run.
  return [data, size](platform::NewFile& file) { return file.write(data, size); };
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

const SnapshotFileOps& default_snapshot_file_ops() {
  // The entries are matched by position, so they have to keep the order in which SnapshotFileOps
  // declares its members.
  static const SnapshotFileOps ops{
      [](const std::string& from, const std::string& to, std::string* error) {
        return platform::replace_file(from, to, error);
      },
      [](const std::string& path) { ::unlink(path.c_str()); },
      is_regular_file,
      [](const std::string& path, const uint8_t* data, size_t size) {
        return write_with_at_path(path, bytes_fill(data, size));
      },
      write_with_at_path,
      [](const std::string& folder) { platform::sync_folder(folder); },
  };
  TESSEL_PROCESS_LIFETIME(ops, "a constant, built on first use");
  return ops;
}

// Turns a full path into a bare name if its folder is the shown one, and otherwise returns an
// empty string, which callers treat as a refusal. With "/saves/" shown, "/saves/a.sav" gives
// "a.sav", while "/saves/sub/a.sav" gives nothing. The comparison is purely textual: links and
// ".." inside the folder part are not resolved.
std::string name_in_folder(const std::string& shown, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || shown.empty()) return {};
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // A slash at position 0 means the root folder, whose name would otherwise be cut to an empty
  // string.
  const std::string folder = without_trailing_slashes(slash == 0 ? std::string("/") : path.substr(0, slash));
  return folder == without_trailing_slashes(shown) ? name : std::string();
}

// The lambdas share ownership of the folder, so it stays alive as long as a copy of the table
// does. Paths outside the folder are refused in each operation's own way: move and the writes
// fail, exists says false, and remove and sync_folder do nothing.
SnapshotFileOps folder_file_ops(std::shared_ptr<const platform::PrivateFolder> folder, const std::string& shown) {
  SnapshotFileOps ops;
  ops.move = [folder, shown](const std::string& from, const std::string& to, std::string* error) {
    const std::string a = name_in_folder(shown, from), b = name_in_folder(shown, to);
    if (a.empty() || b.empty()) {
      if (error != nullptr) *error = "not in the folder " + shown;
      return false;
    }
    return folder->rename(a, b, error);
  };
  ops.remove = [folder, shown](const std::string& path) {
    const std::string name = name_in_folder(shown, path);
    if (!name.empty()) folder->remove(name);
  };
  ops.exists = [folder, shown](const std::string& path) {
    const std::string name = name_in_folder(shown, path);
    return !name.empty() && folder->is_regular_file(name);
  };
  ops.write_with = [folder, shown](const std::string& path, const std::function<bool(platform::NewFile&)>& fill) {
    const std::string name = name_in_folder(shown, path);
    if (name.empty()) return FileWriteResult::cannot_open;
    platform::NewFile file;
    const bool created = create_fresh(
        file,
        [&](platform::NewFile& f, bool* exists) { return folder->create_file(name, 0666, f, nullptr, exists); },
        [&] { return folder->remove(name); });
    if (!created) return FileWriteResult::cannot_open;
    return fill_and_sync(file, fill, [&](const platform::NewFile& f) { return folder->holds(name, f); });
  };
  // This copies write_with, so it has to be assigned after it. Capturing ops by reference instead
  // would dangle once the table is returned.
  ops.write = [write_with = ops.write_with](const std::string& path, const uint8_t* data, size_t size) {
    return write_with(path, bytes_fill(data, size));
  };
  ops.sync_folder = [folder, shown](const std::string& path) {
    if (without_trailing_slashes(path) == without_trailing_slashes(shown)) folder->sync();
  };
  return ops;
}

DurableWriteResult write_file_durably(const std::string& target, const uint8_t* data, size_t size,
                                      std::string* replace_error, const SnapshotFileOps& ops) {
  // The temporary file sits in the target's own folder, which lets a rename put it in place
  // without copying across file systems. Until that rename the target is untouched.
  const std::string temp = target + ".tmp";
  switch (ops.write(temp, data, size)) {
    case FileWriteResult::ok: break;
    // No new file was opened here, so unlike after a failed write there is no partial file to
    // remove.
    case FileWriteResult::cannot_open: return DurableWriteResult::cannot_open;
    case FileWriteResult::write_failed:
      ops.remove(temp);
      return DurableWriteResult::write_failed;
  }
  if (!replace_file_keeping_backup(temp, target, replace_error, ops)) return DurableWriteResult::replace_failed;
  return DurableWriteResult::ok;
}

// Tries a direct rename first. If that is refused, the target is moved to ".bak", the rename is
// tried again, and the backup is moved back if it still fails. For "a.sav" the second route is
// a.sav to a.sav.bak, then a.sav.tmp to a.sav. After success the backup is deleted, so it doesn't
// serve as an older version.
bool replace_file_keeping_backup(const std::string& temp, const std::string& target, std::string* error,
                                 const SnapshotFileOps& ops) {
  auto moved = [&ops, &target] {
    // The rename changes the folder, not the file, so the folder is synced as well. A table may
    // leave this operation empty, and its outcome doesn't affect the result.
    if (ops.sync_folder) ops.sync_folder(platform::parent_folder(target));
    return true;
  };
  // The old target is in place (or there was none): the new data goes.
  auto fail = [&](const std::string& why) {
    ops.remove(temp);
    if (error != nullptr) *error = "cannot replace " + target + " (" + why + ")";
    return false;
  };
  std::string e1;
  if (ops.move(temp, target, &e1)) return moved();
  // Only a regular file is set aside: a folder or a link is never moved.
  if (!ops.exists(target)) return fail(e1);
  const std::string bak = target + ".bak";
  // A leftover backup could block the next move, so it goes first.
  ops.remove(bak);
  // The target hasn't moved at this point, so the reason given is that of the first rename.
  if (!ops.move(target, bak, nullptr)) return fail(e1);
  std::string e2;
  if (ops.move(temp, target, &e2)) {
    ops.remove(bak);
    return moved();
  }
  if (ops.move(bak, target, nullptr)) return fail(e2);
  // Neither copy is at the target: both are kept.
  if (error != nullptr) {
    *error = "cannot replace " + target + " (" + e2 + "); new data kept in " + temp + ", previous copy in " + bak;
  }
  return false;
}

bool replaceable_file(const std::string& path, std::string_view magic, const char* kind, bool allow_torn,
                      std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file has nothing to lose, so it may be written. Other errors refuse, since what is
    // there is unknown.
    if (errno == ENOENT) return true;
    error = "cannot check " + path + ": " + platform::system_error_text(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    error = path + " is a symbolic link; refusing to replace it";
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a folder; refusing to replace it";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file; refusing to replace it";
    return false;
  }
  // The path can change after lstat. O_NOFOLLOW refuses a link put there meanwhile, and O_NONBLOCK
  // keeps the open from waiting on a pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  std::string head(magic.size(), '\0');
  // Starting at -1 lets a failed open and a failed read end in the same refusal below.
  ssize_t n = -1;
  if (fd >= 0) {
    do {
      n = ::pread(fd, head.data(), head.size(), 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  }
  if (n < 0) {
    error = "cannot read " + path + "; refusing to replace it";
    return false;
  }
  head.resize(static_cast<size_t>(n));
  const bool whole = head == magic;
  // A torn file is shorter than the magic but agrees with it so far. For a magic of "ABCD", "AB"
  // and an empty file pass when allow_torn is set, while "AX" is refused.
  const bool torn = allow_torn && head.size() < magic.size() && magic.substr(0, head.size()) == head;
  if (whole || torn) return true;
  error = path + " is not " + kind + "; refusing to replace it";
  return false;
}

bool make_private_folder(const std::string& folder, std::string& error) {
  platform::PrivateFolder checked;
  // Only the outcome is kept. The folder object ends with this call, so a caller that wants to
  // work inside it opens its own.
  return checked.open(folder, true, &error);
}

}  // namespace tessel
