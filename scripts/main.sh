#!/usr/bin/env bash
# Installs, builds and runs the demo cartridge on the test BIOS through its generated code for
# two seconds of guest time, then writes the last frame to build/default/demo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
fix=build/default/fixtures
bios_sha1=$(sha1sum "$fix/test_bios.bin" | cut -d' ' -f1)
rom_sha1=$(sha1sum "$fix/demo.gba" | cut -d' ' -f1)
build/default/tools/tessel_run_demo --no-window --frames 120 \
  --bios "$fix/test_bios.bin" --bios-sha1 "$bios_sha1" \
  --rom "$fix/demo.gba" --rom-sha1 "$rom_sha1" \
  --dump-png build/default/demo.png
echo "frame picture: build/default/demo.png"
