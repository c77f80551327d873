#!/bin/sh
# Wine end-to-end stage: ZeltoLD.dll under Wine reaches the simulated scanner
# daemon (Linux) through the bridge kernel driver and its relay:
#
#   e2e host -> ZeltoLD.dll -> \\.\ZeltoBridgeSTI | \\.\ZeltoBridgeIoctl
#     -> zelto_bridge.sys (in Wine's device host) -> named pipe
#     -> zelto_bridge_relay.exe -> TCP 127.0.0.1 -> zelto-simd --tcp-port
#
# Uses a fresh, throw-away Wine prefix. Fails on any failed check.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-build}
WINBUILD=${WINDOWS_BUILD_DIR:-build-win}
JOBS=${WINDOWS_JOBS:-8}

for tool in x86_64-w64-mingw32-gcc wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "25-wine-e2e: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

. "$ROOT/scripts/lib/wine-stage.sh"
native_build zelto-simd
SIMD="$ROOT/$BUILD/tools/zelto-simd/zelto-simd"
cross_build

# The driver imports from ntoskrnl.exe and nothing else.
imports=$(x86_64-w64-mingw32-objdump -p "$WINBUILD/windows/bridge/zelto_bridge.sys" |
          sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' | sort -u | tr '\n' ' ')
if [ "$imports" = "ntoskrnl.exe " ]; then
  echo "ok: zelto_bridge.sys imports ntoskrnl.exe only"
else
  fail "zelto_bridge.sys imports: $imports"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelto-wine-e2e.XXXXXX")
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
STAGE=25-wine-e2e
. "$ROOT/scripts/lib/wine-bridge.sh"
cleanup() {
  bridge_cleanup
  [ -n "${ZELTO_E2E_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

echo "--- Wine prefix $WINEPREFIX ($(wine --version 2>/dev/null))"
wineboot -i >/dev/null 2>&1
wineserver -w

mkdir "$WORK/bin"
cp "$WINBUILD/ZeltoLD.dll" "$WINBUILD/windows/e2e/zelto_e2e_host.exe" \
   "$WINBUILD/windows/bridge/zelto_bridge_relay.exe" "$WORK/bin/"

start_daemon
echo "--- daemon on 127.0.0.1:$PORT"

start_relay "ZeltoBridgeSTI=tcp:$PORT:sti" "ZeltoBridgeIoctl=tcp:$PORT:ioctl"
start_bridge_driver
echo "ok: ZeltoBridge RUNNING"


# The bridge's own answers first, on a scanner nothing has woken yet.
run zelto_e2e_host.exe bridge
for method in sti ioctl; do
  start_daemon
  run zelto_e2e_host.exe basic "$method"
done

# The scans. Each runs against a fresh daemon with a noise-free sensor; the
# Linux twin makes the same scan through libzeltold on the daemon's Unix
# sockets. Wine reports Windows 10, so does the Linux platform layer.
LINUX_SCAN="$ROOT/$BUILD/windows/e2e/zelto_e2e_linux_scan"
cmake --build "$BUILD" -j "$JOBS" --target zelto_e2e_linux_scan zelto_e2e_gamma >/dev/null
mkdir "$WORK/linux-system" "$WORK/linux-temp" "$WORK/images"
LINES=1650
wine_scan() {  # METHOD LINES NAME
  start_daemon --noise off
  run zelto_e2e_host.exe scan "$1" "$2" "$3"
  mv "$WORK/bin/$3" "$WORK/images/$3" 2>/dev/null || fail "no image $3"
}
linux_scan() {  # METHOD LINES NAME [REGISTRY]
  start_daemon --noise off
  echo "--- linux scan $1 $2 $3"
  ZELTO_DEVICE_DIR="$WORK/devices" ZELTO_OS_VERSION=win10 ZELTO_REGISTRY="${4:-$WORK/absent.reg}" \
    ZELTO_SYSTEM_DIR="$WORK/linux-system" TMPDIR="$WORK/linux-temp" \
    "$LINUX_SCAN" "$1" "$2" "$WORK/images/$3" || fail "linux scan $3"
}
same() {  # WHAT A B
  if cmp -s "$WORK/images/$2" "$WORK/images/$3"; then echo "ok: $1"; else fail "$1 ($2, $3 differ)"; fi
}

for method in sti ioctl; do
  wine_scan "$method" "$LINES" "wine-$method.raw"
  linux_scan "$method" "$LINES" "linux-$method.raw"
done
same "the still-image scan under Wine is the Linux library's" wine-sti.raw linux-sti.raw
same "the private-code scan under Wine is the Linux library's" wine-ioctl.raw linux-ioctl.raw
same "both methods give one image" linux-sti.raw linux-ioctl.raw
differ() {  # WHAT A B
  if cmp -s "$WORK/images/$2" "$WORK/images/$3"; then fail "$1 ($2, $3 are the same)"; else echo "ok: $1"; fi
}

# A gamma library in Wine's system directory: the curves it gives reach the
# controller, so the image changes, and it changes as the Linux library's
# does with the same library in its system directory.
SYSTEM32="$WINEPREFIX/drive_c/windows/system32"
cp "$WINBUILD/windows/e2e/ZeltoGma.dll" "$SYSTEM32/ZeltoGma.dll"
cp "$BUILD/windows/e2e/ZeltoGma.so" "$WORK/linux-system/ZeltoGma.so"
wine_scan sti "$LINES" wine-gamma.raw
linux_scan sti "$LINES" linux-gamma.raw
rm -f "$SYSTEM32/ZeltoGma.dll" "$WORK/linux-system/ZeltoGma.so"
differ "ZeltoGma.dll changes the image" wine-sti.raw wine-gamma.raw
same "the scan with ZeltoGma.dll under Wine is the Linux library's with ZeltoGma.so" \
  wine-gamma.raw linux-gamma.raw

# "LogFile" set: the reference calibration of a scan start writes its three
# files into Wine's temporary directory, as the Linux library writes them.
WINE_TEMP="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
DUMPS="ZELTOTSD.Bmp ZELTOGRY.Bmp xPos.txt"
for name in $DUMPS; do
  [ ! -e "$WINE_TEMP/$name" ] || fail "$name in Wine's temporary directory before LogFile is set"
done
wine reg add 'HKLM\System\CurrentControlSet\Services\Class\Image' /v LogFile /d yEs /f \
  >/dev/null 2>&1
printf 'Windows Registry Editor Version 5.00\r\n\r\n%s\r\n"LogFile"="yEs"\r\n' \
  '[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Class\Image]' > "$WORK/logfile.reg"
wine_scan sti 64 wine-logged.raw
linux_scan sti 64 linux-logged.raw "$WORK/logfile.reg"
same "the scan with LogFile set under Wine is the Linux library's" wine-logged.raw linux-logged.raw
for name in $DUMPS; do
  if [ ! -s "$WINE_TEMP/$name" ]; then
    fail "LogFile: no $name in Wine's temporary directory"
  elif cmp -s "$WINE_TEMP/$name" "$WORK/linux-temp/$name"; then
    echo "ok: LogFile: $name in Wine's temporary directory, as the Linux library writes it"
  else
    fail "LogFile: $name differs from the Linux library's"
  fi
done

# The daemon gone: every request fails as on a lost device.
stop_daemon
for method in sti ioctl; do
  run zelto_e2e_host.exe gone "$method"
done

if [ "$failures" -ne 0 ]; then
  echo "25-wine-e2e: $failures check(s) failed"
  exit 1
fi
echo "25-wine-e2e: all Wine end-to-end checks passed"
