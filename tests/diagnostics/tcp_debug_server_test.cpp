/*
 * Runs the debug server on its own thread and talks to it over real loopback sockets, mostly
 * comparing whole reply lines. RunningServer owns that thread and stops it, while Client owns one
 * connection and cuts the received bytes into lines. DrivenSession supplies the state and
 * callbacks behind the commands, and the server calls them on its own thread. A context is passed
 * by reference, so it is declared before its server and outlives the joined thread. Many tests
 * finish with a fresh request or connection to show that the server still works after what came
 * before.
 */
#include "diagnostics/tcp_debug_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "platform/json_reader.h"
#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "platform/tcp_socket.h"
#include "session/serving_child.h"

namespace {

namespace net = tessel::platform;
using tessel::TcpDebugServerContext;

// A server on a free loopback port, stopped and joined on destruction.
class RunningServer {
 public:
  explicit RunningServer(const TcpDebugServerContext& context) : context_(context) {}
  ~RunningServer() {
    // The stop has to come before the join, because the server may be blocked waiting for a
    // connection or for input. The thread is not joinable if start() failed or wait_result() has
    // already joined it.
    control.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Offers the server random ports until it listens on one (another process may hold any).
  bool start() {
    for (int attempt = 0; attempt < 40; ++attempt) {
      port = tessel::test::random_port();
      // Set back before the new thread exists, because a failed attempt leaves 0 here and the wait
      // below would end at once.
      result_ = -1;
      thread_ = std::thread([this] { result_ = tessel::tcp_debug_server(control, port, context_) ? 1 : 0; });
      // Ends when the server listens or returns, or after at least 10000 sleeps of 1 ms. A port
      // that cannot be used makes the server return, and the next attempt picks another.
      for (int i = 0; i < 10000 && result_.load() == -1; ++i) {
        if (control.listen_socket.load() != -1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      thread_.join();
    }
    return false;
  }

  // Waits (bounded) for tcp_debug_server to return; -1 while it still runs.
  int wait_result() {
    for (int i = 0; i < 10000 && result_.load() == -1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Joining only once a result is stored keeps the wait bounded, since the thread has then
    // almost finished.
    if (result_.load() != -1 && thread_.joinable()) thread_.join();
    return result_.load();
  }

  tessel::TcpDebugServerControl control;
  uint16_t port = 0;

 private:
  const TcpDebugServerContext& context_;
  std::thread thread_;
  // Written by the server thread and polled by the test thread: -1 while running, 0 for a failed
  // start, 1 for a normal end.
  std::atomic<int> result_{-1};
};

class Client {
 public:
  explicit Client(uint16_t port) : fd_(net::tcp_connect_loopback(port)) {
    timeval timeout{10, 0};  // safety net only
    if (fd_ >= 0) setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { net::tcp_close(fd_); }
  bool connected() const { return fd_ >= 0; }

  // The fatal assertion returns from this function only, so the calling test carries on after a
  // failed send.
  void send(const std::string& text) { ASSERT_TRUE(net::tcp_send_all(fd_, text.data(), text.size())); }

  // The next reply line, or "<closed>" when the server ends the connection.
  std::string line() {
    for (;;) {
      // One receive may bring several lines or part of one, so leftover bytes stay in buffer_
      // between calls. If two replies arrive together, the second call returns without touching
      // the socket.
      size_t feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string out = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return out;
      }
      char chunk[65536];
      long n = net::tcp_receive(fd_, chunk, sizeof chunk);
      // An error result counts as closed too, so callers cannot tell a failed receive from an
      // orderly end.
      if (n <= 0) return "<closed>";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Pairs a request with its reply only if no earlier reply is still unread; otherwise line()
  // returns the older one.
  std::string request(const std::string& text) {
    send(text + "\n");
    return line();
  }

  // True when nothing has arrived yet (does not wait).
  bool nothing_pending() {
    char c;
    // Peeking leaves the byte in place for a later line(). A connection closed by the peer gives
    // 0, not a negative result, and so does not count as nothing pending.
    return buffer_.empty() && ::recv(static_cast<int>(fd_), &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
  }

  // Closes with a reset, as a client that crashed would.
  void reset() {
    // Lingering enabled with a time of zero makes close drop unsent data and send a reset instead
    // of the normal shutdown.
    linger hard{1, 0};
    setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    net::tcp_close(fd_);
    // The destructor closes fd_ again, and the old number could by then belong to another socket.
    fd_ = -1;
  }

 private:
  int64_t fd_;
  std::string buffer_;
};

tessel::JsonValue parse(const std::string& reply) {
  tessel::JsonValue v;
  std::string error;
  tessel::JsonReader reader(reply);
  // A failed parse does not stop the test. The reply is shortened in the message because a
  // screenshot reply runs to hundreds of thousands of characters.
  EXPECT_TRUE(reader.parse(v, &error)) << reply.substr(0, 200) << ": " << error;
  return v;
}

// A session stand-in for TCP-driven mode: a real machine, a core that is
// either running or parked, and services that record their calls.
struct DrivenSession {
  std::unique_ptr<gba::Machine> machine = std::make_unique<gba::Machine>();
  CpuState cpu{};
  uint64_t frames = 0;
  uint64_t steps = 0;
  // Guards the run state and what the locking callbacks change. It is not recursive, so those
  // callbacks must not call one another.
  std::mutex mutex;
  const char* run = "paused";
  std::vector<std::string> saved;
  TcpDebugServerContext context;

  DrivenSession() {
    // Gives the registers distinct values so that a mix-up shows: r3 holds 0x3000, which is 12288
    // in the registers reply. R[15] is then replaced by the start address.
    for (int r = 0; r < 16; ++r) cpu.R[r] = 0x1000u * r;
    cpu.R[15] = 0x08000000;
    cpu.cpsr = 0x1F;
    context.cpu = &cpu;
    context.bus = &machine->bus;
    context.ppu = &machine->ppu;
    context.sync_frames = &frames;
    context.steps = &steps;
    // Accepts every name, so when a test sees a path refused, the refusal did not come from this
    // callback.
    context.state_file = [](const std::string& name, tessel::DebugFileUse, std::string& path, std::string&) {
      path = "/tmp/states/" + name;
      return true;
    };
    context.step = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      // Compared as strings, because comparing two const char pointers would compare addresses. A
      // running core refuses the step and leaves both counters alone.
      if (std::string(run) == "running") return false;
      ++frames;
      ++steps;
      return true;
    };
    context.step_inst = [this](std::string& error) {
      std::lock_guard<std::mutex> lock(mutex);
      if (std::string(run) != "paused") {
        error = "core not parked (running/wedged) \xE2\x80\x94 pause first";
        return false;
      }
      // Nothing is executed; the pc just moves on by 2, enough for a test to see that the call
      // happened.
      cpu.R[15] += 2;
      return true;
    };
    // Only the label changes. No core runs behind it, so pc and the counters stay put and the
    // replies remain predictable.
    context.continue_run = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      run = "running";
    };
    context.pause = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      run = "paused";
    };
    context.run_status = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      bool parked = std::string(run) == "paused";
      return tessel::run_status_reply_driven(run, parked, cpu.R[15], cpu.cpsr, machine->ppu.frame_counter(), frames);
    };
    context.savestate_save = [this](const std::string& path, std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      // Records the path as state_file produced it and writes no file.
      saved.push_back(path);
      return true;
    };
  }
};

const std::string kPong = "{\"ok\":true,\"who\":\"tessel_native\"}";

TEST(TcpDebugServer, AnswersLinesInOrderHoweverTheyArrive) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  Client client(server.port);
  ASSERT_TRUE(client.connected());
  // Two requests in one send, one a bare word and one JSON, with both kinds of line ending.
  client.send("ping\r\n{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(client.line(), kPong);
  EXPECT_EQ(client.line(), kPong);
  client.send("{\"cmd\":");
  client.send("\"ping\"}");
  // The first line feed completes the request begun in the two sends before it. The second ends an
  // empty line, which gets an error reply of its own.
  client.send("\r\n\n");
  EXPECT_EQ(client.line(), kPong);
  EXPECT_EQ(client.line(), "{\"ok\":false,\"error\":\"unknown command\"}");
  EXPECT_EQ(client.request("{\"cmd\":\"frame\"}"), "{\"ok\":true,\"frame\":0}");
}

TEST(TcpDebugServer, RefusesAnUnterminatedLineLongerThanTheLimit) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  {
    // Exactly the limit is kept and then answered.
    Client client(server.port);
    // The line feed goes in a separate send, so the server may have to hold a full-length line
    // without its end.
    client.send(std::string(tessel::kDebugLineLimit, 'x'));
    client.send("\n");
    EXPECT_EQ(client.line(), "{\"ok\":false,\"error\":\"unknown command\"}");
    EXPECT_EQ(client.request("ping"), kPong);
  }
  {
    Client client(server.port);
    // One byte over the limit and no line feed: the refusal must come without waiting for the line
    // to end.
    client.send(std::string(tessel::kDebugLineLimit + 1, 'x'));
    EXPECT_EQ(client.line(), "{\"ok\":false,\"error\":\"line too long\"}");
    EXPECT_EQ(client.line(), "<closed>");
  }
  Client next(server.port);
  EXPECT_EQ(next.request("ping"), kPong);
}

TEST(TcpDebugServer, QuitRepliesThenEndsTheServer) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  Client client(server.port);
  EXPECT_EQ(client.request("{\"cmd\":\"quit\"}"), "{\"ok\":true,\"bye\":true}");
  // The goodbye line has to be delivered before the connection closes.
  EXPECT_EQ(client.line(), "<closed>");
  EXPECT_EQ(server.wait_result(), 1);
  EXPECT_EQ(server.control.listen_socket.load(), -1);
  // Once the server has returned nothing listens on the port, so a new connection must fail.
  EXPECT_FALSE(Client(server.port).connected());
}

TEST(TcpDebugServer, DrivesAndInspectsTheMachine) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  Client client(server.port);

