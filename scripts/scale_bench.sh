#!/usr/bin/env bash
# Scale benchmark of the generator: synthetic game-sized cartridges through tessel_gen and the
# C compiler with the build's own flags for generated units.
#
#   scripts/scale_bench.sh [BUILD_DIR]
#
# Environment: ROUTINES (default "1500 6000 12000"), JOBS (parallel compiles, default 4),
# SAMPLE (units compiled per cartridge, default all; the CPU total is then extrapolated),
# UNITS (passed to tessel_gen as --units when set), WORK (scratch folder).
# Needs synth_cart and tessel_gen built in BUILD_DIR, and its compile_commands.json.
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
routines=${ROUTINES:-"1500 6000 12000"}
jobs=${JOBS:-4}
work=${WORK:-$(mktemp -d /tmp/scale_bench.XXXXXX)}
for tool in synth_cart tessel_gen; do
  [[ -x "$build/tools/$tool" ]] || { echo "scale_bench: $build/tools/$tool is not built" >&2; exit 1; }
done
# The compile command of one generated cartridge unit of the build, as a template.
template=$(python3 - "$build/compile_commands.json" <<'PY'
import json, sys
for e in json.load(open(sys.argv[1])):
    if "/generated/" in e["file"] and "cart_unit_" in e["file"] and "_ls/" not in e["file"]:
        print(e["command"]); break
PY
)
[[ -n "$template" ]] || { echo "scale_bench: no generated unit in compile_commands.json" >&2; exit 1; }
flags=$(python3 - "$template" <<'PY'
import shlex, sys
args = shlex.split(sys.argv[1])
out, skip = [], False
for a in args[1:]:
    if skip: skip = False; continue
    if a in ("-o", "-c"): skip = True; continue
    if a.startswith("-I") and "/generated/" in a: continue
    out.append(a)
print(args[0] + "\t" + " ".join(shlex.quote(a) for a in out))
PY
)
cc=${flags%%$'\t'*}
ccflags=${flags#*$'\t'}
echo "compiler: $cc $ccflags"
# "KEY: value" of /usr/bin/time -v output.
field() { grep -F "$1" "$2" | sed 's/.*: //'; }
secs() { awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }' <<<"$1"; }

printf '%-8s %8s %8s %8s %6s %9s %9s %7s %9s %9s %9s %9s %9s\n' routines gen_s gen_MB functions units slots C_MB B/slot cpu_s/unit max_cpu_s peak_MB cpu_total wall_s
for n in $routines; do
  dir="$work/r$n"
  rm -rf "$dir"
  mkdir -p "$dir/out" "$dir/obj"
  "$build/tools/synth_cart" --routines "$n" --out "$dir/cart.gba" >/dev/null
  unit_args=()
  [[ -n "${UNITS:-}" ]] && unit_args=(--units "$UNITS")
  /usr/bin/time -v -o "$dir/gen.time" "$build/tools/tessel_gen" --kind cart --image "$dir/cart.gba" --out "$dir/out" \
    "${unit_args[@]}" >"$dir/gen.log"
  gen_s=$(secs "$(field 'Elapsed (wall clock)' "$dir/gen.time")")
  gen_mb=$(( $(field 'Maximum resident' "$dir/gen.time") / 1024 ))
  functions=$(grep -o 'functions=[0-9]*' "$dir/gen.log" | cut -d= -f2)
  units=$(ls "$dir"/out/cart_unit_*.c | wc -l)
  slots=$(grep -c '^    {0x' "$dir/out/cart_tables.c" || true)
  cbytes=$(cat "$dir"/out/cart_unit_*.c | wc -c)
  # Compile the units (all, or the SAMPLE largest), JOBS at a time.
  list=$(ls -S "$dir"/out/cart_unit_*.c)
  [[ -n "${SAMPLE:-}" ]] && list=$(head -n "$SAMPLE" <<<"$list")
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  xargs -P "$jobs" -I{} sh -c 'f="$1"; b=$(basename "$f" .c); /usr/bin/time -v -o "$2/obj/$b.time" '"$cc $ccflags"' -I"$2/out" -c "$f" -o "$2/obj/$b.o"' _ {} "$dir" <<<"$list"
  wall=$(echo "$(date +%s.%N) - $start" | bc)
  cpu_total=0; cpu_max=0; peak=0; compiled=0
  for t in "$dir"/obj/*.time; do
    c=$(echo "$(field 'User time' "$t") + $(field 'System time' "$t")" | bc)
    m=$(( $(field 'Maximum resident' "$t") / 1024 ))
    cpu_total=$(echo "$cpu_total + $c" | bc)
    (( $(echo "$c > $cpu_max" | bc) )) && cpu_max=$c
    (( m > peak )) && peak=$m
    compiled=$((compiled + 1))
  done
  per_unit=$(echo "scale=1; $cpu_total / $compiled" | bc)
  total=$cpu_total
  [[ $compiled -lt $units ]] && total="~$(echo "scale=0; $cpu_total * $units / $compiled" | bc)"
  printf '%-8s %8s %8s %8s %6s %9s %9s %7s %9s %9s %9s %9s %9s\n' "$n" "$gen_s" "$gen_mb" "$functions" "$units" \
    "$slots" "$(echo "scale=1; $cbytes / 1048576" | bc)" "$((cbytes / (slots > 0 ? slots : 1)))" "$per_unit" \
    "$cpu_max" "$peak" "$total" "$(printf '%.0f' "$wall")"
done
echo "(cpu_s/unit over the $([[ -n "${SAMPLE:-}" ]] && echo "$SAMPLE largest" || echo all) units compiled; '~' totals are extrapolated; work folder $work)"
