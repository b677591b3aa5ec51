#!/usr/bin/env bash
# Installs, builds and runs the game host quorhost on the fixture cartridges: the us_menu
# stand-in for the US cartridge on the test BIOS through its generated code, with the
# Japanese fixture data. A scripted run goes from the title through the main menu into the
# Japanese training select and writes the last frame to build/default/quorhost.png.
# With --window the game opens in a window instead (on the main menu, Down picks training,
# twice online, three times nothing; A enters).
set -euo pipefail
cd "$(dirname "$0")/.."
window=0
for a in "$@"; do
  case "$a" in
    --window) window=1 ;;
    *) echo "usage: scripts/main.sh [--window]" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

build=build/default
fix=$build/fixtures
# A game folder: the fixture builds of quorhost and of the combat module, which accept the
# fixture cartridges (the module builds the selection-art pack at the first start).
jp=$fix/jp_fixture.gba
module=$build/quorduel_fixture/libquorduel.so
if [ ! -f "$module" ] || [ ! -f "$jp" ]; then
  # Without the fixture module: the game host tests' stand-in module and the JP data image.
  jp=$fix/jp_data.gba
  module=$build/quorhost_fixture/module/libquorduel.so
fi
game=$build/game
rm -rf "$game/assets"  # built again from the fixture data at the first start
mkdir -p "$game"
cp -f "$build/quorhost_fixture/quorhost" "$game/quorhost"
cp -f "$module" "$game/libquorduel.so"

bios_sha1=$(sha1sum "$fix/test_bios.bin" | cut -d' ' -f1)
args=(--bios "$fix/test_bios.bin" --bios-sha1 "$bios_sha1" --rom "$fix/us_menu.gba"
      --jp-rom "$jp" --save "$game/game-us.sav")
if [ "$window" = 1 ]; then
  exec "$game/quorhost" "${args[@]}" --window
fi
# Start, Start, Down, A: title, main menu, training, the Japanese select.
trace=$game/menu-to-training.trace
cat > "$trace" <<'TRACE'
# tessel-keyinput-v1
# frame,keyinput_active_low
20,0x03F7
24,0x03FF
40,0x03F7
44,0x03FF
60,0x037F
64,0x03FF
80,0x03FE
84,0x03FF
TRACE
TESSEL_INPUT_REPLAY="$trace" "$game/quorhost" "${args[@]}" --no-window --frames 150 \
  --dump-png "$build/quorhost.png"
echo "frame picture: $build/quorhost.png"
