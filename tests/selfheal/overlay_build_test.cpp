// Building, caching and loading one overlay: compiler failures and time-outs,
// the ABI check, and the trust rules that keep the loader from running a
// library that is not the one built here (the folders on the path, owner,
// mode, SHA-256 sidecar).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "machine/rom_identification.h"
#include "platform/file_digest.h"
#include "platform/process_runner.h"
#include "selfheal/overlay_build.h"
#include "selfheal/overlay_source_writer.h"
#include "session/session_test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs one heal job over a three-instruction ARM routine and judges it by the files left in a
// scratch cache, the error text and, where needed, a marker file. The fixture works out the
// library's path ahead of the build, so a test can put its own library under the name the loader
// will look for. Most tests then call build, where compile decides between building and load-only;
// the load-only calls are what exercise the checks on a cached file. Compiler choice and time
// limit travel through environment variables, which are process-wide, so they are cleared after
// each fixture test. The last test needs no compiler and checks names, paths and settings alone.
constexpr uint32_t kBase = 0x08000000u;

class OverlayBuild : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs; it only unsets
  // variables, so the half-filled fixture does no harm.
  void SetUp() override {
    if (::access("/usr/bin/tcc", X_OK) != 0) GTEST_SKIP() << "tcc not installed";
    for (uint32_t w : {0xE3A00005u, 0xE2800001u, 0xE12FFF1Eu}) {  // mov r0, #5; add r0, r0, #1; bx lr
      // Lowest byte first, as the ARM code is stored: 0xE3A00005 becomes 05 00 A0 E3.
      for (int i = 0; i < 4; ++i) image_.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    job_.pc = kBase;
    // The job keeps a bare pointer into image_, so the vector must be complete before this line
    // and must not grow afterwards.
    job_.image = image_.data();
    job_.image_size = image_.size();
    job_.image_base = kBase;
    folder_ = dir_.file("overlays");
    ASSERT_TRUE(tessel::overlay_prepare_private_dir(folder_, nullptr));
    uint32_t end = 0;
    // Called only for end, the address where the routine's code stops; the source text itself is
    // dropped. The checksum in the file name covers just the bytes from kBase to end, not the
    // whole image.
    tessel::overlay_write_source(kBase, false, image_.data(), image_.size(), kBase, &end);
    library_ = folder_ + "/" + tessel::overlay_stem(kBase, gba::crc32(image_.data(), end - kBase), false) + ".so";
    // The runtime's half of the ABI comparison. The hand-written libraries below return 6 to match
    // it, and the cache folder name carries abi6, so these have to change together.
    table_.abi_version = 6;
  }
  void TearDown() override {
    for (const char* v : {"TESSEL_HEAL_CXX", "TESSEL_HEAL_TIMEOUT_MS", "TESSEL_HEAL_BACKEND"}) ::unsetenv(v);
  }

  // With compile false nothing is compiled and the call succeeds only if a usable library is
  // already in folder_. The result is discarded, because the tests look at the return value, the
  // error and the files.
  bool build(bool compile, int backend, std::string* error) {
    tessel::OverlayResult r;
    return job_.build_overlay(folder_, &table_, compile, backend, &r, error);
  }

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    tessel::test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Declared first so that it is destroyed last, after the members that hold paths inside it.
  tessel::test::ScratchDir dir_;
  std::vector<uint8_t> image_;
  tessel::HealJob job_;
  std::string folder_;
  std::string library_;
  GbaOverlayCallbacks table_{};
};

TEST_F(OverlayBuild, BuildsOnceThenLoadsFromTheCache) {
  std::string error;
  ASSERT_TRUE(build(true, tessel::kBackendTcc, &error)) << error;
  EXPECT_TRUE(fs::exists(library_));
  std::string recorded = tessel::test::read_file(library_ + ".sha256");
  std::string actual;
  ASSERT_TRUE(tessel::platform::sha256_file_hex(library_, &actual));
  // The sidecar is exactly the hex digest and one newline; the tests that write their own sidecars
  // use the same form.
  EXPECT_EQ(recorded, actual + "\n");
  for (const char* kept : {".c", ".log"}) {
    // Dropping three characters removes ".so", so the source and log share the library's stem.
    EXPECT_TRUE(fs::exists(library_.substr(0, library_.size() - 3) + kept)) << kept;
  }
  for (const auto& item : fs::directory_iterator(folder_)) {
    // A leftover .tmp name would mean that an unfinished or uncollected output stayed in the
    // cache.
    EXPECT_EQ(item.path().string().find(".tmp"), std::string::npos) << item.path();
  }
  ::setenv("TESSEL_HEAL_CXX", "/nonexistent/g++", 1);
  // The compiler named here does not exist and compiling is off, so success can only come from the
  // earlier build. Asking for gcc also shows that a library tcc built in this folder still loads.
  EXPECT_TRUE(build(false, tessel::kBackendGcc, &error)) << error;
}

