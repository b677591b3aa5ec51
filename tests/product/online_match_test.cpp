// The whole online path between two game hosts: both fixture game hosts, each with the fixture
// combat module beside it and its own window, open the online lobby; one hosts, the other joins
// with the invitation, both through a loopback relay that delays, reorders and drops datagrams;
// both confirm a fighter, the rooms hand their sockets to the modules, and the match (a short
// qualification run) ends with the same outcome on both, after rollbacks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/xvfb_server.h"
#include "lossy_relay.h"
#include "product/joincode/join_code.h"
#include "product/room_port.h"
#include "platform/invite_channel.h"
#include "held_udp_socket.h"
#include "windowed_game.h"

#if TESSEL_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace {

namespace fs = std::filesystem;
using tessel::test::contains;

#if defined(QUORDUEL_FIXTURE_MODULE) && defined(QUORHOST_FIXTURE_DIR)
const std::string kFixtureHost = std::string(QUORHOST_FIXTURE_DIR) + "/quorhost";
const std::string kModule = QUORDUEL_FIXTURE_MODULE;
const std::string kJpCart = JP_FIXTURE_CART;
#else
const std::string kFixtureHost, kModule, kJpCart;
#endif
constexpr int kQualificationFrames = 300;

std::string json_text(const std::string& reply, const std::string& key) {
  const std::string at = "\"" + key + "\":\"";
  const size_t from = reply.find(at);
  if (from == std::string::npos) return std::string();
  const size_t begin = from + at.size();
  return reply.substr(begin, reply.find('"', begin) - begin);
}

long json_number(const std::string& reply, const std::string& key) {
  const std::string at = "\"" + key + "\":";
  const size_t from = reply.find(at);
  return from == std::string::npos ? -1 : std::strtol(reply.c_str() + from + at.size(), nullptr, 10);
}

// The titles of the top-level windows on the X server (empty without Xlib).
class WindowTitles {
 public:
#if TESSEL_HAVE_X11
  explicit WindowTitles(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~WindowTitles() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool available() const { return display_ != nullptr; }
  void sample(std::set<std::string>& out) {
    each([&out](const char* name) { out.insert(name); });
  }
  // How many windows have a title that holds `part`.
  int count(const std::string& part) {
    int n = 0;
    each([&](const char* name) { n += std::string(name).find(part) != std::string::npos; });
    return n;
  }

 private:
  template <class F>
  void each(F&& take) {
    if (display_ == nullptr) return;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &n) == 0) return;
    // The games' titles are UTF-8: _NET_WM_NAME holds them as they are (WM_NAME is then a
    // UTF8_STRING, which XFetchName does not read).
    const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    for (unsigned i = 0; i < n; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], net_name, 0, 256, False, utf8, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr) {
        if (type == utf8 && format == 8) take(std::string(reinterpret_cast<const char*>(data), count).c_str());
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
  }

  Display* display_;
#else
  explicit WindowTitles(const std::string&) {}
  bool available() const { return false; }
  void sample(std::set<std::string>&) {}
  int count(const std::string&) { return 0; }
#endif
};

struct Game : tessel::test::WindowedGame {
  void start(const std::string& display, const std::vector<std::string>& env = {}) {
    WindowedGame::start(kFixtureHost, kModule, "libquorduel.so", kJpCart, display, 18000, env);
  }
  // The fixture menu's highlighted item (0x0300071C), or -1.
  int menu_item() {
    const std::string r = client.ask("{\"cmd\":\"read_iwram\",\"addr\":1820,\"len\":1}");
    const std::string data = json_text(r, "data");
    return data.size() == 2 ? static_cast<int>(std::stoul(data, nullptr, 16)) : -1;
  }
  // Title, title menu, main menu, Down to online (item 2; a tap a busy game missed is
  // repeated), A.
  bool open_online_lobby() {
    if (!press_until(0x008, 0, "\"state\":2,") || !press_until(0x008, 0, "\"state\":4,")) return false;
    for (int i = 0; i < 20 && menu_item() != 2; ++i) tap(0x080);
    return press_until(0x001, 0, "\"online_lobby\":true");
  }
};

