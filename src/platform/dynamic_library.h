// Loading a shared library by path and binding its exports by name.
#pragma once

#include <string>

namespace tessel::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { close(); }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads with every symbol bound now and none made visible to later loads. On failure
  // error_number() holds errno and error_text() the loader's message.
  bool open(const std::string& path);
  void* symbol(const char* name);
  void close();
  bool is_open() const { return handle_ != nullptr; }
  // Leaves the library loaded for the rest of the process.
  void release() { handle_ = nullptr; }

  unsigned long error_number() const { return error_number_; }
  const std::string& error_text() const { return error_text_; }

 private:
  void* handle_ = nullptr;
  unsigned long error_number_ = 0;
  std::string error_text_;
};

}  // namespace tessel::platform
