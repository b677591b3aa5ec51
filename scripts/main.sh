#!/usr/bin/env bash
# Installs, builds and runs the game host quorhost on the fixture cartridges: the us_menu
# stand-in for the US cartridge on the test BIOS through its generated code, with the fixture
# Japanese cartridge and the fixture combat module. A scripted run goes from the title through
# the main menu into the Japanese local-versus select (player 1 moves, player 2 confirms) and
# writes the select's picture, overlay composed, to build/default/quorhost.png.
# With --window the game opens in a window instead (on the main menu, Down picks training,
# twice online; A enters).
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

# Absolute paths: the game host remembers the images it was given (bios.cfg, rom.cfg beside it),
# and a start from the game folder must find them again.
build=$PWD/build/default
fix=$build/fixtures
# The game folder the build lays out: the fixture builds of the launcher, quorhost and the combat
# module, which accept the fixture images, with game.toml and the licence notices (the module
# builds the selection-art pack at the first start).
game=$build/game
jp=$fix/jp_fixture.gba
for f in "$game/quorhost" "$game/libquorduel.so" "$jp"; do
  [ -f "$f" ] || { echo "scripts/main.sh: the build made no $f" >&2; exit 1; }
done
rm -rf "$game/assets"  # built again from the fixture data at the first start

bios_sha1=$(sha1sum "$fix/test_bios.bin" | cut -d' ' -f1)
args=(--bios "$fix/test_bios.bin" --bios-sha1 "$bios_sha1" --rom "$fix/us_menu.gba"
      --jp-rom "$jp" --save "$game/game-us.sav")
if [ "$window" = 1 ]; then
  exec "$game/quorhost" "${args[@]}" --window
fi
# The game driven over its debug server (one frame step at a time), the picture taken with the
# game's own "quor_selector_pixels" command.
exec python3 - "$game/quorhost" "$build/quorhost.png" "${args[@]}" <<'PY'
import json, os, random, socket, struct, subprocess, sys, tempfile, time, zlib

exe, picture, args = sys.argv[1], sys.argv[2], sys.argv[3:]
logs = tempfile.TemporaryDirectory()
out_path, err_path = os.path.join(logs.name, "out"), os.path.join(logs.name, "err")

def text(path):
    with open(path, errors="replace") as f:
        return f.read()

# Another program may hold any port: the game is offered one at random (outside the range the
# kernel hands out) and another when it says it cannot have it, and the script connects only
# once the game says it listens and the port's listener is the game's own.
def random_port():
    low, high = 32768, 60999
    try:
        low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    except (OSError, ValueError):
        pass
    while True:
        port = random.randint(1024, 65535)
        if not low <= port <= high:
            return port

def listeners(port):
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if int(cols[1].rsplit(":", 1)[1], 16) == port and cols[3] == "0A":
                    found.append(cols[9])
    return sorted(found)

def held_by(pid, port):
    mine = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            mine.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    found = listeners(port)
    return found if found and all("socket:[%s]" % i in mine for i in found) else []

game = link = None
for _ in range(40):
    port = random_port()
    with open(out_path, "w") as out, open(err_path, "w") as err:
        game = subprocess.Popen([exe, *args, "--tcp", str(port)], stdout=out, stderr=err)
    taken = ("tcp_debug_server: bind 127.0.0.1:%d failed" % port, "tcp_debug_server: listen failed")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if "listening on 127.0.0.1:%d\n" % port in text(out_path):
            before = held_by(game.pid, port)
            if before:
                link = socket.create_connection(("127.0.0.1", port), timeout=120)
                if held_by(game.pid, port) != before:
                    link.close()
                    link = None
            break
        if any(t in text(err_path) for t in taken):
            break
        if game.poll() is not None:
            sys.stderr.write(text(err_path))
            sys.exit("quorhost ended early (exit code %d)" % game.returncode)
        time.sleep(0.05)
    if link is not None:
        break
    game.kill()
    game.wait()
if link is None:
    sys.stderr.write(text(err_path))
    sys.exit("quorhost did not serve on any port offered")
lines = link.makefile("rw")

def ask(**command):
    lines.write(json.dumps(command) + "\n")
    lines.flush()
    reply = json.loads(lines.readline())
    if not reply.get("ok"):
        sys.exit("quorhost refused %s: %s" % (command, reply))
    return reply

def hold(p1, p2=0, frames=2):
    ask(cmd="quor_input", p1=p1, p2=p2)
    ask(cmd="run_frames", n=frames)

def tap(p1, p2=0):
    hold(p1, p2)
    hold(0, 0)

hold(0, frames=4)
tap(0x008)          # Start: title menu
tap(0x008)          # Start: main menu, local versus highlighted
tap(0x001)          # A: the Japanese select
tap(0x010)          # player 1 moves right
tap(0x010)
tap(0, 0x020)       # player 2 moves left and confirms
tap(0, 0x001)
status = ask(cmd="quor_status")
if '"state":11' not in json.dumps(status, separators=(",", ":")):
    sys.exit("the game is not on the Japanese select: %s" % status)
pixels = ask(cmd="quor_selector_pixels")
width, height, rgb = pixels["w"], pixels["h"], bytes.fromhex(pixels["data"])
ask(cmd="quit")
game.wait(timeout=60)
sys.stdout.write(text(out_path))
sys.stderr.write(text(err_path))

rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(picture, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
              chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
print("select picture: %s (%dx%d)" % (picture, width, height))
PY
