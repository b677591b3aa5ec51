// Line hook, native-set texts, the observe server's request slot and the
// observe server over 127.0.0.1.
#include "session/debug_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "machine/gba_bus.h"
#include "machine/gba_ppu.h"
#include "machine/machine.h"
#include "platform/tcp_socket.h"
#include "runtime/runtime.h"
#include "runtime/runtime_trace.h"
#include "session/debug_client.h"
#include "session/serving_child.h"
#include "session/run_options.h"
#include "session/session_state.h"
#include "session/session_test_support.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using test::contains;
using namespace std::chrono_literals;

// Returns 1 when it has answered the line and 0 to let it pass. The reply goes out through append
// with an explicit length, and sizeof counts the closing NUL, so one is taken off.
int game_hook(const char* line, AppendFn append, void* sink) {
  if (std::strstr(line, "quor_status") == nullptr) return 0;
  static const char kReply[] = "{\"ok\":true,\"game\":1}";
  append(sink, kReply, sizeof kReply - 1);
  return 1;
}

// The cases fix who answers when a line could suit more than one handler. The cheats reply comes
// before the game's hook, but only for the name in its own quotes: "mod_cheats_list" lacks the
// closing quote right after the name, and in the escaped form a backslash stands there, so both of
// those go to the game. A line nobody claims returns false with an empty reply.
TEST(DebugServices, LineHookOrder) {
  RunOptions run;
  run.game_command_hook = game_hook;
  // Stands for a session's own touch handler. Returning false hands the line on to the handlers
  // after it.
  const TouchCommandFn touch = [](const std::string& line, std::string& reply) {
    if (line.find("touch_down") == std::string::npos) return false;
    reply = "touched";
    return true;
  };
  struct Case {
    const char* line;
    bool consumed;
    const char* reply;
  };
  const Case cases[] = {
      {"{\"cmd\":\"touch_down\"}", true, "touched"},
      {"{\"cmd\":\"quor_status\",\"x\":\"mod_cheats_list\"}", true, "{\"ok\":true,\"game\":1}"},
      {"{\"cmd\":\"quor_status\",\"x\":\"mod_cheats\"}", true,
       "{\"ok\":true,\"active\":false,\"frames_applied\":0,\"cheats\":[]}"},
      {"{\"cmd\":\"quor_status\",\"what\":\"\\\"mod_cheats\\\"\"}", true, "{\"ok\":true,\"game\":1}"},
      {"{\"cmd\":\"mod_cheats\",\"quor_status\":1}", true,
       "{\"ok\":true,\"active\":false,\"frames_applied\":0,\"cheats\":[]}"},
      {"{\"cmd\":\"ping\"}", false, ""},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(session_line_hook(run, touch, c.line, reply), c.consumed) << c.line;
    EXPECT_EQ(reply, c.reply) << c.line;
  }
  // With no game hook set, the same command that was answered above is left unclaimed.
  RunOptions bare;
  std::string reply;
  EXPECT_FALSE(session_line_hook(bare, {}, "{\"cmd\":\"quor_status\"}", reply));
  // Without a touch handler of its own the session offers the line to the touch model.
  EXPECT_TRUE(session_line_hook(bare, {}, "{\"cmd\":\"touch_nonsense\"}", reply));
  EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"unknown touch command\"}");
  EXPECT_TRUE(session_line_hook(bare, {}, "{\"cmd\":\"touch_state\"}", reply));
  // rfind with position 0 only matches at the start, so this is a prefix test. What follows the
  // prefix is left open.
  EXPECT_EQ(reply.rfind("{\"ok\":true,\"claims\":", 0), 0u) << reply;
}

