#include "selfheal/overlay_build.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "machine/rom_identification.h"
#include "platform/file_digest.h"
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

std::atomic<bool> g_cancel_compiles{false};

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

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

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
  return "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1) + 1);
}

bool write_private_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool private_entry(const std::string& path, bool want_dir, std::string* why) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    *why = std::string("cannot stat: ") + std::strerror(errno);
    return false;
  }
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    *why = want_dir ? "not a folder" : "not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *why = "not owned by this user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "writable by group or others";
    return false;
  }
  return true;
}

// Serialises builders of one stem, threads and processes alike.
class StemLock {
 public:
  explicit StemLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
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

int overlay_choose_backend() {
  if (const char* b = env_value("TESSEL_HEAL_BACKEND")) {
    if (std::strcmp(b, "gcc") == 0) return kBackendGcc;
    if (std::strcmp(b, "tcc") == 0 || std::strcmp(b, "auto-no-gcc") == 0) return kBackendTcc;
  }
  if (!local_tcc().empty()) return kBackendTcc;
  static std::once_flag once;
  static int probed = kBackendTcc;
  std::call_once(once, [] {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return;
    std::string all = path;
    size_t start = 0;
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
  if (const char* v = env_value("TESSEL_HEAL_CACHE")) return v;
  const std::string leaf = default_root.empty() ? std::string("korrel_cache") : default_root;
  std::string base;
  if (const char* x = env_value("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* h = env_value("HOME"); h != nullptr && h[0] == '/') {
    base = std::string(h) + "/.cache";
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    base = std::string(pw->pw_dir) + "/.cache";
  } else {
    base = "/tmp/tessel-" + std::to_string(::geteuid());
  }
  return base + "/tessel/" + leaf;
}

bool overlay_prepare_private_dir(const std::string& folder, std::string* error) {
  std::error_code ec;
  fs::path p(folder);
  std::vector<fs::path> missing;
  for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  std::string why;
  if (!private_entry(folder, true, &why)) {
    if (error != nullptr) *error = "overlay cache folder " + folder + " is not private: " + why;
    return false;
  }
  return true;
}

std::string overlay_cache_dir(const std::string& game_folder, int backend) {
  return game_folder + "/" + overlay_backend_name(backend) + "/linux-x64/abi" + std::to_string(kOverlayAbiVersion) +
         "-ram3";
}

std::vector<std::string> overlay_include_flags() {
  const std::string dir = local_toolchain_dir();
  const std::string local = dir.empty() ? std::string() : dir + "/include";
  const std::string root = TESSEL_SOURCE_ROOT;
  const std::vector<std::string> source_flags = {"-I" + root + "/src/runtime", "-I" + root + "/src/armv4t"};
  const char* backend = std::getenv("TESSEL_HEAL_BACKEND");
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
  argv.insert(argv.end(), {"-o", output, "-x", "c++", source});
  return argv;
}

std::vector<std::string> overlay_compiler_environment(const std::string& compiler) {
  const size_t slash = compiler.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string folder = compiler.substr(0, slash == 0 ? 1 : slash);
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"PATH=" + folder + ":" + (path != nullptr ? path : "")};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  return env;
}

void overlay_cancel_compiles(bool cancel) { g_cancel_compiles.store(cancel); }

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
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X_%08X_%c", pc, crc, thumb ? 't' : 'a');
  return buf;
}

bool overlay_parse_library_name(const std::string& name, uint32_t* pc, bool* thumb) {
  if (name.size() != 22 || name[8] != '_' || name[17] != '_' || (name[18] != 'a' && name[18] != 't') ||
      name.compare(19, 3, ".so") != 0) {
    return false;
  }
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  *pc = static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16));
  *thumb = name[18] == 't';
  return true;
}

bool overlay_file_trusted(const std::string& library, std::string* error) {
  std::string why;
  const std::string folder = fs::path(library).parent_path().string();
  bool ok = private_entry(folder.empty() ? "." : folder, true, &why);
  if (ok) ok = private_entry(library, false, &why);
  const std::string sidecar = library + ".sha256";
  if (ok && !file_exists(sidecar)) {
    why = "no SHA-256 sidecar";
    ok = false;
  }
  if (ok && !private_entry(sidecar, false, &why)) why = "sidecar " + why, ok = false;
  if (ok) {
    std::ifstream in(sidecar);
    std::string recorded;
    std::getline(in, recorded);
    std::string actual;
    if (!platform::sha256_file_hex(library, &actual)) {
      why = "cannot read it";
      ok = false;
    } else if (trim(recorded) != actual) {
      why = "SHA-256 does not match its sidecar";
      ok = false;
    }
  }
  if (!ok && error != nullptr) *error = "refusing overlay " + library + ": " + why;
  return ok;
}

