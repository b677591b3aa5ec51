// The per-user channel through which a launcher hands an invitation to a running game: a
// Unix-domain socket (mode 0600) in a 0700 folder under $XDG_RUNTIME_DIR, named from the
// identity (st_dev, st_ino) of the game's executable. A frame is u32 tag 0x514F4931 ("QOI1"),
// u32 length and the bytes; the reply is one byte. Only peers of the same user are answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tessel::platform {

constexpr uint32_t kInviteTag = 0x514F4931;
constexpr uint32_t kInviteMaxBytes = 4096;

// The socket path for the game executable at exe_path; false (with the reason) when the
// executable or a safe per-user folder cannot be had. create_folder makes the folder (0700).
bool invite_socket_path(const std::string& exe_path, bool create_folder, std::string* path, std::string* error);

// Result of handing bytes to a running game.
enum InviteDelivery : int {
  kInviteNoGame = 0,      // nothing listens for this executable
  kInviteTaken = 1,       // the game replied 1
  kInviteTakenBusy = 2,   // the game replied 2 (taken; the player must leave the match first)
  kInviteNotTaken = 3,    // a game is there but refused, did not answer in time, or replied 0
};

// Sends the bytes and waits at most timeout_ms in all for the reply.
InviteDelivery send_invitation(const std::string& exe_path, const std::string& bytes, int timeout_ms);

// The game's side: a listener thread that answers each frame with handler(bytes).
class InviteListener {
 public:
  using Handler = std::function<uint8_t(const std::string& bytes)>;

  InviteListener() = default;
  ~InviteListener();
  InviteListener(const InviteListener&) = delete;
  InviteListener& operator=(const InviteListener&) = delete;

  // False with the reason when the socket cannot be made, or another copy of the same
  // executable already listens.
  bool start(const std::string& exe_path, Handler handler, std::string* error);
  void stop();
  bool running() const { return thread_.joinable(); }
  const std::string& path() const { return path_; }

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tessel::platform
