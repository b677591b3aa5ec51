#!/usr/bin/env bash
# Installs, builds and runs the demo cartridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/tools/rom_info build/default/fixtures/demo.gba
