// The loader's check of a library file before it is mapped: damaged files are refused with a
// reason instead of faulting the process on first touch.
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>
#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "session/session_test_support.h"

namespace tessel::platform {
namespace {

using tessel::test::read_file;
using tessel::test::write_file;

const std::string kSample = SAMPLE_LIBRARY;
const std::vector<std::string> kExports = {"tessel_sample_alpha", "tessel_sample_beta"};

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DynamicLibrary, LoadsASoundLibraryAndBindsItsExports) {
  EXPECT_EQ(shared_library_problem(kSample, kExports), "");
  DynamicLibrary library;
  ASSERT_TRUE(library.open(kSample, kExports)) << library.error_text();
  auto alpha = reinterpret_cast<int (*)()>(library.symbol("tessel_sample_alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha(), 7);
}

// Each damaged file is refused by the check, so the loader never maps it; a library cut inside its
// loaded segments would otherwise end this process with SIGBUS.
TEST(DynamicLibrary, RefusesDamagedFilesWithAReason) {
  tessel::test::ScratchDir dir;
  const std::string sound = read_file(kSample);
  ASSERT_GT(sound.size(), 4096u);
  Elf64_Ehdr eh;
  std::memcpy(&eh, sound.data(), sizeof eh);
  Elf64_Phdr last_load {};
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr p;
    std::memcpy(&p, sound.data() + eh.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == PT_LOAD) last_load = p;
  }
  const size_t loaded_end = static_cast<size_t>(last_load.p_offset + last_load.p_filesz);
  ASSERT_LT(loaded_end, eh.e_shoff);

  std::mt19937 rng(56);
  std::string random(sound.size(), '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string header_then_noise = random;
  header_then_noise.replace(0, sizeof eh, sound, 0, sizeof eh);
  std::string other_class = sound;
  other_class[EI_CLASS] = ELFCLASS32;

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", " is empty"},
      {"a few bytes", sound.substr(0, 10), "has no ELF header"},
      {"random bytes", random, "has no ELF header"},
      {"header only", sound.substr(0, sizeof eh), "is cut short: 64 bytes of the "},
      {"cut inside the loaded segments", sound.substr(0, loaded_end - 100), " is cut short: "},
      {"cut after the segments", sound.substr(0, loaded_end), " is cut short: "},
      {"last byte missing", sound.substr(0, sound.size() - 1), " is cut short: "},
      {"ELF header then noise", header_then_noise, " is cut short: "},
      {"another class", other_class, "is not built for this computer"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".so");
    write_file(path, c.bytes);
    DynamicLibrary library;
    EXPECT_FALSE(library.open(path, kExports)) << c.name;
    EXPECT_FALSE(library.is_open()) << c.name;
    EXPECT_EQ(library.error_text().rfind(path, 0), 0u) << c.name << ": " << library.error_text();
    EXPECT_TRUE(holds(library.error_text(), c.reason)) << c.name << ": " << library.error_text();
  }

  // Not regular files: the check does not wait on a FIFO's writer.
  ASSERT_EQ(::mkfifo(dir.file("fifo.so").c_str(), 0600), 0);
  for (const std::string& path : {dir.file("fifo.so"), dir.path().string()}) {
    EXPECT_EQ(shared_library_problem(path, kExports), path + " is not a regular file");
  }
  DynamicLibrary missing;
  EXPECT_FALSE(missing.open(dir.file("absent.so")));
  EXPECT_EQ(missing.error_text(), dir.file("absent.so") + " cannot be opened (" + std::strerror(ENOENT) + ")");
  EXPECT_EQ(missing.error_number(), static_cast<unsigned long>(ENOENT));
}

// Only names the library itself defines count: an import it takes from another library does not.
TEST(DynamicLibrary, RefusesALibraryWithoutEveryExport) {
  for (const char* absent : {"tessel_sample_gamma", "strlen", "tessel_sample_alph"}) {
    DynamicLibrary library;
    EXPECT_FALSE(library.open(kSample, {"tessel_sample_alpha", absent})) << absent;
    EXPECT_EQ(library.error_text(), kSample + " does not export " + absent);
  }
}

}  // namespace
}  // namespace tessel::platform
