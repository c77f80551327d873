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

python3 - "$port" "$PAGES" "$MIME" "$ZSCAN" "$FORMAT" "$work" <<'PY'
import http.client, statistics, subprocess, sys, time
port, pages, mime, zscan, fmt, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
settings = ('<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings '
            'xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" '
            'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version>'
            '<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches'
            '</pwg:ContentRegionUnits><pwg:Width>2550</pwg:Width><pwg:Height>3510</pwg:Height>'
            '<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>'
            '<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>'
            '<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>'
            '<pwg:DocumentFormat>%s</pwg:DocumentFormat></scan:ScanSettings>' % mime)

def escl_page():
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/eSCL/ScanJobs", settings, {"Content-Type": "text/xml"})
    r = c.getresponse(); r.read()
    assert r.status == 201, r.status
    job = r.getheader("Location").split(str(port), 1)[-1]
    c.request("GET", job + "/NextDocument")
    r = c.getresponse()
    assert r.status == 200, r.status
    size = len(r.read1(65536))
    first = time.monotonic() - start
    while True:
        chunk = r.read1(65536)
        if not chunk:
            break
        size += len(chunk)
    c.close()
    return first, time.monotonic() - start, size

def zscan_page():
    out = "%s/page.%s" % (work, fmt)
    start = time.monotonic()
    subprocess.run([zscan, "--mode", "Color", "--resolution", "300", "--format", fmt, "-o", out], check=True)
    elapsed = time.monotonic() - start
    with open(out, "rb") as f:
        return elapsed, len(f.read())

# One page of each in turn, so that both paths meet the same load.
first, escl, local = [], [], []
for _ in range(pages):
    f, t, escl_size = escl_page()
    first.append(f)
    escl.append(t)
    t, zscan_size = zscan_page()
    local.append(t)
med = statistics.median
print("300 dpi colour %s, %d pages each, median (mean)" % (fmt, pages))
print("  eSCL  first byte %.3f s (%.3f)  page %.3f s (%.3f)  %.1f pages/min  %d bytes" %
      (med(first), statistics.mean(first), med(escl), statistics.mean(escl), 60 / med(escl), escl_size))
print("  zscan                            page %.3f s (%.3f)  %.1f pages/min  %d bytes (to a file)" %
      (med(local), statistics.mean(local), 60 / med(local), zscan_size))
print("  eSCL / zscan page time: %.2f" % (med(escl) / med(local)))
PY
