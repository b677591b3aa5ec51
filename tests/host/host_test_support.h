// Scratch folders for host tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tessel::test {

// Makes a fresh folder under /tmp when constructed and removes it with its contents when
// destroyed. file() turns a bare name into a path inside it, and write(), read() and exists() go
// through file().
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/tessel-host-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~ScratchDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    // When mkdtemp fails, path_ is /tmp itself, which must not be deleted.
    if (path_ != "/tmp") (void)std::system(cmd.c_str());
  }
  // A copy would remove the same folder a second time.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

 private:
  std::string path_;
};

}  // namespace tessel::test
