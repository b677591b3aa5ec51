#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <cerrno>

namespace tessel::platform {

bool DynamicLibrary::open(const std::string& path) {
  close();
  errno = 0;
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) return true;
  error_number_ = static_cast<unsigned long>(errno);
  const char* text = dlerror();
  error_text_ = text != nullptr ? text : "";
  return false;
}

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
  handle_ = nullptr;
}

}  // namespace tessel::platform
