// Invitation frames on the game's per-user socket, read by its listener and
// answered by the game's reply: the game takes exactly the bytes of a whole
// frame ({"QOI1", u32 length of at most 4096, the bytes}), answers that frame
// with the one byte of its reply and nothing else, and keeps an invitation
// only for a message that holds a join code (stored in its canonical form).
//
// Input: u8 flags, then the stream. flags bit 0 puts a good header before the
// stream (its length that of the stream), so that the message itself is what
// varies.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/byte_codec.h"
#include "fuzz_files.h"
#include "platform/invite_channel.h"
#include "product/invite_handover.h"
#include "product/joincode/join_code.h"
#include "product/pending_invitation.h"

namespace {

using tessel::fuzz::Bytes;
using tessel::fuzz::check;

struct Taken {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<uint8_t> replies;
};

Taken& taken() {
  static Taken t;
  return t;
}

uint8_t answer(const std::string& bytes) {
  const uint8_t reply = quor::invite_message_reply(bytes);
  std::lock_guard<std::mutex> lock(taken().mutex);
  taken().messages.push_back(bytes);
  taken().replies.push_back(reply);
  return reply;
}

// The game's listener, on a socket in a runtime folder of the target's own.
tessel::platform::InviteListener& listener() {
  static tessel::platform::InviteListener* l = [] {
    const std::string runtime = tessel::fuzz::scratch().file("run");
    check(::mkdir(runtime.c_str(), 0700) == 0, "a runtime folder can be made", runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto* made = new tessel::platform::InviteListener;
    std::string error;
    check(made->start("/proc/self/exe", answer, &error), "the listener starts", error);
    return made;
  }();
  return *l;
}

// Sends the stream, ends the sending side and reads what comes back until the game closes.
// libFuzzer's timer signal may interrupt any of the calls.
Bytes exchange(const Bytes& stream) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = listener().path();
  check(path.size() < sizeof addr.sun_path, "the socket path fits");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (connected != 0 && errno == EINTR);
  check(fd >= 0 && (connected == 0 || errno == EISCONN), "the game answers", std::strerror(errno));
  for (size_t at = 0; at < stream.size();) {
    const ssize_t n = ::send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the game stopped reading
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  Bytes reply;
  uint8_t buffer[16];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.insert(reply.end(), buffer, buffer + n);
  }
  ::close(fd);
  return reply;
}

Bytes header(uint32_t length) {
  Bytes h(8);
  base::store_le32(h.data(), tessel::platform::kInviteTag);
  base::store_le32(h.data() + 4, length);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes stream;
  if ((data[0] & 1) != 0) stream = header(static_cast<uint32_t>(size - 1));
  stream.insert(stream.end(), data + 1, data + size);
  {
    std::lock_guard<std::mutex> lock(taken().mutex);
    taken().messages.clear();
    taken().replies.clear();
  }
  std::string before;
  quor::take_pending_invitation(before);
  const auto start = std::chrono::steady_clock::now();
  const Bytes reply = exchange(stream);
  // The game gives a connection 500 ms: on a starved machine it may give up on a good frame,
  // before or after taking it.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const bool in_time = took.count() < 400;
  const std::string timing = std::to_string(took.count()) + " ms";

  const bool whole = stream.size() >= 8 && base::load_le32(stream.data() + 0) == tessel::platform::kInviteTag &&
                     base::load_le32(stream.data() + 4) <= tessel::platform::kInviteMaxBytes &&
                     stream.size() - 8 >= base::load_le32(stream.data() + 4);
  std::lock_guard<std::mutex> lock(taken().mutex);
  const Taken& t = taken();
  if (!in_time && t.messages.empty() && reply.empty()) return 0;
  check(t.messages.size() == (whole ? 1u : 0u), "the game takes a whole frame, and only that", timing);
  if (!whole) {
    check(reply.empty(), "a broken frame gets no reply");
    return 0;
  }
  const std::string message(stream.begin() + 8, stream.begin() + 8 + base::load_le32(stream.data() + 4));
  check(t.messages[0] == message, "the game takes the frame's bytes");
  check(reply == Bytes{t.replies[0]} || (reply.empty() && !in_time), "the game answers with one byte, its reply",
        std::to_string(reply.size()) + " bytes in " + timing);
  std::string pending;
  const bool stored = quor::take_pending_invitation(pending);
  check(stored == (t.replies[0] != 0), "a taken invitation is stored, a refused one is not");
  if (stored) {
    check(message.size() >= 2 && message.back() == '\0', "an invitation is a NUL-ended text");
    const std::string text = message.substr(0, message.size() - 1);
    std::string canonical;
    try {
      canonical = quor::format_join_code(quor::parse_join_code(text));
    } catch (const std::runtime_error& e) {
      tessel::fuzz::fail("a taken invitation holds a join code", e.what());
    }
    check(pending == canonical, "the stored invitation is the canonical code");
  }
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  // What the launcher sends (send_invitation): a link or a code and its NUL in one frame.
  quor::JoinCode code;
  code.public_ipv4 = 0x0A7100CBu;
  code.public_port = 7000;
  code.lan_ipv4 = 0x0201A8C0u;
  code.lan_port = 7001;
  for (int i = 0; i < 16; ++i) code.room_key[i] = static_cast<uint8_t>(i * 29 + 7);
  code.public_endpoint_learned = code.use_nat_traversal = true;
  for (const std::string& text : {quor::format_invite_link(code), quor::format_join_code(code)}) {
    const std::string message = text + '\0';
    Bytes seed = {0};
    const Bytes h = header(static_cast<uint32_t>(message.size()));
    seed.insert(seed.end(), h.begin(), h.end());
    seed.insert(seed.end(), message.begin(), message.end());
    seeds.push_back(seed);
    Bytes bare = {1};
    bare.insert(bare.end(), message.begin(), message.end());
    seeds.push_back(bare);
  }
}