// A native set is written as lower-case hexadecimal keys with single spaces between them. The
// third key needs more than 32 bits, so a narrower type on the way would lose it.
TEST(DebugServices, NativeSetTexts) {
  EXPECT_EQ(native_set_text({0x1a, 0x2b, 0x10000000000ull}), "1a 2b 10000000000");
  EXPECT_EQ(native_set_text({}), "");
  std::vector<uint64_t> made;
  // Records the keys it is given, which shows both that it was called and what was parsed.
  const MakeNativeFn make = [&](const std::vector<uint64_t>& keys, std::string&) {
    made = keys;
    return true;
  };
  std::string error;
  EXPECT_TRUE(restore_native_set("1a 2b", error, make));
  EXPECT_EQ(made, (std::vector<uint64_t>{0x1a, 0x2b}));
  // A record of blanks is a valid set with no keys. The two keys from the call before are still in
  // made, so finding it empty proves that the maker ran again with an empty list.
  EXPECT_TRUE(restore_native_set("  ", error, make));
  EXPECT_TRUE(made.empty());
  // Only hexadecimal digits and spaces are accepted: a comma, a sign, a tab and the letter g are
  // each refused. The last text has more digits than the sixteen that fit in 64 bits, and is
  // refused instead of wrapping.
  for (const char* bad : {"1a,2b", "-1", "1a\t2b", "1g", "ffffffffffffffffff"}) {
    error.clear();
    EXPECT_FALSE(restore_native_set(bad, error, make)) << bad;
    EXPECT_EQ(error, "invalid native-set record") << bad;
  }
}

TEST(DebugServices, RequestSlotRefusesASecondRequestAndReleasesOnStop) {
  ObserveRequestBlock block;
  std::string first_error;
  // Starts as true so that the false checked at the end can only have come from the call itself.
  std::atomic<bool> first_ok{true};
  // The call blocks until somebody serves the request or the block is stopped, so it needs its own
  // thread. Nothing serves this block, which keeps the slot taken while the main thread tries its
  // own requests.
  std::thread first([&] { first_ok = queue_savestate_request(block, true, "a.state", first_error); });
  while (!block.has_pending.load()) std::this_thread::yield();
  std::string error;
  // There is one slot for both kinds of request, and a second caller is turned away at once
  // instead of waiting in line.
  EXPECT_FALSE(queue_savestate_request(block, false, "b.state", error));
  EXPECT_EQ(error, "another request pending");
  EXPECT_FALSE(queue_machine_work(block, [] {}, error));
  EXPECT_EQ(error, "another request pending");
  // Stopping wakes the waiting caller with a failure. Without it the join below would have to wait
  // for the request's own timeout.
  stop_observe_requests(block);
  first.join();
  EXPECT_FALSE(first_ok);
  EXPECT_EQ(first_error, "shutting down");
  EXPECT_EQ(block.pending, nullptr);
  // The stop is lasting: the slot is free again, yet new requests are still refused.
  EXPECT_FALSE(queue_savestate_request(block, true, "c.state", error));
  EXPECT_EQ(error, "shutting down");
}

