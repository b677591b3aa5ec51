// Path helpers of this OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel::platform {

// Absolute paths begin with '/'.
bool is_absolute_path(const std::string& path);

// The running process's executable file, read into a buffer of `capacity`
// bytes; empty when that fails or the name fills the whole buffer.
std::string executable_file(size_t capacity);
// The folder of the executable file (links resolved, whatever argv[0] was), without a trailing
// separator; empty when unknown.
std::string executable_folder();

// What a path names, looked at without opening it (links followed).
struct PathFacts {
  enum Kind { missing, unreadable, regular, other };
  Kind kind = missing;  // unreadable: it cannot be looked at (it may exist)
  uint64_t size = 0;    // bytes of a regular file
  // Two paths that name one file have equal pairs.
  uint64_t device = 0;
  uint64_t inode = 0;
};
PathFacts path_facts(const std::string& path);
// True when both paths name one existing file.
bool same_file(const std::string& a, const std::string& b);
// Creates one folder with the permission bits `mode` (less the process's mask); false when it
// cannot (it exists, its parent is missing, ...).
bool make_folder(const std::string& path, unsigned mode);

// The id of this process, as the system shows it (unique among running processes).
long process_id();

}  // namespace tessel::platform