  EXPECT_EQ(client.request("{\"cmd\":\"write_mem\",\"addr\":\"0x03000010\",\"hex\":\"deadBEEF\"}"),
            "{\"ok\":true,\"addr\":50331664,\"len\":4}");
  // The read starts two bytes before the write and ends two after it, so the four written bytes
  // sit between untouched zeros. The reply gives addresses in decimal: 0x0300000E is 50331662.
  EXPECT_EQ(client.request("{\"cmd\":\"read_iwram\",\"addr\":\"0x0300000e\",\"len\":8}"),
            "{\"ok\":true,\"base\":50331662,\"len\":8,\"data\":\"0000deadbeef0000\"}");
  EXPECT_EQ(client.request("{\"cmd\":\"write_mem\",\"addr\":\"0x03000010\",\"hex\":\"xyz1\"}"),
            "{\"ok\":false,\"error\":\"missing addr/hex\"}");
  // The refused write left the earlier bytes alone, and address 0x03000010 maps to offset 0x10 of
  // iwram.
  EXPECT_EQ(session.machine->bus.iwram[0x10], 0xDE);

  EXPECT_EQ(client.request("{\"cmd\":\"run_frames\",\"n\":3}"), "{\"ok\":true,\"frames\":3,\"frame\":3}");
  EXPECT_EQ(client.request("{\"cmd\":\"run_frames\",\"n\":1000001}"), "{\"ok\":false,\"error\":\"n too large\"}");
  // Zero frames is a valid request. The frame is still 3, so the refused count before it ran
  // nothing.
  EXPECT_EQ(client.request("{\"cmd\":\"run_frames\",\"n\":0}"), "{\"ok\":true,\"frames\":0,\"frame\":3}");

