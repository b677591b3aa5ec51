// The writable data symbols of our archives and of this program, read with nm, for the checks
// that the session reset covers every one of them, and what the state registry says of each.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine/state_registry.h"
#include "runtime/runtime_abi.h"

namespace tessel::test {

struct Symbol {
  std::string member;  // the archive member, or empty for the program
  std::string name;    // demangled
  std::string type;    // OBJECT or TLS
  std::string section;
  uint64_t value = 0;
  uint64_t size = 0;
};

inline std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// `nm -A -C --defined-only --format=sysv`: "file:member:name|value|class|type|size|line|section".
inline std::vector<Symbol> read_symbols(const std::string& file) {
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

inline bool writable(const Symbol& s) {
  if (s.type != "OBJECT" && s.type != "TLS") return false;
  // AddressSanitizer's one-definition markers, one beside each global it instruments.
  if (s.name.rfind("__odr_asan", 0) == 0) return false;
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
inline std::string normalise(std::string n) {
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

// The archives named by TESSEL_STATE_ARCHIVES ("library=path,..."), by library.
inline std::map<std::string, std::string> state_archives() {
  std::map<std::string, std::string> out;
  std::stringstream list(TESSEL_STATE_ARCHIVES);
  for (std::string item; std::getline(list, item, ',');) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// This program's path.
inline std::string program_path() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// What the state registry of this program says of one writable symbol of an archive.
enum class Lifetime { unentered, reset, process, both, absent };

struct Classified {
  std::string library;
  Symbol symbol;          // as the archive names it
  std::string variable;   // the variable a guard variable guards, else the symbol itself
  Lifetime lifetime = Lifetime::unentered;
  uintptr_t address = 0;  // in this program, for data that is not thread-local
  size_t size = 0;
};

// An entry that lives for the process and that no writable symbol of the archives matches.
struct StaleEntry {
  std::string name;
  std::string reason;
};

struct RegistryCheck {
  std::vector<Classified> symbols;
  std::vector<StaleEntry> stale;
};

// Every writable data symbol of the archives, matched against this program's symbols (by name)
// and the registry's entries: data by address, thread-local state by the name it was entered
// under (the last part of the symbol), state of sources kept elsewhere by its whole symbol.
// This program must link the archives' objects.
inline RegistryCheck check_registry(const std::map<std::string, std::string>& archives) {
  RegistryCheck out;
  const std::vector<Symbol> program = read_symbols(program_path());
  std::multimap<std::string, const Symbol*> by_name;
  uint64_t cpu_value = 0;
  for (const Symbol& s : program) {
    by_name.emplace(s.name, &s);
    if (s.name == "g_cpu") cpu_value = s.value;
  }
  if (cpu_value == 0) return out;
  const uintptr_t base = reinterpret_cast<uintptr_t>(&g_cpu) - cpu_value;

  struct Range {
    uintptr_t begin, end;
    const tessel::StateEntry* entry;
    bool matched;
  };
  std::vector<Range> reset, process;
  std::set<std::string> reset_threads;
  // Thread-local state by the name it was entered under; foreign state by its symbol.
  std::map<std::string, std::pair<const tessel::StateEntry*, bool>> process_threads, process_named;
  for (const tessel::StateEntry* e = tessel::state_entries_begin(); e != tessel::state_entries_end(); ++e) {
    const auto b = reinterpret_cast<uintptr_t>(e->data);
    if (e->data == nullptr && e->size == 0) {
      process_named[e->name] = {e, false};
    } else if (e->data == nullptr) {
      if (e->resets()) {
        reset_threads.insert(e->name);
      } else {
        process_threads[e->name] = {e, false};
      }
    } else {
      (e->resets() ? reset : process).push_back({b, b + e->size, e, false});
    }
  }
  const auto covered = [](std::vector<Range>& ranges, uintptr_t a) {
    bool any = false;
    for (Range& r : ranges) {
      if (a >= r.begin && a < r.end) r.matched = any = true;
    }
    return any;
  };

  for (const auto& [library, path] : archives) {
    for (const Symbol& s : read_symbols(path)) {
      if (!writable(s) || s.name.rfind("tessel_state_entry_", 0) == 0) continue;
      Classified c;
      c.library = library;
      c.symbol = s;
      c.variable = s.name;
      const std::string guard = "guard variable for ";
      if (c.variable.rfind(guard, 0) == 0) c.variable = c.variable.substr(guard.size());
      const std::string listed = normalise(c.variable);
      const std::string last = listed.substr(listed.rfind(':') + 1);
      bool found = false, resets = false, lives = false, unentered = false;
      if (const auto n = process_named.find(listed); n != process_named.end()) {
        n->second.second = true;
        out.symbols.push_back(c);
        out.symbols.back().lifetime = Lifetime::process;
        continue;
      }
      for (auto [it, end] = by_name.equal_range(c.variable); it != end; ++it) {
        const Symbol& p = *it->second;
        if (!writable(p) || p.type != s.type) continue;
        found = true;
        bool r = false, l = false;
        if (p.type == "TLS") {
          r = reset_threads.count(last) != 0;
          const auto t = process_threads.find(last);
          if (t != process_threads.end()) l = t->second.second = true;
        } else {
          c.address = base + p.value;
          c.size = static_cast<size_t>(p.size);
          r = covered(reset, c.address);
          l = covered(process, c.address);
        }
        resets = resets || r;
        lives = lives || l;
        unentered = unentered || (!r && !l);
      }
      c.lifetime = !found                 ? Lifetime::absent
                   : resets && lives      ? Lifetime::both
                   : unentered            ? Lifetime::unentered
                   : resets               ? Lifetime::reset
                                          : Lifetime::process;
      out.symbols.push_back(c);
    }
  }
  for (const Range& r : process) {
    if (!r.matched) out.stale.push_back({r.entry->name, r.entry->lifetime});
  }
  for (const auto* entries : {&process_threads, &process_named}) {
    for (const auto& [name, t] : *entries) {
      if (!t.second) out.stale.push_back({name, t.first->lifetime});
    }
  }
  return out;
}

// The source of a member of one of our archives: src/<the library's folder>/<file>.
inline std::string source_of(const std::string& library, const std::string& member) {
  static const std::map<std::string, std::string> folders = {
      {"codegen", "armv4t/codegen"}, {"finder", "selfheal/finder"}, {"joincode", "product/joincode"}};
  const auto f = folders.find(library);
  std::string file = member;
  if (file.size() > 2 && file.substr(file.size() - 2) == ".o") file.resize(file.size() - 2);
  return "src/" + (f == folders.end() ? library : f->second) + "/" + file;
}

// What to write beside a definition the registry does not know.
inline std::string advice(const Classified& c) {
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

struct RegistryReport {
  std::string unentered;  // each with its library, source and the line to add
  std::string both;
  std::string stale;
};

// The faults of a check, one line (and the advice) per variable; a guard variable is named with
// the variable it guards.
inline RegistryReport report(const RegistryCheck& check) {
  RegistryReport out;
  std::set<std::string> named;
  for (const Classified& c : check.symbols) {
    const std::string line = "\n  " + c.library + " " + source_of(c.library, c.symbol.member) + ": " + c.variable;
    if (!named.insert(line).second) continue;
    if (c.lifetime == Lifetime::unentered || c.lifetime == Lifetime::absent) {
      out.unentered += line + (c.lifetime == Lifetime::absent ? " (not in this program)" : "") + advice(c);
    } else if (c.lifetime == Lifetime::both) {
      out.both += line;
    }
  }
  for (const StaleEntry& e : check.stale) out.stale += "\n  " + e.name + " (\"" + e.reason + "\")";
  return out;
}

}  // namespace tessel::test