// The host's room on a loopback port of its own: its invitation link, or "" when none came.
std::string host_a_room(Game& host) {
  return quor::test::host_room_on_some_port(
      host.pid, "Ann", [&host](const std::string& line) { return host.client.ask(line, 120000); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
}

// Two windowed games in the online lobby, the joiner in the host's room (directly on loopback).
bool meet(Game& host, Game& joiner) {
  if (!host.open_online_lobby() || !joiner.open_online_lobby()) return false;
  const std::string link = host_a_room(host);
  if (link.rfind("quorpc://join/QUOR1-", 0) != 0) return false;
  return joiner.client.ask("{\"cmd\":\"quor_online_join\",\"invite\":\"" + link + "\",\"name\":\"Bo\"}") ==
             "{\"ok\":true}" &&
         host.wait_for("\"network_ready\":true") && joiner.wait_for("\"network_ready\":true");
}

// Two windowed games on a private X server.
class TwoGames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kFixtureHost.empty() || !fs::exists(kFixtureHost) || !fs::exists(kModule)) {
      GTEST_SKIP() << "fixtures not built";
    }
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
  }
  // Both started and answering.
  bool start(const std::vector<std::string>& env = {}) {
    host.start(xvfb.display(), env);
    joiner.start(xvfb.display(), env);
    return host.connected && joiner.connected;
  }
  void close_one_window_during_a_qualification_run(const std::function<void()>& moment);
  tessel::test::XvfbServer xvfb;
  Game host, joiner;
};

// An invitation that reaches the host while it sits in the online select with an opponent:
// the select is left and the room closed, telling the opponent, before the invitation's join
// is offered. The room closes in the very frame that leaves the select: the host is stopped
// (SIGSTOP) as soon as it reports the select left, before its menu can open the lobby again,
// and the opponent hears the leave all the same.
TEST_F(TwoGames, InvitationDuringTheOnlineSelectClosesTheRoomForThePeer) {
  tessel::test::ScratchDir runtime;  // the per-user folder of the invitation socket
  ::chmod(runtime.path().c_str(), 0700);
  ASSERT_TRUE(start({"XDG_RUNTIME_DIR=" + runtime.path().string()})) << host.last.err << joiner.last.err;
  ASSERT_TRUE(meet(host, joiner)) << host.status() << "\n" << joiner.status();

  // The invitation names a socket of the test's, which only holds its port.
  const tessel::test::HeldUdpSocket named;
  ASSERT_TRUE(named.held()) << named.failed();
  quor::JoinCode elsewhere;
  elsewhere.public_ipv4 = htonl(0x7F000001);
  elsewhere.public_port = named.port();
  elsewhere.lan_port = elsewhere.public_port;
  for (int i = 0; i < 16; ++i) elsewhere.room_key[i] = static_cast<uint8_t>(3 * i);
  const std::string code = quor::format_join_code(elsewhere);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto delivered = tessel::platform::send_invitation(host.exe, code + std::string(1, '\0'), 750);
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(delivered, tessel::platform::kInviteTaken);
  // The select is left for about a frame; a status that misses it sees the lobby open again.
  bool stopped = false;
  for (int i = 0; i < 20000; ++i) {
    const std::string s = host.status();
    if (contains(s, "\"active\":false")) {
      stopped = ::kill(host.pid, SIGSTOP) == 0;
      break;
    }
    if (s.empty() || contains(s, "\"online_lobby\":true")) break;
  }
  const bool told = joiner.wait_for("\"online_status\":\"Opponent left the room.\"", stopped ? 5000 : 10000);
  if (stopped) ::kill(host.pid, SIGCONT);
  EXPECT_TRUE(told) << joiner.status();
  if (!stopped) std::fprintf(stderr, "note: the status never caught the host outside its select\n");
  EXPECT_TRUE(contains(joiner.status(), "\"network_ready\":false")) << joiner.status();
  // The host is back in its lobby, where the invitation waits for the player: no room yet.
  EXPECT_TRUE(host.wait_for("\"online_lobby\":true,\"network_ready\":false", 10000)) << host.status();
  EXPECT_EQ(json_text(host.status(), "online_invitation"), "") << host.status();
}