  tessel::JsonValue regs = parse(client.request("{\"cmd\":\"registers\"}"));
  EXPECT_EQ(regs.find("r15")->number, 134217728.0);
  EXPECT_EQ(regs.find("r3")->number, 12288.0);
  EXPECT_EQ(regs.find("cpsr")->number, 31.0);

  tessel::JsonValue hash = parse(client.request("{\"cmd\":\"state_hash\"}"));
  for (const char* key : {"iwram", "ewram", "vram", "pal", "oam", "hash"})
    EXPECT_EQ(hash.find(key)->text.size(), 16u) << key;

  tessel::JsonValue shot = parse(client.request("{\"cmd\":\"screenshot\"}"));
  // 240 x 160 pixels at 3 bytes each, written as two hex digits per byte: 38400 x 6 = 230400.
  EXPECT_EQ(shot.find("data")->text.size(), 230400u);

  // The hostile request names a savestate, not a step.
  EXPECT_EQ(client.request("{\"cmd\":\"savestate_save\",\"path\":\"step\"}"),
            "{\"ok\":true,\"saved\":\"step\"}");
  // Still 3 from run_frames: the word step inside a path value must not be taken for the step
  // command.
  EXPECT_EQ(session.frames, 3u);
  for (const char* path : {"../escape", "/etc/x", "a/../../b"}) {
    tessel::JsonValue refused =
        parse(client.request(std::string("{\"cmd\":\"savestate_save\",\"path\":\"") + path + "\"}"));
    EXPECT_EQ(refused.find("ok")->boolean, 0) << path;
  }
  // Only the accepted path reached the save callback; the three refused ones were stopped earlier.
  EXPECT_EQ(session.saved, std::vector<std::string>{"/tmp/states/step"});
}

TEST(TcpDebugServer, RunStatusFollowsTheCoreInDrivenMode) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  Client client(server.port);
  const std::string paused =
      "{\"ok\":true,\"run\":\"paused\",\"parked\":true,\"pc\":\"0x08000000\",\"cpsr\":\"0x0000001F\","
      "\"frame\":0,\"vblank_starts\":0}";
  EXPECT_EQ(client.request("{\"cmd\":\"run_status\"}"), paused);
  EXPECT_EQ(client.request("{\"cmd\":\"resume\"}"), "{\"ok\":true,\"run\":\"running\"}");
  EXPECT_EQ(client.request("{\"cmd\":\"run_status\"}"),
            "{\"ok\":true,\"run\":\"running\",\"parked\":false,\"pc\":\"0x08000000\",\"cpsr\":\"0x0000001F\","
            "\"frame\":0,\"vblank_starts\":0}");
  // The guest may not run on the server's thread while the core runs it.
  EXPECT_EQ(client.request("{\"cmd\":\"step_inst\"}"),
            "{\"ok\":false,\"error\":\"core not parked (running/wedged) \xE2\x80\x94 pause first\"}");
  EXPECT_EQ(session.cpu.R[15], 0x08000000u);
  // Pausing answers with the full run status, and it equals the first one because the refused step
  // left the pc alone.
  EXPECT_EQ(client.request("{\"cmd\":\"pause\"}"), paused);
  tessel::JsonValue stepped = parse(client.request("{\"cmd\":\"step_inst\"}"));
  EXPECT_EQ(stepped.find("ok")->boolean, 1);
  EXPECT_EQ(stepped.find("pc")->number, 134217730.0);
}

