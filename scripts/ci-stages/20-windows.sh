#!/bin/sh
# Windows stage: cross-builds ZeltoLD.dll with mingw-w64, checks its export
# table, and runs the Windows test hosts under Wine in a fresh, throw-away
# Wine prefix. Needs no display. Fails on any failed check.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${WINDOWS_BUILD_DIR:-build-win}
JOBS=${WINDOWS_JOBS:-8}

for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-objdump wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "20-windows: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

echo "--- cross-build ($BUILD)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/windows/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "--- export table"
sh windows/tests/check_exports.sh "$BUILD/ZeltoLD.dll" exports/ZeltoLD.def

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelto-wine.XXXXXX")
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts, no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

echo "--- Wine prefix $WINEPREFIX ($(wine --version 2>/dev/null))"
wineboot -i >/dev/null 2>&1
wineserver -w

mkdir "$WORK/bin"
cp "$BUILD/ZeltoLD.dll" "$BUILD"/windows/*.exe "$WORK/bin/"

. "$ROOT/scripts/lib/wine-stage.sh"
winreg() { wine reg "$@" >/dev/null 2>&1; }
IMAGE_KEY='HKLM\System\CurrentControlSet\Services\Class\Image'

# A symbolic link in Wine's temporary directory, for the output-file check.
temp_unix="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
mkdir -p "$temp_unix"
printf original > "$temp_unix/zelto_link_target"
ln -s "$temp_unix/zelto_link_target" "$temp_unix/zelto_link"
export ZELTO_TEST_LINK="C:\\users\\$(id -un)\\Temp\\zelto_link"
export ZELTO_TEST_LINK_TARGET="C:\\users\\$(id -un)\\Temp\\zelto_link_target"
run zelto_platform_host.exe
unset ZELTO_TEST_LINK ZELTO_TEST_LINK_TARGET
run zelto_dll_host.exe exports
run zelto_dll_host.exe closed
run zelto_dll_host.exe ability
run zelto_import_host.exe

# The access method for each version Wine reports, with the library's
# registry key absent.
winreg delete "$IMAGE_KEY" /f || true
for version in win95 win98 nt40 win2k win10; do
  winreg add 'HKCU\Software\Wine' /v Version /d "$version" /f
  wineserver -w
  run zelto_dll_host.exe os "$version" absent-key
done

# The registry's image mode as the open reads it.
winreg add 'HKCU\Software\Wine' /v Version /d win10 /f
winreg add "$IMAGE_KEY" /v LogFile /d no /f
run zelto_dll_host.exe os win10 absent-value
for mode in Quality quality QUALITY Normal \
            "$(printf 'Q%.0s' $(seq 1 150))"; do
  winreg add "$IMAGE_KEY" /v ImageMode /d "$mode" /f
  run zelto_dll_host.exe os win10 "$mode"
done
winreg add "$IMAGE_KEY" /v ImageMode /t REG_DWORD /d 1 /f
run zelto_dll_host.exe os win10 absent-value
winreg add 'HKCU\Software\Wine' /v Version /d win98 /f
winreg add "$IMAGE_KEY" /v ImageMode /d Quality /f
run zelto_dll_host.exe os win98 Quality

if [ "$failures" -ne 0 ]; then
  echo "20-windows: $failures host run(s) failed"
  exit 1
fi
echo "20-windows: all Windows checks passed"
