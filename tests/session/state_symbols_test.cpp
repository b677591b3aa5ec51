// Every writable data symbol of the libraries the products link is either reset by the session
// reset (an entry of the state registry covers its bytes) or entered as living for the whole
// process, with its reason. nm reads the archives for the symbols and this program for their
// addresses; the program links every object of those archives.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "machine/state_registry.h"
#include "session/writable_symbols.h"

namespace {

using namespace tessel::test;

TEST(StateSymbols, StaticInitializersSetNoPlainEntry) {
  // The first test of a fresh process: an entry a static initializer changed needs a start
  // value of its own, since a session would otherwise put back the bytes of the load image.
  const std::vector<std::string> changed = tessel::state_changed_since_load();
  std::string names;
  for (const std::string& n : changed) names += " " + n;
  EXPECT_TRUE(changed.empty()) << "set before main, started from the load image:" << names;
}

TEST(StateSymbols, EveryWritableSymbolIsResetOrLivesForTheProcess) {
  const std::map<std::string, std::string> libs = state_archives();
  ASSERT_FALSE(libs.empty());
  for (const auto& [library, path] : libs) {
    EXPECT_FALSE(read_symbols(path).empty()) << "nm cannot read " << library << " (" << path << ")";
  }
  const RegistryCheck check = check_registry(libs);
  ASSERT_FALSE(check.symbols.empty()) << "nm cannot read this program";

  const RegistryReport faults = report(check);
  EXPECT_GT(check.symbols.size(), 100u);
  EXPECT_TRUE(faults.unentered.empty())
      << "neither reset by the session nor entered as living for the process; enter each beside its definition "
         "(in that file or a header it includes) with a form of machine/state_registry.h or base/state_entry.h:"
      << faults.unentered;
  EXPECT_TRUE(faults.both.empty()) << "reset by the session and entered as living for the process:" << faults.both;
  EXPECT_TRUE(faults.stale.empty()) << "entered as living for the process, but no writable symbol of the libraries:"
                                    << faults.stale;
  std::string silent;
  for (const tessel::StateEntry* e = tessel::state_entries_begin(); e != tessel::state_entries_end(); ++e) {
    if (!e->resets() && e->lifetime[0] == '\0') silent += " " + std::string(e->name);
  }
  EXPECT_TRUE(silent.empty()) << "entered as living for the process without a reason:" << silent;
}

}  // namespace
