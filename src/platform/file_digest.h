// Digests of files, through OpenSSL's EVP interface.
#pragma once

#include <string>

namespace tessel::platform {

// Lower-case hex SHA-256 of the file's bytes; false when it cannot be read.
bool sha256_file_hex(const std::string& path, std::string* hex);

}  // namespace tessel::platform
