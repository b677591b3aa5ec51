#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (fuzz/CMakeLists.txt) for a
# bounded time: TESSEL_FUZZ_SECONDS per target, 20 by default. Fails on any
# crash, broken rule, sanitizer report, leak or time-out. Each input that
# failed is copied to tests/fuzz/<target>/, where the ordinary test suite runs
# it (CTest label fuzz); commit it with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${TESSEL_FUZZ_SECONDS:-20}
jobs=${TESSEL_FUZZ_JOBS:-$(nproc)}
build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
# Absolute, since a target may change its working folder.
out=$PWD/$build/fuzz
status=0
while read -r name; do
  [ -n "$name" ] || continue
  work=$out/work/$name
  artifacts=$out/artifacts/$name
  log=$out/$name.log
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  if "$out/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -detect_leaks=1 \
      -close_fd_mask=1 -artifact_prefix="$artifacts/" "$work" "$out/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: clean, $(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -1)s"
  else
    status=1
    echo "fuzz $name: FAILED (log $log)"
    grep -E 'fuzz rule broken|ERROR|SUMMARY' "$log" | head -5 | sed 's/^/  /'
    for f in "$artifacts"/*; do
      [ -f "$f" ] || continue
      mkdir -p "tests/fuzz/$name"
      cp "$f" "tests/fuzz/$name/"
      echo "  kept tests/fuzz/$name/$(basename "$f")"
    done
  fi
done <"$out/targets.txt"
exit $status