TEST_F(OverlayBuild, CompilerFailuresNameTheLog) {
  const std::string stem = library_.substr(0, library_.size() - 3);
  ::setenv("TESSEL_HEAL_CXX", script("failing-cxx", "echo 'broken on purpose' >&2\nexit 3\n").c_str(), 1);
  std::string error;
  EXPECT_FALSE(build(true, tessel::kBackendGcc, &error));
  EXPECT_EQ(error, "gcc exit 3 compiling " + stem + ".c — see " + stem + ".log");
  // The compiler's stderr has to reach the log, since the error message only gives the exit code
  // and points there.
  EXPECT_NE(tessel::test::read_file(stem + ".log").find("broken on purpose"), std::string::npos);
  EXPECT_FALSE(fs::exists(library_));

  // A compiler that would run for 30 s is ended at the limit: the build does not wait for it
  // to end by itself, and leaves it running neither.
  const std::string hung_pid = dir_.file("hung.pid");
  ::setenv("TESSEL_HEAL_CXX", script("hung-cxx", "echo $$ > '" + hung_pid + "'\nexec sleep 30\n").c_str(), 1);
  ::setenv("TESSEL_HEAL_TIMEOUT_MS", "300", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(build(true, tessel::kBackendGcc, &error));
  // The limit is 300 ms, but the bound is the full 30 s sleep: a slow machine still passes, while
  // a build that waited for the sleep to finish would not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(error, "gcc timed out after 300 ms compiling " + stem + ".c — see " + stem + ".log");
  // The script writes its own process id and then uses exec, so sleep takes over that same id and
  // the number names the process that had to be ended.
  const int hung = std::atoi(tessel::test::read_file(hung_pid).c_str());
  // An empty pid file gives 0 from atoi, which would make the process check below meaningless.
  ASSERT_GT(hung, 0) << "the compiler never ran";
  const std::string stat = tessel::test::read_file("/proc/" + std::to_string(hung) + "/stat");
  // The state letter follows the name in parentheses, as in "1234 (sleep) Z 1". An empty text
  // means the process is gone, and Z means it has ended but has not been collected yet; both count
  // as stopped.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "the compiler still runs: " << stat;

  ::setenv("TESSEL_HEAL_CXX", "/nonexistent/g++", 1);
  EXPECT_FALSE(build(true, tessel::kBackendGcc, &error));
  // A compiler that cannot be started is reported as exit -1. Only the start of the message is
  // compared, because more text may follow.
  EXPECT_EQ(error.rfind("gcc exit -1 compiling " + stem + ".c", 0), 0u) << error;

  // Relies on the three failures above having left no library behind.
  EXPECT_FALSE(build(false, tessel::kBackendGcc, &error));
  EXPECT_EQ(error, "no cached DLL (load-only)");
}

TEST_F(OverlayBuild, WrongAbiIsDeleted) {
  const std::string source = dir_.file("abi5.c");
  tessel::test::write_file(source,
                           "unsigned overlay_abi(void) { return 5; }\nvoid overlay_init(const void* t) { (void)t; }\n"
                           "void func_08000000(void) {}\n");
  const tessel::platform::ProcessRun run = tessel::platform::run_process(
      {"tcc", "-shared", "-fPIC", "-o", library_, source}, nullptr, dir_.file("abi5.log"), 30000);
  ASSERT_EQ(run.exit_code, 0) << tessel::test::read_file(dir_.file("abi5.log"));
  std::string digest;
  // The digest and the private modes are made correct on purpose: without them the library would
  // be refused before its ABI number was ever compared.
  ASSERT_TRUE(tessel::platform::sha256_file_hex(library_, &digest));
  tessel::test::write_file(library_ + ".sha256", digest + "\n");
  ::chmod(library_.c_str(), 0700);
  ::chmod((library_ + ".sha256").c_str(), 0600);
  std::string error;
  EXPECT_FALSE(build(false, tessel::kBackendTcc, &error));
  EXPECT_EQ(error, "ABI mismatch in " + library_ + " (dll=5 runtime=6) — rejecting + deleting stale cache entry");
  EXPECT_FALSE(fs::exists(library_));
}

// A library planted in the cache never gets loaded, so its overlay_init never runs.
TEST_F(OverlayBuild, CacheTrustRefusesPlantedLibraries) {
  // This file can only appear if the planted overlay_init ran, so its absence proves more than the
  // error text does.
  const std::string marker = dir_.file("planted-init-ran");
  const std::string source = dir_.file("planted.c");
  // tcc ignores constructors: overlay_init, which a load calls, leaves the mark.
  tessel::test::write_file(source,
                           "#include <stdio.h>\nunsigned overlay_abi(void) { return 6; }\n"
                           "void overlay_init(const void* t) {\n"
                           "  FILE* f = fopen(\"" +
                               marker +
                               "\", \"w\"); if (f) fclose(f); (void)t; }\n"
                               "void func_08000000(void) {}\n");
  struct Case {
    const char* what;
    void (*plant)(const std::string& lib, const std::string& folder);
    // Text expected within the error. It is empty where the outcome depends on who runs the test,
    // and is settled in the loop.
    const char* reason;
  };
  const Case cases[] = {
      {"no sidecar", [](const std::string& lib, const std::string&) { ::unlink((lib + ".sha256").c_str()); },
       "no SHA-256 sidecar"},
      {"wrong digest",
       [](const std::string& lib, const std::string&) { tessel::test::write_file(lib + ".sha256", "00\n"); },
       "SHA-256 does not match its sidecar"},
      {"group-writable library", [](const std::string& lib, const std::string&) { ::chmod(lib.c_str(), 0775); },
       "writable by group or others"},
      {"another owner",
       [](const std::string& lib, const std::string&) {
         // Giving a file away normally needs root. For other users chown fails, and opening the
         // mode to 0777 still leaves a library that must be refused.
         if (::chown(lib.c_str(), 65534, 65534) != 0) ::chmod(lib.c_str(), 0777);
       },
       ""},
      {"folder writable by others", [](const std::string&, const std::string& f) { ::chmod(f.c_str(), 0777); },
       "writable by group or others"},
      {"a link", [](const std::string& lib, const std::string& f) {
         // The sidecar stays under the library's name and the bytes are unchanged, so the digest
         // still matches through the link and only the link itself is left to object to.
         fs::rename(lib, f + "/real.so");
         fs::create_symlink(f + "/real.so", lib);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(folder_.c_str(), 0700);
    std::error_code ec;
    // The previous round may have left a rebuilt library here. Removing it first keeps its owner
    // and mode from carrying over, and the error code overload accepts a name that is already
    // absent.
    fs::remove(library_, ec);
    const tessel::platform::ProcessRun run = tessel::platform::run_process(
        {"tcc", "-shared", "-fPIC", "-o", library_, source}, nullptr, dir_.file("planted.log"), 30000);
    ASSERT_EQ(run.exit_code, 0);
    ::chmod(library_.c_str(), 0700);
    std::string digest;
    ASSERT_TRUE(tessel::platform::sha256_file_hex(library_, &digest));
    tessel::test::write_file(library_ + ".sha256", digest + "\n");
    ::chmod((library_ + ".sha256").c_str(), 0600);
    // Damage comes last, after a correct mode and sidecar are in place, so each case differs from
    // an acceptable library by its one change.
    c.plant(library_, folder_);
    std::string error;
    EXPECT_FALSE(build(false, tessel::kBackendTcc, &error));
    EXPECT_EQ(error.rfind("refusing overlay ", 0), 0u) << error;
    const std::string reason =
        std::string(c.what) == "another owner" && ::geteuid() == 0 ? "not owned by this user" : c.reason;
    // For "another owner" without root the reason is empty, and find returns 0 for an empty
    // string, so only the refusal itself is checked there.
    EXPECT_NE(error.find(reason), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(marker)) << "the planted library was loaded";
    // A build replaces what the loader refuses, when the folder itself is private.
    if (std::string(c.what) != "folder writable by others") {
      EXPECT_TRUE(build(true, tessel::kBackendTcc, &error)) << error;
      EXPECT_FALSE(fs::exists(marker)) << "the planted library was loaded";
    }
  }
  ::chmod(folder_.c_str(), 0700);
}

// Every folder above the cache is checked too: one that others can write to, or a link in one,
// is refused before anything in it is hashed or loaded.
TEST_F(OverlayBuild, FoldersAboveTheCacheAreChecked) {
  std::string error;
  // Starts from a good cached library, so a refusal below can only come from the folders.
  ASSERT_TRUE(build(true, tessel::kBackendTcc, &error)) << error;
  const std::string root = dir_.path().string();
  const struct {
    const char* what;
    // A std::function because these lambdas capture root and the fixture, which a plain function
    // pointer cannot hold. It runs inside the loop, so each case is set up only when its turn
    // comes.
    std::function<std::string()> arrange;  // the cache folder to use
    std::string refused;                   // the folder named in the refusal
  } cases[] = {
      {"a folder above writable by others",
       [&] {
         ::chmod(root.c_str(), 0777);
         return folder_;
       },
       root},
      {"the cache reached through a link in a shared folder",
       [&] {
         fs::create_directories(root + "/shared");
         ::chmod((root + "/shared").c_str(), 0777);
         // The real cache stays private; what is open is the folder holding the link, where others
         // could point the link elsewhere.
         fs::create_symlink(folder_, root + "/shared/overlays");
         return root + "/shared/overlays";
       },
       root + "/shared"},
  };
  for (const auto& c : cases) {
    const std::string folder = c.arrange();
    // The message must name the offending folder, not the cache. Root goes back to 0700 after each
    // round; otherwise the second case would be refused for root instead of root/shared.
    const std::string why = "folder " + c.refused + " is writable by group or others";
    tessel::OverlayResult r;
    EXPECT_FALSE(job_.build_overlay(folder, &table_, false, tessel::kBackendTcc, &r, &error)) << c.what;
    EXPECT_NE(error.find("refusing overlay " + folder + "/"), std::string::npos) << error;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    // Preparing the folder applies the same rule, so it cannot be used to accept a place the
    // loader refuses.
    EXPECT_FALSE(tessel::overlay_prepare_private_dir(folder, &error)) << c.what;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    ::chmod(root.c_str(), 0700);
  }
}

// The folders are exchanged after the library passed its checks and before it is loaded: what
// loads is the file that was checked, never what the name holds by then.
std::string g_swap_cache, g_swap_aside, g_swap_planted;

// The paths come from globals because a plain function captures nothing. The real cache has to
// move away first: renaming a folder onto one that is not empty fails.
void swap_cache_folders(const std::string&) {
  fs::rename(g_swap_cache, g_swap_aside);
  fs::rename(g_swap_planted, g_swap_cache);
}

TEST_F(OverlayBuild, AFolderSwappedBetweenCheckAndLoadDoesNotChangeWhatLoads) {
  const std::string marker = dir_.file("planted-init-ran");
  const std::string planted = dir_.file("planted");
  fs::create_directories(planted);
  ::chmod(planted.c_str(), 0700);
  // Cached as a build leaves it, and not loaded yet in this process (as at a warm start).
  auto cache = [this](const std::string& library, const std::string& init_body) {
    const std::string source = library + ".c";
    tessel::test::write_file(source,
                             "#include <stdio.h>\nunsigned overlay_abi(void) { return 6; }\n"
                             "void overlay_init(const void* t) { " +
                                 init_body +
                                 " (void)t; }\n"
                                 "void func_08000000(void) {}\n");
    const tessel::platform::ProcessRun run = tessel::platform::run_process(
        {"tcc", "-shared", "-fPIC", "-o", library, source}, nullptr, dir_.file("tcc.log"), 30000);
    ASSERT_EQ(run.exit_code, 0) << tessel::test::read_file(dir_.file("tcc.log"));
    ::chmod(library.c_str(), 0700);
    std::string digest;
    ASSERT_TRUE(tessel::platform::sha256_file_hex(library, &digest));
    tessel::test::write_file(library + ".sha256", digest + "\n");
    ::chmod((library + ".sha256").c_str(), 0600);
  };
  cache(library_, "");
  // The same file name, ABI number, modes and a matching sidecar: after the swap this library
  // would pass the checks too, so only loading by name again could bring it in and leave the
  // marker.
  cache(planted + "/" + fs::path(library_).filename().string(),
        "FILE* f = fopen(\"" + marker + "\", \"w\"); if (f) fclose(f);");

  g_swap_cache = folder_;
  g_swap_aside = dir_.file("aside");
  g_swap_planted = planted;
  tessel::overlay_set_load_hook(swap_cache_folders);
  std::string error;
  const bool loaded = build(false, tessel::kBackendTcc, &error);
  // Cleared before the expectations, since the hook outlives this test and a second run would find
  // its source folders already moved.
  tessel::overlay_set_load_hook(nullptr);
  EXPECT_TRUE(loaded) << error;
  // Only the hook creates this folder, so finding the library in it proves the swap took place;
  // without that, a successful load would show nothing.
  EXPECT_TRUE(fs::exists(g_swap_aside + "/" + fs::path(library_).filename().string())) << "the hook ran";
  EXPECT_FALSE(fs::exists(marker)) << "the planted library was loaded";
}

// A valid name has eight hex digits of address, eight more, then a for ARM or t for Thumb, then
// exactly ".so". 80014C0 is refused for having seven digits, and 0800G4C0 because G is not a hex
// digit.
TEST(OverlayCache, LayoutNamesAndSettings) {
  struct Name {
    const char* name;
    bool ok;
    uint32_t pc;
    bool thumb;
  } names[] = {
      {"080010C0_AA667347_a.so", true, 0x080010C0u, false},
      {"080014C0_00C42A50_t.so", true, 0x080014C0u, true},
      {"080014C0_00C42A50_x.so", false, 0, false},
      {"080014C0_00C42A50_t.dll", false, 0, false},
      {"080014C0_00C42A50_t.so.sha256", false, 0, false},
      {"80014C0_00C42A50_t.so", false, 0, false},
      {"0800G4C0_00C42A50_t.so", false, 0, false},
  };
  for (const Name& n : names) {
    uint32_t pc = 0;
    bool thumb = false;
    EXPECT_EQ(tessel::overlay_parse_library_name(n.name, &pc, &thumb), n.ok) << n.name;
    // The outputs are compared only after success; a refused name promises nothing about them.
    if (n.ok) {
      EXPECT_EQ(pc, n.pc) << n.name;
      EXPECT_EQ(thumb, n.thumb) << n.name;
    }
  }
  EXPECT_EQ(tessel::overlay_cache_dir("/c/sha", tessel::kBackendTcc), "/c/sha/tcc/linux-x64/abi6-ram3");
  struct Backend {
    const char* value;
    int backend;
  } backends[] = {{"gcc", tessel::kBackendGcc}, {"tcc", tessel::kBackendTcc}, {"auto-no-gcc", tessel::kBackendTcc}};
  for (const Backend& b : backends) {
    ::setenv("TESSEL_HEAL_BACKEND", b.value, 1);
    EXPECT_EQ(tessel::overlay_choose_backend(), b.backend) << b.value;
  }
  ::unsetenv("TESSEL_HEAL_BACKEND");
  // The cache is per user: under the user's cache folder, never the working folder.
  ::unsetenv("TESSEL_HEAL_CACHE");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Copied at once, because the setenv calls below may invalidate the text that getenv returned.
  // The pointer is later compared with null only, to tell an unset variable from an empty one.
  const std::string saved = xdg != nullptr ? xdg : "";
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::setenv("XDG_CACHE_HOME", "/home/player/.cache", 1);
  EXPECT_EQ(tessel::overlay_cache_root("korrel_cache"), "/home/player/.cache/tessel/korrel_cache");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::setenv("HOME", "/home/player", 1);
  // A relative XDG_CACHE_HOME is ignored in favour of .cache under HOME, and an empty name falls
  // back to korrel_cache.
  EXPECT_EQ(tessel::overlay_cache_root(""), "/home/player/.cache/tessel/korrel_cache");
  ::setenv("TESSEL_HEAL_CACHE", "/elsewhere", 1);
  // An explicit TESSEL_HEAL_CACHE is used as it stands, with neither tessel nor the name appended.
  EXPECT_EQ(tessel::overlay_cache_root("korrel_cache"), "/elsewhere");
  ::unsetenv("TESSEL_HEAL_CACHE");
  if (xdg != nullptr) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  // A compiler named with a folder leads PATH; a bare name inherits the environment.
  EXPECT_TRUE(tessel::overlay_compiler_environment("tcc").empty());
  const std::vector<std::string> env = tessel::overlay_compiler_environment("/opt/tcc/bin/tcc");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env[0].rfind("PATH=/opt/tcc/bin:", 0), 0u) << env[0];
  // The inherited PATH entry must be replaced, not joined by a second one, or which of the two
  // counts would depend on who reads the list.
  for (size_t i = 1; i < env.size(); ++i) EXPECT_NE(env[i].rfind("PATH=", 0), 0u);
  const std::vector<std::string> argv = tessel::overlay_compile_argv(tessel::kBackendGcc, "/s/x.c", "/s/x.so.tmp");
  // That linker option belongs to Windows targets and has no place in a Linux build.
  for (const std::string& a : argv) EXPECT_EQ(a.find("export-all-symbols"), std::string::npos);
  EXPECT_EQ(argv.back(), "/s/x.c");
}

}  // namespace
