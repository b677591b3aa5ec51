// Every writable data symbol of the runtime, self-heal, machine and host libraries is either
// reset by the session reset (an entry of the state registry covers its bytes) or listed by it
// as living for the whole process. nm reads the archives for the symbols and this program
// for their addresses; the program links every object of those archives.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "machine/state_registry.h"
#include "runtime/runtime_abi.h"
#include "runtime/session_begin.h"
#include "session/writable_symbols.h"

namespace {

using namespace tessel::test;

struct Range {
  uintptr_t begin, end;
};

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
  const std::vector<Symbol> program = read_symbols(program_path());
  ASSERT_FALSE(program.empty()) << "nm cannot read this program";

  std::multimap<std::string, const Symbol*> by_name;
  uint64_t cpu_value = 0;
  for (const Symbol& s : program) {
    by_name.emplace(s.name, &s);
    if (s.name == "g_cpu") cpu_value = s.value;
  }
  ASSERT_NE(cpu_value, 0u);
  const uintptr_t base = reinterpret_cast<uintptr_t>(&g_cpu) - cpu_value;

  std::vector<Range> ranges;
  std::set<std::string> thread_entries;
  for (const tessel::StateEntry* e = tessel::state_entries_begin(); e != tessel::state_entries_end(); ++e) {
    if (e->data == nullptr) {
      thread_entries.insert(e->name);
    } else {
      ranges.push_back({reinterpret_cast<uintptr_t>(e->data), reinterpret_cast<uintptr_t>(e->data) + e->size});
    }
  }
  const auto covered = [&](uintptr_t a) {
    for (const Range& r : ranges)
      if (a >= r.begin && a < r.end) return true;
    return false;
  };

  std::set<std::pair<std::string, std::string>> process;
  for (const tessel::ProcessLifetimeState& p : tessel::process_lifetime_state()) process.insert({p.library, p.symbol});
  std::set<std::pair<std::string, std::string>> process_seen;

  std::string missing;
  size_t checked = 0;
  for (const auto& [library, path] : libs) {
    const std::vector<Symbol> symbols = read_symbols(path);
    EXPECT_FALSE(symbols.empty()) << "nm cannot read " << path;
    for (const Symbol& s : symbols) {
      if (!writable(s) || s.name.rfind("tessel_state_entry_", 0) == 0) continue;
      std::string name = s.name;
      const std::string guard = "guard variable for ";
      if (name.rfind(guard, 0) == 0) name = name.substr(guard.size());
      const std::string listed = normalise(name);
      ++checked;
      if (process.count({library, listed}) != 0) {
        process_seen.insert({library, listed});
        continue;
      }
      bool found = false;
      bool ok = true;
      for (auto [it, end] = by_name.equal_range(name); it != end; ++it) {
        const Symbol& p = *it->second;
        if (!writable(p) || p.type != s.type) continue;
        found = true;
        if (p.type == "TLS") {
          ok = ok && thread_entries.count(listed.substr(listed.rfind(':') + 1)) != 0;
        } else {
          ok = ok && covered(base + p.value);
        }
      }
      if (!found || !ok) {
        missing += "\n  " + library + " " + s.member + ": " + s.name + (found ? "" : " (not in this program)");
      }
    }
  }
  EXPECT_GT(checked, 100u);
  EXPECT_TRUE(missing.empty()) << "neither reset by the session nor listed as living for the process:" << missing;
  std::string stale;
  for (const auto& p : process)
    if (process_seen.count(p) == 0) stale += "\n  " + p.first + " " + p.second;
  EXPECT_TRUE(stale.empty()) << "listed as living for the process, but no such symbol:" << stale;
}

}  // namespace