TEST(TcpDebugServer, RunStatusInObserveMode) {
  auto machine = std::make_unique<gba::Machine>();
  CpuState cpu{};
  cpu.R[15] = 0x080001C4;
  // Only run_status is wired here; the step, pause and resume callbacks stay empty.
  TcpDebugServerContext context;
  context.cpu = &cpu;
  context.bus = &machine->bus;
  context.ppu = &machine->ppu;
  context.run_status = [&] { return tessel::run_status_reply_observe(cpu.R[15], machine->ppu.frame_counter(), 5); };
  RunningServer server(context);
  ASSERT_TRUE(server.start());
  Client client(server.port);
  const std::string status =
      "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x080001C4\",\"frame\":0,\"vblank_starts\":5}";
  EXPECT_EQ(client.request("{\"cmd\":\"run_status\"}"), status);
  // With no pause callback the command changes nothing and just reports the status, whereas step
  // answers with an error.
  EXPECT_EQ(client.request("{\"cmd\":\"pause\"}"), status);
  EXPECT_EQ(client.request("{\"cmd\":\"step\"}"), "{\"ok\":false,\"error\":\"step callback not wired\"}");
}

TEST(TcpDebugServer, SurvivesAClientThatLeavesMidReply) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  {
    Client client(server.port);
    std::string burst;
    // Each reply holds over 230000 characters, so sixteen come to more than 3.6 MB and most are
    // still unsent or unread when the client resets.
    for (int i = 0; i < 16; ++i) burst += "{\"cmd\":\"screenshot\"}\n";
    client.send(burst);
    std::string head = client.line().substr(0, 20);  // the server is replying
    EXPECT_EQ(head, "{\"ok\":true,\"w\":240,\"");
    client.reset();
  }
  {
    // Leaving without reading: the replies after the first meet a closed peer.
    Client client(server.port);
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += "ping\n";
    client.send(burst);
  }
  // Writing to a closed peer can raise SIGPIPE, which by default would end this whole process, so
  // an answer here shows that the server coped.
  Client next(server.port);
  EXPECT_EQ(next.request("ping"), kPong);
}

