#!/usr/bin/env bash
# Closes the real program's window again and again while it signs in and loads its lists, beside
# a spinning process per processor, and counts the closes after which it had not ended within the
# bound: slow (it asked to exit, late) or lost (it never did, and still ran). Runs in a
# loopback-only network namespace with a /tmp of its own, an X server (Xvfb) and a session bus that
# starts no services, as the quit test does. The driver (tests/e2e/quit/closeStress.cpp) prints a
# line per round (when the close was taken, when the program ended, where its GUI thread's time
# went) and the counts and times at the end; it exits 1 when a close was lost, an end was slow or a
# status was not 0. Such a round keeps its terminal output, its decrypted records, the GUI
# thread's samples and, when the close was not taken by the bound, every thread's state and kernel
# stack then (read from /proc while it runs on) in the output folder; for a lost close also every
# thread's stack and Qt's X11 event state (gdb, xcbState.gdb).
#   bash bench/closequit/run.sh <build folder> [rounds] [output folder] [bound ms]
# A build with the tests and the development panel (the bench preset: build/bench); the output
# folder (default <build folder>/closequit) may not lie under /tmp, which the run replaces with one
# of its own.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd -P)"
# shellcheck source=../../scripts/loopback-namespace.sh
source "$source_dir/scripts/loopback-namespace.sh"

if [ "${1:-}" != "--run-only" ]; then
  build_dir="$(cd "${1:?build folder, e.g. build/bench}" && pwd -P)"
  rounds="${2:-200}"
  out="$(realpath -m "${3:-$build_dir/closequit}")"
  bound="${4:-5000}"
  case "$out" in /tmp/*) echo "run.sh: the output folder may not lie under /tmp" >&2; exit 2 ;; esac
  [ -x "$build_dir/tests/e2e/quit/closeStress" ] ||
    { echo "run.sh: no $build_dir/tests/e2e/quit/closeStress; build the target closeStress" >&2; exit 2; }
  mkdir -p "$out"
  TAVLO_BUILD_DIR="$build_dir" enter_loopback_namespace "$0" "$build_dir" "$rounds" "$out" "$bound"
fi
shift
build_dir="$1" rounds="$2" out="$3" bound="$4"
prepare_loopback_namespace closequit

work="$(mktemp -d /tmp/closequit.XXXXXX)"
mkdir -m 700 "$work/runtime"
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" TAVLO_TEST_TMP="$work"
export QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1
# One shader cache for every round, outside the rounds' fresh HOMEs, as a machine keeps it from
# the earlier release's runs: only the first round compiles the window's shaders from scratch.
# MESA_SHADER_CACHE_DISABLE=true makes every round a first start on the machine instead.
export MESA_SHADER_CACHE_DIR="${MESA_SHADER_CACHE_DIR:-$work/shaders}"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# An X server that never resets: one that resets when its last client leaves refuses a program
# that connects just then.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$out/xvfb.log" 2>&1 &
pids+=("$!")
read -r number <"$work/display" || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
unset XAUTHORITY

# One spinning process per processor: no core is ever idle. They run in a session of their own,
# as another program's busy processes do: with the kernel's automatic grouping by session, spinners
# in the program's own session would leave it a ninth of one group's share, and its render thread
# would take seconds over a frame (the first frame of a page compiles its shaders under software GL,
# and the GUI thread waits for it at its next frame).
for _ in $(seq 1 "$(nproc)"); do
  setsid bash -c 'while :; do :; done' &
  pids+=("$!")
done

echo "closequit: $(nproc) spinning processes, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# In the background, so that a signal to this script ends the run at once: the driver ends with
# its bus session, and the panel and the program with the driver.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
dbus-run-session --config-file="$source_dir/tests/support/privateSessionBus.conf" -- \
  "$build_dir/tests/e2e/quit/closeStress" "$rounds" "$out" "$bound" \
  "$source_dir/bench/closequit/xcbState.gdb" &
pids+=("$!")
status=0
wait "$!" || status=$?
exit "$status"
