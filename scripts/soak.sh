#!/usr/bin/env bash
# The soak: seeded random player actions on the fixture builds of the launcher, the game host
# and the combat module, on a private X server, in the optimised or the sanitizer build.
#
#   scripts/soak.sh [--preset default|asan] [--seed S] [--seeds M] [--steps N] [--minutes T]
#                   [--jobs J] [--keep] [--actions FILE]
#
# "--seed S --steps N" replays exactly the walk a failure names; "--minutes T" keeps starting
# new seeds until the time is up. Builds what it runs first.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
args=()
while (($#)); do
  case "$1" in
    --preset) preset="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}"
[ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "${SOAK_BUILD_JOBS:-6}" --target soak quorgate_fixture quorhost_fixture \
  quorduel_fixture quor_rendezvous fixtures >/dev/null
if [ "$preset" = asan ]; then
  export LSAN_OPTIONS="suppressions=$PWD/tests/host/lsan.supp:print_suppressions=0"
fi
exec "build/$preset/tools/soak" "${args[@]}"
