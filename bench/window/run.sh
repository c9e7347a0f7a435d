#!/usr/bin/env bash
# Runs a benchmark that loads the window as its measurements need: in a loopback-only network
# namespace with a /tmp of its own, under Xvfb with software GL and with a session bus.
#   bash bench/window/run.sh <build folder> [bench_window arguments]
#   TAVLO_BENCH_PROGRAM=bench/soak/bench_listsoak bash bench/window/run.sh <build folder> [...]
set -euo pipefail
build_dir="${1:?build folder, e.g. build/bench}"
shift
binary="$(cd "$build_dir" && pwd)/${TAVLO_BENCH_PROGRAM:-bench/window/bench_window}"
exec unshare -rnm --propagation private -- bash -c '
  mount -t tmpfs -o mode=1777 tavlo-bench-tmp /tmp
  ip link set lo up
  export LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR=/tmp/runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$@"' bash "$binary" "$@"
