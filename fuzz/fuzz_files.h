// A scratch folder for the targets whose loader reads a file; removed at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_target.h"

namespace tessel::fuzz {

class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/tessel_fuzz_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    check(made != nullptr, "a scratch folder can be made");
    path_ = made;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes bytes to name and returns its path.
  std::string put(const std::string& name, const uint8_t* data, size_t size) const {
    const std::string p = file(name);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    check(f != nullptr, "a scratch file can be written", p);
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline ScratchFolder& scratch() {
  static ScratchFolder folder;
  return folder;
}

}  // namespace tessel::fuzz
