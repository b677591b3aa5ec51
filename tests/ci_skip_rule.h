// Which skips CI refuses: those over something the build itself should have
// produced (fixtures, test hosts, generated units). Their messages say so with
// one of the phrases below; skips for the optional public ROMs and for what the
// machine lacks (a display, an audio device, running as root) say otherwise.
#pragma once

#include <string>

namespace tessel::test {

inline bool names_a_build_product(const std::string& message) {
  static const char* const kPhrases[] = {"not built", "not linked", "linked yet", "no generated",
                                         "no fixture images", "toolchain missing"};
  for (const char* p : kPhrases)
    if (message.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace tessel::test
