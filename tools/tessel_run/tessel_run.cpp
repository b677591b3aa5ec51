// tessel_run: the session host with no product around it. The game's identity
// comes from the command line or game.toml; links no generated units, so
// guest code runs through the interpreter bridge or the forced interpreter.
#include <cstdio>
#include <exception>

#include "session/run_game.h"

int main(int argc, char** argv) {
  try {
    const tessel::RunOptions options;
    return tessel::run_game(argc, argv, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
