#!/usr/bin/env bash
# Installs, builds (optimised and sanitizer builds) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
cmake --preset default >/dev/null
cmake --preset asan >/dev/null
cmake --build --preset default -j "$jobs"
cmake --build --preset asan -j "$jobs"
status=0
ctest --preset default -j "$jobs" || status=1
ctest --preset asan -j "$jobs" || status=1
exit $status
