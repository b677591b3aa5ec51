// A small shared library for the loader's checks: two exports, one import from the C library.
#include <cstddef>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int tessel_sample_alpha() { return 7; }
extern "C" __attribute__((visibility("default"))) size_t tessel_sample_beta(const char* text) {
  return std::strlen(text);
}
