#!/bin/sh
# A real client's wait at zelto-escl while 500 other connections are open,
# idle (connected, nothing sent) or trickling (a header line every 5 s),
# from one address and from 500 (127.0.2.1 ...). Prints the median and the
# worst of 20 GET ScannerCapabilities from 127.0.0.1 and the server's
# resident memory.
#
#   scripts/bench-escl-connections.sh [BUILD_DIR]
set -e
BUILD=${1:-build}
ESCL="$BUILD/tools/zelto-escl/zelto-escl"
[ -x "$ESCL" ] || { echo "bench-escl-connections: $ESCL is not built" >&2; exit 1; }
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
export ZELTO_REGISTRY="$work/absent.reg" TMPDIR="$work"
"$ESCL" --device embedded --listen 127.0.0.1:0 --no-announce 2> "$work/server.log" &
server=$!
port=
for _ in $(seq 1 500); do
  port=$(sed -n 's|.* at http://127.0.0.1:\([0-9]*\)/eSCL.*|\1|p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.01
done
[ -n "$port" ] || { cat "$work/server.log" >&2; exit 1; }
timeout 300 python3 - "$port" "$server" <<'PY'
import socket, statistics, sys, threading, time
port, pid = int(sys.argv[1]), sys.argv[2]

def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"):
            return line.split()[1] + " kB"

def client():
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"GET /eSCL/ScannerCapabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        data += d
    s.close()
    assert data.startswith(b"HTTP/1.1 200"), data[:40]
    return time.monotonic() - start

for kind in ("idle", "trickling"):
    for spread in (False, True):
        others = []
        for i in range(500):
            s = socket.socket()
            s.bind(("127.0.%d.%d" % (2 + i // 250, 1 + i % 250) if spread else "127.0.0.2", 0))
            try:
                s.connect(("127.0.0.1", port))
                if kind == "trickling":
                    s.sendall(b"GET / HTTP/1.1\r\n")
            except OSError:
                pass
            others.append(s)
        stop = threading.Event()
        def trickle():
            while not stop.wait(5):
                for s in others:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
        if kind == "trickling":
            threading.Thread(target=trickle, daemon=True).start()
        times = [client() for _ in range(20)]
        print("%-9s from %-13s median %.4f s, worst %.4f s, server RSS %s"
              % (kind, "500 addresses" if spread else "one address", statistics.median(times), max(times), rss()))
        stop.set()
        for s in others:
            s.close()
        time.sleep(0.5)
PY
