// Build identity for the "BUILD" line of replay segments, and the host
// setting that switches replay capture.
#pragma once

#include <filesystem>
#include <string>

namespace tessel {

// The source revision as 12 lowercase hex digits, "-dirty" appended when the
// tree had uncommitted changes; fixed when the build is configured ("unknown"
// outside a git checkout).
const char* diagnostics_build_id();

// StreamHash64 of the running executable file, computed once.
std::string diagnostics_build_fingerprint();

// The process's executable file; empty when it cannot be named.
std::filesystem::path executable_path();

// "unknown" when the path is empty or the file cannot be read; otherwise the
// StreamHash64 of the whole file as 16 lowercase hex digits.
std::string hash_file_fingerprint(const std::filesystem::path& path);

// [Diagnostics] replay_capture of the INI file: "0" is off, any other value
// (empty too) on; the default when the file or the key is missing.
bool diagnostics_replay_capture_setting(const std::filesystem::path& ini_path, bool default_value);

// Without leading and trailing blanks, tabs and carriage returns.
std::string trim_blanks(const std::string& text);

}  // namespace tessel
