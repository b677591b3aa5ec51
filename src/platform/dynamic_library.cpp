/*
 * Checks a library file's ELF structure by reading it, and hands it to dlopen only when the check
 * finds nothing wrong. The check works outwards: the ELF header first, then the tables it places,
 * then the segments and sections those describe, and last the exported names. Each stage is
 * compared with the file's size before the next one relies on it. Loading an open file goes
 * through the same path-based open, under a name made unique for each load. Failures leave a
 * number and a text in the object for the caller to read.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/state_entry.h"
#include "platform/file_replace.h"
#include "platform/open_file.h"

namespace tessel::platform {
namespace {

static_assert(sizeof(void*) == 8, "the library check reads 64-bit ELF files");
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine number for this processor"
#endif

// Header tables and symbol tables larger than this are not read for the check.
constexpr uint64_t kTableLimit = uint64_t{64} << 20;

// Closes the descriptor on each of the check's many early returns.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes or fails. pread may return fewer than asked, so the loop goes on from
// where it stopped; reaching the end of the file early is a failure.
bool read_at(int fd, uint64_t offset, void* out, uint64_t n) {
  auto* p = static_cast<uint8_t*>(out);
  uint64_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<uint64_t>(r);
  }
  return true;
}

// The end of count entries of size bytes from offset; UINT64_MAX when it does not fit in 64 bits.
uint64_t span_end(uint64_t offset, uint64_t count, uint64_t size) {
  // Dividing first keeps the multiplication from wrapping. The saturated result exceeds any real
  // file size, so the callers' "needed > size" tests reject it without a case of their own.
  if (size != 0 && count > UINT64_MAX / size) return UINT64_MAX;
  const uint64_t bytes = count * size;
  return offset > UINT64_MAX - bytes ? UINT64_MAX : offset + bytes;
}

template <typename T>
bool read_table(int fd, uint64_t offset, uint64_t count, std::vector<T>& out) {
  // The count comes from the file, so it is bounded before memory is taken for it: with 24-byte
  // symbols the limit is 2796202 entries.
  if (count > kTableLimit / sizeof(T)) return false;
  out.resize(static_cast<size_t>(count));
  return read_at(fd, offset, out.data(), count * sizeof(T));
}

std::string cut_short(const std::string& path, uint64_t size, uint64_t needed) {
  return path + " is cut short: " + std::to_string(size) + " bytes of the " +
         (needed == UINT64_MAX ? std::string("impossible size") : std::to_string(needed)) + " its headers describe";
}

// True when a global or weak symbol with a definition in this library has exactly the wanted name.
// Undefined entries are imports, and local ones cannot be found by dlsym.
bool defines(const std::vector<Elf64_Sym>& symbols, const std::vector<char>& names, const std::string& wanted) {
  for (const Elf64_Sym& s : symbols) {
    if (s.st_shndx == SHN_UNDEF || s.st_name >= names.size()) continue;
    const unsigned bind = ELF64_ST_BIND(s.st_info);
    if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
    const char* name = names.data() + s.st_name;
    const size_t room = names.size() - s.st_name;
    // The comparison includes the terminating zero, so "init" does not match "init2". It needs
    // room for that zero as well: a 4-letter name takes 5 bytes, which keeps memcmp inside the
    // table even when its last string is unterminated.
    if (wanted.size() < room && std::memcmp(name, wanted.c_str(), wanted.size() + 1) == 0) return true;
  }
  return false;
}

// Returns the first problem found, or an empty string. *error_number is written only when the file
// cannot be opened; the other refusals leave it as the caller set it.
std::string library_problem(const std::string& path, const std::vector<std::string>& exports, int* error_number) {
  FileHandle f;
  // Non-blocking: a FIFO in the library's place must not wait for a writer.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) {
    if (error_number != nullptr) *error_number = errno;
    return path + " cannot be opened (" + system_error_text(errno) + ")";
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return path + " is not a regular file";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return path + " is empty";
  Elf64_Ehdr eh {};
  // The size test comes first, so a file shorter than the header is reported as no library at all
  // rather than as cut short.
  if (size < sizeof eh || !read_at(f.fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    return path + " is not a shared library (it has no ELF header)";
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != kMachine ||
      eh.e_version != EV_CURRENT) {
    return path + " is not built for this computer";
  }
  if (eh.e_type != ET_DYN) return path + " is not a shared library";
  // The entry sizes must match the structures exactly, because read_table reads the tables
  // straight into arrays of them.
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Elf64_Phdr)) return path + " has no program headers";
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) return path + " has no section headers";

  // The header tables first, then everything they place in the file.
  uint64_t needed = std::max(span_end(eh.e_phoff, eh.e_phnum, sizeof(Elf64_Phdr)),
                             span_end(eh.e_shoff, std::max<uint64_t>(eh.e_shnum, 1), sizeof(Elf64_Shdr)));
  // No table is read until both are known to lie in the file. With a section count of 0 one header
  // is still required, since the real count is read from it below.
  if (needed > size) return cut_short(path, size, needed);
  uint64_t section_count = eh.e_shnum;
  if (section_count == 0) {
    // Extended numbering: the count is in the first section header.
    Elf64_Shdr first {};
    if (!read_at(f.fd, eh.e_shoff, &first, sizeof first)) return cut_short(path, size, needed);
    section_count = first.sh_size;
    needed = std::max(needed, span_end(eh.e_shoff, section_count, sizeof(Elf64_Shdr)));
    if (needed > size) return cut_short(path, size, needed);
  }
  std::vector<Elf64_Phdr> segments;
  std::vector<Elf64_Shdr> sections;
  if (!read_table(f.fd, eh.e_phoff, eh.e_phnum, segments) || !read_table(f.fd, eh.e_shoff, section_count, sections)) {
    return path + " has unreadable headers";
  }
  // Only bytes stored in the file count. A segment may be larger in memory than in the file, and
  // the zero-filled rest needs nothing here.
  for (const Elf64_Phdr& p : segments) {
    if (p.p_filesz != 0) needed = std::max(needed, span_end(p.p_offset, 1, p.p_filesz));
  }
  for (const Elf64_Shdr& s : sections) {
    // SHT_NOBITS sections such as .bss have a size but occupy no file space; counting them would
    // refuse intact libraries.
    if (s.sh_type != SHT_NOBITS && s.sh_size != 0) needed = std::max(needed, span_end(s.sh_offset, 1, s.sh_size));
  }
  if (needed > size) return cut_short(path, size, needed);
  if (exports.empty()) return {};

  const auto dynsym = std::find_if(sections.begin(), sections.end(),
                                   [](const Elf64_Shdr& s) { return s.sh_type == SHT_DYNSYM; });
  // sh_link names the string table that belongs to the symbols. It is checked against the section
  // count before it is used as an index.
  if (dynsym == sections.end() || dynsym->sh_entsize != sizeof(Elf64_Sym) || dynsym->sh_link >= sections.size() ||
      sections[dynsym->sh_link].sh_type != SHT_STRTAB) {
    return path + " has no table of exports";
  }
  const Elf64_Shdr& strtab = sections[dynsym->sh_link];
  std::vector<Elf64_Sym> symbols;
  std::vector<char> names;
  if (!read_table(f.fd, dynsym->sh_offset, dynsym->sh_size / sizeof(Elf64_Sym), symbols) ||
      !read_table(f.fd, strtab.sh_offset, strtab.sh_size, names)) {
    return path + " has an unreadable table of exports";
  }
  for (const std::string& name : exports) {
    if (!defines(symbols, names, name)) return path + " does not export " + name;
  }
  return {};
}

}  // namespace

std::string shared_library_problem(const std::string& path, const std::vector<std::string>& exports) {
  return library_problem(path, exports, nullptr);
}

bool DynamicLibrary::open(const std::string& path, const std::vector<std::string>& exports) {
  // The old library goes first, so a failed open leaves nothing loaded.
  close();
  int checked_errno = 0;
  const std::string problem = library_problem(path, exports, &checked_errno);
  if (!problem.empty()) {
    error_number_ = static_cast<unsigned long>(checked_errno);
    error_text_ = problem;
    return false;
  }
  // Both are cleared so that what is read after a failure belongs to this dlopen and not to an
  // earlier call.
  errno = 0;
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) return true;
  error_number_ = static_cast<unsigned long>(errno);
  const char* text = dlerror();
  error_text_ = text != nullptr ? text : "";
  return false;
}

bool DynamicLibrary::open(const OpenFile& file) {
  // The loader takes a loaded library's name as its identity, so a descriptor's path, reused
  // once the descriptor is closed, would name the library loaded through it before. Empty and
  // "." components, which change nothing, make each load's name a new one: "/." for a set bit
  // of a load counter, "/" for a clear one.
  static std::atomic<uint64_t> loads{0};
  TESSEL_PROCESS_LIFETIME(loads, "load counter: each load's name differs from every earlier one of the process");
  const std::string fd_path = file.descriptor_path();
  const size_t last = fd_path.find_last_of('/');
  // No slash means there is no descriptor path to load from.
  if (last == std::string::npos) {
    close();
    error_number_ = EBADF;
    error_text_ = "no open file";
    return false;
  }
  std::string path = fd_path.substr(0, last);
  // Starting from 1 gives even the first load an added component. Bits are taken lowest first:
  // load 6 turns "/a/b" into "/a//././b". The highest set bit ends the run with "/.", so different
  // numbers give different names.
  for (uint64_t n = loads.fetch_add(1) + 1; n != 0; n >>= 1) path += (n & 1) != 0 ? "/." : "/";
  return open(path + fd_path.substr(last));
}

// The error fields change only when the lookup gives null. A symbol whose value really is null
// also lands there, with an empty text because dlerror() has nothing to report.
void* DynamicLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  errno = 0;
  dlerror();
  void* p = dlsym(handle_, name);
  if (p == nullptr) {
    error_number_ = static_cast<unsigned long>(errno);
    const char* text = dlerror();
    error_text_ = text != nullptr ? text : "";
  }
  return p;
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) dlclose(handle_);
  // Clearing the handle makes a second close(), or the destructor after it, do nothing.
  handle_ = nullptr;
}

}  // namespace tessel::platform