// Closing one game's window during a qualification run ends that game, as a close request does
// anywhere else; the other stays in its lobby and says why the match stopped. `moment` waits
// for the point of the match at which the joiner's window is closed.
void TwoGames::close_one_window_during_a_qualification_run(const std::function<void()>& moment) {
  ASSERT_TRUE(start()) << host.last.err << joiner.last.err;
  const std::string qualification = "{\"cmd\":\"quor_online_qualification\",\"frames\":18000}";
  ASSERT_TRUE(host.open_online_lobby() && joiner.open_online_lobby());
  ASSERT_EQ(host.client.ask(qualification), "{\"ok\":true}");
  ASSERT_EQ(joiner.client.ask(qualification), "{\"ok\":true}");
  const std::string link = host_a_room(host);
  ASSERT_EQ(link.rfind("quorpc://join/QUOR1-", 0), 0u) << host.status();
  ASSERT_EQ(joiner.client.ask("{\"cmd\":\"quor_online_join\",\"invite\":\"" + link + "\",\"name\":\"Bo\"}"),
            "{\"ok\":true}");
  ASSERT_TRUE(host.wait_for("\"network_ready\":true")) << host.status();
  ASSERT_TRUE(joiner.wait_for("\"network_ready\":true")) << joiner.status();
  host.input(0x001);
  joiner.input(0x001);
  moment();
  if (::testing::Test::HasFatalFailure()) return;

  // SDL turns the signal into a quit request, as from the close box.
  joiner.client.close();
  ::kill(joiner.pid, SIGTERM);
  const auto ended = tessel::test::finish_process_within(joiner.pid, joiner.dir.path().string(), 20000);
  joiner.pid = -1;
  EXPECT_FALSE(ended.timed_out) << "the game stayed in its lobby";
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_TRUE(contains(ended.err, "jp_online: Left online match")) << ended.err;
  EXPECT_TRUE(contains(ended.err, "local_vs: JP combat returned 2")) << ended.err;
  EXPECT_TRUE(host.wait_for("\"online_status\":\"Opponent left online match\"", 20000)) << host.status();
}