TEST(DebugServices, RequestSlotServedAtTheFrameBoundaryOrTimedOut) {
  ObserveRequestBlock block;
  std::string error;
  // No loop is serving yet, so this request must run into its one millisecond limit.
  EXPECT_FALSE(queue_savestate_request(block, true, "x", error, 1ms));
  EXPECT_EQ(error, "timed out waiting for the frame loop");
  // A request that timed out has to leave the slot. If it stayed, the next caller would be told
  // that another request is pending, and the loop started below could serve a request whose caller
  // has gone.
  EXPECT_EQ(block.pending, nullptr);
  EXPECT_FALSE(block.has_pending.load());

  std::atomic<bool> stop{false};
  std::vector<std::string> served;
  // Plays the frame loop: requests queued by the main thread are carried out here, between frames.
  // The served list has no lock because the main thread reads it only after the join.
  std::thread loop([&] {
    while (!stop) {
      serve_observe_requests(block, [&](SavestateRequest& r) {
        served.push_back(std::string(r.is_save ? "save " : "load ") + r.path);
        // What the handler writes into ok and error is what the blocked caller gets back as its
        // return value and message.
        r.ok = r.path != "bad";
        r.error = r.ok ? "" : "no such state";
      });
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(queue_savestate_request(block, true, "s1", error));
  EXPECT_FALSE(queue_savestate_request(block, false, "bad", error));
  EXPECT_EQ(error, "no such state");
  int ran = 0;
  // Machine work shares the slot but not the savestate handler, so it adds to ran and leaves no
  // entry in served. The second call succeeding right after the first shows that the slot is freed
  // once the work is done.
  EXPECT_TRUE(queue_machine_work(block, [&] { ++ran; }, error));
  EXPECT_TRUE(queue_machine_work(block, [&] { ++ran; }, error));
  stop = true;
  loop.join();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(served, (std::vector<std::string>{"save s1", "load bad"}));
}

// A session with a machine and no cartridge, enough for the observe server.
struct ObserveFixture : ::testing::Test {
  void SetUp() override {
    session.run = &run;
    session.machine = std::make_unique<gba::Machine>();
    // The folder is only named here, not made, so a test that finds it afterwards knows that the
    // session code created it.
    session.options.state_dir = (dir.path() / "states").string();
  }
  test::ScratchDir dir;
  // Declared before the session, which keeps a pointer to it: members are destroyed in reverse
  // order, so the options outlive the session.
  RunOptions run;
  Session session;
};

TEST_F(ObserveFixture, ObserveServerOverLoopback) {
  ObserveServer server;
  // Port 0 lets the system choose a free port, which is why the real number has to be asked for
  // afterwards.
  ASSERT_TRUE(server.start(0, make_observe_context(session, server)));
  EXPECT_TRUE(fs::is_directory(session.options.state_dir));
  uint16_t port = 0;
  // The bound port reads 0 until the server has its socket. This waits up to 500 times 2 ms, about
  // one second, before the test gives up.
  for (int i = 0; i < 500 && (port = server.bound_port()) == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_NE(port, 0);

  // The frame loop of this test: publishes its status and serves requests.
  std::atomic<bool> stop{false};
  std::vector<std::string> saved;
  // The server answers status questions from what this thread publishes and leaves savestate
  // requests for it to serve. Without the thread, a save command would only wait.
  std::thread loop([&] {
    uint64_t frame = 0;
    while (!stop) {
      ++frame;
      server.publish(0x08000123u, frame, frame + 1);
      serve_observe_requests(server.requests(), [&](SavestateRequest& r) {
        saved.push_back(r.path);
        r.ok = 1;
      });
      std::this_thread::sleep_for(1ms);
    }
  });

  while (server.status().frame.load() == 0) std::this_thread::sleep_for(1ms);
  test::DebugClient client;
  ASSERT_TRUE(test::connect_to_process(::getpid(), port, client));
  const std::string status = client.ask("{\"cmd\":\"run_status\"}");
  // The comparison ends at the frame key because the loop keeps counting while the client asks, so
  // the number itself cannot be known.
  EXPECT_TRUE(contains(status, "{\"ok\":true,\"run\":\"windowed\",\"parked\":false,\"pc\":\"0x08000123\",\"frame\":"))
      << status;
  // An observed session runs on its own: stepping has no callback here, and a pause is answered
  // with the state still "windowed".
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"step\"}"), "callback not wired"));
  EXPECT_TRUE(contains(client.ask("{\"cmd\":\"pause\"}"), "\"run\":\"windowed\""));
  // The byte is put straight into the machine's memory, so the read that follows must find it
  // there as hexadecimal "ab".
  session.machine->bus.iwram[4] = 0xAB;
  const std::string mem = client.ask("{\"cmd\":\"read_iwram\",\"addr\":4,\"len\":1}");
  EXPECT_TRUE(contains(mem, "\"ok\":true")) << mem;
  EXPECT_TRUE(contains(mem, "ab")) << mem;
  EXPECT_EQ(client.ask("{\"cmd\":\"savestate_save\",\"path\":\"one.state\"}"), "{\"ok\":true,\"saved\":\"one.state\"}");
  // A name that climbs out of the state folder is refused before it is queued. The count of one
  // saved path further down confirms that the loop never saw it.
  const std::string escape = client.ask("{\"cmd\":\"savestate_save\",\"path\":\"../one.state\"}");
  EXPECT_TRUE(contains(escape, "\"ok\":false")) << escape;
  EXPECT_EQ(client.ask("{\"cmd\":\"mod_cheats\"}"), "{\"ok\":true,\"active\":false,\"frames_applied\":0,\"cheats\":[]}");
  stop = true;
  // The loop thread fills the saved list without a lock, so it is joined before the list is read.
  loop.join();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(fs::path(saved[0]), fs::path(session.options.state_dir) / "one.state");

  // With the frame loop gone, a queued request is released at shutdown.
  std::string late;
  // The question blocks until its reply comes, so it is asked from another thread while this one
  // stops the requests. The reply is read only after that thread is joined.
  std::thread waiter([&] { late = client.ask("{\"cmd\":\"savestate_load\",\"path\":\"one.state\"}"); });
  while (!server.requests().has_pending.load()) std::this_thread::sleep_for(1ms);
  stop_observe_requests(server.requests());
  waiter.join();
  EXPECT_EQ(late, "{\"ok\":false,\"error\":\"shutting down\"}");
  server.stop();
  EXPECT_FALSE(server.running());
}

// The observe port is announced only once it listens, and a port that cannot
// be had is reported instead.
TEST_F(ObserveFixture, ObservePortIsAnnouncedOnlyOnceItListens) {
  // This listening socket holds the port for the whole first part, so the server's attempt to take
  // the same number has to fail.
  const int64_t taken = platform::tcp_listen_loopback(0, 1);
  ASSERT_NE(taken, platform::kNoSocket);
  const uint16_t busy = platform::tcp_local_port(taken);
  {
    ObserveServer server;
    // The announcement goes to standard error, so each start is wrapped in a capture to see which
    // line it printed.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(start_observe_server(server, busy, make_observe_context(session, server)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "windowed observe TCP on 127.0.0.1:" + std::to_string(busy) +
                                  " could not start; running without it\n"))
        << err;
    // This piece belongs to the line printed on success. It must not appear, or a reader would
    // take the port as usable.
    EXPECT_FALSE(contains(err, "(reads, touch_*")) << err;
    EXPECT_FALSE(server.running());
  }
  platform::tcp_close(taken);

  // A port another program holds is passed over.
  std::string err;
  ObserveServer server;
  // Ports are offered until one can be served, and a failed start is reported as a taken port so
  // that another is tried. Each attempt overwrites err, so at the end it holds the output of the
  // last one, which is the start that succeeded if a port was found.
  const uint16_t port = test::serve_on_some_port([&](uint16_t offered) {
    testing::internal::CaptureStderr();
    const bool started = start_observe_server(server, offered, make_observe_context(session, server));
    err = testing::internal::GetCapturedStderr();
    return started ? test::Offer::serving : test::Offer::port_taken;
  });
  ASSERT_NE(port, 0) << "no port could be had\n" << err;
  EXPECT_TRUE(contains(err, "windowed observe TCP on 127.0.0.1:" + std::to_string(port) + " (reads, touch_*")) << err;
  // Connected on the first try, the moment the line is out.
  test::DebugClient client;
  ASSERT_TRUE(test::connect_to_process(::getpid(), port, client));
  // A bare word is enough for ping; the line does not have to be JSON.
  EXPECT_EQ(client.ask("ping"), "{\"ok\":true,\"who\":\"tessel_native\"}");
}

