// The crash log lives beside the running module: the executable, or the
// shared library when the self-heal code is linked into one.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "selfheal/miss_log.h"

namespace {

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

TEST(ModuleFolder, ExecutableAndSharedLibraryEachNameTheirOwnFolder) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(tessel::self_heal_module_folder(), folder_of(std::string(exe, static_cast<size_t>(n))));

  void* module = dlopen(SELFHEAL_FOLDER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using FolderFn = const char* (*)();
  auto fn = reinterpret_cast<FolderFn>(dlsym(module, "selfheal_module_folder_text"));
  ASSERT_NE(fn, nullptr);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(SELFHEAL_FOLDER_MODULE, resolved), nullptr);
  EXPECT_EQ(std::string(fn()), folder_of(resolved));
  EXPECT_NE(std::string(fn()), tessel::self_heal_module_folder());
  dlclose(module);
}

}  // namespace
