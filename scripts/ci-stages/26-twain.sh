#!/bin/sh
# TWAIN stage: ZeltoDS.ds under Wine's TWAIN source manager (twain_32.dll),
# driven by a test application, on the simulated scanner daemon reached
# through the Wine bridge (as in 25-wine-e2e.sh):
#
#   zelto_twain_app -> twain_32.dll -> ZeltoDS.ds -> ZeltoLD.dll
#     -> \\.\ZeltoBridgeSTI -> zelto_bridge.sys -> relay -> zelto-simd
#
# Pages are compared byte for byte with zscan's page of the same settings
# from a fresh daemon of the same kind. The dialog runs on an Xvfb display;
# its screenshot is kept in $ZELTO_ARTIFACTS_DIR (default
# build-win/artifacts). Uses a fresh, throw-away Wine prefix.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-build}
WINBUILD=${WINDOWS_BUILD_DIR:-build-win}
JOBS=${WINDOWS_JOBS:-8}
ARTIFACTS=${ZELTO_ARTIFACTS_DIR:-$ROOT/$WINBUILD/artifacts}

for tool in x86_64-w64-mingw32-gcc wine wineboot wineserver Xvfb xwd xwdtopnm pnmtopng \
            bmptopnm tifftopnm; do
  command -v "$tool" >/dev/null || { echo "26-twain: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

. "$ROOT/scripts/lib/wine-stage.sh"
native_build zelto-simd zscan
SIMD="$ROOT/$BUILD/tools/zelto-simd/zelto-simd"
ZSCAN="$ROOT/$BUILD/tools/zscan/zscan"
cross_build

# The source imports the system's DLLs only: the library is loaded at run
# time, beside the source or from the system directory.
imports=$(x86_64-w64-mingw32-objdump -p "$WINBUILD/windows/twain/ZeltoDS.ds" |
          sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' | sort -u | tr '\n' ' ')
exports=$(x86_64-w64-mingw32-objdump -p "$WINBUILD/windows/twain/ZeltoDS.ds" |
          sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -c '^[[:space:]]*\[ *[0-9]' || true)
case "$imports" in
  *ZeltoLD*) fail "ZeltoDS.ds links ZeltoLD.dll: $imports" ;;
  *) echo "ok: ZeltoDS.ds imports $imports" ;;
esac
if x86_64-w64-mingw32-objdump -p "$WINBUILD/windows/twain/ZeltoDS.ds" | grep -q '\] DS_Entry$' &&
   [ "$exports" = 1 ]; then
  echo "ok: ZeltoDS.ds exports DS_Entry and nothing else"