bool overlay_load(const std::string& library, uint32_t pc, const GbaOverlayCallbacks* table, void** module,
                  OverlayEntryFn* entry, std::string* error) {
  if (!overlay_file_trusted(library, error)) return false;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    if (error != nullptr) *error = "dlopen(" + library + ") failed: " + (why != nullptr ? why : "unknown error");
    return false;
  }
  using AbiFn = uint32_t (*)(void);
  using InitFn = void (*)(const GbaOverlayCallbacks*);
  const auto abi = reinterpret_cast<AbiFn>(::dlsym(handle, "overlay_abi"));
  const uint32_t version = abi != nullptr ? abi() : 0;
  if (version != kOverlayAbiVersion) {
    if (error != nullptr) {
      *error = "ABI mismatch in " + library + " (dll=" + std::to_string(version) +
               " runtime=" + std::to_string(kOverlayAbiVersion) + ") — rejecting + deleting stale cache entry";
    }
    ::dlclose(handle);
    ::unlink(library.c_str());
    ::unlink((library + ".sha256").c_str());
    return false;
  }
  const auto init = reinterpret_cast<InitFn>(::dlsym(handle, "overlay_init"));
  if (init == nullptr) {
    if (error != nullptr) *error = "no overlay_init in " + library;
    ::dlclose(handle);
    return false;
  }
  init(table);
  char name[32];
  std::snprintf(name, sizeof name, "func_%08X", pc);
  const auto fn = reinterpret_cast<OverlayEntryFn>(::dlsym(handle, name));
  if (fn == nullptr) {
    if (error != nullptr) *error = std::string("no ") + name + " export in " + library;
    ::dlclose(handle);
    return false;
  }
  *module = handle;
  *entry = fn;
  return true;
}

bool HealJob::build_overlay(const std::string& folder, const GbaOverlayCallbacks* table, bool compile, int backend,
                            OverlayResult* out, std::string* error) const {
  auto fail = [error](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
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
  if (uint64_t{end} - base > size) return fail("overlay function extends past the supplied code image");
  // The CRC covers every range compiled, so new bytes anywhere in the function name a new
  // library; a range past the image ends where the image does, as its lowering does.
  uint32_t crc = 0;  // the CRC-32 of no bytes
  for (CodeRange& r : ranges) {
    r.start = std::max(r.start, base);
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
    if (!overlay_prepare_private_dir(folder, &why)) return fail(why);
    StemLock lock(folder + "/" + stem + ".lock");
    if (!usable()) {  // another builder may have finished meanwhile
      const std::string u = unique_suffix();
      const std::string src_tmp = folder + "/" + stem + u + ".c";
      const std::string log_tmp = folder + "/" + stem + u + ".log";
      const std::string lib_tmp = folder + "/" + stem + u + ".so.tmp";
      const std::string src_path = folder + "/" + stem + ".c";
      const std::string log_path = folder + "/" + stem + ".log";
      if (!write_private_file(src_tmp, source)) return fail("cannot write " + src_tmp);
      std::string start_error;
      const int code = overlay_run_compiler(overlay_compile_argv(backend, src_tmp, lib_tmp), log_tmp, &start_error);
      ::rename(src_tmp.c_str(), src_path.c_str());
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
      ::chmod(lib_tmp.c_str(), 0700);
      std::string digest;
      if (!platform::sha256_file_hex(lib_tmp, &digest)) {
        ::unlink(lib_tmp.c_str());
        return fail("cannot read the built library " + lib_tmp);
      }
      const std::string side_tmp = folder + "/" + stem + u + ".sha256.tmp";
      if (!write_private_file(side_tmp, digest + "\n") ||
          ::rename(side_tmp.c_str(), (library + ".sha256").c_str()) != 0) {
        ::unlink(side_tmp.c_str());
        ::unlink(lib_tmp.c_str());
        return fail("cannot write the SHA-256 sidecar of " + library);
      }
      if (::rename(lib_tmp.c_str(), library.c_str()) != 0) {
        const std::string why_rename = std::strerror(errno);
        ::unlink(lib_tmp.c_str());
        if (!file_exists(library)) return fail("rename " + lib_tmp + " -> " + library + " failed: " + why_rename);
      }
    }
  }
  void* module = nullptr;
  OverlayEntryFn entry = nullptr;
  std::string load_error;
  if (!overlay_load(library, pc, table, &module, &entry, &load_error)) return fail(load_error);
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
