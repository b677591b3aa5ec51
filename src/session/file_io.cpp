#include "session/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/file_replace.h"

namespace tessel {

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

FileWriteResult write_and_sync(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FileWriteResult::cannot_open;
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok ? FileWriteResult::ok : FileWriteResult::write_failed;
}

}  // namespace

const SnapshotFileOps& default_snapshot_file_ops() {
  static const SnapshotFileOps ops{
      [](const std::string& from, const std::string& to, std::string* error) {
        return platform::replace_file(from, to, error);
      },
      [](const std::string& path) { std::remove(path.c_str()); },
      [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
      },
      write_and_sync,
      [](const std::string& folder) { platform::sync_folder(folder); },
  };
  return ops;
}

DurableWriteResult write_file_durably(const std::string& target, const uint8_t* data, size_t size,
                                      std::string* replace_error, const SnapshotFileOps& ops) {
  const std::string temp = target + ".tmp";
  switch (ops.write(temp, data, size)) {
    case FileWriteResult::ok: break;
    case FileWriteResult::cannot_open: return DurableWriteResult::cannot_open;
    case FileWriteResult::write_failed:
      ops.remove(temp);
      return DurableWriteResult::write_failed;
  }
  if (!replace_file_keeping_backup(temp, target, replace_error, ops)) return DurableWriteResult::replace_failed;
  return DurableWriteResult::ok;
}

bool replace_file_keeping_backup(const std::string& temp, const std::string& target, std::string* error,
                                 const SnapshotFileOps& ops) {
  auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
  };
  auto moved = [&ops, &target] {
    if (ops.sync_folder) ops.sync_folder(platform::parent_folder(target));
    return true;
  };
  std::string e1;
  if (ops.move(temp, target, &e1)) return moved();
  const std::string bak = target + ".bak";
  ops.remove(bak);
  bool moved_aside = false;
  if (ops.exists(target)) {
    if (!ops.move(target, bak, nullptr)) {
      return fail("cannot replace " + target + " (" + e1 + "); new data kept in " + temp);
    }
    moved_aside = true;
  }
  std::string e2;
  if (ops.move(temp, target, &e2)) {
    if (moved_aside) ops.remove(bak);
    return moved();
  }
  const bool restored = moved_aside && ops.move(bak, target, nullptr);
  std::string message = "cannot replace " + target + " (" + e2 + "); new data kept in " + temp;
  if (moved_aside && !restored) message += ", previous copy in " + bak;
  return fail(message);
}

}  // namespace tessel
