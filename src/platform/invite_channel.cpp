/*
 * Passes one short message from a launcher to a running game over a Unix-domain socket and brings
 * back a one-byte reply. Both sides derive the same socket path from the executable through
 * invite_socket_path(). send_invitation() connects, writes an 8-byte header and the bytes, and
 * waits for the reply under one deadline. InviteListener::start() binds the socket and starts a
 * thread on which serve() accepts peers one at a time and answer() reads the frame, calls the
 * handler and replies. stop() wakes that thread through a pipe and joins it.
 */
#include "platform/invite_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byte_codec.h"

namespace tessel::platform {
namespace {

// Monotonic, so a change of the wall clock neither stretches nor cuts a deadline.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A folder of ours: made 0700 when missing; refused when it is a link, someone else's, or
// open to others.
bool safe_folder(const std::string& dir, bool create, std::string* error) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder fails S_ISDIR below.
  if (::lstat(dir.c_str(), &st) != 0) {
    *error = "cannot use " + dir + ": " + std::strerror(errno);
    return false;
  }
  // One group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    *error = dir + " is not a private folder of this user";
    return false;
  }
  return true;
}

bool sockaddr_for(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters are the most.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits until fd is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    // Worked out afresh each round, so signals that interrupt poll do not extend the wait.
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const void* data, size_t size, int64_t deadline) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // With MSG_NOSIGNAL a peer that has gone gives an EPIPE error here, not a SIGPIPE for the
    // process. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size, int64_t deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before all the bytes came, which counts as failure.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool invite_socket_path(const std::string& exe_path, bool create_folder, std::string* path, std::string* error) {
  struct stat exe {};
  if (::stat(exe_path.c_str(), &exe) != 0) {
    *error = "cannot find " + exe_path + ": " + std::strerror(errno);
    return false;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base;
  // An unset or relative runtime folder is passed over for one under /tmp. That place is shared
  // between users, so this base goes through the folder checks as well.
  if (runtime != nullptr && runtime[0] == '/') {
    base = runtime;
  } else {
    base = "/tmp/quor-" + std::to_string(::getuid());
    if (!safe_folder(base, create_folder, error)) return false;
  }
  const std::string dir = base + "/quor-invite";
  if (!safe_folder(dir, create_folder, error)) return false;
  char name[64];
  // Device 0x801 and inode 0x1a2b give /801-1a2b.sock. stat above follows links, so a link to the
  // executable leads to the same socket.
  std::snprintf(name, sizeof name, "/%llx-%llx.sock", static_cast<unsigned long long>(exe.st_dev),
                static_cast<unsigned long long>(exe.st_ino));
  *path = dir + name;
  return true;
}

InviteDelivery send_invitation(const std::string& exe_path, const std::string& bytes, int timeout_ms) {
  std::string path, error;
  if (!invite_socket_path(exe_path, false, &path, &error)) return kInviteNoGame;
  sockaddr_un addr{};
  if (!sockaddr_for(path, &addr) || bytes.size() > kInviteMaxBytes) return kInviteNoGame;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kInviteNoGame;
  const int64_t deadline = now_ms() + timeout_ms;
  InviteDelivery result = kInviteNotTaken;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // There is no socket file, or nobody listens on it any more.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) {
      ::close(fd);
      return kInviteNoGame;
    }
    // A full backlog: a game is there but does not keep up.
    if (errno != EAGAIN && errno != EINPROGRESS) {
      ::close(fd);
      return kInviteNotTaken;
    }
    if (!wait_fd(fd, POLLOUT, deadline)) {
      ::close(fd);
      return kInviteNotTaken;
    }
  }
  uint8_t head[8];
  base::store_le32(head, kInviteTag);
  base::store_le32(head + 4, static_cast<uint32_t>(bytes.size()));
  uint8_t reply = 0;
  if (write_all(fd, head, sizeof head, deadline) && write_all(fd, bytes.data(), bytes.size(), deadline) &&
      read_all(fd, &reply, 1, deadline)) {
    result = reply == 1 ? kInviteTaken : reply == 2 ? kInviteTakenBusy : kInviteNotTaken;
  }
  ::close(fd);
  return result;
}

InviteListener::~InviteListener() { stop(); }

bool InviteListener::start(const std::string& exe_path, Handler handler, std::string* error) {
  // Comes before path_ is overwritten, since stop() unlinks the old path.
  stop();
  if (!invite_socket_path(exe_path, true, &path_, error)) return false;
  sockaddr_un addr{};
  if (!sockaddr_for(path_, &addr)) {
    *error = "invitation socket path too long: " + path_;
    return false;
  }
  // A live listener of another copy keeps its socket; a stale file from a crash is replaced.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) {
      *error = "another copy of the game takes invitations";
      return false;
    }
  }
  struct stat st {};
  // bind fails on a name that exists, so a stale socket has to go first. An entry of another kind
  // is left alone and makes bind fail.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // pipe2 comes last, so a failure at any step leaves no pipe ends to close.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
  return true;
}

// Must not be called from the handler, which runs on the thread joined here. The descriptors are
// closed after the join because serve() polls them until then. A second call finds nothing to join
// and returns.
void InviteListener::stop() {
  if (!thread_.joinable()) return;
  const char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
  ::unlink(path_.c_str());
}

void InviteListener::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

// The early returns send nothing; serve() then closes the connection and send_invitation() reports
// kInviteNotTaken.
void InviteListener::answer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  // One budget for reading and replying, since other peers wait meanwhile. If the handler uses up
  // what is left of it, no reply is sent.
  const int64_t deadline = now_ms() + 500;
  uint8_t head[8];
  if (!read_all(fd, head, sizeof head, deadline) || base::load_le32(head) != kInviteTag) return;
  const uint32_t size = base::load_le32(head + 4);
  // Checked before the buffer is made, as the peer chose the number: 4096 passes, 4097 is dropped.
  if (size > kInviteMaxBytes) return;
  std::string bytes(size, '\0');
  if (size > 0 && !read_all(fd, bytes.data(), size, deadline)) return;
  const uint8_t reply = handler_ ? handler_(bytes) : 0;
  write_all(fd, &reply, 1, deadline);
}

}  // namespace tessel::platform
