#!/usr/bin/env python3
"""Holds random loopback ports, as other programs on a busy machine do, for running the test
suite beside it.

Binds --tcp random TCP ports and --udp random UDP ports on 127.0.0.1 (any port from 1024 up),
answers every connection and every datagram with junk that looks like a debug server's reply,
and keeps taking ports of the kernel's choosing (--churn a second, each held for a few seconds).
It ends by itself after --seconds, or on SIGTERM / SIGINT. Everything stays on 127.0.0.1.

    scripts/port_load.py --seconds 3600 &
    ctest --preset default -j 8
"""
import argparse
import random
import resource
import selectors
import signal
import socket
import sys
import time

JUNK = b'{"ok":true,"who":"someone_else","run":"paused","parked":true}\n'


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tcp", type=int, default=3000, help="random TCP ports held (default 3000)")
    ap.add_argument("--udp", type=int, default=3000, help="random UDP ports held (default 3000)")
    ap.add_argument("--churn", type=int, default=200,
                    help="ports of the kernel's choosing taken a second, TCP and UDP (default 200)")
    ap.add_argument("--hold", type=float, default=5.0, help="seconds each of those is held (default 5)")
    ap.add_argument("--seconds", type=float, default=3600.0, help="ends after this long (default 3600)")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()

    churn_held = int(args.churn * args.hold) * 2
    want = args.tcp + args.udp + churn_held + 512
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    rng = random.Random(args.seed)
    sel = selectors.DefaultSelector()
    held_tcp, held_udp = {}, {}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    def take(kind, port):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
            if kind == socket.SOCK_STREAM:
                s.listen(64)
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, kind)
        return s

    def drop(s):
        sel.unregister(s)
        s.close()

    # Random ports, the ephemeral range included.
    for kind, count, held in ((socket.SOCK_STREAM, args.tcp, held_tcp), (socket.SOCK_DGRAM, args.udp, held_udp)):
        tries = 0
        while len(held) < count and tries < count * 20:
            tries += 1
            port = rng.randint(1024, 65535)
            if port in held:
                continue
            s = take(kind, port)
            if s is not None:
                held[port] = s
    print(f"port_load: holding tcp={len(held_tcp)} udp={len(held_udp)}", flush=True)

    churn = []  # (release time, socket), oldest first
    end = time.monotonic() + args.seconds
    next_churn = time.monotonic()
    connections = {}  # accepted socket -> close deadline
    answered = 0
    while not stop and time.monotonic() < end:
        now = time.monotonic()
        if now >= next_churn:
            next_churn = now + 0.1
            for _ in range(max(1, args.churn // 10)):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    s = take(kind, 0)
                    if s is not None:
                        churn.append((now + args.hold, s))
            while churn and churn[0][0] <= now:
                drop(churn.pop(0)[1])
        for conn, deadline in list(connections.items()):
            if deadline <= now:
                del connections[conn]
                drop(conn)
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                if key.data == socket.SOCK_STREAM:
                    conn, _ = s.accept()
                    conn.setblocking(False)
                    try:
                        conn.send(JUNK)
                    except OSError:
                        pass
                    sel.register(conn, selectors.EVENT_READ, "conn")
                    connections[conn] = now + 2.0
                    answered += 1
                elif key.data == socket.SOCK_DGRAM:
                    data, peer = s.recvfrom(65536)
                    if peer[0].startswith("127."):
                        s.sendto(JUNK[: max(1, min(len(JUNK), len(data)))], peer)
                    answered += 1
                else:
                    data = s.recv(4096)
                    if data:
                        s.send(JUNK)
                    else:
                        del connections[s]
                        drop(s)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                if key.data == "conn" and s in connections:
                    del connections[s]
                    drop(s)
    print(f"port_load: stopped after answering {answered}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