// The file names a client may use in the state folder, per use.
TEST(DebugServices, ClientFilesAreCheckedForTheirUse) {
  test::ScratchDir dir;
  const std::string folder = dir.path().string();
  test::write_file(dir.file("a.state"), "GBAS....");
  test::write_file(dir.file("a.gfp"), "GFP1....");
  // Only two bytes of the four-letter mark, as a write cut short would leave. Saving torn.state is
  // still accepted, because this leftover matches the start of a savestate.
  test::write_file(dir.file("torn.state.tmp"), "GB");
  // Saving "notes" would use notes.tmp on the way, and saving "report" would touch report.bak.
  // Neither name exists itself, so the refusal has to come from looking at these neighbours too.
  test::write_file(dir.file("notes.tmp"), "a user's own file");
  test::write_file(dir.file("report.bak"), "a user's own file");
  // The link points to a good savestate, so its refusal can only be due to its being a link and
  // not to its content.
  fs::create_symlink(dir.file("a.state"), dir.file("link.state"));
  const DebugFileUse save = DebugFileUse::save_state, load = DebugFileUse::load_state,
                     fingerprints = DebugFileUse::save_fingerprints;
  const struct {
    const char* name;
    DebugFileUse use;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"new.state", save, nullptr},
      {"a.state", save, nullptr},
      {"torn.state", save, nullptr},
      {"a.gfp", fingerprints, nullptr},
      {"a.state", load, nullptr},
      {"missing.state", load, nullptr},
      {"a.gfp", save, "a.gfp is not a savestate file; refusing to replace it"},
      {"a.state", fingerprints, "a.state is not an instruction fingerprint file; refusing to replace it"},
      {"notes", save, "notes.tmp is not a savestate file; refusing to replace it"},
      {"report", fingerprints, "report.bak is not an instruction fingerprint file; refusing to replace it"},
      {"link.state", save, "link.state is a symbolic link; refusing to replace it"},
      {"link.state", load, "link.state is a symbolic link; refusing to load it"},
  };
  for (const auto& c : cases) {
    std::string path, error;
    // Loading missing.state is accepted: this check decides whether a name may be used, not
    // whether the file is there.
    EXPECT_EQ(resolve_debug_file(folder, c.name, c.use, path, error), c.refusal == nullptr) << c.name;
    // The path is filled in for refused names as well, so the return value has to be looked at
    // before it is used.
    EXPECT_EQ(path, dir.file(c.name)) << c.name;
    EXPECT_EQ(error, c.refusal ? folder + "/" + c.refusal : "") << c.name;
  }
}