TEST(TcpDebugServer, ClosesAConnectionThatOpensWithAnHttpRequest) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n{\"cmd\":\"savestate_save\",\"path\":\"web\"}\n",
      "OPTIONS * HTTP/1.1\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
  };
  for (const char* request : requests) {
    Client client(server.port);
    client.send(request);
    EXPECT_EQ(client.line(), "<closed>") << request;
  }
  // The POST body holds a complete savestate command, which must not run after the request line
  // has been rejected.
  EXPECT_TRUE(session.saved.empty());
  // Only the first line of a connection is judged.
  Client client(server.port);
  EXPECT_EQ(client.request("ping"), kPong);
  // The same kind of line that closed a new connection is just an unknown command once another
  // line has come first.
  EXPECT_EQ(client.request("GET / HTTP/1.1"), "{\"ok\":false,\"error\":\"unknown command\"}");
  EXPECT_EQ(client.request("ping"), kPong);
}

TEST(TcpDebugServer, ServesOneClientAtATime) {
  DrivenSession session;
  RunningServer server(session.context);
  ASSERT_TRUE(server.start());
  auto first = std::make_unique<Client>(server.port);
  EXPECT_EQ(first->request("ping"), kPong);
  Client second(server.port);
  // The system completes this connection and takes its bytes while it waits in the listen queue,
  // so sending works before the server accepts it.
  second.send("{\"cmd\":\"frame\"}\n");
  // Answering the first client again proves the server is still with it.
  EXPECT_EQ(first->request("ping"), kPong);
  EXPECT_TRUE(second.nothing_pending());
  // This resets the unique_ptr, which destroys the client with an ordinary close; it is not
  // Client::reset().
  first.reset();
  EXPECT_EQ(second.line(), "{\"ok\":true,\"frame\":0}");
}

