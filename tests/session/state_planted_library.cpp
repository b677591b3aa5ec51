// Writable state of every kind, entered or not, for the test of the symbol check itself.
#include <cstdlib>
#include <string>

#include "machine/state_registry.h"

namespace tessel::planted {

int g_unentered = 1;
int g_reset = 2;
TESSEL_STATE(g_reset);
int g_lives = 3;
TESSEL_PROCESS_LIFETIME(g_lives, "kept for the test");
int g_both = 4;
TESSEL_STATE(g_both);
TESSEL_PROCESS_LIFETIME(g_both, "kept for the test");

std::string& local_unentered() {
  static std::string text;
  return text;
}

std::string& local_lives() {
  static std::string kept;
  TESSEL_PROCESS_LIFETIME(kept, "kept for the test");
  return kept;
}

thread_local int t_unentered = 0;
thread_local int t_reset = 0;
TESSEL_STATE_THREAD(t_reset);
thread_local int t_lives = 0;
TESSEL_PROCESS_LIFETIME_THREAD(t_lives, "kept for the test");

// Entered under the symbol, as code built from sources kept elsewhere is.
int& foreign() {
  static int cached = std::rand();
  return cached;
}
TESSEL_PROCESS_LIFETIME_NAMED("tessel::planted::foreign()::cached", "kept for the test");

// Entries that match no writable symbol.
const int kConstant = 5;
TESSEL_PROCESS_LIFETIME(kConstant, "not writable");
TESSEL_PROCESS_LIFETIME_NAMED("tessel::planted::gone()::value", "no such symbol");

}  // namespace tessel::planted
