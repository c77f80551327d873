#!/bin/sh
# The run's last stage: nothing the run started still runs. A process is the
# run's when it carries the run's marker in its environment (scripts/test.sh
# exports ZELTO_CI_RUN, unique to the run, and every process the tests start
# inherits it), or when its program lies in this tree (our programs, from any
# build directory). Unrelated processes on the machine match neither. The
# checker's own ancestors (the CI shell that runs it) are not leftovers.
# Leftovers are listed and the stage fails; they are not killed, so that
# they can be looked at.
cd "$(dirname "$0")/../.."
ROOT=$(pwd -P)

parent_of() { awk '/^PPid:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# The checker's own ancestors (the CI shell that runs it).
ancestors=" "
pid=$$
while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
  ancestors="$ancestors$pid "
  pid=$(parent_of "$pid")
done

# True when $1 descends from this script (the helpers it runs itself).
mine() {
  pid=$1
  while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
    [ "$pid" = "$$" ] && return 0
    pid=$(parent_of "$pid")
  done
  return 1
}

leftovers() {
  for dir in /proc/[0-9]*; do
    p=${dir#/proc/}
    case "$ancestors" in *" $p "*) continue ;; esac
    ours=
    if [ -n "$ZELTO_CI_RUN" ] &&
       { tr '\0' '\n' < "$dir/environ"; } 2>/dev/null | grep -qx "ZELTO_CI_RUN=$ZELTO_CI_RUN"; then
      ours=marker
    fi
    exe=$(readlink "$dir/exe" 2>/dev/null) || exe=
    case "$exe" in "$ROOT"/*) ours=${ours:-program} ;; esac
    [ -n "$ours" ] || continue
    mine "$p" && continue
    cmd=$({ tr '\0' ' ' < "$dir/cmdline"; } 2>/dev/null | cut -c 1-200)
    [ -n "$cmd" ] || continue  # gone, or a zombie being reaped
    cwd=$(readlink "$dir/cwd" 2>/dev/null)
    echo "  pid $p (parent $(parent_of "$p"), $ours): $cmd [cwd $cwd]"
  done
}

# Daemons a test has just told to stop get a few seconds to go.
for i in 1 2 3 4 5 6 7 8 9 10; do
  found=$(leftovers)
  [ -z "$found" ] && break
  sleep 0.5
done
if [ -n "$found" ]; then
  echo "processes the run started still run:"
  echo "$found"
  exit 1
fi
echo "no process of the run is left"
