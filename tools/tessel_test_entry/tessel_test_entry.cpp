// tessel_test_entry: the session host as a game entry that enables the
// expanded view (up to 320 columns) and higher internal resolution for BG2
// and BG3 on every line. For tests only; the product's entries enable neither.
#include <cstdio>
#include <exception>

#include "session/run_game.h"

namespace {

bool every_affine_line(int bg, int line) { return (bg == 2 || bg == 3) && line >= 0 && line < 160; }

}  // namespace

int main(int argc, char** argv) {
  try {
    tessel::RunOptions options;
    options.max_view_width = 320;
    options.hires_support = every_affine_line;
    return tessel::run_game(argc, argv, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
