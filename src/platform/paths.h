// Path helpers of this OS.
#pragma once

#include <cstddef>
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

// The id of this process, as the system shows it (unique among running processes).
long process_id();

}  // namespace tessel::platform
