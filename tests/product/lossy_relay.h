// A lossy loopback relay for online tests: datagrams between a client and a server on
// 127.0.0.1 pass through it with a random delay, so some overtake others, some are dropped and
// some arrive twice.
// The client sends to client_port(); the relay forwards from a socket of its own to the server,
// so the server sees the relay as its peer, and sends the server's answers back to the client.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"

namespace quor::test {

class LossyRelay {
 public:
  struct Settings {
    uint32_t min_delay_ms = 0;
    uint32_t max_delay_ms = 60;
    double drop = 0.10;
    double duplicate = 0.0;  // a datagram that passes is sent once more, with its own delay
    uint32_t seed = 1;
    // Run on the relay's thread for every datagram before the random drop: true drops it
    // (an outage a test shapes itself).
    std::function<bool(bool to_server, const uint8_t* data, size_t size, uint64_t now_ms)> cut;
  };

  LossyRelay(uint16_t server_port, Settings settings) : settings_(settings), rng_(settings.seed) {
    server_ = {htonl(0x7F000001), server_port};
    const char* failed = "";
    client_side_ = tessel::platform::udp_open(0, &failed);
    server_side_ = tessel::platform::udp_open(0, &failed);
    if (client_side_ == tessel::platform::kUdpNoSocket || server_side_ == tessel::platform::kUdpNoSocket) {
      close_sockets();
      throw std::runtime_error(std::string("relay cannot ") + failed + " its sockets");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    pause();
    close_sockets();
  }
  // Stops and restarts the relay's thread (datagrams wait in the sockets meanwhile): a test that
  // forks must not fork while another thread may hold a lock the child would need.
  void pause() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void resume() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  uint16_t client_port() const { return tessel::platform::udp_local_port(client_side_); }
  uint64_t forwarded() const { return forwarded_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t overtaken() const { return overtaken_; }
  uint64_t duplicated() const { return duplicated_; }

 private:
  struct Packet {
    uint64_t due_ms;
    uint64_t order;
    bool to_server;
    std::vector<uint8_t> bytes;
  };

  static uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

  void close_sockets() {
    tessel::platform::udp_close(client_side_);
    tessel::platform::udp_close(server_side_);
  }

  void take(uint64_t socket, bool to_server) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      tessel::platform::Ipv4Endpoint from;
      const long n = tessel::platform::udp_receive(socket, buffer.data(), buffer.size(), &from);
      if (n < 0) return;
      if (to_server) client_ = from;  // the client is whoever talks to the client side
      if (settings_.cut && settings_.cut(to_server, buffer.data(), static_cast<size_t>(n), now_ms())) {
        ++dropped_;
        continue;
      }
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < settings_.drop) {
        ++dropped_;
        continue;
      }
      const int copies =
          settings_.duplicate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < settings_.duplicate ? 2 : 1;
      duplicated_ += static_cast<uint64_t>(copies - 1);
      for (int c = 0; c < copies; ++c) {
        const uint32_t delay =
            std::uniform_int_distribution<uint32_t>(settings_.min_delay_ms, settings_.max_delay_ms)(rng_);
        queue_.push_back({now_ms() + delay, sent_order_++, to_server,
                          std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
      }
    }
  }

  void run() {
    uint64_t last_delivered_order[2] = {0, 0};
    while (!stop_) {
      take(client_side_, true);
      take(server_side_, false);
      const uint64_t t = now_ms();
      for (size_t i = 0; i < queue_.size();) {
        Packet& p = queue_[i];
        if (p.due_ms > t) {
          ++i;
          continue;
        }
        if (p.to_server) {
          tessel::platform::udp_send(server_side_, server_, p.bytes.data(), p.bytes.size());
        } else if (client_.port != 0) {
          tessel::platform::udp_send(client_side_, client_, p.bytes.data(), p.bytes.size());
        }
        uint64_t& last = last_delivered_order[p.to_server ? 1 : 0];
        if (p.order < last) ++overtaken_;
        last = std::max(last, p.order);
        ++forwarded_;
        queue_.erase(queue_.begin() + static_cast<long>(i));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Settings settings_;
  std::mt19937 rng_;
  uint64_t client_side_ = tessel::platform::kUdpNoSocket;
  uint64_t server_side_ = tessel::platform::kUdpNoSocket;
  tessel::platform::Ipv4Endpoint server_;
  tessel::platform::Ipv4Endpoint client_;
  std::vector<Packet> queue_;
  uint64_t sent_order_ = 1;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0}, overtaken_{0}, duplicated_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quor::test
