/*
 * Turns one guest function into a native shared library, keeps it in an on-disk cache and loads it
 * into the process. build_overlay lowers the code bytes to source, names the result after PC, CRC
 * and mode, and compiles only when no usable library of that name exists and the caller allows it.
 * Builders of one stem take turns on a lock file, work under temporary names and publish by
 * rename, sidecar first. Cached and fresh libraries alike then pass through overlay_load, which
 * checks the digest and the ABI version before it asks for the entry point.
 */
#include "selfheal/overlay_build.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "machine/rom_identification.h"
#include "machine/state_registry.h"
#include "platform/dynamic_library.h"
#include "platform/file_digest.h"
#include "platform/file_replace.h"
#include "platform/new_file.h"
#include "platform/private_folder.h"
#include "platform/process_runner.h"
#include "selfheal/overlay_source_writer.h"

#ifndef TESSEL_SOURCE_ROOT
#define TESSEL_SOURCE_ROOT ""
#endif
#ifndef TESSEL_HEAL_CXX_DEFAULT
#define TESSEL_HEAL_CXX_DEFAULT "g++"
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace tessel {

namespace {

constexpr int kDefaultCompileTimeoutMs = 120000;
// A sidecar holds one digest line.
constexpr uint64_t kSidecarLimit = 4096;

// Read before a compiler starts and also handed by address to the process runner. It stays set
// until overlay_cancel_compiles(false) clears it, so new compiles are refused until then.
std::atomic<bool> g_cancel_compiles{false};
TESSEL_STATE(g_cancel_compiles);
std::atomic<OverlayLoadHook> g_load_hook{nullptr};
TESSEL_PROCESS_LIFETIME(g_load_hook, "set once by a test program for its whole run");

// An unset variable and an empty one both give null, so callers need only one test. The pointer
// refers to the process environment and is not a copy.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

std::string local_toolchain_dir() {
  const std::string exe = platform::executable_dir();
  return exe.empty() ? std::string() : exe + "/overlay_toolchain";
}

std::string local_tcc() {
  const std::string dir = local_toolchain_dir();
  if (dir.empty()) return {};
  const std::string path = dir + "/tcc/tcc";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// symlink_status does not follow links, so a dangling symlink counts as existing. An error other
// than "not found" counts as absent.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Text without a leading number, zero and negative values fall back to the default: "abc" parses
// as 0 and gives 120000, while "5000" gives 5000.
int compile_timeout_ms() {
  if (const char* v = env_value("TESSEL_HEAL_TIMEOUT_MS")) {
    const long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) return static_cast<int>(ms);
  }
  return kDefaultCompileTimeoutMs;
}

// Distinct per build in this process and across processes.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  TESSEL_PROCESS_LIFETIME(counter, "temporary-name counter, process-wide");
  // The process ID separates processes and the counter separates builds within one: the first
  // suffix in process 4321 is ".4321.1", the next ".4321.2".
  return "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1) + 1);
}

bool write_private_file(const std::string& path, const std::string& text) {
  return platform::write_new_file(path, text.data(), text.size(), 0600);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string file_name_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The library's folder walked and checked, the library open and checked against its sidecar.
// What is loaded afterwards is this open file, whatever happens to its name meanwhile.
bool open_trusted_library(const std::string& library, platform::PrivateFolder& folder, platform::OpenFile& file,
                          std::string* why) {
  if (!folder.open(platform::parent_folder(library), false, why)) return false;
  const std::string name = file_name_of(library);
  if (!folder.open_private_file(name, file, why)) return false;
  platform::OpenFile sidecar;
  bool missing = false;
  // The missing flag tells an absent sidecar from one that was found but refused, so the two get
  // different messages.
  if (!folder.open_private_file(name + ".sha256", sidecar, why, &missing)) {
    *why = missing ? "no SHA-256 sidecar" : "sidecar " + *why;
    return false;
  }
  std::vector<uint8_t> bytes;
  std::string actual;
  if (sidecar.read_all(bytes, kSidecarLimit) != platform::FileReadResult::ok) {
    *why = "cannot read its sidecar";
    return false;
  }
  const std::string text(bytes.begin(), bytes.end());
  // Only the first line counts; without a newline, find gives npos and substr keeps the whole
  // text. The comparison below is exact, so the sidecar must hold the digest in the form
  // file_digest_hex produces.
  const std::string recorded = trim(text.substr(0, text.find('\n')));
  if (!platform::file_digest_hex(file, platform::DigestAlgorithm::sha256, &actual)) {
    *why = "cannot read it";
    return false;
  }
  if (recorded != actual) {
    *why = "SHA-256 does not match its sidecar";
    return false;
  }
  return true;
}

// Serialises builders of one stem, threads and processes alike.
class StemLock {
 public:
  explicit StemLock(const std::string& path) {
    // O_CLOEXEC keeps the compiler process from inheriting the descriptor, which would otherwise
    // keep the lock held after this object closes its own. O_NOFOLLOW makes the open fail if the
    // lock name is a symlink.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // A signal can interrupt the blocking wait, so EINTR means try again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor releases the flock. The lock file itself stays on disk, so later
  // builders open and lock the same file.
  ~StemLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StemLock(const StemLock&) = delete;
  StemLock& operator=(const StemLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

const char* overlay_backend_name(int backend) { return backend == kBackendTcc ? "tcc" : "gcc"; }

// An explicit TESSEL_HEAL_BACKEND wins, then a tcc found beside the executable, then the PATH
// search. An unrecognised value is ignored and falls through to the other two steps.
int overlay_choose_backend() {
  if (const char* b = env_value("TESSEL_HEAL_BACKEND")) {
    if (std::strcmp(b, "gcc") == 0) return kBackendGcc;
    if (std::strcmp(b, "tcc") == 0 || std::strcmp(b, "auto-no-gcc") == 0) return kBackendTcc;
  }
  if (!local_tcc().empty()) return kBackendTcc;
  static std::once_flag once;
  TESSEL_PROCESS_LIFETIME(once, "compiler back-end, fixed for the process");
  static int probed = kBackendTcc;
  TESSEL_PROCESS_LIFETIME(probed, "compiler back-end, fixed for the process");
  // The PATH search runs once and later calls reuse its answer, even if PATH changes. The
  // environment override and the local tcc are still looked at on each call.
  std::call_once(once, [] {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return;
    std::string all = path;
    size_t start = 0;
    // With "/a:/b" (size 5) the first pass takes "/a" and sets start to 3; the second finds no
    // colon, takes "/b" and sets start to 6, which ends the loop.
    while (start <= all.size()) {
      size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      const std::string part = all.substr(start, colon - start);
      start = colon + 1;
      if (part.empty() || part.size() >= 480) continue;
      for (const char* name : {"g++", "gcc", "cc", "clang"}) {
        if (::access((part + "/" + name).c_str(), X_OK) == 0) {
          probed = kBackendGcc;
          return;
        }
      }
    }
  });
  return probed;
}

std::string overlay_cache_root(const std::string& default_root) {
  // The override is returned exactly as given, without the "/tessel/" part or the leaf name.
  if (const char* v = env_value("TESSEL_HEAL_CACHE")) return v;
  const std::string leaf = default_root.empty() ? std::string("korrel_cache") : default_root;
  std::string base;
  // Relative values of XDG_CACHE_HOME and HOME are skipped, so the cache does not depend on the
  // working directory. With XDG_CACHE_HOME "/x" and an empty default_root the result is
  // "/x/tessel/korrel_cache".
  if (const char* x = env_value("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* h = env_value("HOME"); h != nullptr && h[0] == '/') {
    base = std::string(h) + "/.cache";
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    base = std::string(pw->pw_dir) + "/.cache";
  } else {
    base = platform::user_temporary_folder();
  }
  return base + "/tessel/" + leaf;
}

bool overlay_prepare_private_dir(const std::string& folder, std::string* error) {
  platform::PrivateFolder checked;
  std::string why;
  if (!checked.open(folder, true, &why)) {
    if (error != nullptr) *error = "overlay cache folder " + folder + " is not private: " + why;
    return false;
  }
  return true;
}

std::string overlay_cache_dir(const std::string& game_folder, int backend) {
  // Back end and ABI version are part of the path, so libraries from different compilers or ABI
  // versions never share a folder.
  return game_folder + "/" + overlay_backend_name(backend) + "/linux-x64/abi" + std::to_string(kOverlayAbiVersion) +
         "-ram3";
}

std::vector<std::string> overlay_include_flags() {
  const std::string dir = local_toolchain_dir();
  const std::string local = dir.empty() ? std::string() : dir + "/include";
  const std::string root = TESSEL_SOURCE_ROOT;
  const std::vector<std::string> source_flags = {"-I" + root + "/src/runtime", "-I" + root + "/src/armv4t"};
  const char* backend = std::getenv("TESSEL_HEAL_BACKEND");
  // "auto-no-gcc" picks the headers beside the executable even when the source tree is present.
  // Otherwise the source tree wins if its runtime header exists.
  if (backend != nullptr && std::strcmp(backend, "auto-no-gcc") == 0 && !local.empty()) return {"-I" + local};
  if (file_exists(root + "/src/runtime/overlay_runtime_arm.h")) return source_flags;
  if (!local.empty()) return {"-I" + local};
  return source_flags;
}

std::vector<std::string> overlay_compile_argv(int backend, const std::string& source, const std::string& output) {
  std::vector<std::string> argv;
  const std::vector<std::string> includes = overlay_include_flags();
  if (backend == kBackendTcc) {
    std::string compiler = "tcc";
    // TESSEL_HEAL_TCC comes first, then the local tcc. The bare name "tcc" is left for the process
    // runner to resolve.
    if (const char* v = env_value("TESSEL_HEAL_TCC")) {
      compiler = v;
    } else if (std::string local = local_tcc(); !local.empty()) {
      compiler = local;
    }
    argv = {compiler, "-shared", "-fPIC"};
    argv.insert(argv.end(), includes.begin(), includes.end());
    argv.insert(argv.end(), {"-o", output, source});
    return argv;
  }
  const char* cxx = env_value("TESSEL_HEAL_CXX");
  argv = {cxx != nullptr ? cxx : TESSEL_HEAL_CXX_DEFAULT, "-O2", "-std=gnu++17", "-fno-exceptions", "-fno-rtti",
          "-fPIC", "-shared"};
  argv.insert(argv.end(), includes.begin(), includes.end());
  // The source file is named .c, and "-x c++" sets the language only for the files after it, so it
  // must stand before the source.
  argv.insert(argv.end(), {"-o", output, "-x", "c++", source});
  return argv;
}

// A compiler given without a slash yields an empty list, which overlay_run_compiler turns into a
// null environment argument.
std::vector<std::string> overlay_compiler_environment(const std::string& compiler) {
  const size_t slash = compiler.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string folder = compiler.substr(0, slash == 0 ? 1 : slash);
  const char* path = std::getenv("PATH");
  // The compiler's own folder goes first, so helper programs it looks up through PATH are found
  // there before elsewhere. For "/opt/x/tcc" the value starts with "/opt/x:". The loop leaves out
  // the old PATH entry so that only one remains.
  std::vector<std::string> env = {"PATH=" + folder + ":" + (path != nullptr ? path : "")};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  return env;
}

void overlay_cancel_compiles(bool cancel) { g_cancel_compiles.store(cancel); }

const void* overlay_cancel_flag() { return &g_cancel_compiles; }

// Returns the compiler's exit code, -1 when it was not started and -2 when it timed out.
// build_overlay treats anything but 0 as failure and uses -2 to choose the timeout message.
int overlay_run_compiler(const std::vector<std::string>& argv, const std::string& log_path, std::string* error) {
  if (argv.empty()) return -1;
  if (g_cancel_compiles.load()) {
    if (error != nullptr) *error = "cancelled: the session is stopping";
    return -1;
  }
  const std::vector<std::string> env = overlay_compiler_environment(argv[0]);
  const platform::ProcessRun run = platform::run_process(argv, env.empty() ? nullptr : &env, log_path,
                                                         compile_timeout_ms(), &g_cancel_compiles);
  if (!run.started) {
    if (error != nullptr) *error = run.error;
    return -1;
  }
  if (run.timed_out) return -2;
  return run.exit_code;
}

std::string overlay_stem(uint32_t pc, uint32_t crc, bool thumb) {
  // The stem has 19 characters, for example "03001234_0000ABCD_t", and so fits with its
  // terminator. overlay_parse_library_name depends on this exact layout.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X_%08X_%c", pc, crc, thumb ? 't' : 'a');
  return buf;
}

bool overlay_parse_library_name(const std::string& name, uint32_t* pc, bool* thumb) {
  // 22 is the 19-character stem plus ".so", so sources, logs, locks, sidecars and temporary files
  // in the same folder do not match. On failure the outputs are left untouched.
  if (name.size() != 22 || name[8] != '_' || name[17] != '_' || (name[18] != 'a' && name[18] != 't') ||
      name.compare(19, 3, ".so") != 0) {
    return false;
  }
  // Covers the PC and CRC digits and skips the underscore at 8. The CRC is checked for form only
  // and not returned.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  *pc = static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16));
  *thumb = name[18] == 't';
  return true;
}

// The answer holds only for the moment of the call, since the file is closed on return.
// overlay_load therefore repeats the check on the descriptor it loads from.
bool overlay_file_trusted(const std::string& library, std::string* error) {
  platform::PrivateFolder folder;
  platform::OpenFile file;
  std::string why;
  if (open_trusted_library(library, folder, file, &why)) return true;
  if (error != nullptr) *error = "refusing overlay " + library + ": " + why;
  return false;
}

void overlay_set_load_hook(OverlayLoadHook hook) { g_load_hook.store(hook); }

// Writes *module and *entry only on success; from then on the caller owns the module handle.
bool overlay_load(const std::string& library, uint32_t pc, const GbaOverlayCallbacks* table, void** module,
                  OverlayEntryFn* entry, std::string* error) {
  auto fail = [error](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  platform::PrivateFolder folder;
  platform::OpenFile file;
  std::string why;
  if (!open_trusted_library(library, folder, file, &why)) return fail("refusing overlay " + library + ": " + why);
  if (const OverlayLoadHook hook = g_load_hook.load()) hook(library);
  // Loaded through the descriptor: the bytes just checked, not whatever the name holds now.
  platform::DynamicLibrary loaded;
  if (!loaded.open(file)) {
    return fail("dlopen(" + library +
                ") failed: " + (loaded.error_text().empty() ? "unknown error" : loaded.error_text()));
  }
  using AbiFn = uint32_t (*)(void);
  using InitFn = void (*)(const GbaOverlayCallbacks*);
  const auto abi = reinterpret_cast<AbiFn>(loaded.symbol("overlay_abi"));
  // A library without overlay_abi counts as version 0 and goes through the same comparison.
  const uint32_t version = abi != nullptr ? abi() : 0;
  if (version != kOverlayAbiVersion) {
    loaded.close();
    const std::string name = file_name_of(library);
    // Library and sidecar are both removed, so the next build that may compile finds no file under
    // this name and makes a new one.
    folder.remove(name);
    folder.remove(name + ".sha256");
    return fail("ABI mismatch in " + library + " (dll=" + std::to_string(version) +
                " runtime=" + std::to_string(kOverlayAbiVersion) + ") — rejecting + deleting stale cache entry");
  }
  const auto init = reinterpret_cast<InitFn>(loaded.symbol("overlay_init"));
  if (init == nullptr) return fail("no overlay_init in " + library);
  // The callback table has to be handed over before the entry point is given out, because the
  // caller may run the function as soon as this returns.
  init(table);
  char name[32];
  // The export name comes from the requested PC, so a library built for another address fails at
  // this lookup.
  std::snprintf(name, sizeof name, "func_%08X", pc);
  const auto fn = reinterpret_cast<OverlayEntryFn>(loaded.symbol(name));
  if (fn == nullptr) return fail(std::string("no ") + name + " export in " + library);
  *module = loaded.release();
  *entry = fn;
  return true;
}

bool HealJob::build_overlay(const std::string& folder, const GbaOverlayCallbacks* table, bool compile, int backend,
                            OverlayResult* out, std::string* error) const {
  auto fail = [error](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  // A non-empty ram_copy takes precedence over image; both are addressed from image_base.
  const uint8_t* bytes = ram_copy.empty() ? image : ram_copy.data();
  const uint64_t size = ram_copy.empty() ? image_size : ram_copy.size();
  const uint32_t base = image_base;
  if (bytes == nullptr || size == 0) return fail("no code image for the overlay function");
  if (pc < base || uint64_t{pc} - base >= size) return fail("overlay PC is outside the supplied code image");
  uint32_t end = 0;
  std::vector<CodeRange> ranges;
  std::string source;
  try {
    source = overlay_write_source(pc, thumb, bytes, size, base, &end, &ranges);
  } catch (const std::exception& e) {  // a lowering gap stays on the bridge, it does not end the game
    return fail(std::string("cannot lower the function: ") + e.what());
  }
  if (source.empty() || end <= pc) return fail("function finder found no entry at the miss PC");
  // The end is exclusive and may equal the image end: base 0x03000000, size 0x8000 and end
  // 0x03008000 pass. The sum and difference are widened to 64 bits to avoid wrapping.
  if (uint64_t{end} - base > size) return fail("overlay function extends past the supplied code image");
  // The CRC covers every range compiled, so new bytes anywhere in the function name a new
  // library; a range past the image ends where the image does, as its lowering does.
  uint32_t crc = 0;  // the CRC-32 of no bytes
  for (CodeRange& r : ranges) {
    r.start = std::max(r.start, base);
    // With that same image, a range 0x03007FF0 to 0x03008010 is cut to end at 0x03008000, so 16
    // bytes enter the CRC. A range wholly outside ends up empty and is skipped. The clamped ranges
    // are also what the caller receives.
    r.end = static_cast<uint32_t>(std::min<uint64_t>(r.end, uint64_t{base} + size));
    if (r.end > r.start) crc = gba::crc32_continue(crc, bytes + (r.start - base), r.end - r.start);
  }
  const std::string stem = overlay_stem(pc, crc, thumb);
  const std::string library = folder + "/" + stem + ".so";

  // A build may replace a cached file the loader would refuse (say, one whose
  // sidecar a crash left behind); a warm load only ever refuses it.
  auto usable = [&library, compile] { return file_exists(library) && (!compile || overlay_file_trusted(library, nullptr)); };
  if (!usable()) {
    if (!compile) return fail("no cached DLL (load-only)");
    std::string why;
    // Must come before the lock, because the lock file lives in this folder and opening it does
    // not create directories.
    if (!overlay_prepare_private_dir(folder, &why)) return fail(why);
    StemLock lock(folder + "/" + stem + ".lock");
    if (!usable()) {  // another builder may have finished meanwhile
      const std::string u = unique_suffix();
      // Temporary files sit in the target folder because rename replaces a name atomically only
      // within one file system.
      const std::string src_tmp = folder + "/" + stem + u + ".c";
      const std::string log_tmp = folder + "/" + stem + u + ".log";
      const std::string lib_tmp = folder + "/" + stem + u + ".so.tmp";
      const std::string src_path = folder + "/" + stem + ".c";
      const std::string log_path = folder + "/" + stem + ".log";
      if (!write_private_file(src_tmp, source)) return fail("cannot write " + src_tmp);
      std::string start_error;
      const int code = overlay_run_compiler(overlay_compile_argv(backend, src_tmp, lib_tmp), log_tmp, &start_error);
      ::rename(src_tmp.c_str(), src_path.c_str());
      // Source and log get their stable names before the exit code is looked at, so a failed
      // compile leaves both for the error message to point to. The log may not exist if the
      // compiler never started.
      if (file_exists(log_tmp)) ::rename(log_tmp.c_str(), log_path.c_str());
      if (code != 0) {
        ::unlink(lib_tmp.c_str());
        if (code == -2) {
          return fail(std::string(overlay_backend_name(backend)) + " timed out after " +
                      std::to_string(compile_timeout_ms()) + " ms compiling " + src_path + " — see " + log_path);
        }
        std::string text = std::string(overlay_backend_name(backend)) + " exit " + std::to_string(code) +
                           " compiling " + src_path + " — see " + log_path;
        if (!start_error.empty()) text += " (" + start_error + ")";
        return fail(text);
      }
      std::error_code ec;
      // The compiler creates the output with a mode that depends on the umask; this narrows it to
      // the owner before the private-file check opens it.
      fs::permissions(lib_tmp, fs::perms::owner_all, ec);
      platform::PrivateFolder checked;
      platform::OpenFile built;
      std::string digest, why_built;
      if (ec || !checked.open(folder, false, &why_built) ||
          !checked.open_private_file(file_name_of(lib_tmp), built, &why_built) ||
          !platform::file_digest_hex(built, platform::DigestAlgorithm::sha256, &digest)) {
        ::unlink(lib_tmp.c_str());
        return fail("cannot read the built library " + lib_tmp + (why_built.empty() ? "" : ": " + why_built));
      }
      const std::string side_tmp = folder + "/" + stem + u + ".sha256.tmp";
      // The sidecar is published before the library. A stop in between leaves either no library,
      // or an old one whose digest no longer matches, and the next compiling build replaces it.
      // The other order could expose a new library without its digest.
      if (!write_private_file(side_tmp, digest + "\n") ||
          ::rename(side_tmp.c_str(), (library + ".sha256").c_str()) != 0) {
        ::unlink(side_tmp.c_str());
        ::unlink(lib_tmp.c_str());
        return fail("cannot write the SHA-256 sidecar of " + library);
      }
      if (::rename(lib_tmp.c_str(), library.c_str()) != 0) {
        const std::string why_rename = std::strerror(errno);
        ::unlink(lib_tmp.c_str());
        // A failed rename is tolerated when a library already stands under the name; overlay_load
        // then decides whether it matches the sidecar.
        if (!file_exists(library)) return fail("rename " + lib_tmp + " -> " + library + " failed: " + why_rename);
      }
    }
  }
  void* module = nullptr;
  OverlayEntryFn entry = nullptr;
  std::string load_error;
  // The stem lock is already released here. The digest check inside also covers a library found in
  // the cache by a load-only call, which usable() tested only for existence.
  if (!overlay_load(library, pc, table, &module, &entry, &load_error)) return fail(load_error);
  // The result is filled in only after the load has succeeded, so a failed build leaves *out
  // unchanged.
  out->pc = pc;
  out->thumb = thumb;
  out->crc = crc;
  out->end = end;
  out->ranges = std::move(ranges);
  out->module = module;
  out->entry = entry;
  return true;
}

}  // namespace tessel
