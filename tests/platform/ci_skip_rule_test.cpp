// Under CI=true a test program fails when a test skipped over a missing build
// product; the optional public ROMs may still skip.
#include "ci_skip_rule.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(CiSkipRule, MessagesOfBuildProducts) {
  struct Case {
    const char* message;
    bool product;
  } cases[] = {
      {"fixtures not built", true},
      {"fixtures not built (arm-none-eabi toolchain missing?)", true},
      {"no forced interpreter linked yet", true},
      {"no generated units", true},
      {"tessel_run not built at /x", true},
      {"no fixture images in /x (build the fixtures target)", true},
      {"no public test ROMs in ../shared/testroms", false},
      {"open BIOS absent at /x/bios.bin: compared the test BIOS only", false},
      {"no audio device", false},
      {"permission checks do not apply to root", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tessel::test::names_a_build_product(c.message), c.product) << c.message;
}

// Skips only inside the child started below, with the message it is given.
TEST(CiSkipRule, Probe) {
  const char* message = std::getenv("TESSEL_CI_SKIP_PROBE");
  if (message != nullptr) GTEST_SKIP() << message;
}

int run_probe(const char* message, bool ci) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TESSEL_CI_SKIP_PROBE", message, 1);
    if (ci) ::setenv("CI", "true", 1);
    else ::unsetenv("CI");
    ::execl("/proc/self/exe", "ci_skip_rule_probe", "--gtest_filter=CiSkipRule.Probe", "--gtest_brief=1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CiSkipRule, AProgramFailsUnderCiOnlyForABuildProductSkip) {
  EXPECT_EQ(run_probe("fixtures not built", true), 1);
  EXPECT_EQ(run_probe("fixtures not built", false), 0);
  EXPECT_EQ(run_probe("no public test ROMs in /nowhere", true), 0);
}

}  // namespace