// A client that says nothing, and one that asks for a large reply and never
// reads it, each lose the server within their time-out to a client that
// waits; a client alone keeps it however long it is quiet.
TEST(TcpDebugServer, SilentAndNonReadingClientsLoseTheServerInTime) {
  DrivenSession session;
  session.context.game_command = [](const std::string& line, std::string& reply) {
    // Returning false leaves other lines, such as ping, to the server's own commands.
    if (line != "big") return false;
    // 32 MiB is meant to exceed what the socket buffers take, so sending stalls while the client
    // does not read.
    reply.assign(size_t{32} << 20, 'x');
    return true;
  };
  RunningServer server(session.context);
  // Set before start(), because the server thread uses these values once it runs.
  server.control.idle_timeout_ms = 300;
  server.control.send_timeout_ms = 300;
  ASSERT_TRUE(server.start());
  using Clock = std::chrono::steady_clock;
  const auto waited_ms = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  {
    Client alone(server.port);
    ASSERT_EQ(alone.request("ping"), kPong);
    // More than twice the idle time-out, yet the client keeps its connection because nobody else
    // is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(alone.request("ping"), kPong);
  }
  const struct {
    const char* name;
    const char* opening;  // sent by the client that holds the server
  } cases[] = {{"silent", ""}, {"trickling, no line feed", "{\"cmd\":"}, {"not reading", "big\n"}};
  for (const auto& c : cases) {
    Client holder(server.port);
    // The holder is the one being served once it has been answered once.
    ASSERT_EQ(holder.request("ping"), kPong) << c.name;
    if (c.opening[0] != '\0') holder.send(c.opening);
    const auto start = Clock::now();
    Client next(server.port);
    EXPECT_EQ(next.request("ping"), kPong) << c.name;
    const auto ms = waited_ms(start);
    // Slightly under 300 because the quiet period may begin when the ping is answered, just before
    // the clock starts. The upper bound leaves room for a slow machine.
    EXPECT_GE(ms, 250) << c.name;
    EXPECT_LT(ms, 5000) << c.name;
  }
}

TEST(TcpDebugServer, StopWakesTheServerInAcceptAndInReceive) {
  DrivenSession session;
  {
    RunningServer server(session.context);
    ASSERT_TRUE(server.start());
    server.control.stop();
    EXPECT_EQ(server.wait_result(), 1);
    server.control.stop();  // again: harmless
  }
  {
    RunningServer server(session.context);
    ASSERT_TRUE(server.start());
    Client client(server.port);
    EXPECT_EQ(client.request("ping"), kPong);
    // The client has been answered and sends nothing more, so the server is waiting for its next
    // line when the stop arrives.
    server.control.stop();
    EXPECT_EQ(server.wait_result(), 1);
    EXPECT_EQ(client.line(), "<closed>");
    EXPECT_EQ(server.control.client_socket.load(), -1);
    EXPECT_EQ(server.control.listen_socket.load(), -1);
  }
  {
    // A stop requested before the server starts ends it right after start-up.
    tessel::TcpDebugServerControl control;
    control.stop();
    // Runs on the test's own thread, so an earlier stop that was forgotten would leave this call
    // blocked. Port 0 lets the system pick a free port.
    EXPECT_TRUE(tessel::tcp_debug_server(control, 0, session.context));
    EXPECT_EQ(control.listen_socket.load(), -1);
  }
}

TEST(TcpDebugServer, FailsToStartOnABusyPort) {
  // Holding a port chosen by the system makes it certainly busy, with no fixed number that might
  // clash.
  int64_t taken = net::tcp_listen_loopback(0, 1);
  ASSERT_NE(taken, net::kNoSocket);
  tessel::TcpDebugServerControl control;
  TcpDebugServerContext context;
  EXPECT_FALSE(tessel::tcp_debug_server(control, net::tcp_local_port(taken), context));
  net::tcp_close(taken);
}

TEST(TcpDebugServer, RecognisesHttpRequestLines) {
  // A method followed by a space and a target is enough, even with no version, as DELETE /a shows.
  // Lower-case methods, a missing or empty target, and JSON that merely contains a request line do
  // not count.
  const struct {
    const char* line;
    bool http;
  } cases[] = {
      {"GET / HTTP/1.1", true},
      {"POST /api HTTP/1.0", true},
      {"PUT x HTTP/2", true},
      {"HEAD / HTTP/1.1", true},
      {"DELETE /a", true},
      {"PRI * HTTP/2.0", true},
      {"M-SEARCH * HTTP/1.1", true},
      {"ping", false},
      {"{\"cmd\":\"ping\"}", false},
      {"{\"cmd\":\"fp_save\",\"path\":\"GET a HTTP/1.1\"}", false},
      {"x y HTTP/1.1", false},
      {"GET", false},
      {"GETTER", false},
      {"A  HTTP/1.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tessel::looks_like_http_request(c.line), c.http) << c.line;
}

}  // namespace