else
  fail "ZeltoDS.ds exports ($exports entries)"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelto-twain.XXXXXX")
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
XVFB_PID=
STAGE=26-twain
. "$ROOT/scripts/lib/wine-bridge.sh"
cleanup() {
  bridge_cleanup
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  [ -n "${ZELTO_E2E_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A virtual display for the whole stage: the dialog needs one, and the runs
# without the dialog show that the source opens no window of its own.
DISPLAY_NUMBER=$((90 + $$ % 100))
while [ -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" ] || [ -e "/tmp/.X$DISPLAY_NUMBER-lock" ]; do
  DISPLAY_NUMBER=$((DISPLAY_NUMBER + 1))
done
Xvfb ":$DISPLAY_NUMBER" -screen 0 1024x768x24 -nolisten tcp > "$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 200); do
  [ -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" ] && break
  sleep 0.05
done
[ -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" ] || { cat "$WORK/xvfb.log"; echo "26-twain: no Xvfb"; exit 1; }
export DISPLAY=":$DISPLAY_NUMBER"

echo "--- Wine prefix $WINEPREFIX ($(wine --version 2>/dev/null))"
wineboot -i >/dev/null 2>&1
# Wine's own desktop window on the display, so that windows get their frames.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
wineserver -w

# Installed as the INF installs it: the library in the system directory, the
# source in the TWAIN directory. Wine's manager loads only the sources named
# sane.ds and gphoto2.ds there, so the source goes in as sane.ds.
SYSTEM32="$WINEPREFIX/drive_c/windows/system32"
mkdir -p "$WINEPREFIX/drive_c/windows/twain_64" "$WORK/bin"
cp "$WINBUILD/ZeltoLD.dll" "$SYSTEM32/"
cp "$WINBUILD/windows/twain/ZeltoDS.ds" "$WINEPREFIX/drive_c/windows/twain_64/sane.ds"
cp "$WINBUILD/windows/twain/zelto_twain_app.exe" "$WINBUILD/windows/bridge/zelto_bridge_relay.exe" "$WORK/bin/"
# The source's setting: the bridge's still-image device.
wine reg add 'HKCU\Software\Zelto\ZeltoDS' /v DevicePath /d '\\.\ZeltoBridgeSTI' /f >/dev/null 2>&1


# The INF, read by Wine's SetupAPI (it cannot be installed here: there is
# no still-image USB device).
cp windows/twain/ZeltoDS.inf "$WINBUILD/windows/twain/zelto_inf_check.exe" "$WORK/bin/"
run zelto_inf_check.exe ZeltoDS.inf

# Listing needs no scanner.
run zelto_twain_app.exe list

start_daemon --noise off
echo "--- daemon on 127.0.0.1:$PORT"
start_relay "ZeltoBridgeSTI=tcp:$PORT:sti"
start_bridge_driver

run zelto_twain_app.exe caps
run zelto_twain_app.exe states
run zelto_twain_app.exe busy
run zelto_twain_app.exe discover

# The pages: each from a fresh daemon, through the source under Wine and
# through zscan on Linux.
mkdir -p "$WORK/images"
IMAGES_WIN="Z:$WORK/images"
twain_scan() {  # MECH MODE NAME
  start_daemon --noise off
  run zelto_twain_app.exe scan "$1" "$2" "$IMAGES_WIN/$3"
}
# zscan's page of the same settings, its pixels without the PNM header.
linux_scan() {  # MODE NAME
  start_daemon --noise off
  case "$1" in
    colour) settings="--mode Color --resolution 300" ;;
    grey16) settings="--mode Gray --depth 16 --resolution 150 -l 25.4 -t 38.1 -x 76.2 -y 50.8" ;;
    bw) settings="--mode Lineart --resolution 300 -l 12.7 -t 50.8 -x 63.5 -y 25.4" ;;
    *) settings="--mode Gray --resolution 150 -l 25.4 -t 38.1 -x 76.2 -y 50.8" ;;
  esac
  # shellcheck disable=SC2086
  ZELTO_OS_VERSION=win10 timeout 300 "$ZSCAN" -d "still-image:$WORK/devices" $settings \
    -o "$WORK/images/$2.pnm" >/dev/null 2>"$WORK/zscan.err" || { cat "$WORK/zscan.err"; fail "zscan $2"; }
  pixels "$WORK/images/$2.pnm" > "$WORK/images/$2"
}
# The raster of a PNM file (P4, P5 or P6, one image).
pixels() {
  python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
fields, i = [], 2
while len(fields) < (2 if data[:2] == b"P4" else 3):
    while data[i:i+1].isspace(): i += 1
    if data[i:i+1] == b"#":
        while data[i:i+1] != b"\n": i += 1
        continue
    j = i
    while not data[j:j+1].isspace(): j += 1
    fields.append(data[i:j]); i = j
sys.stdout.buffer.write(data[i+1:])' "$1"
}
same() {  # WHAT A B
  if cmp -s "$WORK/images/$2" "$WORK/images/$3"; then
    echo "ok: $1 ($(wc -c < "$WORK/images/$2") bytes)"
  else
    fail "$1 ($2: $(wc -c < "$WORK/images/$2" 2>/dev/null) bytes, $3: $(wc -c < "$WORK/images/$3" 2>/dev/null) bytes)"
  fi
}

linux_scan colour linux-colour
linux_scan grey linux-grey
for mech in native memory; do
  twain_scan "$mech" colour "$mech-colour.raw"
  same "the colour 300 page by a $mech transfer is zscan's" "$mech-colour.raw" linux-colour
  twain_scan "$mech" grey "$mech-grey.raw"
  same "the grey crop by a $mech transfer is zscan's" "$mech-grey.raw" linux-grey
done
# 16 bits a sample: the strips' little-endian samples over the full range.
linux_scan grey16 linux-grey16
twain_scan memory grey16 memory-grey16.raw
same "the 16-bit grey crop by a memory transfer is zscan's" memory-grey16.raw linux-grey16
# Line art: the bitmap's and the strips' conventions (0 black in TWAIN's
# rows, the palette in the DIB) turned back into PBM's.
linux_scan bw linux-bw
for mech in native memory; do
  twain_scan "$mech" bw "$mech-bw.raw"
  same "the line-art crop by a $mech transfer is zscan's" "$mech-bw.raw" linux-bw
done
twain_scan file-tiff bw bw.tif
tifftopnm "$WORK/images/bw.tif" 2>/dev/null > "$WORK/images/bw-tif.pnm" || fail "tifftopnm reads bw.tif"
pixels "$WORK/images/bw-tif.pnm" > "$WORK/images/bw-tif"
same "the line-art crop in a TIFF file is zscan's" bw-tif linux-bw
twain_scan file-bmp bw bw.bmp
bmptopnm "$WORK/images/bw.bmp" 2>/dev/null > "$WORK/images/bw-bmp.pnm" || fail "bmptopnm reads bw.bmp"
pixels "$WORK/images/bw-bmp.pnm" > "$WORK/images/bw-bmp"
same "the line-art crop in a BMP file is zscan's" bw-bmp linux-bw

# File transfers, read back by netpbm.
twain_scan file-bmp grey grey.bmp
bmptopnm "$WORK/images/grey.bmp" 2>/dev/null > "$WORK/images/grey-bmp.pnm" || fail "bmptopnm reads grey.bmp"
pixels "$WORK/images/grey-bmp.pnm" > "$WORK/images/grey-bmp"
same "the grey crop in a BMP file is zscan's" grey-bmp linux-grey
twain_scan file-tiff grey grey.tif
tifftopnm "$WORK/images/grey.tif" 2>/dev/null > "$WORK/images/grey-tif.pnm" || fail "tifftopnm reads grey.tif"
pixels "$WORK/images/grey-tif.pnm" > "$WORK/images/grey-tif"
same "the grey crop in a TIFF file is zscan's" grey-tif linux-grey

# The daemon stopped mid-page: the application asks for the stop once the
# first strips have arrived, and goes on once it is done.
start_daemon --noise off
mkdir "$WORK/signal"
(
  for _ in $(seq 1 1200); do
    [ -e "$WORK/signal/stop-daemon" ] && break
    sleep 0.05
  done
  kill "$SIMD_PID" 2>/dev/null || true
  touch "$WORK/signal/daemon-stopped"
) &
WATCH_PID=$!
run zelto_twain_app.exe fault "Z:$WORK/signal"
wait "$WATCH_PID" 2>/dev/null || true
wait "$SIMD_PID" 2>/dev/null || true
SIMD_PID=

# The dialog: shown, photographed, then used for the grey crop, which is
# compared with zscan's.
start_daemon --noise off
mkdir -p "$WORK/signal2" "$ARTIFACTS"
rm -f "$ARTIFACTS/twain-dialog.png"
(
  for _ in $(seq 1 1200); do
    [ -e "$WORK/signal2/dialog-shown" ] && break
    sleep 0.05
  done
  if [ -e "$WORK/signal2/dialog-shown" ]; then
    xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$ARTIFACTS/twain-dialog.png" 2>/dev/null
    touch "$WORK/signal2/screenshot-taken"
  fi
) &
WATCH_PID=$!
run zelto_twain_app.exe dialog "Z:$WORK/signal2" "$IMAGES_WIN/dialog-grey.raw"
wait "$WATCH_PID" 2>/dev/null || true
if [ -s "$ARTIFACTS/twain-dialog.png" ]; then
  echo "ok: the dialog's screenshot is $ARTIFACTS/twain-dialog.png"
else
  fail "no screenshot of the dialog"
fi
same "the grey crop chosen in the dialog is zscan's" dialog-grey.raw linux-grey

if [ "$failures" -ne 0 ]; then
  echo "26-twain: $failures check(s) failed"
  exit 1
fi
echo "26-twain: all TWAIN checks passed"