TEST_F(TwoGames, ClosingTheWindowDuringAQualificationRunEndsTheGame) {
  close_one_window_during_a_qualification_run([this] {
    bool fighting = false;
    for (int waited = 0; waited < 60000 && !fighting; waited += 50) {
      fighting =
          contains(host.out(), "jp_combat: native fighters") && contains(joiner.out(), "jp_combat: native fighters");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fighting) << host.err() << "\n" << joiner.err();
    host.input(0);
    joiner.input(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // into the rollback session
  });
}

// Closed as soon as both match windows are up: the joiner is still warming up or checking the
// start state, and the host hears of it at once rather than when its start-up times out.
TEST_F(TwoGames, ClosingTheWindowAtTheStartOfAQualificationRunEndsTheGame) {
  WindowTitles titles(xvfb.display());
  if (!titles.available()) GTEST_SKIP() << "no Xlib to see the match windows";
  close_one_window_during_a_qualification_run([&] {
    bool up = false;
    for (int waited = 0; waited < 60000 && !up; waited += 20) {
      up = titles.count(" | Delay ") == 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << host.err() << "\n" << joiner.err();
  });
}

TEST(OnlineMatch, TwoGameHostsPlayThroughALossyRelayToTheSameOutcome) {
  if (kFixtureHost.empty() || !fs::exists(kFixtureHost) || !fs::exists(kModule)) {
    GTEST_SKIP() << "fixtures not built";
  }
  tessel::test::XvfbServer xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb not available";
  Game host, joiner;
  host.start(xvfb.display());
  joiner.start(xvfb.display());
  ASSERT_TRUE(host.connected) << host.last.err;
  ASSERT_TRUE(joiner.connected) << joiner.last.err;
  ASSERT_TRUE(host.open_online_lobby()) << host.status();
  ASSERT_TRUE(joiner.open_online_lobby()) << joiner.status();
  const std::string qualification =
      "{\"cmd\":\"quor_online_qualification\",\"frames\":" + std::to_string(kQualificationFrames) + "}";
  ASSERT_EQ(host.client.ask(qualification), "{\"ok\":true}");
  ASSERT_EQ(joiner.client.ask(qualification), "{\"ok\":true}");

  // The host's room on a free port, its invitation aimed at the relay instead.
  const std::string link = host_a_room(host);
  ASSERT_EQ(link.rfind("quorpc://join/QUOR1-", 0), 0u) << host.status();
  quor::JoinCode code = quor::parse_join_code(link);
  quor::test::LossyRelay::Settings lossy;
  lossy.min_delay_ms = 0;
  lossy.max_delay_ms = 60;
  lossy.drop = 0.10;
  lossy.seed = static_cast<uint32_t>(::getpid());
  quor::test::LossyRelay relay(code.public_port, lossy);
  code.public_port = relay.client_port();
  ASSERT_EQ(joiner.client.ask("{\"cmd\":\"quor_online_join\",\"invite\":\"" + quor::format_invite_link(code) +
                              "\",\"name\":\"Bo\"}"),
            "{\"ok\":true}");
  ASSERT_TRUE(host.wait_for("\"network_ready\":true")) << host.status();
  ASSERT_TRUE(joiner.wait_for("\"network_ready\":true")) << joiner.status();

  // Each confirms the fighter under its cursor; the rooms agree and hand over to the modules.
  // Then both keep changing their keys, so predictions of the other side's input fail.
  host.input(0x001);
  joiner.input(0x001);
  for (int waited = 0; waited < 60000; waited += 50) {
    if (contains(host.out(), "jp_combat: native fighters") && contains(joiner.out(), "jp_combat: native fighters"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string done = "\"online_frames\":" + std::to_string(kQualificationFrames);
  bool host_done = false, joiner_done = false;
  WindowTitles titles(xvfb.display());
  std::set<std::string> seen;
  for (int i = 0; i < 6000 && !(host_done && joiner_done); ++i) {
    titles.sample(seen);
    host.input((i / 3) % 2 ? 0x011 : 0x001);  // never B or Start
    joiner.input((i / 4) % 3 ? 0x021 : 0x040);
    host_done = host_done || contains(host.status(), done);
    joiner_done = joiner_done || contains(joiner.status(), done);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  host.input(0);
  joiner.input(0);
  const std::string a = host.status(), b = joiner.status();
  ASSERT_TRUE(host_done) << a << "\n" << host.err();
  ASSERT_TRUE(joiner_done) << b << "\n" << joiner.err();
  for (const std::string* s : {&a, &b}) {
    EXPECT_TRUE(contains(*s, "\"online_converged\":true")) << *s;
    EXPECT_EQ(json_text(*s, "online_status"), "Online match finished") << *s;
    EXPECT_EQ(json_number(*s, "online_desyncs"), 0) << *s;
  }
  EXPECT_EQ(json_number(a, "online_crc"), json_number(b, "online_crc")) << "both machines ended in one state";
  EXPECT_EQ(json_number(a, "online_peer_crc"), json_number(b, "online_crc"));
  EXPECT_GT(json_number(a, "online_rollbacks") + json_number(b, "online_rollbacks"), 0) << a << "\n" << b;
#if TESSEL_HAVE_X11
  // Both windows showed the match with the names from the room and a rollback's length.
  bool named = false, rolled_back = false;
  for (const std::string& t : seen) {
    if (t.rfind("Ann vs Bo | Delay 2f | Rollback ", 0) != 0 || t.find("f | Ping ") == std::string::npos) continue;
    named = true;
    rolled_back = rolled_back || t.find("| Rollback 0f |") == std::string::npos;
  }
  std::string all;
  for (const std::string& t : seen) all += t + "\n";
  EXPECT_TRUE(named) << all;
  EXPECT_TRUE(rolled_back) << all;
#endif
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_GT(relay.overtaken(), 0u);
  EXPECT_TRUE(contains(host.err(), "local_vs: JP combat returned 0")) << host.err();
  EXPECT_TRUE(contains(joiner.err(), "local_vs: JP combat returned 0")) << joiner.err();
}

}  // namespace