// The first argument is used only if it is an absolute path; a relative one or null falls back to
// the home folder's .local/state. If neither gives an absolute path the result is empty, instead
// of a folder that depends on the working directory.
TEST(DebugServices, DefaultStateFolderIsTheUsersOwn) {
  EXPECT_EQ(default_debug_state_folder("/x/state", "/home/u"), "/x/state/tessel/debug-states");
  EXPECT_EQ(default_debug_state_folder("relative", "/home/u"), "/home/u/.local/state/tessel/debug-states");
  EXPECT_EQ(default_debug_state_folder(nullptr, "/home/u"), "/home/u/.local/state/tessel/debug-states");
  EXPECT_EQ(default_debug_state_folder("", "relative"), "");
  EXPECT_EQ(default_debug_state_folder(nullptr, nullptr), "");
  test::ScratchDir dir;
  std::string folder, error;
  // A given folder that does not exist yet is created, while a plain file at that path is refused
  // and left as it is.
  EXPECT_TRUE(debug_state_folder(dir.file("given"), folder, error)) << error;
  EXPECT_EQ(folder, dir.file("given"));
  EXPECT_TRUE(fs::is_directory(folder));
  test::write_file(dir.file("plain"), "x");
  EXPECT_FALSE(debug_state_folder(dir.file("plain"), folder, error));
  EXPECT_EQ(error, "state folder refused: " + dir.file("plain") + " is not a folder");
}

