// A shared library with its own copy of the self-heal code, for the
// module-folder test.
#include <string>

#include "selfheal/miss_log.h"

extern "C" __attribute__((visibility("default"))) const char* selfheal_module_folder_text() {
  static const std::string folder = tessel::self_heal_module_folder();
  return folder.c_str();
}
