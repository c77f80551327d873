# Shared by the Wine stages that reach the simulated scanner daemon through
# the bridge driver (25-wine-e2e.sh, 26-twain.sh); sourced, not run. The
# stage sets STAGE (its name, for messages), WORK (its throw-away directory),
# WINBUILD (the cross-build), SIMD (the native zelto-simd) and WINEPREFIX, and
# copies zelto_bridge_relay.exe into $WORK/bin. It calls bridge_cleanup from
# its own exit trap.

SIMD_PID=
RELAY_PID=
PORT=0
DAEMONS=0

stop_daemon() {
  if [ -n "$SIMD_PID" ]; then
    kill "$SIMD_PID" 2>/dev/null || true
    wait "$SIMD_PID" 2>/dev/null || true
    SIMD_PID=
  fi
}

bridge_cleanup() {
  stop_daemon
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
}

# Starts a fresh simulated scanner (a new controller and EEPROM), with the
# daemon's options given, on $PORT, or on a free port that it then sets.
start_daemon() {
  stop_daemon
  rm -rf "$WORK/devices"
  # A new log each time: the old one must not be read before the new daemon
  # has opened its own.
  DAEMONS=$((DAEMONS + 1))
  log="$WORK/simd-$DAEMONS.log"
  "$SIMD" --device-dir "$WORK/devices" --tcp-port "$PORT" "$@" > "$log" 2>&1 &
  SIMD_PID=$!
  # Drawing the chart takes a moment, more on a busy machine: up to 60 s.
  for _ in $(seq 1 1200); do
    grep -q '^zelto-simd: tcp ' "$log" 2>/dev/null && break
    kill -0 "$SIMD_PID" 2>/dev/null || break
    sleep 0.05
  done
  bound=$(sed -n 's/^zelto-simd: tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log" 2>/dev/null)
  if [ -z "$bound" ]; then
    cat "$log" 2>/dev/null
    if kill -0 "$SIMD_PID" 2>/dev/null; then
      echo "$STAGE: the daemon did not start in time"
    else
      status=0
      wait "$SIMD_PID" || status=$?
      echo "$STAGE: the daemon ended at its start (exit status $status)"
      SIMD_PID=
    fi
    exit 1
  fi
  PORT=$bound
}

# Starts the relay for the whole stage with the given device mappings
# (NAME=tcp:PORT:KIND); it also keeps the Wine session (and so the driver's
# device host) alive between runs. It sends the daemon's secret from its
# token file (read for every connection, so each fresh daemon's secret is
# used); Wine's Z: drive is the Unix root.
start_relay() {
  (cd "$WORK/bin" && exec wine zelto_bridge_relay.exe --token-file "Z:$WORK/devices/zelto-simd.token" "$@") \
    > "$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  for _ in $(seq 1 200); do
    grep -q 'relay: ready' "$WORK/relay.log" && break
    sleep 0.05
  done
  grep -q 'relay: ready' "$WORK/relay.log" || { cat "$WORK/relay.log"; echo "$STAGE: no relay"; exit 1; }
}

# Installs and starts the bridge driver (Wine's device host sometimes needs
# a second start).
start_bridge_driver() {
  echo "--- bridge driver"
  cp "$WINBUILD/windows/bridge/zelto_bridge.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/"
  wine sc create ZeltoBridge type= kernel start= demand \
       binPath= 'C:\windows\system32\drivers\zelto_bridge.sys' >/dev/null 2>&1
  running=no
  for _ in 1 2 3 4 5; do
    wine sc start ZeltoBridge >/dev/null 2>&1 || true
    if wine sc query ZeltoBridge 2>/dev/null | tr -d '\r' | grep -q 'STATE.*RUNNING'; then
      running=yes
      break
    fi
    sleep 1
  done
  [ "$running" = yes ] || { echo "$STAGE: the bridge driver does not run"; exit 1; }
}
