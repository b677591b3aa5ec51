// The online room of a game host on a UDP port of its own: a port that another program holds is
// passed over for another, and the room counts only once the socket on its port is the game's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "session/serving_child.h"

namespace quor::test {

// The text of a string member of a one-line JSON reply ("" when absent).
inline std::string reply_text(const std::string& reply, const std::string& key) {
  const std::string at = "\"" + key + "\":\"";
  const size_t from = reply.find(at);
  if (from == std::string::npos) return std::string();
  const size_t begin = from + at.size();
  return reply.substr(begin, reply.find('"', begin) - begin);
}

// Hosts the room of a game host (process pid, its online lobby open) on 127.0.0.1 with the
// player name given, through ask (a line to its debug server; the reply) and advance (lets the
// game run for a moment): the room's invitation link, or "" when it could host on no port.
inline std::string host_room_on_some_port(pid_t pid, const std::string& name,
                                          const std::function<std::string(const std::string&)>& ask,
                                          const std::function<void()>& advance,
                                          const tessel::test::PortChooser& choose = tessel::test::random_port,
                                          int timeout_ms = 120000) {
  using tessel::test::Offer;
  std::string link;
  tessel::test::serve_on_some_port(
      [&](uint16_t port) {
        const std::string number = std::to_string(port);
        if (ask("{\"cmd\":\"quor_online_host\",\"address\":\"127.0.0.1\",\"port\":" + number + ",\"name\":\"" + name +
                "\"}") != "{\"ok\":true}") {
          return Offer::failed;
        }
        const std::string refused = "\"online_status\":\"Cannot bind UDP port " + number + "\"";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
          advance();
          const std::string status = ask("{\"cmd\":\"quor_status\"}");
          if (status.empty()) return Offer::failed;
          if (tessel::test::contains(status, refused)) return Offer::port_taken;
          const std::string invitation = reply_text(status, "online_invitation");
          if (invitation.empty()) continue;
          if (tessel::test::sockets_held_by(pid, tessel::test::Transport::udp, port).empty()) return Offer::port_taken;
          link = invitation;
          return Offer::serving;
        }
        return Offer::failed;
      },
      choose);
  return link;
}

}  // namespace quor::test