// A given state folder is checked as the per-user one is: every folder on the way, none that
// another user can change (a sticky one like /tmp excepted), each refusal with its reason.
TEST(DebugServices, AGivenStateFolderIsCheckedAlongItsPath) {
  constexpr uid_t kOtherUser = 12345;
  // Each row changes one thing about a private path. The last folder must belong to this user and
  // be writable by nobody else. One above it may be writable by all if it has the sticky bit
  // (01777), since others then cannot rename or remove what they do not own. Ownership is worded
  // differently for the last folder and for those above it.
  const struct {
    const char* what;
    const char* path;   // under the scratch folder
    const char* chmod;  // made 0700, then this one changed
    unsigned mode;
    const char* chown;  // given to another user
    const char* reason;  // with the scratch folder for "@"; empty: accepted
  } cases[] = {
      {"a private folder", "s", "s", 0700, nullptr, ""},
      {"the folder writable by others", "s", "s", 0707, nullptr, "folder @/s is writable by group or others"},
      {"a folder above writable by its group", "up/s", "up", 0770, nullptr, "folder @/up is writable by group or others"},
      {"a sticky folder above", "up/s", "up", 01777, nullptr, ""},
      {"the folder owned by another user", "s", nullptr, 0, "s", "folder @/s is not owned by this user"},
      {"a folder above owned by another user", "up/s", nullptr, 0, "up", "folder @/up belongs to another user"},
  };
  for (const auto& c : cases) {
    if (c.chown != nullptr && ::geteuid() != 0) continue;  // making another user's folder needs root
    test::ScratchDir dir;
    const std::string r = dir.path().string();
    fs::create_directories(r + "/" + c.path);
    // Walks up from the full path: for "up/s" it sets "up/s", then "up", and ends when the parent
    // is empty. The umask could otherwise leave a folder writable by its group, and a case would
    // be refused for the wrong reason.
    for (fs::path p = c.path; !p.empty(); p = p.parent_path()) fs::permissions(r + "/" + p.string(), fs::perms::owner_all);
    if (c.chmod != nullptr) {
      // chmod sets the mode exactly, whereas a mode given at creation would be reduced by the
      // umask.
      ASSERT_EQ(::chmod((r + "/" + c.chmod).c_str(), c.mode), 0) << c.what;
    }
    if (c.chown != nullptr) {
      ASSERT_EQ(::chown((r + "/" + c.chown).c_str(), kOtherUser, kOtherUser), 0) << c.what;
    }
    std::string folder, error;
    const bool accepted = debug_state_folder(r + "/" + c.path, folder, error);
    std::string reason = c.reason;
    // The scratch folder has a new name each time, so the table writes "@" for it: "folder @/up"
    // becomes the real path here before the texts are compared.
    if (!reason.empty()) reason = "state folder refused: " + reason.replace(reason.find('@'), 1, r);
    EXPECT_EQ(accepted, reason.empty()) << c.what;
    EXPECT_EQ(error, reason) << c.what;
  }
}

