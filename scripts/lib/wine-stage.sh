# Shared by the stages that run Windows programs under Wine (20-windows.sh,
# 25-wine-e2e.sh, 26-twain.sh); sourced, not run. The stage sets WORK (its
# programs in $WORK/bin), and for the builds ROOT, BUILD, WINBUILD and JOBS.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs one Windows program from $WORK/bin; it passes when it exits 0 and its
# last line reports no failure.
run() {
  echo "--- $*"
  status=0
  (cd "$WORK/bin" && timeout 300 wine "$@") > "$WORK/out" 2>&1 || status=$?
  tr -d '\r' < "$WORK/out"
  last=$(tr -d '\r' < "$WORK/out" | tail -n 1)
  case "$last" in
    *" passed, 0 failed") [ "$status" -eq 0 ] || fail "exit status $status" ;;
    *) fail "no clean summary (exit status $status)" ;;
  esac
}

# Builds the given native targets in $BUILD (configured first if it is not).
native_build() {
  echo "--- native $* ($BUILD)"
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" -j "$JOBS" --target "$@" >/dev/null
}

# Cross-builds the Windows tree in $WINBUILD.
cross_build() {
  echo "--- cross-build ($WINBUILD)"
  cmake -S . -B "$WINBUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/windows/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$WINBUILD" -j "$JOBS" >/dev/null
}
