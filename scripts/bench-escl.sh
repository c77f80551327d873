#!/bin/sh
# The network path against the local one: a whole page at 300 per inch,
# colour, from the built-in simulated scanner. Prints, for zelto-escl over
# loopback, the time from POST to the page's first byte and the pages per
# minute (POST to last byte, one page after another), and beside them zscan
# writing the same page to a file (process start to file complete).
#
#   scripts/bench-escl.sh [BUILD_DIR] [PAGES] [FORMAT]
#
# BUILD_DIR defaults to build, PAGES to 5, FORMAT (png or jpeg) to png.
set -e
BUILD=${1:-build}
PAGES=${2:-5}
FORMAT=${3:-png}
ESCL="$BUILD/tools/zelto-escl/zelto-escl"
ZSCAN="$BUILD/tools/zscan/zscan"
for tool in "$ESCL" "$ZSCAN"; do
  [ -x "$tool" ] || { echo "bench-escl: $tool is not built" >&2; exit 1; }
done
case "$FORMAT" in
  png) MIME=image/png ;;
  jpeg) MIME=image/jpeg ;;
  *) echo "bench-escl: FORMAT is png or jpeg" >&2; exit 1 ;;
esac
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

python3 - "$port" "$PAGES" "$MIME" <<'PY'
import http.client, sys, time
port, pages, mime = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
settings = ('<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings '
            'xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" '
            'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version>'
            '<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches'
            '</pwg:ContentRegionUnits><pwg:Width>2550</pwg:Width><pwg:Height>3510</pwg:Height>'
            '<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>'
            '<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>'
            '<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>'
            '<pwg:DocumentFormat>%s</pwg:DocumentFormat></scan:ScanSettings>' % mime)
first, total, size = [], [], 0
for _ in range(pages):
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/eSCL/ScanJobs", settings, {"Content-Type": "text/xml"})
    r = c.getresponse(); r.read()
    assert r.status == 201, r.status
    job = r.getheader("Location").split(str(port), 1)[-1]
    c.request("GET", job + "/NextDocument")
    r = c.getresponse()
    assert r.status == 200, r.status
    chunk = r.read1(65536)
    first.append(time.monotonic() - start)
    size = len(chunk)
    while True:
        chunk = r.read1(65536)
        if not chunk:
            break
        size += len(chunk)
    total.append(time.monotonic() - start)
    c.close()
mean = lambda v: sum(v) / len(v)
print("escl  first byte %.3f s (min %.3f)  page %.3f s  %.1f pages/min  %d bytes" %
      (mean(first), min(first), mean(total), 60 / mean(total), size))
PY

start=$(date +%s.%N)
for _ in $(seq 1 "$PAGES"); do
  "$ZSCAN" --mode Color --resolution 300 --format "$FORMAT" -o "$work/page.$FORMAT"
done
end=$(date +%s.%N)
size=$(stat -c %s "$work/page.$FORMAT")
echo "$start $end $PAGES $size" |
  awk '{ m = ($2 - $1) / $3; printf "zscan page %.3f s  %.1f pages/min  %d bytes (to a file)\n", m, 60 / m, $4 }'