// fp_save writes through the file it created: a name swapped for a link after the create never
// has the link's target written; the save fails and leaves no temporary file.
TEST(DebugServices, FingerprintFileIsWrittenThroughTheFileItCreated) {
  // The fingerprint records are global to the process, so whatever earlier tests left is dropped
  // before counting.
  runtime_insn_fp_clear();
  for (uint32_t i = 0; i < 5; ++i) {
    // Five records with program counters from 0x08000000 to 0x08000010, four bytes apart.
    g_cpu.R[15] = 0x08000000u + 4 * i;
    runtime_insn_fp();
  }
  enum class Swap { none, before_create, after_create };
  const struct {
    const char* what;
    Swap swap;
    uint32_t records;
  } cases[] = {
      {"a plain save", Swap::none, 5},
      {"a link planted at the temporary name", Swap::before_create, 5},
      {"the temporary name swapped for a link once created", Swap::after_create, 0},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const std::string path = dir.file("ring.gfp"), temp = path + ".tmp", outside = dir.file("outside");
    test::write_file(outside, "precious");
    // Puts a link to the outside file at the temporary name, removing what is there first because
    // a link cannot be created over an existing name.
    auto plant_link = [&] {
      fs::remove(temp);
      fs::create_symlink(outside, temp);
    };
    // Here the link is waiting before the save begins. The save must still succeed with a file of
    // its own, neither following the link nor moving it to the final name.
    if (c.swap == Swap::before_create) plant_link();
    const SnapshotFileOps& real = default_snapshot_file_ops();
    SnapshotFileOps ops = real;
    // Both ways of writing are wrapped, so the swap happens whichever one the save uses. In this
    // one it comes after the real write has returned.
    ops.write = [&](const std::string& p, const uint8_t* data, size_t size) {
      const FileWriteResult r = real.write(p, data, size);
      if (c.swap == Swap::after_create) plant_link();
      return r;
    };
    ops.write_with = [&](const std::string& p, const std::function<bool(platform::NewFile&)>& fill) {
      // The swap happens between creating the file and filling it. The data goes through the open
      // file, so a changed name cannot redirect it to the link's target.
      return real.write_with(p, [&](platform::NewFile& file) {
        if (c.swap == Swap::after_create) plant_link();
        return fill(file);
      });
    };
    // The return value is the number of records saved, with 0 standing for a failed save.
    EXPECT_EQ(save_fingerprint_file(path, ops), c.records) << c.what;
    EXPECT_EQ(test::read_file(outside), "precious") << c.what;
    // symlink_status looks at the name itself, so a link left behind counts as existing whatever
    // it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.what;
    if (c.records != 0) {
      EXPECT_FALSE(fs::is_symlink(path)) << c.what;
      EXPECT_EQ(test::read_file(path).substr(0, 4), "GFP1") << c.what;
      // A header of 16 bytes and 80 for each record: five records make 16 + 400 = 416 bytes.
      EXPECT_EQ(fs::file_size(path), 16u + 80u * c.records) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.what;
    }
  }
  // Leaves the global records empty for the tests that run after this one.
  runtime_insn_fp_clear();
}

// The refusal callback is a plain function and cannot capture a test's variables, so its state
// lives in a global.
std::atomic<bool> g_select_open{false};
// Null means that savestates are allowed; any text is the reason for refusing them.
const char* select_refusal() { return g_select_open ? "Savestates are off while the Japanese select is open." : nullptr; }

// The core may open the select on its way to parking: the refusal is asked of the parked core.
TEST_F(ObserveFixture, DrivenSavestatesAreRefusedWhenTheParkedCoreHasTheSelectOpen) {
  run.savestate_refusal = select_refusal;
  session.rom_sha1 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* name;
    bool open_before;
    bool load;
  } cases[] = {{"save, select opens while parking", false, false},
               {"load, select opens while parking", false, true},
               {"save, select already open", true, false}};
  const std::string path = dir.file("driven.state");
  for (const Case& c : cases) {
    // Set again for each case, because the park callback of the case before left it true.
    g_select_open = c.open_before;
    int parks = 0;
    DrivenCore core;
    // Opens the select as a side effect of parking. Code that asked for the refusal before parking
    // would see it closed in the first two cases and go on with the savestate.
    core.park = [&parks](int) {
      ++parks;
      g_select_open = true;
      return true;
    };
    TcpDebugServerContext ctx = make_driven_context(session, core);
    std::string error;
    const bool ok = c.load ? ctx.savestate_load(path, error) : ctx.savestate_save(path, error);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(error, "Savestates are off while the Japanese select is open.") << c.name;
    // Exactly one park is expected even where the select was open from the start, so the refusal
    // is asked after parking and there is no early way out.
    EXPECT_EQ(parks, 1) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
  // The flag outlives this test, so it is closed again for whatever runs next.
  g_select_open = false;
}

}  // namespace
}  // namespace tessel
