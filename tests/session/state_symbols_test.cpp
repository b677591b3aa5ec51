// Every writable data symbol of the runtime, self-heal, machine and host libraries is either
// reset by the session reset (an entry of the state registry covers its bytes) or listed by it
// as living for the whole process. nm reads the archives for the symbols and this program
// for their addresses; the program links every object of those archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine/state_registry.h"
#include "runtime/runtime_abi.h"
#include "runtime/session_begin.h"

namespace {

struct Symbol {
  std::string member;  // the archive member, or empty for the program
  std::string name;    // demangled
  std::string type;    // OBJECT or TLS
  std::string section;
  uint64_t value = 0;
  uint64_t size = 0;
};

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// `nm -A -C --defined-only --format=sysv`: "file:member:name|value|class|type|size|line|section".
std::vector<Symbol> read_symbols(const std::string& file) {
  std::vector<Symbol> out;
  const std::string command = std::string(TESSEL_NM) + " -A -C --defined-only --format=sysv '" + file + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    std::vector<std::string> fields;
    size_t end = line.size();
    for (int i = 0; i < 6; ++i) {
      const size_t bar = line.rfind('|', end - 1);
      if (bar == std::string::npos || end == 0) break;
      fields.insert(fields.begin(), line.substr(bar + 1, end - bar - 1));
      end = bar;
    }
    std::string head = line.substr(0, end);
    line.clear();
    if (fields.size() != 6) continue;
    Symbol s;
    // The head is "file:member:name" for an archive, "file:name" for a program.
    const size_t first = head.find(':');
    if (first == std::string::npos) continue;
    head = head.substr(first + 1);
    if (file.size() > 2 && file.substr(file.size() - 2) == ".a") {
      const size_t second = head.find(':');
      if (second == std::string::npos) continue;
      s.member = head.substr(0, second);
      head = head.substr(second + 1);
    }
    s.name = trim(head);
    s.value = std::strtoull(trim(fields[0]).c_str(), nullptr, 16);
    s.type = trim(fields[2]);
    s.size = std::strtoull(trim(fields[3]).c_str(), nullptr, 16);
    s.section = trim(fields[5]);
    out.push_back(s);
  }
  pclose(p);
  return out;
}

bool writable(const Symbol& s) {
  if (s.type != "OBJECT" && s.type != "TLS") return false;
  const std::string& n = s.section;
  if (n.rfind(".data.rel.ro", 0) == 0 || n.find("DW.ref") != std::string::npos) return false;
  for (const char* w : {".bss", ".data", ".tbss", ".tdata"}) {
    const std::string p = w;
    if (n == p || n.rfind(p + ".", 0) == 0) return true;
  }
  return false;
}

// The name as the process list writes it: no "(anonymous namespace)::", no ABI tags, no
// parameter lists (empty parentheses stay), no "const" of a member function.
std::string normalise(std::string n) {
  for (const char* drop : {"(anonymous namespace)::", "[abi:cxx11]"}) {
    for (size_t at; (at = n.find(drop)) != std::string::npos;) n.erase(at, std::strlen(drop));
  }
  std::string out;
  int depth = 0;
  for (char c : n) {
    if (c == '(') {
      if (depth++ == 0) out += '(';
      continue;
    }
    if (c == ')') {
      if (--depth == 0) out += ')';
      continue;
    }
    if (depth == 0) out += c;
  }
  for (size_t at; (at = out.find(") const::")) != std::string::npos;) out.erase(at + 1, 6);
  return out;
}

std::map<std::string, std::string> archives() {
  std::map<std::string, std::string> out;
  std::stringstream list(TESSEL_STATE_ARCHIVES);
  for (std::string item; std::getline(list, item, ',');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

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
  const std::map<std::string, std::string> libs = archives();
  ASSERT_FALSE(libs.empty());
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::vector<Symbol> program = read_symbols(std::string(self, static_cast<size_t>(n)));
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
