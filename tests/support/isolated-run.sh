#!/usr/bin/env bash
# Runs one test executable with its own HOME and XDG folders under a fresh temporary folder,
# so no test sees another's settings, logs, keyring or locks. Offscreen unless it needs pixels.
set -u

# Tests talk to servers on loopback only; outside a network namespace that holds nothing but the
# loopback interface (what scripts/test.sh makes) a test could reach the world, so none runs.
# /proc/net/dev lists the interfaces of this process's own namespace.
others=$(awk -F: 'NR > 2 { gsub(/ /, "", $1); if ($1 != "lo") print $1 }' /proc/net/dev)
if [ -n "$others" ]; then
  echo "isolated-run.sh: refusing to run $1 in a network namespace with other interfaces than" \
       "loopback ($(echo $others)); run the tests with scripts/test.sh" >&2
  exit 1
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-test.XXXXXX")
chmod 700 "$root"
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime" "$root/tmp"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" TAVLO_TEST_TMP="$root/tmp"
xvfb_pid=
stop_display() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
  fi
}
trap stop_display EXIT
if [ "${TAVLO_TEST_GUI:-0}" = "1" ] && [ -n "${DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=xcb
  # An X server of its own: on one shared by tests running in parallel, each window that starts
  # takes the keyboard focus from the others' (Escape, typing and shortcuts then go nowhere).
  # Never reset: a server resets when its last client leaves, and a program that connects just
  # then is refused ("could not connect to display"), as one that a test starts after ending
  # another is.
  if command -v Xvfb >/dev/null; then
    mkfifo "$root/display"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$root/display" \
      >"$root/xvfb.log" 2>&1 &
    xvfb_pid=$!
    # Xvfb writes its display number once it accepts clients; nothing when it fails to start.
    read -r number <"$root/display" || number=
    if [ -n "$number" ]; then
      export DISPLAY=":$number"
      unset XAUTHORITY
    else
      echo "isolated-run.sh: Xvfb did not start:" >&2
      cat "$root/xvfb.log" >&2
      rm -rf "$root"
      exit 1
    fi
  fi
else
  export QT_QPA_PLATFORM=offscreen
fi
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-}"
"$@"
rc=$?
stop_display
if [ "$rc" -eq 0 ] || [ -z "${TAVLO_KEEP_TEST_DIRS:-}" ]; then
  rm -rf "$root"
else
  echo "test folders kept in $root" >&2
fi
exit "$rc"
