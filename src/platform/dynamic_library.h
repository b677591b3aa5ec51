// Loading a shared library by path and binding its exports by name.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessel::platform {

class OpenFile;

// Why the file at path cannot be loaded as a shared library of this machine that exports every
// name in `exports`, in words a player can read ("... is cut short: 100000 bytes of the 16736520
// its headers describe"), or empty when it may be loaded. Only the file is read: a regular file
// whose ELF header, program headers, loaded segments, section headers and sections all lie within
// it, and whose dynamic symbol table defines each export. A library cut short would otherwise be
// mapped and fault on first touch, past any error a loader could return.
std::string shared_library_problem(const std::string& path, const std::vector<std::string>& exports = {});

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { close(); }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Checks the file (shared_library_problem with `exports`), then loads it with every symbol
  // bound now and none made visible to later loads. On failure error_text() holds the check's
  // reason or the loader's message, and error_number() errno (0 for a refused file).
  bool open(const std::string& path, const std::vector<std::string>& exports = {});
  // Checks and loads the open file itself, as open(path) does, whatever its name holds by now.
  bool open(const OpenFile& file);
  void* symbol(const char* name);
  void close();
  bool is_open() const { return handle_ != nullptr; }
  // Leaves the library loaded for the rest of the process; returns its handle.
  void* release() { return std::exchange(handle_, nullptr); }

  unsigned long error_number() const { return error_number_; }
  const std::string& error_text() const { return error_text_; }

 private:
  void* handle_ = nullptr;
  unsigned long error_number_ = 0;
  std::string error_text_;
};

}  // namespace tessel::platform
