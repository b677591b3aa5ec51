#!/usr/bin/env bash
# Lock-step fuzzing past the fixed seed CI runs: for each seed, writes a cartridge of random ARM
# and Thumb programs (tools/lockstep_fuzz), generates and compiles its units in a build tree of
# its own and runs the lock-step test of generated code against the interpreter; with --plain
# the plain units (the form the products run) against the interpreter instead, with --both both.
#
#   scripts/fuzz_lockstep.sh [--seed FIRST] [--seeds COUNT] [--first PROGRAM] [--programs PER_SEED]
#                            [--plain | --both] [--build DIR] [--jobs N]
#
# Defaults: seeds 1000-1004, programs 0-999 of each, lock-step form, build/fuzz, 8 jobs. Exits 1
# when any seed shows a difference; the test's message names the program and how to rebuild it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=1000
seeds=5
first=0
programs=1000
tests=(test_codegen_fuzz_lockstep)
build="$root/build/fuzz"
jobs=8
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) seed=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --programs) programs=$2; shift 2 ;;
    --plain) tests=(test_codegen_fuzz_plain); shift ;;
    --both) tests=(test_codegen_fuzz_lockstep test_codegen_fuzz_plain); shift ;;
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "fuzz_lockstep: unknown option $1" >&2; exit 2 ;;
  esac
done
for v in "$seed" "$seeds" "$first" "$programs" "$jobs"; do
  [[ "$v" =~ ^[0-9]+$ ]] || { echo "fuzz_lockstep: numbers expected, got '$v'" >&2; exit 2; }
done
launcher=()
if command -v ccache > /dev/null; then
  [ -f /etc/profile.d/ccache_env.sh ] && . /etc/profile.d/ccache_env.sh
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
mkdir -p "$build"
failed=0
total=0
for ((s = seed; s < seed + seeds; ++s)); do
  log="$build/fuzz-seed-$s.log"
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
      -DTESSEL_LOCKSTEP_FUZZ_SEED="$s" -DTESSEL_LOCKSTEP_FUZZ_FIRST="$first" -DTESSEL_LOCKSTEP_FUZZ_PROGRAMS="$programs" \
      -DTESSEL_PLAIN_FUZZ_PROGRAMS="$programs" > "$log" 2>&1 ||
     ! cmake --build "$build" --target "${tests[@]}" -j "$jobs" >> "$log" 2>&1; then
    echo "seed $s: build failed (log $log)"
    failed=1
    continue
  fi
  for t in "${tests[@]}"; do
    form=${t#test_codegen_fuzz_}
    if "$build/$t" >> "$log" 2>&1; then
      total=$((total + programs))
      echo "seed $s ($form): $programs programs, no difference"
    else
      echo "seed $s ($form): DIFFERENCE (log $log)"
      grep -E "event [0-9]+ in|program [0-9]+ of seed|interpreter stopped|did not reach|stop [0-9]+ of" "$log" | head -8 || true
      failed=1
    fi
  done
done
echo "fuzz_lockstep: $total program runs without a difference"
exit $failed
