// The writable data symbols of our archives and of this program, read with nm, for the checks
// that the session reset covers every one of them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace tessel::test
