// One-shot digests of byte buffers (SHA-1, SHA-256) and their hexadecimal text, under the
// platform's names; the implementation is base's, which the machine layer shares.
#pragma once

#include "base/digest.h"

namespace tessel::platform {

using base::digest_bytes;
using base::digest_length;
using base::DigestAlgorithm;
using base::hex_text;

}  // namespace tessel::platform
