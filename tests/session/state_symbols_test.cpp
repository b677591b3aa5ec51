// Every writable data symbol of the libraries the products link is either reset by the session
// reset (an entry of the state registry covers its bytes) or entered as living for the whole
// process, with its reason. nm reads the archives for the symbols and this program for their
// addresses; the program links every object of those archives.
#include <gtest/gtest.h>

#include <map>
#include <set>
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

// The source folder of each library, for the message.
std::string source_of(const std::string& library, const std::string& member) {
  static const std::map<std::string, std::string> folders = {
      {"codegen", "armv4t/codegen"}, {"finder", "selfheal/finder"}, {"joincode", "product/joincode"}};
  const auto f = folders.find(library);
  std::string file = member;
  if (file.size() > 2 && file.substr(file.size() - 2) == ".o") file.resize(file.size() - 2);
  return "src/" + (f == folders.end() ? library : f->second) + "/" + file;
}

// What to write beside a definition the registry does not know.
std::string advice(const Classified& c) {
  const std::string name = normalise(c.variable);
  const size_t scope = name.rfind("::");
  const std::string var = scope == std::string::npos ? name : name.substr(scope + 2);
  const size_t call = name.rfind(")::");
  const std::string where = call == std::string::npos ? "after its definition"
                                                      : "inside " + name.substr(0, call + 1) + ", after the definition";
  const bool thread = c.symbol.type == "TLS";
  return "\n      " + where + ": " + (thread ? "TESSEL_STATE_THREAD(" : "TESSEL_STATE...(") + var +
         ") if a second session must find it fresh, or " +
         (thread ? "TESSEL_PROCESS_LIFETIME_THREAD(" : "TESSEL_PROCESS_LIFETIME(") + var +
         ", \"why it lives for the process\")";
}

TEST(StateSymbols, EveryWritableSymbolIsResetOrLivesForTheProcess) {
  const std::map<std::string, std::string> libs = state_archives();
  ASSERT_FALSE(libs.empty());
  for (const auto& [library, path] : libs) {
    EXPECT_FALSE(read_symbols(path).empty()) << "nm cannot read " << library << " (" << path << ")";
  }
  const RegistryCheck check = check_registry(libs);
  ASSERT_FALSE(check.symbols.empty()) << "nm cannot read this program";

  std::string missing, both;
  std::set<std::string> named;  // a variable and its guard variable are named once
  for (const Classified& c : check.symbols) {
    const std::string line = "\n  " + c.library + " " + source_of(c.library, c.symbol.member) + ": " + c.variable;
    if (!named.insert(line).second) continue;
    if (c.lifetime == Lifetime::unentered || c.lifetime == Lifetime::absent) {
      missing += line + (c.lifetime == Lifetime::absent ? " (not in this program)" : "") + advice(c);
    } else if (c.lifetime == Lifetime::both) {
      both += line;
    }
  }
  EXPECT_GT(check.symbols.size(), 100u);
  EXPECT_TRUE(missing.empty())
      << "neither reset by the session nor entered as living for the process; enter each beside its definition "
         "(in that file or a header it includes) with a form of machine/state_registry.h or base/state_entry.h:"
      << missing;
  EXPECT_TRUE(both.empty()) << "reset by the session and entered as living for the process:" << both;
  std::string stale;
  for (const StaleEntry& e : check.stale) stale += "\n  " + e.name + " (\"" + e.reason + "\")";
  EXPECT_TRUE(stale.empty()) << "entered as living for the process, but no writable symbol of the libraries:"
                             << stale;
  std::string silent;
  for (const tessel::StateEntry* e = tessel::state_entries_begin(); e != tessel::state_entries_end(); ++e) {
    if (!e->resets() && e->lifetime[0] == '\0') silent += " " + std::string(e->name);
  }
  EXPECT_TRUE(silent.empty()) << "entered as living for the process without a reason:" << silent;
}

}  // namespace
