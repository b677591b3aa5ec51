// Digests of files, through OpenSSL's EVP interface, read in 64 KiB blocks.
#pragma once

#include <string>

#include "platform/digest.h"

namespace tessel::platform {

class OpenFile;

// Lower-case hex digest of the file's bytes. On failure *error holds "Cannot read this file",
// "The file could not be read completely" or "File verification failed".
bool file_digest_hex(const std::string& path, DigestAlgorithm algorithm, std::string* hex, std::string* error = nullptr);

// Lower-case hex digest of an open file's bytes: all of them, read through its descriptor.
bool file_digest_hex(const OpenFile& file, DigestAlgorithm algorithm, std::string* hex);

// Lower-case hex SHA-256 of the file's bytes; false when it cannot be read.
bool sha256_file_hex(const std::string& path, std::string* hex);

}  // namespace tessel::platform
